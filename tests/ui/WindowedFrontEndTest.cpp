// The threading both windowed front ends share, through a GUI thread of our
// own: every crossing goes through standard primitives (which a thread
// sanitizer sees, unlike a window system's own locking), and every drawing
// call records the thread it ran on.
#include "ui/WindowedFrontEnd.h"

#include "support/TestEnv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#endif

using namespace qr;
using namespace qr::ui;
using namespace qr::test;
using namespace std::chrono_literals;

namespace {

// A queue of calls and a loop that runs them; while idle it "repaints" every
// few milliseconds, which the tests count to see the thread alive.
class TOwnGuiThread : public TGuiThread {
public:
    bool IsCurrent() const override { return std::this_thread::get_id() == id_; }
    void Send(const std::function<void()>& Call) override {
        EXPECT_FALSE(IsCurrent());
        std::promise<void> done;
        Post([&] {
            Call();
            done.set_value();
        });
        done.get_future().wait();
    }
    void Post(std::function<void()> Call) override {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(Call));
        wake_.notify_all();
    }
    void RunNestedLoop(const std::function<void(std::function<void()>)>& Start) override {
        EXPECT_TRUE(IsCurrent());
        auto quit = std::make_shared<bool>(false);
        Start([this, quit] {
            const std::lock_guard lock(mutex_);
            *quit = true;
            wake_.notify_all();
        });
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                std::function<void()> call = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                call();
                lock.lock();
            } else if (*quit) {
                return;
            } else if (!wake_.wait_for(lock, 5ms, [&] { return !queue_.empty() || *quit; })) {
                ++repaints_;
            }
        }
    }

    int Repaints() const { return repaints_; }

private:
    const std::thread::id id_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::atomic<int> repaints_ = 0;
};

// Windows that record where they are drawn. The reader dialog is modal: it
// runs a nested loop until the scripted user chooses, once it has seen the
// list it waits for; with a check, the user presses the button on each of
// Presses in turn until one is accepted.
class TRecordingFrontEnd : public TWindowedFrontEnd {
public:
    TRecordingFrontEnd() : TWindowedFrontEnd(std::make_unique<TOwnGuiThread>()) {}

    TOwnGuiThread& Own() const { return static_cast<TOwnGuiThread&>(Gui()); }

    // Every drawing call, with whether it ran on the GUI thread.
    std::vector<std::pair<std::string, bool>> Calls;
    std::vector<UString> StatusLines;
    std::vector<std::vector<TReaderItem>> ListsShown;
    bool PollGiven = false;
    // The reader dialog answers once it shows a list of this many readers.
    std::size_t ChooseAtCount = 0;
    std::deque<int> Presses;
    std::vector<UString> ReaderMessages;
    std::string FailBox;

private:
    void Record(const char* Name) { Calls.emplace_back(Name, Gui().IsCurrent()); }
    void NewStatusWindow() override { Record("NewStatusWindow"); }
    void SetStatusLine(const UString& Text) override {
        Record("SetStatusLine");
        StatusLines.push_back(Text);
    }
    void DispatchPending() override { Record("DispatchPending"); }
    TReaderChoice ShowReaderDialog(const UString& Caption, const std::vector<TReaderItem>& Items,
                                   const TReaderPoll& Poll,
                                   const std::function<void(int)>& Chosen) override {
        Record("ShowReaderDialog");
        if (Caption.empty())
            throw std::runtime_error("no caption");
        PollGiven = static_cast<bool>(Poll);
        ListsShown = {Items};
        chosen_ = Chosen;
        accepted_ = -1;
        open_ = true;
        Gui().RunNestedLoop([this](std::function<void()> Close) {
            close_ = std::move(Close);
            if (chosen_)
                PressNext();
            else if (ListsShown.back().size() == ChooseAtCount)
                close_();
        });
        open_ = false;
        chosen_ = nullptr;
        return {mrOk, Chosen ? accepted_ : static_cast<int>(ListsShown.back().size()) - 1};
    }
    // The press is a queued event, as a click is.
    void PressNext() {
        if (Presses.empty())
            return;
        const int index = Presses.front();
        Presses.pop_front();
        Gui().Post([this, index] { chosen_(index); });
    }
    void ShowReaderMessage(const UString& Text) override {
        Record("ShowReaderMessage");
        if (!open_)
            return;
        ReaderMessages.push_back(Text);
        PressNext();
    }
    void AcceptReader(int ItemIndex) override {
        Record("AcceptReader");
        if (!open_)
            return;
        accepted_ = ItemIndex;
        close_();
    }
    void ReplaceReaders(const std::vector<TReaderItem>& Items) override {
        Record("ReplaceReaders");
        if (!open_)
            return;
        ListsShown.push_back(Items);
        if (Items.size() == ChooseAtCount)
            close_();
    }
    int ShowPinDialog(SecureBuffer& PinUtf8, const UString& Warning) override {
        Record("ShowPinDialog");
        PinUtf8 = SecureBuffer(std::string_view("1234"));
        return Warning.empty() ? mrOk : mrCancel;
    }
    void ShowBox(const UString&, bool Stop) override {
        Record(Stop ? "ShowBox stop" : "ShowBox");
        if (!FailBox.empty())
            throw std::runtime_error(FailBox);
    }

