// The process: its command line and its end.
#pragma once

#include "platform/Text.h"

namespace qr {

// The first command-line argument exactly as the launcher handed it, decoded
// from the locale's encoding; empty when there is none.
UString FirstCommandLineArgument(int argc, char** argv);
// One command-line word decoded from the locale's encoding.
UString CommandLineText(std::string_view word);

// Ends the process at once with exit code 0: no destructors, no atexit
// handlers, no stream flushing. Flush anything the user must see first.
[[noreturn]] void EndProcess();

} // namespace qr
