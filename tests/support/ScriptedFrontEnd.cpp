/*
 * Plays the user in tests: each call records what would be shown, and the two dialogs take their
 * results from the front of answer queues filled beforehand. Hooks run before the queues are read,
 * so a test can change the token or queue an answer in the middle of a flow.
 */
#include "support/ScriptedFrontEnd.h"

namespace qr::ui {

void TScriptedFrontEnd::ShowStatusWindow() {
    ++StatusWindowsShown;
}

void TScriptedFrontEnd::ShowStatus(const UString& Text) {
    StatusLines.push_back(Text);
}

void TScriptedFrontEnd::ProcessMessages() {
    ++MessagesProcessed;
}

TReaderChoice TScriptedFrontEnd::SelectReader(const UString& Caption,
                                              const std::vector<TReaderItem>& Items,
                                              const TReaderPoll& Poll, const TReaderCheck& Check) {
    ReaderDialogs.push_back({Caption, Items, {}, {}});
    // Polling comes before any answer is taken. Only a poll that returns a list is recorded; an
    // empty optional leaves no trace.
    for (int i = 0; Poll && i < ReaderPolls; ++i) {
        if (BeforeReaderPoll)
            BeforeReaderPoll(i);
        if (std::optional<std::vector<TReaderItem>> now = Poll())
            ReaderDialogs.back().Rebuilt.push_back(std::move(*now));
    }
    // Each refused choice uses up one answer and the loop takes the next, so a queue holding only
    // refused choices ends in mrCancel with index -1.
    for (;;) {
        if (ReaderAnswers.empty())
            return {mrCancel, -1};
        const TReaderChoice answer = ReaderAnswers.front();
        ReaderAnswers.pop_front();
        if (Check && answer.ModalResult == mrOk && answer.ItemIndex >= 0)
            if (std::optional<UString> refused = Check(answer.ItemIndex)) {
                ReaderDialogs.back().Refused.push_back(std::move(*refused));
                continue;
            }
        return answer;
    }
}

int TScriptedFrontEnd::AskPin(SecureBuffer& PinUtf8, const UString& Warning) {
    // Called before the count goes up, so the first dialog passes 0.
    if (BeforePinAnswer)
        BeforePinAnswer(PinDialogsShown);
    ++PinDialogsShown;
    PinWarnings.push_back(Warning);
    // Cleared first, so a cancelled dialog hands back no earlier PIN.
    PinUtf8.Clear();
    if (PinAnswers.empty())
        return mrCancel;
    TPinAnswer answer = std::move(PinAnswers.front());
    PinAnswers.pop_front();
    if (answer.ModalResult == mrOk)
        PinUtf8 = SecureBuffer(answer.PinUtf8);
    // The script's copy of a test PIN is not a secret worth keeping around.
    SecureWipe(answer.PinUtf8.data(), answer.PinUtf8.size());
    return answer.ModalResult;
}

void TScriptedFrontEnd::ShowMessage(const UString& Text) {
    Messages.push_back(Text);
}

void TScriptedFrontEnd::ShowStartupError(const UString& Text) {
    StartupErrors.push_back(Text);
}

} // namespace qr::ui
