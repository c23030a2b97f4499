#include "platform/AnsiCodePage.h"
#include "platform/Process.h"

#include <cstdlib>

namespace qr {

UString FirstCommandLineArgument(int argc, char** argv) {
    if (argc < 2 || !argv[1])
        return {};
    return CommandLineText(argv[1]);
}

UString CommandLineText(std::string_view word) {
    return FromAnsi(word);
}

void EndProcess() {
    std::_Exit(0);
}

} // namespace qr
