// How the flows reach the user: a status window, the reader dialog, the PIN
// dialog and message boxes. The flows and the token procedures see only this
// interface; the Qt windows, the console front end and a scripted double for
// tests implement it.
#pragma once

#include "platform/SecureBuffer.h"
#include "platform/Text.h"

#include <functional>
#include <optional>
#include <vector>

namespace qr::ui {

// Modal results, as the class library's dialogs report them.
inline constexpr int mrNone = 0;
inline constexpr int mrOk = 1;
// The window manager's close (or end of input on the console).
inline constexpr int mrCancel = 2;

// One line of the reader dialog.
struct TReaderItem {
    UString Caption;
    // Image 0 (a reader with a token) when set, image 1 (no token) otherwise.
    bool TokenPresent = false;
};

struct TReaderChoice {
    int ModalResult = mrCancel;
    // The selected item's position, -1 when nothing is selected.
    int ItemIndex = -1;
};

// Asked about once a second while the reader dialog is open, on the thread
// that opened it: the readers as they are now when they changed since the
// last answer, nothing otherwise. It must not throw.
using TReaderPoll = std::function<std::optional<std::vector<TReaderItem>>()>;

// Asked when the button is pressed with a reader selected, on the thread that
// opened the dialog, before the dialog takes the choice: a text keeps the
// dialog open and shows it there; nothing lets the choice through. It must
// not throw.
using TReaderCheck = std::function<std::optional<UString>(int ItemIndex)>;

class TFrontEnd {
public:
    virtual ~TFrontEnd() = default;

    // Creates and shows a new status window (modeless, never closed by the
    // flow); later status lines go to it.
    virtual void ShowStatusWindow() = 0;
    // Sets the status line and lets the windows repaint before the next,
    // blocking step.
    virtual void ShowStatus(const UString& Text) = 0;
    // Processes the pending window messages once.
    virtual void ProcessMessages() = 0;
    // Shows the reader dialog modally with this caption and these items.
    // With Poll, each new list it gives replaces the one shown, the
    // selection kept on its item while that item is still there. With
    // Check, a reader it refuses is not chosen: the dialog shows its text
    // and stays open.
    virtual TReaderChoice SelectReader(const UString& Caption,
                                       const std::vector<TReaderItem>& Items,
                                       const TReaderPoll& Poll = {},
                                       const TReaderCheck& Check = {}) = 0;
    // Empties the PIN box and shows the PIN dialog modally, with the warning
    // when Warning is not empty (a line break in it starts a new line). On
    // mrOk, PinUtf8 holds the UTF-8 of the box's text (and the box is empty
    // again); otherwise PinUtf8 is left empty.
    virtual int AskPin(SecureBuffer& PinUtf8, const UString& Warning) = 0;
    // A message box: the text, one OK button, the application title as
    // caption; returns once the user has closed it.
    virtual void ShowMessage(const UString& Text) = 0;
    // The start-up error box: like a message box, with a stop icon.
    virtual void ShowStartupError(const UString& Text) = 0;
    // Runs the token work and returns once it has ended; the work must not
    // throw. Here it runs on the caller's thread. A front end with windows
    // runs it on a worker thread while its own thread keeps the windows
    // alive, and carries the work's calls of this interface over to it.
    virtual void RunTokenWork(const std::function<void()>& Work) { Work(); }
};

} // namespace qr::ui
