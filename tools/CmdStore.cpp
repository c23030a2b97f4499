// store: writes a PEM certificate onto a token as the installation does.
#include "app/InstallToken.h"
#include "tools/Commands.h"
#include "tools/TokenSupport.h"
#include "tools/ToolFrontEnd.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qr::tool {

namespace {

// Writes a PEM certificate onto a token and reports the result code, the link to a private key and
// any message as JSON. RunStore resolves the options and reads the file, then runs the
// installation with a ToolFrontEnd that stands in for the dialogs and collects their messages. It
// appends the procedure's own failure text to that list, and PrintOutcome shows the last entry, so
// this text takes precedence over an earlier one.
void PrintOutcome(std::int32_t result, bool linked, const std::vector<std::string>& messages) {
    Json j;
    j.BeginObject();
    j.Key("result").Number(result);
    j.Key("linked").Bool(linked);
    // One message box at most is shown on any way through the procedure.
    if (!messages.empty())
        j.Key("message").String(std::string_view(messages.back()));
    j.EndObject();
    PrintJson(j);
}

} // namespace

int RunStore(const CommandArgs& argv) {
    Args args(argv, {}, {"--slot", "--id", "--module"});
    if (args.Help()) {
        std::printf(
            "usage: quorvel-riza-tool store --slot N --id TEXT [--module NAME] FILE\n\n"
            "Writes the certificate in the PEM text of FILE onto the token in the slot at\n"
            "index N, with the UTF-8 bytes of TEXT as its ID and label, as the\n"
            "installation does. The user PIN is read from the terminal\n"
            "without echo, or from standard input when that is not a terminal.\n"
            "Prints {\"result\":N,\"linked\":BOOL,\"message\":TEXT}: the code reported to the\n"
            "RA, whether the certificate was linked to a private key, and the message the\n"
            "user would be shown (absent when none).\n");
        return kExitOk;
    }
    args.ExpectPositional(1, 1);
    const int slot = SlotIndexOption(args);
    const auto id = args.Value("--id");
    if (!id)
        throw UsageError("--id is required");
    const std::string module = ModuleName(args);
    // The file is read before the token procedure begins, so an unreadable one stops the command
    // without asking for a PIN or changing the token. The PEM text itself is passed on unchecked.
    const ByteString pem = ReadInput(args.Positional()[0]);

    ToolFrontEnd frontEnd(slot);
    const TInstallOutcome outcome =
        InstallCertificateOnToken(Utf8ToUtf16(module), frontEnd, pem, Utf8ToUtf16(*id));
    // The message the installation would show, after those of the dialogs.
    std::vector<std::string> messages = frontEnd.Messages();
    // Failure is optional, so it is tested before being dereferenced; without it the list keeps
    // just the front end's messages.
    if (outcome.Failure)
        messages.push_back(*outcome.Failure);
    PrintOutcome(outcome.ResultCode, outcome.Linked, messages);
    // Success needs both a zero code and an empty message list: a result of 0 accompanied by a
    // message still exits with the failure code. Whether the certificate was linked does not
    // affect the exit code directly.
    return outcome.ResultCode == 0 && messages.empty() ? kExitOk : kExitFailure;
}

const Command kStoreCommand = {"store", "write a PEM certificate onto a token as INSTALL does",
                               RunStore};

} // namespace qr::tool
