// The front end through which the token commands drive the token procedures
// without windows: the reader dialog is answered with the --slot item, the
// PIN dialog with a line read from the terminal (no echo) or standard input,
// and what the user would be shown is recorded for the command's output.
#pragma once

#include "ui/FrontEnd.h"

#include <optional>
#include <string>
#include <vector>

namespace qr::tool {

class ToolFrontEnd : public ui::TFrontEnd {
public:
    explicit ToolFrontEnd(int slotIndex) : slot_(slotIndex) {}

    // The message boxes, in order (UTF-8).
    const std::vector<std::string>& Messages() const { return messages_; }
    // Why the procedure stopped at a dialog, when it did (UTF-8).
    const std::optional<std::string>& DialogOutcome() const { return dialogOutcome_; }

    void ShowStatusWindow() override {}
    void ShowStatus(const UString&) override {}
    void ProcessMessages() override {}
    ui::TReaderChoice SelectReader(const UString& Caption,
                                   const std::vector<ui::TReaderItem>& Items,
                                   const ui::TReaderPoll& Poll = {},
                                   const ui::TReaderCheck& Check = {}) override;
    int AskPin(SecureBuffer& PinUtf8, const UString& Warning) override;
    void ShowMessage(const UString& Text) override;
    void ShowStartupError(const UString& Text) override;

private:
    int slot_;
    std::vector<std::string> messages_;
    std::optional<std::string> dialogOutcome_;
};

} // namespace qr::tool