    bool open_ = false;
    std::function<void()> close_;
    std::function<void(int)> chosen_;
    int accepted_ = -1;
};

bool AllOnGuiThread(const TRecordingFrontEnd& ui) {
    for (const auto& [name, onGui] : ui.Calls)
        if (!onGui)
            return false;
    return true;
}

const std::vector<TReaderItem> kOneReader = {{u"Reader A Token:", false}};
const std::vector<TReaderItem> kTwoReaders = {{u"Reader A Token:", false},
                                              {u"Reader B Token:Moja karta", true}};

} // namespace

// The work runs on a thread of its own and blocks there while the GUI thread
// keeps running; every dialog it asks for is drawn on the GUI thread and
// answers the work; a nested RunTokenWork runs on the work's thread.
TEST(WindowedFrontEnd, TokenWorkRunsOnItsOwnThreadAndEveryDialogOnTheGuiThread) {
    TRecordingFrontEnd ui;
    const std::thread::id guiThread = std::this_thread::get_id();
    std::thread::id workThread, nestedThread;
    int repaintsWhileBlocked = 0;
    int pinResult = mrNone;
    std::string pin;
    ui.RunTokenWork([&] {
        workThread = std::this_thread::get_id();
        ui.ShowStatusWindow();
        ui.ShowStatus(u"Generowanie wniosku certyfikacyjnego...");
        ui.ProcessMessages();
        const int before = ui.Own().Repaints();
        std::this_thread::sleep_for(300ms);
        repaintsWhileBlocked = ui.Own().Repaints() - before;
        SecureBuffer buffer;
        pinResult = ui.AskPin(buffer, u"");
        pin = buffer.view();
        ui.ShowMessage(u"Gotowe");
        ui.ShowStartupError(u"Błąd");
        ui.RunTokenWork([&] { nestedThread = std::this_thread::get_id(); });
    });
    EXPECT_NE(workThread, guiThread);
    EXPECT_EQ(nestedThread, workThread);
    EXPECT_GE(repaintsWhileBlocked, 10) << "the GUI thread stood still";
    EXPECT_EQ(pinResult, mrOk);
    EXPECT_EQ(pin, "1234");
    EXPECT_EQ(ui.StatusLines, std::vector<UString>{u"Generowanie wniosku certyfikacyjnego..."});
    const std::vector<std::string> expected = {"NewStatusWindow", "SetStatusLine",
                                               "DispatchPending", "ShowPinDialog",
                                               "ShowBox",         "ShowBox stop"};
    ASSERT_EQ(ui.Calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(ui.Calls[i].first, expected[i]);
    EXPECT_TRUE(AllOnGuiThread(ui));
}

// Called on the GUI thread the calls run in place, the poll handed to the
// dialog itself.
TEST(WindowedFrontEnd, OnTheGuiThreadCallsRunInPlace) {
    TRecordingFrontEnd ui;
    ui.ChooseAtCount = 2;
    ui.ShowStatusWindow();
    const TReaderChoice choice =
        ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders, [] { return std::nullopt; });
    EXPECT_TRUE(ui.PollGiven);
    EXPECT_EQ(choice.ModalResult, mrOk);
    EXPECT_EQ(choice.ItemIndex, 1);
    EXPECT_TRUE(AllOnGuiThread(ui));
}

// From the work the reader dialog is open on the GUI thread while the poll
// runs on the work's thread; each new list reaches the open dialog.
TEST(WindowedFrontEnd, ReaderDialogFromTheWorkGetsThePolledLists) {
    TRecordingFrontEnd ui;
    ui.ChooseAtCount = 2;
    std::thread::id workThread, pollThread;
    std::atomic<int> polls = 0;
    TReaderChoice choice;
    ui.RunTokenWork([&] {
        workThread = std::this_thread::get_id();
        choice = ui.SelectReader(
            u"Wybierz czytnik kart", kOneReader, [&]() -> std::optional<std::vector<TReaderItem>> {
                pollThread = std::this_thread::get_id();
                return ++polls == 1 ? std::optional(kTwoReaders) : std::nullopt;
            });
    });
    EXPECT_FALSE(ui.PollGiven) << "the dialog polls only on its own thread";
    EXPECT_EQ(pollThread, workThread);
    ASSERT_EQ(ui.ListsShown.size(), 2u);
    EXPECT_EQ(ui.ListsShown[1][1].Caption, u"Reader B Token:Moja karta");
    EXPECT_EQ(choice.ModalResult, mrOk);
    EXPECT_EQ(choice.ItemIndex, 1);
    EXPECT_TRUE(AllOnGuiThread(ui));
}

