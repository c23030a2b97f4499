// What both windowed front ends share: the token work on a worker thread of
// its own while the windows' thread keeps the windows alive, and the crossing
// of every dialog call from the worker to the windows' thread. A front end
// supplies its GUI thread and draws its windows; nothing here calls the
// operating system or a window system.
#pragma once

#include "ui/FrontEnd.h"

#include <functional>
#include <memory>
#include <vector>

namespace qr::ui {

// The thread that owns the windows, as the crossing sees it.
class TGuiThread {
public:
    virtual ~TGuiThread() = default;
    // True on the GUI thread itself.
    virtual bool IsCurrent() const = 0;
    // From another thread: runs `Call` on the GUI thread and returns once it
    // has run. `Call` does not throw.
    virtual void Send(const std::function<void()>& Call) = 0;
    // From any thread: queues `Call` to the GUI thread and returns at once.
    // `Call` does not throw.
    virtual void Post(std::function<void()> Call) = 0;
    // On the GUI thread: calls `Start` with a function that ends the loop
    // (callable from any thread, also before the loop runs), then runs a
    // nested event loop, in which sent and posted calls run, until it ends.
    virtual void RunNestedLoop(const std::function<void(std::function<void()> Quit)>& Start) = 0;
};

class TWindowedFrontEnd : public TFrontEnd {
public:
    explicit TWindowedFrontEnd(std::unique_ptr<TGuiThread> Gui);
    ~TWindowedFrontEnd() override;
    TWindowedFrontEnd(const TWindowedFrontEnd&) = delete;
    TWindowedFrontEnd& operator=(const TWindowedFrontEnd&) = delete;

    void ShowStatusWindow() final;
    void ShowStatus(const UString& Text) final;
    void ProcessMessages() final;
    TReaderChoice SelectReader(const UString& Caption, const std::vector<TReaderItem>& Items,
                               const TReaderPoll& Poll = {}, const TReaderCheck& Check = {}) final;
    int AskPin(SecureBuffer& PinUtf8, const UString& Warning) final;
    void ShowMessage(const UString& Text) final;
    void ShowStartupError(const UString& Text) final;
    // The work runs on a thread of its own; meanwhile this thread runs the
    // GUI thread's loop, and the work's calls of the methods above are
    // carried over to it and wait until they are done. Called on the worker,
    // the work runs at once.
    void RunTokenWork(const std::function<void()>& Work) final;

    // Runs `Call` on the GUI thread and returns once it has run; a failure
    // there is thrown again here.
    void OnGuiThread(const std::function<void()>& Call);

protected:
    TGuiThread& Gui() const { return *gui_; }

    // The drawing, always on the GUI thread.
    virtual void NewStatusWindow() = 0;
    // Without a status window shown yet there is no line to set.
    virtual void SetStatusLine(const UString& Text) = 0;
    virtual void DispatchPending() = 0;
    // The reader dialog, modal; `Poll`, when given, is asked about once a
    // second while it is open and each new list replaces the one shown.
    // With `Chosen`, the button with a reader selected calls it instead of
    // ending the dialog, which stays open until AcceptReader.
    virtual TReaderChoice ShowReaderDialog(const UString& Caption,
                                           const std::vector<TReaderItem>& Items,
                                           const TReaderPoll& Poll,
                                           const std::function<void(int ItemIndex)>& Chosen) = 0;
    // While the reader dialog is open (nothing otherwise): a new list, the
    // message line's text, and the end with this reader chosen.
    virtual void ReplaceReaders(const std::vector<TReaderItem>& Items) = 0;
    virtual void ShowReaderMessage(const UString& Text) = 0;
    virtual void AcceptReader(int ItemIndex) = 0;
    virtual int ShowPinDialog(SecureBuffer& PinUtf8, const UString& Warning) = 0;
    // A message box with the application title; the stop icon when `Stop`.
    virtual void ShowBox(const UString& Text, bool Stop) = 0;

private:
    // On the GUI thread: the check's answer for the reader chosen.
    void AnswerChoice(int ItemIndex, const std::optional<UString>& Refused);

    std::unique_ptr<TGuiThread> gui_;
};

} // namespace qr::ui
