// The process: its command line and its end.
#pragma once

#include "platform/Text.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The first command-line argument exactly as the launcher handed it, decoded
// from the locale's encoding; empty when there is none.
UString FirstCommandLineArgument(int argc, char** argv);
// The command-line words after the program's name, in the form the tool's
// commands take them: the locale's bytes on Linux (argv as it came), UTF-8 of
// the wide command line on Windows (the narrow argv went through the ANSI
// code page and lost every character outside it).
std::vector<std::string> CommandLineWords(int argc, char** argv);
// One such word as text, and as a path.
UString CommandLineText(std::string_view word);
std::filesystem::path CommandLinePath(const std::string& word);

// Standard input, output and error carry bytes as they are (Windows'
// C run-time would otherwise turn LF into CR LF and stop reading at ^Z).
void UseBinaryStandardStreams();

// The process's identifier, as the system's tools show it.
std::uint32_t CurrentProcessId();

// Ends the process at once with exit code 0: no destructors, no atexit
// handlers, no stream flushing. Flush anything the user must see first.
[[noreturn]] void EndProcess();

} // namespace qr
