#include "platform/AnsiCodePage.h"
#include "platform/Process.h"
#include "platform/WinText.h"

#include <memory>
#include <windows.h>
// Needs the types of <windows.h> first.
#include <shellapi.h>

namespace qr {

namespace {

struct LocalFreeDeleter {
    void operator()(LPWSTR* p) const noexcept { LocalFree(p); }
};

} // namespace

UString FirstCommandLineArgument(int, char**) {
    // The narrow argv went through the ANSI code page and lost every
    // character outside it; the wide command line keeps the link intact.
    int count = 0;
    const std::unique_ptr<LPWSTR[], LocalFreeDeleter> args(
        CommandLineToArgvW(GetCommandLineW(), &count));
    if (!args || count < 2 || !args[1])
        return {};
    return TextFromWide(args[1]);
}

UString CommandLineText(std::string_view word) {
    return FromAnsi(word);
}

void EndProcess() {
    TerminateProcess(GetCurrentProcess(), 0);
    // TerminateProcess on the own process does not return once it succeeds.
    std::_Exit(0);
}

} // namespace qr
