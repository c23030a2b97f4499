#include "app/TokenProcedure.h"

#include "app/AgentLog.h"
#include "platform/DiagnosticLog.h"
#include "platform/SecureBuffer.h"
#include "platform/SecurityError.h"
#include "token/PKCS11CertStorage.h"
#include "token/TokenResources.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qr {

std::int32_t FailureResultCode(const std::exception& Failure) {
    const auto* security = dynamic_cast<const ESecurityError*>(&Failure);
    if (security == nullptr || security->ErrorCode() == 0)
        return kResultFailureWithoutCode;
    return security->ErrorCode();
}

namespace {

// Fills the reader dialog from the storage's module. The count is read again
// before each pass: a refresh may change the module's slots.
std::vector<ui::TReaderItem> ReaderItems(TPKCS11CertStorage& Storage, const TTokenPolicy& Policy) {
    std::vector<ui::TReaderItem> items;
    TPKCS11Module* module = Storage.Module();
    for (std::size_t i = 0; i < module->GetSlotCount(); ++i) {
        TPKCS11SlotInfo* slot = module->GetSlot(i);
        if (Policy.RefreshSlots)
            slot->Refresh();
        ui::TReaderItem item;
        item.Caption = slot->SlotDescription() + u" " + slot->SlotManufacturerID() + u" Token:" +
                       slot->TokenLabel();
        item.TokenPresent = slot->TokenPresent();
        items.push_back(std::move(item));
    }
    return items;
}

constexpr TTokenPolicy kRefreshSlots{.RefreshSlots = true};

// The slot's token as the reader says it is now; a reader that cannot say
// counts as holding it, so that the call that needs the token tells why.
bool TokenPresentOrUnknown(TPKCS11SlotInfo& Slot) {
    try {
        Slot.Refresh();
        return Slot.TokenPresent();
    } catch (...) {
        return true;
    }
}

bool SameItems(const std::vector<ui::TReaderItem>& a, const std::vector<ui::TReaderItem>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ui::TReaderItem& x, const ui::TReaderItem& y) {
                          return x.Caption == y.Caption && x.TokenPresent == y.TokenPresent;
                      });
}

