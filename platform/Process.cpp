/*
 * Decodes the first argument from the locale's encoding, and ends the process without any cleanup.
 */
#include "platform/Process.h"

#include "platform/AnsiCodePage.h"

#include <cstdlib>

namespace qr {

UString FirstCommandLineArgument(int argc, char** argv) {
    if (argc < 2 || !argv[1])
        return {};
    return FromAnsi(std::string_view(argv[1]));
}

void EndProcess() {
    std::_Exit(0);
}

} // namespace qr
