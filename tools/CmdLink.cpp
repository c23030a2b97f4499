// link: the agent's start-up on one launch link, with the real settings file.
#include "app/LaunchLink.h"
#include "app/RAMessages.h"
#include "platform/AnsiCodePage.h"
#include "platform/Process.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>
#include <limits>

namespace qr::tool {

namespace {

// Runs the agent's start-up on one launch link and prints every decision it led to as JSON.
// RunLink validates the options, calls StartUp once, and copies the outcome, link fields, dispatch
// and settings from the result. Given a result code and a "run" outcome, it also builds the three
// message bodies and converts them to the system code page. ResultCodeOption is shared with the ra
// command, which is why it stands outside the unnamed namespace.
constexpr char kUsage[] =
    "usage: quorvel-riza-tool link [--code N] [--pem FILE] ARGUMENT\n"
    "\n"
    "Runs the agent's start-up on ARGUMENT (the launch link, as the launcher\n"
    "passes it) with the settings file of the common configuration folder and\n"
    "prints the outcome: \"run\" (the dispatch is decided), \"exit\" (the agent\n"
    "ends silently) or \"error\" (the start-up error box and its message), the\n"
    "link's fields, the dispatch and the settings. With --code N it also prints\n"
    "the bytes the agent would post, in the system code page: the certificate\n"
    "fetch, the installation status with N, and the certificate request with N\n"
    "and the PEM text of --pem FILE (empty without it).\n";

// SilentExit leaves the switch by break and shares the final return with any value outside the
// enumeration, so the result is a valid string for every input.
const char* OutcomeName(StartUpOutcome::Kind k) {
    switch (k) {
    case StartUpOutcome::Run:
        return "run";
    case StartUpOutcome::Error:
        return "error";
    case StartUpOutcome::SilentExit:
        break;
    }
    return "exit";
}

} // namespace

// The option must be present, because the optional from Number is dereferenced unchecked. RunLink
// tests Value first and RunRa calls Required first.
std::int32_t ResultCodeOption(const Args& a, const std::string& name) {
    const long long n = *a.Number(name);
    // The range is tested in the wider type, before the cast could change the number: -2147483648
    // and 2147483647 pass, 2147483648 throws UsageError.
    if (n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max())
        throw UsageError("option " + name + " needs a signed 32-bit number");
    return static_cast<std::int32_t>(n);
}

int RunLink(const CommandArgs& args) {
    Args a(args, {}, {"--code", "--pem"});
    if (a.Help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    a.ExpectPositional(1, 1);
    // The PEM text is used only in the request body, which is built only with a code, so --pem
    // alone would have no effect and is refused.
    if (a.Value("--pem") && !a.Value("--code"))
        throw UsageError("--pem needs --code");
    std::optional<std::int32_t> code;
    if (a.Value("--code"))
        code = ResultCodeOption(a, "--code");
    UString pem;
    // The file is read before start-up runs, so an unreadable file ends the command before
    // anything is decided or printed.
    if (auto file = a.Value("--pem"))
        pem = Utf8BytesToUtf16(ReadInput(*file));

    const StartUpOutcome out = StartUp(CommandLineText(a.Positional()[0]));
    const LaunchLink& link = out.Link;
    Json j;
    j.BeginObject().Key("outcome").String(OutcomeName(out.Outcome));
    if (out.Outcome == StartUpOutcome::Error)
        j.Key("message").String(std::u16string_view(out.Message));
    // The link and settings members are written for every outcome, so a caller finds the same keys
    // after an error or a silent exit; only "message" and "bodies" are conditional.
    j.Key("operation").String(std::u16string_view(link.Operation));
    j.Key("subject").String(std::u16string_view(link.SubjectDN));
    j.Key("identifier").String(std::u16string_view(link.Identifier));
    j.Key("raw_identifier").String(std::u16string_view(link.RawIdentifier));
    j.Key("dispatch").String(DispatchName(out.Decision));
    j.Key("settings").BeginObject();
    j.Key("path").String(out.Settings.Path);
    j.Key("request_url").String(std::u16string_view(out.Settings.RequestURL));
    j.Key("install_url").String(std::u16string_view(out.Settings.InstallURL));
    j.Key("install_status_url").String(std::u16string_view(out.Settings.InstallStatusURL));
    j.Key("module").String(std::u16string_view(out.Settings.ModuleName));
    // Any algorithm value other than SHA-256 with RSA is shown as SHA1.
    j.Key("request_hash")
        .String(out.Settings.RequestSignatureAlgorithm == CERT_ALGORITHM_SHA256_RSA ? "SHA256"
                                                                                    : "SHA1");
    j.Key("log").Bool(out.Settings.Log);
    j.Key("plain_words").Bool(out.Settings.PlainWords);
    j.Key("pin_retry").Bool(out.Settings.PinRetry);
    j.Key("wait_for_card").Bool(out.Settings.WaitForCard);
    j.EndObject();
    // A code given with an "error" or "exit" outcome is still checked for range but produces no
    // "bodies" member.
    if (code && out.Outcome == StartUpOutcome::Run) {
        const std::string codePage = SystemAnsiCodePage();
        j.Key("bodies").BeginObject();
        // Bodies are shown as hex because they are bytes in the system code page, which need not
        // be valid UTF-8 and so could not stand as JSON text.
        j.Key("fetch").Hex(ToAnsi(CertificateFetchJson(link.Identifier), codePage));
        j.Key("status").Hex(ToAnsi(InstallStatusJson(link.Identifier, *code), codePage));
        // This body takes the raw identifier, whereas the fetch and status bodies take the
        // processed one; swapping them would change the bytes shown.
        j.Key("request").Hex(
            ToAnsi(CertificateRequestJson(link.RawIdentifier, pem, *code), codePage));
        j.EndObject();
    }
    j.EndObject();
    PrintJson(j);
    // A silent exit counts as success here, so only the start-up error gives a failing exit code.
    return out.Outcome == StartUpOutcome::Error ? kExitFailure : kExitOk;
}

const Command kLinkCommand = {
    "link", "the agent's start-up on a launch link, with the real settings", RunLink};

} // namespace qr::tool
