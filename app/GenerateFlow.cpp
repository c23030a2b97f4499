// GENERATE: a key pair on the token and a certificate request for the RA.
#include "app/FCryptoProvider.h"
#include "app/GenerateToken.h"
#include "app/MainForm.h"

#include <chrono>
#include <optional>

namespace qr {

namespace {

// The HTTP library loads this long after the reader dialog was asked for:
// by then the dialog is on screen, and no user has answered it yet.
constexpr std::chrono::milliseconds kPreloadAfterReaderDialog{250};

} // namespace

void TForm6::RunGenerate() {
    FCryptoProvider holder;
    TRequestOutcome outcome;
    UString pemText;
    TRAExchange ra(HTTP, startUp_.Settings, codePage_);

    // A subject the parser stops on (or an empty one) makes no key pair and
    // shows no dialog; the RA learns of the failure as of any other.
    const bool complete = SubjectIsComplete(startUp_.Link.SubjectDN);
    // The module loads and the slots are read while the status window comes
    // up: the user waits for the reader dialog, which needs both. The request
    // is posted after the token's work: the HTTP library loads while the user
    // chooses the reader and types the PIN.
    std::optional<TGenerateRequestAhead> procedure;
    if (complete)
        procedure.emplace(
            startUp_.Settings.ModuleName, frontEnd_, startUp_.Link.SubjectDN,
            startUp_.Link.Identifier, [this] { HTTP.Preload(kPreloadAfterReaderDialog); },
            startUp_.Settings.RequestSignatureAlgorithm,
            TAskAgain{startUp_.Settings.PinRetry, startUp_.Settings.WaitForCard});

    frontEnd_.ShowStatusWindow();
    ShowStatus(kStatusChoosingProvider);
    holder.SetModuleFileName(startUp_.Settings.ModuleName);
    ShowStatus(kStatusGeneratingRequest);
    if (!complete) {
        outcome.ResultCode = kResultFailureWithoutCode;
    } else {
        try {
            outcome = procedure->Finish();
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
