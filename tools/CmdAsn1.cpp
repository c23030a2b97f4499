// asn1: shows the tag tree that the loader builds from a file.
#include "formats/ASN1Tree.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>

namespace qr::tool {

namespace {

const char* const kHelp =
    "usage: quorvel-riza-tool asn1 [--single] FILE\n"
    "\n"
    "Loads FILE (or - for standard input) as an ASN.1 tag tree and prints it as JSON:\n"
    "  {\"ok\":bool, \"consumed\":N, \"der\":HEX, \"children\":[NODE, ...]}\n"
    "\"der\" is the tree saved again; \"consumed\" appears with --single only.\n"
    "A NODE carries tag, constructed, offset, size, header and content_size, and\n"
    "either \"children\" (constructed, with \"undef\") or \"content\" (primitive).\n"
    "Children built before a failure are shown too. Exit 1 when the load fails.\n"
    "\n"
    "  --single   load only the first complete element\n";

// Writes one JSON object for the tag and calls itself for each child, so the recursion is as deep
// as the tags are nested. The caller must have an array open.
void Node(Json& j, const TASN1CustomTag& node) {
    const std::uint8_t id = node.TagId();
    j.BeginObject().Key("tag").String(ToHex(&id, 1)).Key("constructed").Bool(node.IsConstrained());
    if (node.IsConstrained())
        j.Key("undef").Bool(node.UndefSize());
    j.Key("offset")
        .Number(node.TagOffset())
        .Key("size")
        .Number(node.TagSize())
        .Key("header")
        .Number(node.TagHeaderSize())
        .Key("content_size")
        .Number(node.TagContentSize());
    if (const auto* c = node.AsConstrained()) {
        j.Key("children").BeginArray();
        for (int i = 0; i < c->GetCount(); ++i)
            Node(j, *c->GetField(i));
        j.EndArray();
    } else {
        // Reached when AsConstrained gave null; the node is then taken to be a primitive one,
        // without another test.
        j.Key("content").Hex(node.AsSimple()->Content());
    }
    j.EndObject();
}

// Loads the input under a root tag that is itself not part of the file: its children are the
// file's top-level elements. For the bytes 30 03 02 01 05 that is one node with tag 30, holding a
// node with tag 02 and content 05.
int RunAsn1(const CommandArgs& argv) {
    Args args(argv, {"--single"}, {});
    if (args.Help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    args.ExpectPositional(1, 1);
    const ByteString data = ReadInput(args.Positional()[0]);

    TASN1ConstrainedTag root;
    const bool single = args.Flag("--single");
    // Without --single this value is not printed.
    std::int64_t consumed = -1;
    bool ok = false;
    if (single) {
        // A negative return means failure and is still printed as "consumed"; zero counts as
        // success.
        consumed = root.LoadFromBytesSingle(data);
        ok = consumed >= 0;
    } else {
        ok = root.LoadFromBytes(data);
    }

    // The report is built after a failed load as well, so the caller sees how far the loader came;
    // only "ok" and the exit code tell the difference.
    Json j;
    j.BeginObject().Key("ok").Bool(ok);
    if (single)
        j.Key("consumed").Number(consumed);
    // Saves the content alone, as the root's own header would add bytes that the input does not
    // have.
    j.Key("der").Hex(root.SaveContentToBytes()).Key("children").BeginArray();
    for (int i = 0; i < root.GetCount(); ++i)
        Node(j, *root.GetField(i));
    j.EndArray().EndObject();
    PrintJson(j);
    return ok ? kExitOk : kExitFailure;
}

} // namespace

const Command kAsn1Command = {"asn1", "show the ASN.1 tag tree of a DER file", RunAsn1};

} // namespace qr::tool
