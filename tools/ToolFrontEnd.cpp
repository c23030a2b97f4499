#include "tools/ToolFrontEnd.h"

#include "platform/Console.h"

#include <unistd.h>

namespace qr::tool {

ui::TReaderChoice ToolFrontEnd::SelectReader(const UString&,
                                             const std::vector<ui::TReaderItem>& Items,
                                             const ui::TReaderPoll&, const ui::TReaderCheck&) {
    // The button is pressed with the --slot item selected; an index past the
    // list selects nothing, as a click beside the items would.
    ui::TReaderChoice choice;
    choice.ModalResult = ui::mrOk;
    if (static_cast<std::size_t>(slot_) < Items.size()) {
        choice.ItemIndex = slot_;
    } else {
        choice.ItemIndex = -1;
        dialogOutcome_ = "no slot at index " + std::to_string(slot_);
    }
    return choice;
}

int ToolFrontEnd::AskPin(SecureBuffer& PinUtf8, const UString&) {
    PinUtf8.Clear();
    if (ReadSecretLine(STDIN_FILENO, "PIN: ", PinUtf8))
        return ui::mrOk;
    // End of input is the dialog's close box.
    PinUtf8.Clear();
    dialogOutcome_ = "no PIN given";
    return ui::mrCancel;
}

void ToolFrontEnd::ShowMessage(const UString& Text) {
    messages_.push_back(Utf16ToUtf8(Text));
}

void ToolFrontEnd::ShowStartupError(const UString& Text) {
    messages_.push_back(Utf16ToUtf8(Text));
}

} // namespace qr::tool
