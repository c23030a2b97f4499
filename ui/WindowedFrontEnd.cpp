/*
 * Carries calls from a worker thread over to the thread that owns the windows, and brings results
 * and exceptions back. Most calls go through OnGuiThread, which blocks until the call has run.
 * SelectReader instead posts its dialog and stays in a loop on the calling thread, where it polls
 * for readers and checks choices, sharing state with the dialog under a lock. RunTokenWork starts
 * the worker and keeps the windows' thread in a nested loop until the work is done.
 */
#include "ui/WindowedFrontEnd.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qr::ui {

namespace {

// The longest wait in SelectReader before the poll is asked again.
constexpr auto kReaderPoll = std::chrono::milliseconds(1000);

} // namespace

TWindowedFrontEnd::TWindowedFrontEnd(std::unique_ptr<TGuiThread> Gui) : gui_(std::move(Gui)) {}

TWindowedFrontEnd::~TWindowedFrontEnd() = default;

void TWindowedFrontEnd::OnGuiThread(const std::function<void()>& Call) {
    // Called directly here, so an exception passes straight to the caller.
    if (gui_->IsCurrent()) {
        Call();
        return;
    }
    // A failure must reach the caller, not the GUI thread's event loop.
    std::exception_ptr failure;
    gui_->Send([&] {
        try {
            Call();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Read without a lock: Send returns only after the call has run.
    if (failure)
        std::rethrow_exception(failure);
}

void TWindowedFrontEnd::ShowStatusWindow() {
    OnGuiThread([this] { NewStatusWindow(); });
}

void TWindowedFrontEnd::ShowStatus(const UString& Text) {
    OnGuiThread([&] { SetStatusLine(Text); });
}

void TWindowedFrontEnd::ProcessMessages() {
    OnGuiThread([this] { DispatchPending(); });
}

// A text in Refused keeps the dialog open and is shown in it; an empty optional accepts the reader
// and ends the dialog.
void TWindowedFrontEnd::AnswerChoice(int ItemIndex, const std::optional<UString>& Refused) {
    if (Refused)
        ShowReaderMessage(*Refused);
    else
        AcceptReader(ItemIndex);
}

TReaderChoice TWindowedFrontEnd::SelectReader(const UString& Caption,
                                              const std::vector<TReaderItem>& Items,
                                              const TReaderPoll& Poll, const TReaderCheck& Check) {
    if (gui_->IsCurrent()) {
        std::function<void(int)> chosen;
        if (Check)
            chosen = [&](int index) {
                AnswerChoice(index, Check(index));
            };
        return ShowReaderDialog(Caption, Items, Poll, chosen);
    }
    // The dialog runs on the GUI thread while this one, the only one that
    // calls the token, asks the poll, sends each new list over and checks
    // each reader the user chooses.
    struct TShared {
        std::mutex Lock;
        std::condition_variable Changed;
        std::optional<int> Chosen;
        std::optional<TReaderChoice> Answer;
        std::exception_ptr Failure;
    };
    // Owned jointly with the posted call and the chosen callback, so it lives as long as the last
    // of them.
    auto shared = std::make_shared<TShared>();
    // Left empty without a check, so the dialog's button ends the dialog itself.
    std::function<void(int)> chosen;
    if (Check)
        chosen = [shared](int index) {
            const std::lock_guard lock(shared->Lock);
            shared->Chosen = index;
            shared->Changed.notify_all();
        };
    // Caption and Items are captured by value because the call runs later, from the queue. The
    // dialog gets an empty poll, since polling stays on the calling thread.
    gui_->Post([this, Caption, Items, shared, chosen] {
        std::optional<TReaderChoice> answer;
        std::exception_ptr failure;
        try {
            answer = ShowReaderDialog(Caption, Items, {}, chosen);
        } catch (...) {
            failure = std::current_exception();
        }
        // Taken only after the dialog has ended; held during it, the lock would block the waiting
        // thread.
        const std::lock_guard lock(shared->Lock);
        shared->Answer = answer;
        shared->Failure = failure;
        shared->Changed.notify_all();
    });
    std::unique_lock lock(shared->Lock);
    for (;;) {
        const bool woken = shared->Changed.wait_for(
            lock, kReaderPoll, [&] { return shared->Answer || shared->Failure || shared->Chosen; });
        // Looked at before Chosen: once the dialog has ended, a choice still waiting is dropped.
        if (shared->Answer || shared->Failure)
            break;
        if (woken) {
            const int index = *shared->Chosen;
            // Cleared before the check, so a choice made while the check runs is kept for the next
            // round.
            shared->Chosen.reset();
            // The GUI thread takes this lock in the chosen callback and when the dialog ends.
            // Holding it across OnGuiThread, which waits for that thread, could leave both waiting
            // for ever.
            lock.unlock();
            std::optional<UString> refused = Check(index);
            // The dialog may have been closed meanwhile; then these do nothing.
            OnGuiThread([&] { AnswerChoice(index, refused); });
            lock.lock();
        } else if (Poll) {
            // Reached only when a full interval passed with no choice and no end. A poll that
            // returns nothing leaves the list as it is.
            lock.unlock();
            if (std::optional<std::vector<TReaderItem>> now = Poll())
                OnGuiThread([&] { ReplaceReaders(*now); });
            lock.lock();
        }
    }
    if (shared->Failure)
        std::rethrow_exception(shared->Failure);
    return *shared->Answer;
}

int TWindowedFrontEnd::AskPin(SecureBuffer& PinUtf8, const UString& Warning) {
    int result = mrCancel;
    OnGuiThread([&] { result = ShowPinDialog(PinUtf8, Warning); });
    return result;
}

void TWindowedFrontEnd::ShowMessage(const UString& Text) {
    OnGuiThread([&] { ShowBox(Text, false); });
}

void TWindowedFrontEnd::ShowStartupError(const UString& Text) {
    OnGuiThread([&] { ShowBox(Text, true); });
}

void TWindowedFrontEnd::RunTokenWork(const std::function<void()>& Work) {
    if (!gui_->IsCurrent()) {
        Work();
        return;
    }
    // Joined on every way out: a loop that fails still waits for the work.
    struct TJoined {
        std::thread Thread;
        ~TJoined() {
            if (Thread.joinable())
                Thread.join();
        }
    } worker;
    // Quit is called after Work returns, so the loop handles the work's window calls up to the
    // last one. Work can be captured by reference because worker is joined before this function
    // returns.
    gui_->RunNestedLoop([&](std::function<void()> Quit) {
        worker.Thread = std::thread([&Work, Quit = std::move(Quit)] {
            Work();
            Quit();
        });
    });
}

} // namespace qr::ui
