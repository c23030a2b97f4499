// dn: shows how a DN string is parsed and encoded.
#include "formats/RDN.h"
#include "formats/StrUtils.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>

namespace qr::tool {

namespace {

// Parses one DN string and prints both the attributes that were read and the DER they encode to.
// The argument is converted to UTF-16, loaded into a TRelativeDistinguishedName by one of two
// parsers, and then read back attribute by attribute. A parse failure does not stop the output: it
// shows only in "ok" and in the exit code.
const char* const kHelp =
    "usage: quorvel-riza-tool dn [--liberal] [--request] [--] STRING\n"
    "\n"
    "Parses a DN string such as /C=PL/O=Example/CN=Test User and prints\n"
    "  {\"ok\":bool, \"attributes\":[{\"oid\",\"tag\",\"group\",\"value\"}, ...], \"der\":HEX}\n"
    "\"ok\" is the parse result; the attributes read before a failure are shown.\n"
    "Exit 1 when the parse stops on a bad attribute.\n"
    "\n"
    "  --liberal  skip attributes whose key is neither a keyword nor an OID\n"
    "  --request  re-tag every value UTF8String holding the UTF-8 of its text,\n"
    "             as a certificate request's subject is written\n";

int RunDn(const CommandArgs& argv) {
    Args args(argv, {"--liberal", "--request"}, {});
    if (args.Help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    args.ExpectPositional(1, 1);
    const UString text = Utf8ToUtf16(args.Positional()[0]);
    const bool liberal = args.Flag("--liberal");

    TRelativeDistinguishedName name;
    // Both parsers take the same text and liberal flag and return whether the whole string was
    // accepted; --request only changes how the values are tagged and encoded, so the code after
    // this point is shared.
    const bool ok = args.Flag("--request") ? name.LoadFromDNStringAsUTF8(text, liberal)
                                           : name.LoadFromDNString(text, liberal);
    // The tag is filled even when ok is false, so "der" then covers what the name object holds
    // after the failed parse.
    TASN1ConstrainedTag tag;
    name.SaveToTag(tag);

    Json j;
    j.BeginObject().Key("ok").Bool(ok).Key("attributes").BeginArray();
    for (int i = 0; i < name.GetCount(); ++i) {
        // ToHex takes a pointer and a length, so the tag byte is held in a local whose address can
        // be passed. A UTF8String tag, number 12, comes out as the hex digits of 0x0C.
        const std::uint8_t t = name.GetTags(i);
        j.BeginObject()
            .Key("oid")
            .String(OIDToStr(name.GetOIDs(i)))
            .Key("tag")
            .String(ToHex(&t, 1))
            .Key("group")
            .Number(name.GetGroup(i))
            .Key("value")
            .Hex(name.GetValues(i))
            .EndObject();
    }
    // The value bytes and the DER are printed as hex because they need not be valid text. With
    // --request, a value of PL is the two bytes 50 4C.
    j.EndArray().Key("der").Hex(tag.SaveToBytes()).EndObject();
    PrintJson(j);
    return ok ? kExitOk : kExitFailure;
}

} // namespace

const Command kDnCommand = {"dn", "parse a DN string and show its DER", RunDn};

} // namespace qr::tool
