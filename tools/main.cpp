// quorvel-riza-tool: looks inside what the enrolment agent handles.
#include "platform/Process.h"
#include "platform/SecurityError.h"
#include "platform/Text.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace qr::tool {

// Filled on the first call and kept for the life of the process. The order here is the order of
// the usage listing.
const std::vector<Command>& AllCommands() {
    static const std::vector<Command> commands = {
        kAsn1Command,    kDnCommand,      kBase64Command, kPemCommand,
        kCertCommand,    kLinkCommand,    kRaCommand,     kReadersCommand,
        kObjectsCommand, kRequestCommand, kStoreCommand,
    };
    return commands;
}

} // namespace qr::tool

namespace {

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: quorvel-riza-tool COMMAND [OPTIONS] [ARGS]\n\ncommands:\n");
    for (const auto& c : qr::tool::AllCommands())
        std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(out, "\n'quorvel-riza-tool COMMAND --help' describes one command.\n");
}

} // namespace

// Picks the command by its first word and turns its outcome into the exit code: whatever run
// returns, 2 for a wrong command line, 1 for any other standard exception.
int main(int argc, char** argv) {
    using namespace qr::tool;
    qr::UseBinaryStandardStreams();
    const std::vector<std::string> words = qr::CommandLineWords(argc, argv);
    if (words.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const std::string& name = words[0];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintUsage(stdout);
        return kExitOk;
    }
    for (const auto& c : AllCommands()) {
        if (name != c.name)
            continue;
        // The command sees only the words after its own name.
        const CommandArgs args(words.begin() + 1, words.end());
        try {
            return c.run(args);
        } catch (const UsageError& e) {
            // Usage mistakes go to standard error as plain text, and the message may quote a raw
            // argument, hence VisibleText. This handler must stay ahead of the std::exception one,
            // which would also match UsageError.
            std::fprintf(stderr, "quorvel-riza-tool %s: %s (see --help)\n", c.name,
                         qr::VisibleText(e.what()).c_str());
            return kExitUsage;
        } catch (const qr::ESecurityError& e) {
            PrintError(stdout, e.what(), e.ErrorCode());
            return kExitFailure;
        } catch (const std::exception& e) {
            // Such an exception carries no error code, so 0 is reported; the failure still goes to
            // standard output as JSON.
            PrintError(stdout, e.what(), 0);
            return kExitFailure;
        }
    }
    std::fprintf(stderr, "quorvel-riza-tool: unknown command \"%s\"\n",
                 qr::VisibleText(name).c_str());
    PrintUsage(stderr);
    return kExitUsage;
}