// The check of a chosen reader runs where the token is called: in place on
// the GUI thread, on the work's thread from the work. A refused reader puts
// the check's text in the open dialog, which stays for the next press; an
// accepted one ends it with that reader.
TEST(WindowedFrontEnd, ChosenReaderIsCheckedOnTheCallersThread) {
    for (const bool fromWork : {false, true}) {
        SCOPED_TRACE(fromWork ? "from the work" : "on the GUI thread");
        TRecordingFrontEnd ui;
        ui.Presses = {0, 0, 1};
        std::vector<std::pair<int, std::thread::id>> checked;
        TReaderChoice choice;
        std::thread::id caller;
        const auto select = [&] {
            caller = std::this_thread::get_id();
            choice = ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders, {},
                                     [&](int index) -> std::optional<UString> {
                                         checked.emplace_back(index, std::this_thread::get_id());
                                         if (index == 0)
                                             return UString(u"W wybranym czytniku nie ma karty.");
                                         return std::nullopt;
                                     });
        };
        if (fromWork)
            ui.RunTokenWork(select);
        else
            select();
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, 1);
        ASSERT_EQ(checked.size(), 3u);
        for (std::size_t i = 0; i < checked.size(); ++i) {
            EXPECT_EQ(checked[i].first, i < 2 ? 0 : 1);
            EXPECT_EQ(checked[i].second, caller);
        }
        EXPECT_EQ(ui.ReaderMessages,
                  (std::vector<UString>(2, u"W wybranym czytniku nie ma karty.")));
        EXPECT_TRUE(AllOnGuiThread(ui));
    }
}

// A failure on the GUI thread is thrown again where the call was made, for
// a dialog waited for and for one answered through the reader dialog's
// promise.
TEST(WindowedFrontEnd, AFailureOnTheGuiThreadIsThrownOnTheWork) {
    TRecordingFrontEnd ui;
    ui.FailBox = "cannot create the window";
    std::string boxFailure, readerFailure;
    ui.RunTokenWork([&] {
        try {
            ui.ShowMessage(u"Gotowe");
        } catch (const std::runtime_error& e) {
            boxFailure = e.what();
        }
        try {
            ui.SelectReader(u"", kOneReader);
        } catch (const std::runtime_error& e) {
            readerFailure = e.what();
        }
    });
    EXPECT_EQ(boxFailure, "cannot create the window");
    EXPECT_EQ(readerFailure, "no caption");
    EXPECT_TRUE(AllOnGuiThread(ui));
}

#ifndef _WIN32
// A real C_Login that blocks (the forwarding module over the tests' soft
// token, its login delayed) while the GUI thread keeps repainting, and the
// status line set before it reaches the window first.
TEST(WindowedFrontEnd, ABlockingLoginLeavesTheGuiThreadAlive) {
    TempDir tokenDir;
    ScopedEnv folder("QR_SOFT_TOKEN_DIR", PathText(tokenDir.Path()));
    ScopedEnv real("QR_FWD_MODULE", std::string(QR_SOFT_TOKEN_MODULE));
    ScopedEnv delay("QR_FWD_LOGIN_DELAY_MS", std::string("500"));
    void* module = dlopen(QR_FORWARD_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(getList(&p11), CKR_OK);

    TRecordingFrontEnd ui;
    CK_RV login = CKR_GENERAL_ERROR;
    int repaintsDuringLogin = 0;
    std::chrono::steady_clock::duration took{};
    ui.RunTokenWork([&] {
        ui.ShowStatusWindow();
        ui.ShowStatus(u"Logowanie do karty...");
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        CK_SESSION_HANDLE session = 0;
        if (p11->C_Initialize(nullptr) != CKR_OK ||
            p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
            p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return;
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        const int before = ui.Own().Repaints();
        const auto start = std::chrono::steady_clock::now();
        login = p11->C_Login(session, CKU_USER, pin, sizeof pin);
        took = std::chrono::steady_clock::now() - start;
        repaintsDuringLogin = ui.Own().Repaints() - before;
        p11->C_CloseSession(session);
        p11->C_Finalize(nullptr);
    });
    dlclose(module);
    EXPECT_EQ(login, CKR_OK);
    EXPECT_GE(took, 500ms) << "the login did not block";
    EXPECT_GE(repaintsDuringLogin, 20) << "the GUI thread stood still";
    EXPECT_EQ(ui.StatusLines, std::vector<UString>{u"Logowanie do karty..."});
    EXPECT_TRUE(AllOnGuiThread(ui));
}
#endif
