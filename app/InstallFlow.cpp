// INSTALL: the issued certificate from the RA onto the token, and the result
// back to the RA.
#include "app/FCryptoProvider.h"
#include "app/InstallToken.h"
#include "app/MainForm.h"
#include "app/PlainWords.h"
#include "formats/Encoding.h"

namespace qr {

void TForm6::RunInstall() {
    FCryptoProvider holder;
    TInstallOutcome outcome;
    const bool plainWords = startUp_.Settings.PlainWords;
    // The token layer's text, as RAs and helpdesks know it, or under
    // PLAIN_WORDS led by a line the user understands.
    const auto tokenFailureText = [&](const std::string& Technical, std::int32_t Code,
                                      bool CardRemoved) {
        return plainWords ? WithPlainWords(Utf8ToUtf16(Technical), Code, CardRemoved)
                          : Utf8ToUtf16(Technical);
    };
    TRAExchange ra(HTTP, startUp_.Settings, codePage_);

    frontEnd_.ShowStatusWindow();
    ShowStatus(kStatusChoosingProvider);
    holder.SetModuleFileName(startUp_.Settings.ModuleName);

    ShowStatus(kStatusFetchingCertificate);
    CertificateAnswer answer;
    try {
        answer = ra.FetchCertificate(startUp_.Link.Identifier);
    } catch (const std::exception& e) {
        ResponseText_ = ra.ResponseText();
        frontEnd_.ShowMessage(Utf8ToUtf16(e.what()));
        return;
    }
    ResponseText_ = ra.ResponseText();
    if (!answer.Usable) {
        // Nothing to install, and nothing is reported.
        frontEnd_.ShowMessage(answer.Message);
        return;
    }

    ShowStatus(kStatusSavingCertificate);
    try {
        // Text that is not Base64 decodes to nothing; the loader then finds
        // no certificate block and says so in the result code.
        const UString pemText = Base64DecodeString(ResponseText_);
        const ByteString pem = ToAnsi(pemText, codePage_);
        outcome = InstallCertificateOnToken(
            holder.ModuleFileName(), frontEnd_, pem, startUp_.Link.Identifier, true,
            {startUp_.Settings.PinRetry, startUp_.Settings.WaitForCard}, plainWords);
    } catch (const std::exception& e) {
        // The clean-up failed: the token's state is unknown, so nothing is
        // reported.
        frontEnd_.ShowMessage(tokenFailureText(e.what(), FailureResultCode(e), false));
        return;
    }

    // The failure that stopped the token procedure, or the add's.
    if (outcome.Failure)
        frontEnd_.ShowMessage(
            tokenFailureText(*outcome.Failure, outcome.FailureCode, outcome.CardRemoved));

    ShowStatus(kStatusSavingCertificateStatus);
    try {
        ra.ReportInstallStatus(startUp_.Link.Identifier, outcome.ResultCode);
    } catch (const std::exception& e) {
        frontEnd_.ShowMessage(Utf8ToUtf16(e.what()));
    }
}

} // namespace qr
