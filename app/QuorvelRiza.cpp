// The agent's entry: the desktop starts it with a vdn:// link as its only
// argument; it runs the one operation the link names and ends its process
// with exit code 0 on every way out.
#include "app/AgentLog.h"
#include "app/MainForm.h"
#include "platform/DiagnosticLog.h"
#include "platform/Process.h"
#include "ui/ConsoleFrontEnd.h"
#include "ui/FrontEndFactory.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

using namespace qr;

// Shows a failure that escaped the start-up in the start-up error box, or on
// standard error when not even the front end could be made.
void ShowStartupFailure(ui::TFrontEnd* FrontEnd, const UString& Message) {
    if (FrontEnd != nullptr) {
        try {
            FrontEnd->ShowStartupError(Message);
            return;
        } catch (...) {
            // Fall through to the plainest way of saying it.
        }
    }
    const std::string text = Utf16ToUtf8(Message) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

const char* FrontEndName(const ui::TFrontEnd& FrontEnd) {
    if (dynamic_cast<const ui::TConsoleFrontEnd*>(&FrontEnd) != nullptr)
        return "console";
#ifdef _WIN32
    return "Win32 windows";
#else
    return "Qt windows";
#endif
}

// Every way out of the program.
[[noreturn]] void EndRun() {
    diag::Info("exit code 0");
    EndProcess();
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Asked by a person or a script, never by the desktop, whose argument is
    // a link.
    if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "--version") == 0) {
        const std::string line = AgentVersionText() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        EndProcess();
    }
    std::unique_ptr<ui::TFrontEnd> frontEnd;
    // The front end itself, or, with the log on, its logging wrapper.
    std::unique_ptr<ui::TFrontEnd> logged;
    ui::TFrontEnd* user = nullptr;
    try {
        // The argument is taken before any window exists: the windows'
        // library removes the options it knows from the command line.
        StartUpOutcome startUp = StartUp(FirstCommandLineArgument(argc, argv));
        if (startUp.Outcome == StartUpOutcome::SilentExit) {
            StartAgentLog(startUp, "none");
            EndRun();
        }
        frontEnd = ui::CreateFrontEnd(argc, argv);
        user = frontEnd.get();
        StartAgentLog(startUp, FrontEndName(*frontEnd));
        if (diag::Enabled()) {
            logged = LoggedFrontEnd(*frontEnd);
            user = logged.get();
        }
        if (startUp.Outcome == StartUpOutcome::Error) {
            ShowStartupFailure(user, startUp.Message);
            EndRun();
        }
        TForm6 form(*user, std::move(startUp));
        form.FormShow();
    } catch (const std::exception& e) {
        diag::Error(std::string("failure: ") + e.what());
        ShowStartupFailure(user, Utf8ToUtf16(e.what()));
    } catch (...) {
        diag::Error("failure of no known kind");
        ShowStartupFailure(user, UString());
    }
    EndRun();
}
