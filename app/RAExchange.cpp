#include "app/RAExchange.h"

namespace qr {

ByteString PostJson(THttpClient& http, std::u16string_view url, std::u16string_view json,
                    const std::string& codePage) {
    return http.Post(Utf16ToUtf8(url), ToAnsi(json, codePage));
}

CertificateAnswer TRAExchange::FetchCertificate(std::u16string_view identifier) {
    const ByteString answer =
        PostJson(http_, settings_.InstallURL, CertificateFetchJson(identifier), codePage_);
    responseText_ = FromAnsi(answer, codePage_);
    CertificateAnswer checked = CheckCertificateAnswer(responseText_);
    if (checked.Usable)
        responseText_ = checked.Cert;
    return checked;
}

void TRAExchange::ReportInstallStatus(std::u16string_view identifier, std::int32_t code) {
    PostJson(http_, settings_.InstallStatusURL, InstallStatusJson(identifier, code), codePage_);
}

void TRAExchange::PostRequest(std::u16string_view rawIdentifier, std::u16string_view pem,
                              std::int32_t code) {
    PostJson(http_, settings_.RequestURL, CertificateRequestJson(rawIdentifier, pem, code),
             codePage_);
}

} // namespace qr
