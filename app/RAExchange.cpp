#include "app/RAExchange.h"

#include "platform/DiagnosticLog.h"

namespace qr {

ByteString PostJson(THttpClient& http, std::u16string_view url, std::u16string_view json,
                    const std::string& codePage, TAnswerUse use) {
    return http.Post(Utf16ToUtf8(url), ToAnsi(json, codePage), use);
}

CertificateAnswer TRAExchange::FetchCertificate(std::u16string_view identifier) {
    // The copies of an answer of n bytes (at most 1 MiB, the client's limit)
    // on its way to the "Cert" text: the bytes (n), the text (2n, and iconv's
    // output of 2n while it is made), the check's UTF-8 (at most 3n), the
    // parser's copy of the "Cert" string and ours (3n each at most), the Cert
    // text (2n) and ResponseText's copy of it (2n). The bytes go as soon as
    // they are text.
    {
        const ByteString answer =
            PostJson(http_, settings_.InstallURL, CertificateFetchJson(identifier), codePage_);
        responseText_ = FromAnsi(answer, codePage_);
    }
    CertificateAnswer checked = CheckCertificateAnswer(responseText_);
    if (!checked.Usable)
        diag::Warning("the certificate fetch's answer is unusable: " +
                      Utf16ToUtf8(checked.Message));
    if (checked.Usable)
        responseText_ = checked.Cert;
    return checked;
}

void TRAExchange::ReportInstallStatus(std::u16string_view identifier, std::int32_t code) {
    diag::Info("installation status to the RA: error " + std::to_string(code));
    PostJson(http_, settings_.InstallStatusURL, InstallStatusJson(identifier, code), codePage_,
             TAnswerUse::auDiscard);
}

void TRAExchange::PostRequest(std::u16string_view rawIdentifier, std::u16string_view pem,
                              std::int32_t code) {
    diag::Info("certificate request to the RA: Error " + std::to_string(code) +
               (pem.empty() ? ", no request" : ", with the request"));
    PostJson(http_, settings_.RequestURL, CertificateRequestJson(rawIdentifier, pem, code),
             codePage_, TAnswerUse::auDiscard);
}

} // namespace qr
