#include "platform/Process.h"
#include "platform/WinText.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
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

std::vector<std::string> CommandLineWords(int, char**) {
    int count = 0;
    const std::unique_ptr<LPWSTR[], LocalFreeDeleter> args(
        CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> words;
    for (int i = 1; args && i < count; ++i)
        words.push_back(Utf8FromWide(args[i]));
    return words;
}

UString CommandLineText(std::string_view word) {
    return Utf8ToUtf16(word);
}

std::filesystem::path CommandLinePath(const std::string& word) {
    return std::filesystem::path(std::u8string(word.begin(), word.end()));
}

void UseBinaryStandardStreams() {
    for (std::FILE* stream : {stdin, stdout, stderr})
        _setmode(_fileno(stream), _O_BINARY);
}

std::uint32_t CurrentProcessId() {
    return GetCurrentProcessId();
}

void EndProcess() {
    TerminateProcess(GetCurrentProcess(), 0);
    // TerminateProcess on the own process does not return once it succeeds.
    std::_Exit(0);
}

} // namespace qr
