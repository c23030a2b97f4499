/*
 * Hands the command line on as the bytes the system gave, decoding them from the locale's encoding
 * only where text is asked for; paths keep the raw bytes.
 */
#include "platform/AnsiCodePage.h"
#include "platform/Process.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace qr {

UString FirstCommandLineArgument(int argc, char** argv) {
    if (argc < 2 || !argv[1])
        return {};
    return CommandLineText(argv[1]);
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
    // The minimum keeps the range valid when argc is 0: it is then empty instead of starting past
    // its end.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

UString CommandLineText(std::string_view word) {
    return FromAnsi(word);
}

std::filesystem::path CommandLinePath(const std::string& word) {
    return word;
}

void UseBinaryStandardStreams() {}

std::uint32_t CurrentProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

void EndProcess() {
    std::_Exit(0);
}

} // namespace qr
