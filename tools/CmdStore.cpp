// store: writes a PEM certificate onto a token as the installation does.
#include "app/InstallToken.h"
#include "platform/Console.h"
#include "tools/Commands.h"
#include "tools/TokenSupport.h"

#include <cstdio>
#include <unistd.h>

namespace qr::tool {

namespace {

void PrintOutcome(const TInstallOutcome& outcome) {
    Json j;
    j.BeginObject();
    j.Key("result").Number(outcome.ResultCode);
    j.Key("linked").Bool(outcome.Linked);
    if (outcome.Message)
        j.Key("message").String(std::string_view(*outcome.Message));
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
    const ByteString pem = ReadInput(args.Positional()[0]);

    TInstallOutcome outcome;
    SecureBuffer pin;
    if (!ReadSecretLine(STDIN_FILENO, "PIN: ", pin)) {
        // As when the PIN dialog is not confirmed: nothing reaches the token.
        outcome.ResultCode = -1;
    } else {
        outcome = InstallCertificateOnSlot(Utf8ToUtf16(module), pem, slot, Utf8ToUtf16(*id), pin);
    }
    PrintOutcome(outcome);
    return outcome.ResultCode == 0 && !outcome.Message ? kExitOk : kExitFailure;
}

const Command kStoreCommand = {"store", "write a PEM certificate onto a token as INSTALL does",
                               RunStore};

} // namespace qr::tool