// Steps 3 to 12. Returns normally for the ways out that are not failures
// (the dialogs).
TTokenOutcome ChooseLoginAndRun(const TTokenPolicy& Policy, TPKCS11CertStorage& Storage,
                                ui::TFrontEnd& FrontEnd, const TTokenSteps& Steps,
                                const TWhileUserAnswers& WhileUserAnswers) {
    Storage.Open();
    std::vector<ui::TReaderItem> items = ReaderItems(Storage, Policy);
    LogSlots(*Storage.Module());
    if (WhileUserAnswers)
        WhileUserAnswers();
    // Users insert the card once they see the list: each slot is read again
    // while the dialog waits, on this thread as every token call.
    const ui::TReaderPoll poll = [&]() -> std::optional<std::vector<ui::TReaderItem>> {
        try {
            std::vector<ui::TReaderItem> now = ReaderItems(Storage, kRefreshSlots);
            if (SameItems(now, items))
                return std::nullopt;
            items = now;
            LogSlots(*Storage.Module());
            return now;
        } catch (...) {
            // A reader that cannot answer now stays as it was shown.
            return std::nullopt;
        }
    };
    // The token as it is when the button is pressed decides, not the list.
    const ui::TReaderCheck check = [&](int index) -> std::optional<UString> {
        if (index < 0 || static_cast<std::size_t>(index) >= Storage.Module()->GetSlotCount())
            return std::nullopt;
        // A reader that cannot answer is let through: the session on it
        // then tells what is wrong.
        if (TokenPresentOrUnknown(*Storage.Module()->GetSlot(static_cast<std::size_t>(index))))
            return std::nullopt;
        diag::Info("no token in the reader of slot " + std::to_string(index) +
                   "; the reader dialog stays open");
        return UString(kNoCardInReader);
    };
    const ui::TReaderChoice choice = FrontEnd.SelectReader(
        kReaderDialogCaption, items, poll, Policy.WaitForCard ? check : ui::TReaderCheck());
    if (choice.ModalResult != ui::mrOk)
        return {kResultReaderDialogClosed, std::nullopt};
    if (Policy.ProcessMessagesAfterDialog)
        FrontEnd.ProcessMessages();
    // Every item carries its slot, so an index inside the list is a slot.
    if (choice.ItemIndex < 0 || static_cast<std::size_t>(choice.ItemIndex) >= items.size())
        return {kResultNoReaderOrPin, std::nullopt};
    TPKCS11SlotInfo* slot = Storage.Module()->GetSlot(static_cast<std::size_t>(choice.ItemIndex));
    TPKCS11SessionInfo* session = nullptr;
    // The failure of the last wrong PIN, when the PIN is asked again: giving
    // up then ends the procedure with it.
    std::exception_ptr wrongPin;
    for (;;) {
        // The flags as the token says them now: the list may be older than
        // the last wrong PIN, and INSTALL lists the slots without reading
        // them again.
        slot->Refresh();
        const CK_FLAGS flags = slot->TokenFlags();
        if ((flags & CKF_USER_PIN_LOCKED) != 0)
            // Another attempt cannot succeed and may count against the SO PIN.
            throw ESecurityError(kPinLockedMessage, static_cast<std::int32_t>(CKR_PIN_LOCKED),
                                 false, kFake);
        SecureBuffer pin;
        if (!slot->PinNeeded()) {
            // The reader's own keypad takes the PIN; the login waits for it.
            FrontEnd.ShowStatus(wrongPin ? UString(kWrongPinLine) + u" " + kPinPadStatus
                                         : UString(kPinPadStatus));
        } else {
            UString warning = (flags & CKF_USER_PIN_FINAL_TRY) != 0   ? kPinFinalTryWarning
                              : (flags & CKF_USER_PIN_COUNT_LOW) != 0 ? kPinCountLowWarning
                                                                      : u"";
            if (wrongPin)
                warning = warning.empty() ? UString(kWrongPinLine)
                                          : UString(kWrongPinLine) + u"\n" + warning;
            if (FrontEnd.AskPin(pin, warning) != ui::mrOk) {
                if (wrongPin)
                    std::rethrow_exception(wrongPin);
                return {kResultNoReaderOrPin, std::nullopt};
            }
        }
        // Items were added in slot order, so the item index is the slot index.
        if (session == nullptr)
            session = Storage.OpenSession(choice.ItemIndex, false);
        try {
            session->Login(utUser, pin);
            break;
        } catch (const ESecurityError& e) {
            if (!Policy.PinRetry || e.ErrorCode() != static_cast<std::int32_t>(CKR_PIN_INCORRECT))
                throw;
            wrongPin = std::current_exception();
            diag::Info("wrong PIN on slot " + std::to_string(choice.ItemIndex) +
                       "; asking for it again");
        }
        // The PIN of each try goes with `pin` here, wiped.
    }
    if (diag::Enabled())
        diag::Info("logged in on slot " + std::to_string(choice.ItemIndex) + "; it lists " +
                   std::to_string(slot->GetSupportedPKCS11MechanismCount()) + " mechanisms");
    return Steps(Storage, *session);
}

// Whether the card has left the reader of the procedure's session. Asked
// after the session was lost, so the reader's own failure counts as no.
bool CardLeftSessionReader(TPKCS11CertStorage& Storage) {
    return Storage.GetSessionCount() != 0 && !TokenPresentOrUnknown(*Storage.GetSession(0)->Slot());
}

// The whole procedure, on the thread that makes every Cryptoki call.
TTokenOutcome RunOnTokenThread(const TTokenPolicy& Policy, const UString& ModuleFileName,
                               ui::TFrontEnd& FrontEnd, const TTokenSteps& Steps,
                               const TWhileUserAnswers& WhileUserAnswers) {
    TTokenResources resources(ModuleFileName);
    TTokenOutcome outcome;
    try {
        outcome = ChooseLoginAndRun(Policy, resources.Storage(), FrontEnd, Steps, WhileUserAnswers);
    } catch (const std::exception& e) {
        outcome = {FailureResultCode(e), e.what(), FailureResultCode(e)};
        diag::Error("token procedure failed with code " + std::to_string(outcome.ResultCode) +
                    ": " + e.what());
    } catch (...) {
        // A failure of no known class carries no message.
        outcome = {kResultFailureWithoutCode, std::nullopt};
        diag::Error("token procedure failed with a failure of no known kind");
    }
    if (Policy.LookForRemovedCard && (outcome.FailureCode == CKR_SESSION_HANDLE_INVALID ||
                                      outcome.FailureCode == CKR_SESSION_CLOSED)) {
        outcome.CardRemoved = CardLeftSessionReader(resources.Storage());
        if (outcome.CardRemoved)
            diag::Info("the card has left the reader of the session");
    }
    resources.Release();
    diag::Info("token procedure ended with code " + std::to_string(outcome.ResultCode));
    return outcome;
}

} // namespace

