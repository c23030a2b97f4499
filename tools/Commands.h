// The inspection tool's subcommands. Each takes the arguments after its name
// and returns the process exit code; usage faults are thrown as UsageError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qr::tool {

using CommandArgs = std::vector<std::string>;

struct Command {
    const char* name;
    const char* summary;
    int (*run)(const CommandArgs& args);
};

class Args;
// A --code option as a signed 32-bit result code (CmdLink.cpp); UsageError otherwise.
std::int32_t ResultCodeOption(const Args& a, const std::string& name);

// Each defined in its own Cmd<Name>.cpp.
extern const Command kAsn1Command;
extern const Command kCertCommand;
extern const Command kDnCommand;
extern const Command kLinkCommand;
extern const Command kRaCommand;
extern const Command kBase64Command;
extern const Command kPemCommand;
extern const Command kReadersCommand;
extern const Command kObjectsCommand;
extern const Command kRequestCommand;
extern const Command kStoreCommand;

// Defined in main.cpp: every subcommand, in the order `--help` lists them.
const std::vector<Command>& AllCommands();

} // namespace qr::tool
