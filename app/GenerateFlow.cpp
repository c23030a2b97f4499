// GENERATE: a key pair on the token and a certificate request for the RA.
#include "app/FCryptoProvider.h"
#include "app/GenerateToken.h"
#include "app/MainForm.h"

namespace qr {

void TForm6::RunGenerate() {
    FCryptoProvider holder;
    TRequestOutcome outcome;
    UString pemText;
    TRAExchange ra(HTTP, startUp_.Settings, codePage_);

    frontEnd_.ShowStatusWindow();
    ShowStatus(kStatusChoosingProvider);
    holder.SetModuleFileName(startUp_.Settings.ModuleName);
    ShowStatus(kStatusGeneratingRequest);
    if (!SubjectIsComplete(startUp_.Link.SubjectDN)) {
        // A subject the parser stops on (or an empty one) makes no key pair
        // and shows no dialog; the RA learns of the failure as of any other.
        outcome.ResultCode = kResultFailureWithoutCode;
    } else {
        try {
            // The request is posted after the token's work: the HTTP library
            // loads while the user chooses the reader and types the PIN.
            outcome =
                GenerateRequestOnToken(holder.ModuleFileName(), frontEnd_, startUp_.Link.SubjectDN,
                                       startUp_.Link.Identifier, [this] { HTTP.Preload(); },
                                       startUp_.Settings.RequestSignatureAlgorithm,
                                       {startUp_.Settings.PinRetry, startUp_.Settings.WaitForCard});
            pemText = FromAnsi(outcome.Pem, codePage_);
        } catch (const std::exception& e) {
            // Only the token procedure's clean-up can fail here; nothing is
            // posted after it.
            frontEnd_.ShowMessage(Utf8ToUtf16(e.what()));
            return;
        }
    }

    // Whatever the outcome, the RA learns it: an empty request and the code
    // when the token procedure did not reach its end. A failure is not shown.
    ShowStatus(kStatusSavingRequest);
    try {
        ra.PostRequest(startUp_.Link.RawIdentifier, pemText, outcome.ResultCode);
    } catch (const std::exception& e) {
        frontEnd_.ShowMessage(Utf8ToUtf16(e.what()));
    }
}

} // namespace qr
