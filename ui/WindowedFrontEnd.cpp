#include "ui/WindowedFrontEnd.h"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace qr::ui {

namespace {

constexpr auto kReaderPoll = std::chrono::milliseconds(1000);

} // namespace

TWindowedFrontEnd::TWindowedFrontEnd(std::unique_ptr<TGuiThread> Gui) : gui_(std::move(Gui)) {}

TWindowedFrontEnd::~TWindowedFrontEnd() = default;

void TWindowedFrontEnd::OnGuiThread(const std::function<void()>& Call) {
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

TReaderChoice TWindowedFrontEnd::SelectReader(const UString& Caption,
                                              const std::vector<TReaderItem>& Items,
                                              const TReaderPoll& Poll) {
    if (gui_->IsCurrent())
        return ShowReaderDialog(Caption, Items, Poll);
    // The dialog runs on the GUI thread while this one, the only one that
    // calls the token, asks the poll and sends each new list over.
    auto answer = std::make_shared<std::promise<TReaderChoice>>();
    std::future<TReaderChoice> chosen = answer->get_future();
    gui_->Post([this, Caption, Items, answer] {
        try {
            answer->set_value(ShowReaderDialog(Caption, Items, {}));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    });
    while (chosen.wait_for(kReaderPoll) != std::future_status::ready)
        if (Poll)
            if (std::optional<std::vector<TReaderItem>> now = Poll())
                OnGuiThread([&] { ReplaceReaders(*now); });
    return chosen.get();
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
    gui_->RunNestedLoop([&](std::function<void()> Quit) {
        worker.Thread = std::thread([&Work, Quit = std::move(Quit)] {
            Work();
            Quit();
        });
    });
}

} // namespace qr::ui
