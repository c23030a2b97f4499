// A front end that answers from queues and records what it was shown: the
// double through which tests drive the flows without windows or a console.
#pragma once

#include "ui/FrontEnd.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qr::ui {

class TScriptedFrontEnd : public TFrontEnd {
public:
    struct TPinAnswer {
        int ModalResult = mrOk;
        std::string PinUtf8;
    };

    // Answers, taken in order. A dialog asked with no answer queued is closed
    // (mrCancel), as a user closing the window would.
    std::deque<TReaderChoice> ReaderAnswers;
    std::deque<TPinAnswer> PinAnswers;
    // How often each reader dialog asks its poll before it answers, and
    // what happens before each ask (the argument counts from 0).
    int ReaderPolls = 0;
    std::function<void(int)> BeforeReaderPoll;
    // Called before each PIN answer is taken (the argument counts the PIN
    // dialogs from 0): a test changes the token between tries here.
    std::function<void(int)> BeforePinAnswer;

    // What the user would have seen, in order of showing.
    int StatusWindowsShown = 0;
    std::vector<UString> StatusLines;
    int MessagesProcessed = 0;
    struct TReaderDialogShown {
        UString Caption;
        std::vector<TReaderItem> Items;
        // Each list the poll gave while the dialog was open.
        std::vector<std::vector<TReaderItem>> Rebuilt;
        // The text of each choice the dialog's check refused; each refused
        // choice takes one answer, and the dialog stays for the next.
        std::vector<UString> Refused;
    };
    std::vector<TReaderDialogShown> ReaderDialogs;
    int PinDialogsShown = 0;
    // The warning line of each PIN dialog shown (empty: none).
    std::vector<UString> PinWarnings;
    std::vector<UString> Messages;
    std::vector<UString> StartupErrors;

    void ShowStatusWindow() override;
    void ShowStatus(const UString& Text) override;
    void ProcessMessages() override;
    TReaderChoice SelectReader(const UString& Caption, const std::vector<TReaderItem>& Items,
                               const TReaderPoll& Poll = {},
                               const TReaderCheck& Check = {}) override;
    int AskPin(SecureBuffer& PinUtf8, const UString& Warning) override;
    void ShowMessage(const UString& Text) override;
    void ShowStartupError(const UString& Text) override;
};

} // namespace qr::ui
