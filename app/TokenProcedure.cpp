#include "app/TokenProcedure.h"

#include "platform/SecureBuffer.h"
#include "platform/SecurityError.h"
#include "token/PKCS11CertStorage.h"
#include "token/TokenResources.h"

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

// Steps 3 to 12. Returns normally for the ways out that are not failures
// (the dialogs).
TTokenOutcome ChooseLoginAndRun(const TTokenPolicy& Policy, TPKCS11CertStorage& Storage,
                                ui::TFrontEnd& FrontEnd, const TTokenSteps& Steps,
                                const TWhileUserAnswers& WhileUserAnswers) {
    Storage.Open();
    const std::vector<ui::TReaderItem> items = ReaderItems(Storage, Policy);
    if (WhileUserAnswers)
        WhileUserAnswers();
    const ui::TReaderChoice choice = FrontEnd.SelectReader(kReaderDialogCaption, items);
    if (choice.ModalResult != ui::mrOk)
        return {kResultReaderDialogClosed, std::nullopt};
    if (Policy.ProcessMessagesAfterDialog)
        FrontEnd.ProcessMessages();
    // Every item carries its slot, so an index inside the list is a slot.
    if (choice.ItemIndex < 0 || static_cast<std::size_t>(choice.ItemIndex) >= items.size())
        return {kResultNoReaderOrPin, std::nullopt};
    SecureBuffer pin;
    if (FrontEnd.AskPin(pin) != ui::mrOk)
        return {kResultNoReaderOrPin, std::nullopt};
    // Items were added in slot order, so the item index is the slot index.
    TPKCS11SessionInfo* session = Storage.OpenSession(choice.ItemIndex, false);
    session->Login(utUser, pin);
    pin.Clear(); // the PIN is not needed past the login
    return Steps(Storage, *session);
}

} // namespace

TTokenOutcome RunTokenProcedure(const TTokenPolicy& Policy, const UString& ModuleFileName,
                                ui::TFrontEnd& FrontEnd, const TTokenSteps& Steps,
                                const TWhileUserAnswers& WhileUserAnswers) {
    TTokenResources resources(ModuleFileName);
    TTokenOutcome outcome;
    try {
        outcome = ChooseLoginAndRun(Policy, resources.Storage(), FrontEnd, Steps, WhileUserAnswers);
    } catch (const std::exception& e) {
        outcome = {FailureResultCode(e), e.what()};
    } catch (...) {
        // A failure of no known class carries no message.
        outcome = {kResultFailureWithoutCode, std::nullopt};
    }
    resources.Release();
    return outcome;
}

} // namespace qr
