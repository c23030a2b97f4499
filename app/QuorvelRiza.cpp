// The agent's entry: the desktop starts it with a vdn:// link as its only
// argument; it runs the one operation the link names and ends its process
// with exit code 0 on every way out.
#include "app/MainForm.h"
#include "platform/Process.h"
#include "ui/FrontEndFactory.h"

#include <clocale>
#include <cstdio>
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

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::unique_ptr<ui::TFrontEnd> frontEnd;
    try {
        // The argument is taken before any window exists: the windows'
        // library removes the options it knows from the command line.
        StartUpOutcome startUp = StartUp(FirstCommandLineArgument(argc, argv));
        if (startUp.Outcome == StartUpOutcome::SilentExit)
            EndProcess();
        frontEnd = ui::CreateFrontEnd(argc, argv);
        if (startUp.Outcome == StartUpOutcome::Error) {
            ShowStartupFailure(frontEnd.get(), startUp.Message);
            EndProcess();
        }
        TForm6 form(*frontEnd, std::move(startUp));
        form.FormShow();
    } catch (const std::exception& e) {
        ShowStartupFailure(frontEnd.get(), Utf8ToUtf16(e.what()));
    } catch (...) {
        ShowStartupFailure(frontEnd.get(), UString());
    }
    EndProcess();
}
