// quorvel-riza-tool pem: the PEM armour as the agent writes and reads it.
#include "certs/PEM.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>

namespace qr::tool {

namespace {

// Removes or writes PEM armour, using the library's two-call pattern: a first call with a null
// buffer learns the size and a second one fills a buffer of that size. RunPem takes the action
// from the first argument, parses the rest with the options of that action, and passes them to
// Decode or Encode. Decode reports through JSON with the result code, while Encode writes the raw
// armoured bytes.
constexpr const char* kHelp =
    "usage: quorvel-riza-tool pem decode FILE\n"
    "       quorvel-riza-tool pem encode --label TEXT FILE\n"
    "\n"
    "decode  removes the armour (no pass phrase); prints\n"
    "        {\"result\":N,\"label\":\"...\",\"data\":\"hex\"} and exits 1 when the result is\n"
    "        not 0 (7425 not a PEM text, 7426 wrong pass phrase, 7428 unsupported cipher)\n"
    "encode  prints the armoured text exactly as written, with the label TEXT\n"
    "FILE may be - for standard input.\n";

// Works without a pass phrase, so encrypted PEM ends in a non-zero result code, which is printed
// like any other and gives the failure exit code.
int Decode(const Args& args) {
    args.ExpectPositional(1, 1);
    const ByteString in = ReadInput(args.Positional()[0]);
    UString label;
    std::size_t size = 0;
    int result = PEM::Decode(in.data(), in.size(), nullptr, u"", size, label);
    ByteString out;
    // NOT_ENOUGH_SPACE is the expected answer to the null buffer and means that size now holds the
    // room needed. Any other result, such as bad input, is final and skips the second call.
    if (result == PEM::PEM_DECODE_RESULT_NOT_ENOUGH_SPACE) {
        out.resize(size);
        result = PEM::Decode(in.data(), in.size(), out.data(), u"", size, label);
    }
    // On success the buffer is cut to the size the last call reported; on failure it is emptied,
    // so no partly decoded bytes appear in "data".
    out.resize(result == PEM::PEM_DECODE_RESULT_OK ? size : 0);
    Json json;
    json.BeginObject()
        .Key("result")
        .Number(result)
        .Key("label")
        .String(std::u16string_view(label))
        .Key("data")
        .Hex(out)
        .EndObject();
    PrintJson(json);
    return result == PEM::PEM_DECODE_RESULT_OK ? kExitOk : kExitFailure;
}

int Encode(const Args& args) {
    args.ExpectPositional(1, 1);
    const UString label = Utf8ToUtf16(args.Required("--label"));
    const ByteString in = ReadInput(args.Positional()[0]);
    std::size_t size = 0;
    // The return value is ignored because this call is made only for the size it stores; the
    // second call is the one that must succeed.
    PEM::Encode(in.data(), in.size(), nullptr, size, label, false, u"");
    ByteString out(size);
    if (!PEM::Encode(in.data(), in.size(), out.data(), size, label, false, u""))
        throw std::runtime_error("PEM encoder needs " + std::to_string(size) + " bytes");
    // The bytes go out with their exact count and no added newline, so redirected output equals
    // what the encoder produced.
    std::fwrite(out.data(), 1, size, stdout);
    std::fflush(stdout);
    return kExitOk;
}

} // namespace

int RunPem(const CommandArgs& argv) {
    if (argv.empty())
        throw UsageError("missing action: decode or encode");
    const std::string& action = argv[0];
    // Help is recognised here as well as after parsing, because in this position it would
    // otherwise be taken for an unknown action.
    if (action == "--help" || action == "-h") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    const CommandArgs rest(argv.begin() + 1, argv.end());
    if (action != "decode" && action != "encode")
        throw UsageError("unknown action \"" + action + "\": decode or encode");
    // The label option is declared only for encode, since decode obtains the label from the text
    // itself.
    const Args args = action == "decode" ? Args(rest, {}, {}) : Args(rest, {}, {"--label"});
    if (args.Help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    return action == "decode" ? Decode(args) : Encode(args);
}

const Command kPemCommand = {"pem", "remove or write the PEM armour", RunPem};

} // namespace qr::tool
