#include "ui/FrontEndFactory.h"

#include "support/TestEnv.h"
#include "ui/ConsoleFrontEnd.h"
#include "ui/ProgressForm.h"
#include "ui/QtFrontEnd.h"
#include "ui/SlotForm.h"

#include <QApplication>
#include <QWindow>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// Qt's X11 platform opens a D-Bus connection whose library keeps a buffer
// for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace qr::ui {
namespace {

using test::ScopedEnv;
using Env = std::optional<std::string>;

// An X server of its own on a free display, stopped with the object.
class TXvfb {
public:
    TXvfb() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                   "800x600x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes its display number once it accepts connections.
        char c;
        std::string number;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~TXvfb() { Stop(); }
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A command's standard output.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(FrontEndFactory, ChoosesByTheEnvironment) {
    struct Case {
        Env ui, platform, display, wayland;
        TFrontEndKind expected;
    } cases[] = {
        {"console", "offscreen", {}, {}, TFrontEndKind::Console},
        {{}, "offscreen", {}, {}, TFrontEndKind::Qt},
        {"qt", "offscreen", {}, {}, TFrontEndKind::Qt},
        {{}, {}, {}, {}, TFrontEndKind::Console},
        {{}, "", "", "", TFrontEndKind::Console},
        // A display that no server answers is no display.
        {{}, {}, ":7391", {}, TFrontEndKind::Console},
        {{}, "xcb", ":7391", {}, TFrontEndKind::Console},
        {{}, {}, {}, "wayland-7391", TFrontEndKind::Console},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ui.value_or("-") + " " + c.platform.value_or("-") + " " +
                     c.display.value_or("-") + " " + c.wayland.value_or("-"));
        ScopedEnv ui("QR_UI", c.ui), platform("QT_QPA_PLATFORM", c.platform),
            display("DISPLAY", c.display), wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(ChooseFrontEnd(), c.expected);
    }
}

TEST(FrontEndFactory, ConsoleWhenAskedFor) {
    ScopedEnv ui("QR_UI", "console");
    int argc = 1;
    char name[] = "quorvel-riza";
    char* argv[] = {name, nullptr};
    const std::unique_ptr<TFrontEnd> frontEnd = CreateFrontEnd(argc, argv);
    EXPECT_NE(dynamic_cast<TConsoleFrontEnd*>(frontEnd.get()), nullptr);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// The real X11 path: a live server gives the windows, and once it is gone
// the choice falls back to the console instead of Qt ending the process.
TEST(FrontEndFactory, WindowsOnARunningXServer) {
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    TXvfb server;
    ASSERT_FALSE(server.Display().empty());
    ScopedEnv ui("QR_UI", std::nullopt), platform("QT_QPA_PLATFORM", std::nullopt),
        display("DISPLAY", server.Display());
    {
        // The server has no client yet, as on a display the agent is the
        // first to use: the choice's test connection must not make the
        // windows' own connection fall into the server's reset.
        int argc = 1;
        char name[] = "quorvel-riza";
        char* argv[] = {name, nullptr};
        const std::unique_ptr<TFrontEnd> frontEnd = CreateFrontEnd(argc, argv);
        auto* qt = dynamic_cast<TQtFrontEnd*>(frontEnd.get());
        ASSERT_NE(qt, nullptr);
        EXPECT_EQ(ChooseFrontEnd(), TFrontEndKind::Qt);
        EXPECT_EQ(QGuiApplication::platformName(), "xcb");
        frontEnd->ShowStatusWindow();
        frontEnd->ShowStatus(u"Zapis wniosku...");
        ASSERT_NE(qt->StatusForm(), nullptr);
        EXPECT_TRUE(qt->StatusForm()->windowHandle()->isExposed());

        // What the window manager is told: move (and for the status window
        // resize) only, so it draws no title-bar buttons; border and title.
        auto motifHints = [](const QWidget& window) {
            return Output("xprop -id " + std::to_string(window.winId()) + " _MOTIF_WM_HINTS 2>&1");
        };
        EXPECT_EQ(motifHints(*qt->StatusForm()),
                  "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x6, 0xe, 0x0, 0x0\n");
        EXPECT_EQ(motifHints(qt->SelectCardReaderForm()),
                  "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x4, 0xe, 0x0, 0x0\n");
    }
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    server.Stop();
    EXPECT_EQ(ChooseFrontEnd(), TFrontEndKind::Console);
}

} // namespace
} // namespace qr::ui
