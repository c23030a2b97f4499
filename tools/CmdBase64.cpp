// quorvel-riza-tool base64: the Base64 codec as the agent uses it.
#include "formats/Encoding.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>

namespace qr::tool {

namespace {

constexpr const char* kHelp =
    "usage: quorvel-riza-tool base64 decode FILE\n"
    "       quorvel-riza-tool base64 encode [--wrap] FILE\n"
    "\n"
    "decode  strict Base64 decoding; prints {\"result\":N,\"data\":\"hex\"} and exits 1\n"
    "        when the result is not 0 (1 invalid data, 2 wrong length, 3 no room)\n"
    "encode  prints the Base64 text as written, nothing else; --wrap breaks it into\n"
    "        64-character lines joined by CR LF\n"
    "FILE may be - for standard input.\n";

// Decodes in two passes: the first has no output buffer and learns the size, the second fills one.
// For "QUJD" the output is the three bytes 41 42 43.
int Decode(const Args& args) {
    args.ExpectPositional(1, 1);
    const ByteString in = ReadInput(args.Positional()[0]);
    std::size_t size = 0;
    int result = Base64Decode(in.data(), in.size(), nullptr, size);
    ByteString out;
    // Any other result of the first pass is already final: invalid input, or success with nothing
    // to store.
    if (result == BASE64_DECODE_NOT_ENOUGH_SPACE) {
        out.resize(size);
        result = Base64Decode(in.data(), in.size(), out.data(), size);
    }
    // Trims the buffer to the bytes written, and empties it on failure so that no partly decoded
    // data is printed beside an error result.
    out.resize(result == BASE64_DECODE_OK ? size : 0);
    Json json;
    json.BeginObject().Key("result").Number(result).Key("data").Hex(out).EndObject();
    PrintJson(json);
    return result == BASE64_DECODE_OK ? kExitOk : kExitFailure;
}

int Encode(const Args& args) {
    args.ExpectPositional(1, 1);
    const ByteString in = ReadInput(args.Positional()[0]);
    const bool wrap = args.Flag("--wrap");
    std::size_t size = 0;
    // Called just for the size, so its return value is not looked at. The wrap flag must be the
    // same in both calls because line breaks count: 60 bytes make 80 characters, or 82 when
    // wrapped into lines of 64 and 16.
    Base64Encode(in.data(), in.size(), nullptr, size, wrap);
    ByteString out(size);
    if (!Base64Encode(in.data(), in.size(), out.data(), size, wrap))
        throw std::runtime_error("Base64 encoder needs " + std::to_string(size) + " bytes");
    // Written by length, as the buffer has no terminating zero, and without a final newline, so
    // the output can be compared byte for byte.
    std::fwrite(out.data(), 1, size, stdout);
    std::fflush(stdout);
    return kExitOk;
}

} // namespace

// The action has to be the first argument and is taken off before the rest is parsed, so each
// action declares its own flags; --wrap is declared for encode only.
int RunBase64(const CommandArgs& argv) {
    if (argv.empty())
        throw UsageError("missing action: decode or encode");
    const std::string& action = argv[0];
    if (action == "--help" || action == "-h") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    const CommandArgs rest(argv.begin() + 1, argv.end());
    if (action == "decode") {
        const Args args(rest, {}, {});
        if (args.Help()) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        return Decode(args);
    }
    if (action == "encode") {
        const Args args(rest, {"--wrap"}, {});
        if (args.Help()) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        return Encode(args);
    }
    // A flag placed before the action ends here too: "--wrap encode" reports "--wrap" as the
    // unknown action.
    throw UsageError("unknown action \"" + action + "\": decode or encode");
}

const Command kBase64Command = {"base64", "decode or encode Base64 as the agent does", RunBase64};

} // namespace qr::tool
