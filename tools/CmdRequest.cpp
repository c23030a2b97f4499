// request: the GENERATE token procedure without windows and without the RA.
#include "app/GenerateToken.h"
#include "app/Settings.h"
#include "app/TokenProcedure.h"
#include "tools/Commands.h"
#include "tools/TokenSupport.h"
#include "tools/ToolFrontEnd.h"

#include <cstdio>
#include <optional>

namespace qr::tool {

namespace {

// --hash sha1|sha256, else the agent's own choice from the settings file.
std::int32_t SignatureAlgorithmOption(const Args& args) {
    // An absent option and an unknown value are treated differently: the first falls back to the
    // settings file, the second is a usage fault and never silently selects a default.
    const auto hash = args.Value("--hash");
    if (!hash)
        return ReadSettings().RequestSignatureAlgorithm;
    const UString text = Utf8ToUtf16(*hash);
    // Case is ignored for ASCII letters, so SHA256 and sha256 select the same algorithm.
    if (EqualIgnoringAsciiCase(text, u"sha1"))
        return CERT_ALGORITHM_SHA1_RSA;
    if (EqualIgnoringAsciiCase(text, u"sha256"))
        return CERT_ALGORITHM_SHA256_RSA;
    throw UsageError("--hash must be sha1 or sha256");
}

} // namespace

// Resolves all options first, then runs the whole token procedure through a ToolFrontEnd, which
// answers the reader and PIN dialogs in place of windows. The PEM request goes to standard output
// and errors go to standard error, so a redirected output file never receives an error object.
int RunRequest(const CommandArgs& argv) {
    Args args(argv, {}, {"--slot", "--id", "--subject", "--module", "--hash"});
    if (args.Help()) {
        std::printf(
            "usage: quorvel-riza-tool request --slot N --id TEXT --subject DN [--module NAME]\n"
            "                                 [--hash sha1|sha256]\n\n"
            "Generates an RSA key pair on the token in the slot at index N, with TEXT as\n"
            "its key identifier, and prints a certificate request for the subject DN\n"
            "(\"/C=PL/O=Firma/CN=Jan Nowak\") signed with it, as PEM: with SHA-1 with\n"
            "RSA or SHA-256 with RSA as --hash says, by default as the settings file's\n"
            "REQUEST_HASH says (SHA-1 when it is absent). The user PIN is read from the\n"
            "terminal without echo, or from standard input when that is not a terminal.\n"
            "On failure prints {\"error\":...,\"code\":N} on standard error, N being the\n"
            "result code the enrolment agent would report.\n");
        return kExitOk;
    }
    args.ExpectPositional(0, 0);
    // Every option is checked before the procedure starts, so a usage fault cannot leave a new key
    // pair behind on the token.
    const int slot = SlotIndexOption(args);
    const auto id = args.Value("--id");
    if (!id)
        throw UsageError("--id is required");
    const auto subject = args.Value("--subject");
    if (!subject)
        throw UsageError("--subject is required");
    // The settings file is consulted for the hash only without --hash, and for the module only
    // when --module is absent or empty.
    const std::int32_t signatureAlgorithm = SignatureAlgorithmOption(args);
    const std::string module = ModuleName(args);
    // The slot is not checked against the readers here. If only two are listed and the index is 5,
    // SelectReader returns item -1 and records "no slot at index 5".
    ToolFrontEnd frontEnd(slot);
    TRequestOutcome outcome;
    try {
        outcome = GenerateRequestOnToken(Utf8ToUtf16(module), frontEnd, Utf8ToUtf16(*subject),
                                         Utf8ToUtf16(*id), {}, signatureAlgorithm);
        // A result other than kResultOk is an ordinary return, not an exception, and falls through
        // to the error print after the try block.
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
    // The procedure's own failure text has priority; next comes what the front end noted, such as
    // a PIN prompt that got no input. If neither exists the error text is empty and only the code
    // tells the cause.
    PrintError(stderr, outcome.Failure ? *outcome.Failure : frontEnd.DialogOutcome().value_or(""),
               outcome.ResultCode);
    return kExitFailure;
}

const Command kRequestCommand = {
    "request", "generate a key pair on a token and print a signed certificate request", RunRequest};

} // namespace qr::tool
