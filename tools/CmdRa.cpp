// ra exchange: the INSTALL exchanges against the RA named by the settings.
#include "app/RAExchange.h"
#include "platform/Process.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>

namespace qr::tool {

namespace {

// Performs the two exchanges of an installation with the RA: fetching the certificate, then
// reporting a status. RunRa accepts the action and options, reads the settings, and uses one HTTP
// client for both posts. The status is posted only after a usable certificate answer. HTTP errors
// become messages in the JSON output instead of leaving the command.
constexpr char kUsage[] =
    "usage: quorvel-riza-tool ra exchange --id TEXT --code N\n"
    "\n"
    "Talks to the RA of the settings file as an installation does, over one\n"
    "HTTP client: posts the certificate fetch for identifier TEXT to\n"
    "URL_INSTALL and checks the answer; when it is usable, posts the\n"
    "installation status with result code N to URL_INSTALL_STATUS. Prints\n"
    "{\"outcome\":\"cert\",\"cert\":...} or {\"outcome\":\"message\",\"message\":...}\n"
    "(the message the agent would show); a failed status post adds\n"
    "\"status_message\". Exit 1 when the agent would stop with a message.\n";

} // namespace

int RunRa(const CommandArgs& args) {
    // The action comes first, its options after it: ra exchange --id … --code ….
    const bool hasAction = !args.empty() && !args[0].empty() && args[0][0] != '-';
    // With an action present, parsing starts at the second argument; otherwise the whole list is
    // parsed, so that "ra --help" still reaches the help check.
    Args a(hasAction ? CommandArgs(args.begin() + 1, args.end()) : args, {}, {"--id", "--code"});
    if (a.Help()) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // This test follows the help check and must precede the use of args[0] below, which would be
    // invalid on an empty list.
    if (!hasAction)
        throw UsageError("missing action (exchange)");
    if (args[0] != "exchange")
        throw UsageError("unknown action \"" + args[0] + "\"");
    a.ExpectPositional(0, 0);
    const UString id = CommandLineText(a.Required("--id"));
    (void)a.Required("--code");
    // The Required call just above guarantees the presence that ResultCodeOption relies on. The
    // code is checked here, before any request is sent, so a bad number cannot interrupt the
    // exchange halfway.
    const std::int32_t code = ResultCodeOption(a, "--code");

    const AppSettings settings = ReadSettings();
    THttpClient http;
    TRAExchange ra(http, settings);
    Json j;
    j.BeginObject();
    CertificateAnswer answer;
    try {
        answer = ra.FetchCertificate(id);
    } catch (const EHttpError& e) {
        // The assignment did not take place, so answer is still as default-constructed and only
        // gains the error text, which the branch below prints as its message.
        answer.Message = Utf8ToUtf16(e.what());
    }
    if (!answer.Usable) {
        j.Key("outcome").String("message").Key("message").String(
            std::u16string_view(answer.Message));
        PrintJson(j.EndObject());
        return kExitFailure;
    }
    j.Key("outcome").String("cert").Key("cert").String(std::u16string_view(answer.Cert));
    int rc = kExitOk;
    // The certificate has already been added to the object, so a failed status post keeps
    // "outcome":"cert" and only adds "status_message" and exit code 1.
    try {
        ra.ReportInstallStatus(id, code);
    } catch (const EHttpError& e) {
        j.Key("status_message").String(std::string(e.what()));
        rc = kExitFailure;
    }
    PrintJson(j.EndObject());
    return rc;
}

const Command kRaCommand = {"ra", "the installation's exchanges with the RA of the settings",
                            RunRa};

} // namespace qr::tool
