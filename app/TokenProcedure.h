// The skeleton shared by the two token procedures: open the certificate
// storage on the module, let the user choose the reader and type the PIN,
// open a read-write session and log in, run the operation's own steps, and
// always give every token resource back. A token procedure reports its
// outcome as a value, never by a failure of its own, and shows nothing: the
// flows decide what the user sees.
#pragma once

#include "platform/Text.h"
#include "ui/FrontEnd.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qr {

class TPKCS11CertStorage;
class TPKCS11SessionInfo;

// Result codes of a token procedure, besides a failure's own code.
inline constexpr std::int32_t kResultOk = 0;
inline constexpr std::int32_t kResultReaderDialogClosed = 255;
// No reader selected, or the PIN dialog not confirmed.
inline constexpr std::int32_t kResultNoReaderOrPin = -1;
// A failure that carries the code 0 or no code at all.
inline constexpr std::int32_t kResultFailureWithoutCode = -2;

// The one mapping from a failure to the result code the RA is told: the
// failure's code, or -2 for code 0 or a failure that carries none.
std::int32_t FailureResultCode(const std::exception& Failure);

// The reader dialog's caption for every token procedure.
inline constexpr char16_t kReaderDialogCaption[] = u"Wybierz czytnik kart";

// What the token's flags make the procedure say before the login.
inline constexpr char16_t kPinCountLowWarning[] = u"Uwaga: wcześniej wprowadzono błędny kod PIN.";
inline constexpr char16_t kPinFinalTryWarning[] =
    u"Uwaga: to ostatnia próba przed zablokowaniem karty.";
inline constexpr char16_t kPinPadStatus[] = u"Proszę wprowadzić kod PIN na klawiaturze czytnika...";
inline constexpr char kPinLockedMessage[] = "Kod PIN jest zablokowany.";
// What the user is told when the procedure asks again.
inline constexpr char16_t kWrongPinLine[] = u"Błędny kod PIN.";
inline constexpr char16_t kNoCardInReader[] = u"W wybranym czytniku nie ma karty.";

// How a token procedure ended.
struct TTokenOutcome {
    // 0, 255, -1, the failure's code or -2 (INSTALL: or the loader's result).
    std::int32_t ResultCode = kResultOk;
    // The message of the failure that stopped the procedure (INSTALL: or of
    // the add); none when nothing failed or the failure is of no known class.
    std::optional<std::string> Failure;
    // The code that failure carried, as FailureResultCode gives it, whatever
    // ResultCode says (INSTALL reports the loader's result before the add's);
    // 0 when nothing failed.
    std::int32_t FailureCode = 0;
    // The card had left the chosen reader when a failure of the session
    // ended the procedure; looked at only under LookForRemovedCard.
    bool CardRemoved = false;
};

// Where the two procedures' skeletons differ.
struct TTokenPolicy {
    // Refresh each slot's information before listing it.
    bool RefreshSlots = false;
    // Process the pending window messages once after the reader dialog.
    bool ProcessMessagesAfterDialog = false;
    // A wrong PIN asks for the PIN again, until the token locks or the user
    // gives up (off: the wrong PIN ends the procedure).
    bool PinRetry = false;
    // A reader without a card is refused in the reader dialog, which stays
    // open (off: it is chosen, and the session on it fails).
    bool WaitForCard = false;
    // After a failure that lost the session, ask the chosen reader whether
    // the card is still in it (the user may be told it was taken out).
    bool LookForRemovedCard = false;
};

// The administrator's switches for asking the user again, as the flows pass
// them to the token procedures.
struct TAskAgain {
    bool PinRetry = false;
    bool WaitForCard = false;
};

// The policy with the switches set.
constexpr TTokenPolicy WithAskAgain(TTokenPolicy Policy, const TAskAgain& AskAgain) {
    Policy.PinRetry = AskAgain.PinRetry;
    Policy.WaitForCard = AskAgain.WaitForCard;
    return Policy;
}

inline constexpr TTokenPolicy kGeneratePolicy{.RefreshSlots = true,
                                              .ProcessMessagesAfterDialog = true};
// The slots as the module loaded them, no messages processed.
inline constexpr TTokenPolicy kInstallPolicy{};

// The operation's own steps, on the opened storage and the logged-in
// session. Their outcome becomes the procedure's (INSTALL: the certificate
// loader's result, the add's failure).
using TTokenSteps =
    std::function<TTokenOutcome(TPKCS11CertStorage& Storage, TPKCS11SessionInfo& Session)>;

// Called once the reader list is filled, just before the reader dialog: the
// caller may start work there that the user's answer hides. It must not throw.
using TWhileUserAnswers = std::function<void()>;

// Runs the skeleton. A failure of the steps (or of opening, listing, the
// session or the login) is caught and becomes the outcome. The clean-up
// (ReleaseTokenResources) runs on every way out, and a failure of the
// clean-up itself escapes to the caller.
TTokenOutcome RunTokenProcedure(const TTokenPolicy& Policy, const UString& ModuleFileName,
                                ui::TFrontEnd& FrontEnd, const TTokenSteps& Steps,
                                const TWhileUserAnswers& WhileUserAnswers = {});

// RunTokenProcedure begun ahead, before the caller shows its first window:
// the module is loaded and the slots are read on the thread that then makes
// every Cryptoki call of the procedure, while the caller's thread goes on.
// Nothing is shown and the front end is not used before Finish, which goes
// on from there (WhileUserAnswers, the reader dialog) exactly as
// RunTokenProcedure does, with the same Cryptoki calls in the same order.
// A procedure never finished stops before its reader dialog and gives its
// resources back.
class TTokenProcedureAhead {
public:
    TTokenProcedureAhead(const TTokenPolicy& Policy, UString ModuleFileName,
                         ui::TFrontEnd& FrontEnd, TTokenSteps Steps,
                         TWhileUserAnswers WhileUserAnswers = {});
    ~TTokenProcedureAhead();
    TTokenProcedureAhead(const TTokenProcedureAhead&) = delete;
    TTokenProcedureAhead& operator=(const TTokenProcedureAhead&) = delete;

    // Once only: the rest of the procedure, its outcome, and a failure of
    // the clean-up thrown again here.
    TTokenOutcome Finish();

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

} // namespace qr