TTokenOutcome RunTokenProcedure(const TTokenPolicy& Policy, const UString& ModuleFileName,
                                ui::TFrontEnd& FrontEnd, const TTokenSteps& Steps,
                                const TWhileUserAnswers& WhileUserAnswers) {
    // A token may keep a call for tens of seconds (a keypad, a key pair on a
    // card); the front end decides on which thread the work waits for it.
    TTokenOutcome outcome;
    std::exception_ptr cleanUpFailure;
    FrontEnd.RunTokenWork([&] {
        try {
            outcome = RunOnTokenThread(Policy, ModuleFileName, FrontEnd, Steps, WhileUserAnswers);
        } catch (...) {
            cleanUpFailure = std::current_exception();
        }
    });
    if (cleanUpFailure)
        std::rethrow_exception(cleanUpFailure);
    return outcome;
}

namespace {

// Why a procedure begun ahead stops before its dialogs: it was never finished.
class ENotFinished : public std::runtime_error {
public:
    ENotFinished() : std::runtime_error("token procedure not finished") {}
};

} // namespace

struct TTokenProcedureAhead::TState {
    explicit TState(ui::TFrontEnd& FrontEnd) : FrontEnd(FrontEnd) {}
    ui::TFrontEnd& FrontEnd;
    std::mutex Lock;
    std::condition_variable Changed;
    // Set once: go on to the dialogs, or stop before them.
    bool GoOn = false;
    bool Stop = false;
    TTokenOutcome Outcome;
    std::exception_ptr CleanUpFailure;
    std::thread Thread;
};

TTokenProcedureAhead::TTokenProcedureAhead(const TTokenPolicy& Policy, UString ModuleFileName,
                                           ui::TFrontEnd& FrontEnd, TTokenSteps Steps,
                                           TWhileUserAnswers WhileUserAnswers)
    : state_(std::make_unique<TState>(FrontEnd)) {
    TState& state = *state_;
    // The procedure waits where the user's part begins: past that point it
    // is RunTokenProcedure's own.
    TWhileUserAnswers atDialogs = [&state, WhileUserAnswers = std::move(WhileUserAnswers)] {
        {
            std::unique_lock<std::mutex> lock(state.Lock);
            state.Changed.wait(lock, [&state] { return state.GoOn || state.Stop; });
            if (state.Stop)
                throw ENotFinished();
        }
        if (WhileUserAnswers)
            WhileUserAnswers();
    };
    state.Thread = std::thread([&state, Policy, ModuleFileName = std::move(ModuleFileName),
                                &FrontEnd, Steps = std::move(Steps),
                                atDialogs = std::move(atDialogs)] {
        try {
            state.Outcome = RunOnTokenThread(Policy, ModuleFileName, FrontEnd, Steps, atDialogs);
        } catch (...) {
            state.CleanUpFailure = std::current_exception();
        }
    });
}

TTokenProcedureAhead::~TTokenProcedureAhead() {
    if (!state_->Thread.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(state_->Lock);
        state_->Stop = true;
    }
    state_->Changed.notify_all();
    state_->Thread.join();
}

TTokenOutcome TTokenProcedureAhead::Finish() {
    TState& state = *state_;
    // The front end keeps its windows alive while the procedure's thread
    // goes on; its calls of the front end cross over as RunTokenProcedure's.
    state.FrontEnd.RunTokenWork([&state] {
        {
            const std::lock_guard<std::mutex> lock(state.Lock);
            state.GoOn = true;
        }
        state.Changed.notify_all();
        state.Thread.join();
    });
    if (state.CleanUpFailure)
        std::rethrow_exception(state.CleanUpFailure);
    return state.Outcome;
}

} // namespace qr
