// request: the GENERATE token procedure without windows and without the RA.
#include "app/GenerateToken.h"
#include "app/TokenProcedure.h"
#include "tools/Commands.h"
#include "tools/TokenSupport.h"
#include "tools/ToolFrontEnd.h"

#include <cstdio>
#include <optional>

namespace qr::tool {

int RunRequest(const CommandArgs& argv) {
    Args args(argv, {}, {"--slot", "--id", "--subject", "--module"});
    if (args.Help()) {
        std::printf(
            "usage: quorvel-riza-tool request --slot N --id TEXT --subject DN [--module NAME]\n\n"
            "Generates an RSA key pair on the token in the slot at index N, with TEXT as\n"
            "its key identifier, and prints a certificate request for the subject DN\n"
            "(\"/C=PL/O=Firma/CN=Jan Nowak\") signed with it, as PEM. The user PIN is\n"
            "read from the terminal without echo, or from standard input when that is\n"
            "not a terminal. On failure prints {\"error\":...,\"code\":N} on standard\n"
            "error, N being the result code the enrolment agent would report.\n");
        return kExitOk;
    }
    args.ExpectPositional(0, 0);
    const int slot = SlotIndexOption(args);
    const auto id = args.Value("--id");
    if (!id)
        throw UsageError("--id is required");
    const auto subject = args.Value("--subject");
    if (!subject)
        throw UsageError("--subject is required");
    const std::string module = ModuleName(args);
    ToolFrontEnd frontEnd(slot);
    TRequestOutcome outcome;
    try {
        outcome = GenerateRequestOnToken(Utf8ToUtf16(module), frontEnd, Utf8ToUtf16(*subject),
                                         Utf8ToUtf16(*id));
        if (outcome.ResultCode == kResultOk) {
            std::fwrite(outcome.Pem.data(), 1, outcome.Pem.size(), stdout);
            std::fflush(stdout);
            return kExitOk;
        }
    } catch (const std::exception& e) {
        // Only the token clean-up raises.
        PrintError(stderr, e.what(), FailureResultCode(e));
        return kExitFailure;
    }
    PrintError(stderr, outcome.Failure ? *outcome.Failure : frontEnd.DialogOutcome().value_or(""),
               outcome.ResultCode);
    return kExitFailure;
}

const Command kRequestCommand = {
    "request", "generate a key pair on a token and print a signed certificate request", RunRequest};

} // namespace qr::tool
