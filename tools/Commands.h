// The inspection tool's subcommands. Each takes the arguments after its name
// and returns the process exit code; usage faults are thrown as UsageError.
#pragma once

#include <string>
#include <vector>

namespace qr::tool {

using CommandArgs = std::vector<std::string>;

struct Command {
    const char* name;
    const char* summary;
    int (*run)(const CommandArgs& args);
};

// Defined in main.cpp: every subcommand, in the order `--help` lists them.
const std::vector<Command>& AllCommands();

} // namespace qr::tool
