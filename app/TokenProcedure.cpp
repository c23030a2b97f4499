#include "app/TokenProcedure.h"

#include "platform/SecureBuffer.h"
#include "platform/SecurityError.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"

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
std::vector<ui::TReaderItem> ReaderItems(TPKCS11CertStorage& Storage, TTokenOperation Operation) {
    std::vector<ui::TReaderItem> items;
    TPKCS11Module* module = Storage.Module();
    for (std::size_t i = 0; i < module->GetSlotCount(); ++i) {
        TPKCS11SlotInfo* slot = module->GetSlot(i);
        if (Operation == TTokenOperation::Generate)
            slot->Refresh();
        ui::TReaderItem item;
        item.Caption = slot->SlotDescription() + u" " + slot->SlotManufacturerID() + u" Token:" +
                       slot->TokenLabel();
        item.TokenPresent = slot->TokenPresent();
        items.push_back(std::move(item));
    }
    return items;
}

// Steps 3 to 12. Returns normally with ResultCode set for the ways out that
// are not failures (the dialogs).
void ChooseLoginAndRun(TTokenOperation Operation, TPKCS11CertStorage& Storage,
                       ui::TFrontEnd& FrontEnd, std::int32_t& ResultCode, const TTokenSteps& Steps,
                       const TWhileUserAnswers& WhileUserAnswers) {
    Storage.Open();
    const std::vector<ui::TReaderItem> items = ReaderItems(Storage, Operation);
    if (WhileUserAnswers)
        WhileUserAnswers();
    const ui::TReaderChoice choice = FrontEnd.SelectReader(kReaderDialogCaption, items);
    if (choice.ModalResult != ui::mrOk) {
        ResultCode = kResultReaderDialogClosed;
        return;
    }
    if (Operation == TTokenOperation::Generate)
        FrontEnd.ProcessMessages();
    // Every item carries its slot, so an index inside the list is a slot.
    if (choice.ItemIndex < 0 || static_cast<std::size_t>(choice.ItemIndex) >= items.size()) {
        ResultCode = kResultNoReaderOrPin;
        return;
    }
    SecureBuffer pin;
    if (FrontEnd.AskPin(pin) != ui::mrOk) {
        ResultCode = kResultNoReaderOrPin;
        return;
    }
    // Items were added in slot order, so the item index is the slot index.
    TPKCS11SessionInfo* session = Storage.OpenSession(choice.ItemIndex, false);
    session->Login(utUser, pin);
    pin.Clear(); // the PIN is not needed past the login
    Steps(Storage, *session, ResultCode);
}

} // namespace

std::optional<std::string> RunTokenProcedure(TTokenOperation Operation,
                                             const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                             std::int32_t& ResultCode, const TTokenSteps& Steps,
                                             const TWhileUserAnswers& WhileUserAnswers) {
    ResultCode = kResultOk;
    auto storage = std::make_unique<TPKCS11CertStorage>();
    storage->SetDLLName(ModuleFileName);
    std::optional<std::string> failure;
    try {
        ChooseLoginAndRun(Operation, *storage, FrontEnd, ResultCode, Steps, WhileUserAnswers);
    } catch (const std::exception& e) {
        ResultCode = FailureResultCode(e);
        failure = e.what();
        if (Operation == TTokenOperation::Install)
            FrontEnd.ShowMessage(Utf8ToUtf16(*failure));
    } catch (...) {
        // Nothing to show: a failure of no known class carries no message.
        ResultCode = kResultFailureWithoutCode;
        failure = std::string();
    }
    ReleaseTokenResources(storage);
    return failure;
}

void ReleaseTokenResources(std::unique_ptr<TPKCS11CertStorage>& Storage) {
    if (Storage) {
        Storage->Close();
        Storage.reset();
    }
    // The default provider is told first, so that it does not keep naming a
    // module that the loop below is about to unload.
    PKCS11CryptoProvider().ReleaseModule();
    TPKCS11ModuleList& list = ModuleList();
    for (std::size_t i = 0; i < list.GetModuleCount(); ++i)
        list.UnloadModule(list.GetModules(i));
}

} // namespace qr
