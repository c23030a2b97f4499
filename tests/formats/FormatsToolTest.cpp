// Runs the built inspection tool on good, damaged and hostile inputs.
#include "tests/formats/TestHex.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace qr {
namespace {

using test::H;

// One finished run. The raw text stays beside its parsed form, so a test can compare exact output
// or look up single members. rapidjson::Document can be moved but not copied, and so can this
// struct.
struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
    rapidjson::Document json;
};

// Runs the tool with arguments already quoted for the shell; standard
// error is captured apart so that stray output is noticed.
ToolRun Tool(const std::string& args) {
    // The file must outlive both shell runs: the first fills it through the redirection, the
    // second reads it back.
    const test::TempFile errFile(ByteString{});
    // If the tool hangs, timeout ends it and exits with 124, which fails the checks for 0, 1 or 2.
    const auto r = test::RunShell("timeout 60 " + std::string(QR_TOOL_PATH) + " " + args + " 2>" +
                                  errFile.Path());
    ToolRun t{r.exitCode, r.out, test::RunShell("cat " + errFile.Path()).out, {}};
    // Text that is not one JSON value, such as the help, leaves json null. Tests that index json
    // on such output would hit a RapidJSON assertion, so they look at out and exitCode instead.
    t.json.Parse(t.out.c_str());
    return t;
}

std::string Hex(const ByteString& b) {
    return ToHex(b);
}

TEST(Asn1Tool, ShowsTreeAndSavedBytes) {
    // 30 80 opens a SEQUENCE of indefinite length, 02 01 05 is its INTEGER and 00 00 closes it; 04
    // 01 41 is a second element at the top level.
    const test::TempFile f(H("30 80 02 01 05 00 00 04 01 41"));
    auto t = Tool("asn1 " + f.Path());
    ASSERT_EQ(t.exitCode, 0) << t.out << t.err;
    // The whole text is compared, so member order and the final newline count too. The SEQUENCE
    // has size 7: header 2, content 3 and the two end-of-contents bytes, which content_size leaves
    // out. The next element therefore starts at offset 7.
    EXPECT_EQ(t.out,
              "{\"ok\":true,\"der\":\"308002010500000401"
              "41\",\"children\":["
              "{\"tag\":\"30\",\"constructed\":true,\"undef\":true,\"offset\":0,\"size\":7,"
              "\"header\":2,\"content_size\":3,\"children\":[{\"tag\":\"02\",\"constructed\":"
              "false,\"offset\":2,\"size\":3,\"header\":2,\"content_size\":1,\"content\":"
              "\"05\"}]},{\"tag\":\"04\",\"constructed\":false,\"offset\":7,\"size\":3,"
              "\"header\":2,\"content_size\":1,\"content\":\"41\"}]}\n");

    // With --single the tool stops after the first element: 7 of the 10 bytes are consumed, and
    // der holds just those, with the indefinite length kept as it was.
    auto s = Tool("asn1 --single " + f.Path());
    ASSERT_EQ(s.exitCode, 0);
    EXPECT_EQ(s.json["consumed"].GetInt(), 7);
    EXPECT_EQ(s.json["children"].Size(), 1u);
    EXPECT_EQ(std::string(s.json["der"].GetString()), "30800201050000");
}

TEST(Asn1Tool, RealCertificateWithTrailingBytes) {
    // Needs the openssl command and the system's certificate bundle at this path. The DER arrives
    // as raw bytes on standard output.
    const auto pem = test::RunShell(
        "openssl x509 -outform DER -in /usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt");
    ASSERT_EQ(pem.exitCode, 0);
    ByteString der(pem.out.begin(), pem.out.end());
    // Taken before the two extra bytes go in, since consumed must equal the certificate's own
    // length.
    const std::size_t certSize = der.size();
    der.insert(der.end(), {0xDE, 0xAD});
    const test::TempFile f(der);
    auto s = Tool("asn1 --single " + f.Path());
    ASSERT_EQ(s.exitCode, 0) << s.out;
    EXPECT_EQ(s.json["consumed"].GetInt64(), static_cast<std::int64_t>(certSize));
    EXPECT_EQ(std::string(s.json["der"].GetString()),
              Hex(ByteString(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(certSize))));
    // The whole file is not DER: the trailing DE AD has no length byte.
    auto t = Tool("asn1 " + f.Path());
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_FALSE(t.json["ok"].GetBool());
    EXPECT_EQ(t.json["children"].Size(), 1u) << "the certificate before the fault stays";
}

// Damaged and hostile trees give one JSON object and exit 0 or 1. Random
// damage is the fuzzer's job (dev/fuzz/corpus/asn1tree holds these as seeds);
// here each case is one the tool must survive as a whole program.
TEST(Asn1Tool, DamagedAndHostileInputs) {
    // Ends up as 200000 bytes: 100000 SEQUENCE headers, none of them closed.
    ByteString deep; // nesting far past any stack a recursive reader could use
    for (int i = 0; i < 100000; ++i)
        deep.insert(deep.end(), {0x30, 0x80});
    // The table gives no expected verdict. The loop asks only that the tool ends in an orderly way
    // and that its JSON agrees with its exit code.
    const struct {
        const char* what;
        ByteString in;
    } cases[] = {
        {"empty", {}},
        {"content cut short", H("30 03 02 01")},
        {"indefinite length on a primitive", H("04 80")},
        {"high tag number", H("1F 21 01 00")},
        {"length far past the end", H("30 84 FF FF FF FF")},
        {"length of 8 bytes", H("02 88 FF FF FF FF FF FF FF FF")},
        {"end-of-contents alone", H("00 00")},
        {"empty BIT STRING", H("03 00")},
        {"deep indefinite nesting", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempFile f(c.in);
        // The blank after --single separates it from the path, because the strings are simply
        // joined.
        for (const char* mode : {"", "--single "}) {
            auto t = Tool(std::string("asn1 ") + mode + f.Path());
            ASSERT_TRUE(t.exitCode == 0 || t.exitCode == 1) << " exit " << t.exitCode;
            // Parsing accepts a single root value, so a second object or stray text after the
            // first would leave json null and fail here. It must hold before the member lookup
            // below.
            ASSERT_TRUE(t.json.IsObject()) << t.out.substr(0, 200);
            EXPECT_EQ(t.json["ok"].GetBool(), t.exitCode == 0);
            EXPECT_TRUE(t.err.empty()) << t.err;
        }
    }
}

// Exit codes tell two failures apart: 2 for a wrong command line, 1 for input that cannot be read
// or parsed. The second kind still prints JSON, with an "error" member.
TEST(Asn1Tool, UsageAndHelp) {
    auto h = Tool("asn1 --help");
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_NE(h.out.find("usage: quorvel-riza-tool asn1"), std::string::npos);
    EXPECT_EQ(Tool("asn1").exitCode, 2);
    EXPECT_EQ(Tool("asn1 --bogus x").exitCode, 2);
    auto missing = Tool("asn1 /nonexistent/qr-file");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.json.HasMember("error"));
}

// Single-quotes a DN string for the shell.
std::string Quoted(const std::string& s) {
    // Inside single quotes the shell takes every character literally except the quote itself. That
    // one is written as close, escaped quote, reopen: a'b becomes 'a'\''b'.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST(DnTool, ParseAndRequestForms) {
    // Without --request, values get tag 04. The outer length 1C is 28: 13 bytes for the SET with C
    // and 15 for the SET with CN.
    auto plain = Tool("dn " + Quoted("/C=PL/CN=Test"));
    ASSERT_EQ(plain.exitCode, 0) << plain.out;
    EXPECT_TRUE(plain.json["ok"].GetBool());
    EXPECT_EQ(std::string(plain.json["attributes"][1]["oid"].GetString()), "2.5.4.3");
    EXPECT_EQ(std::string(plain.json["attributes"][1]["tag"].GetString()), "04");
    EXPECT_EQ(std::string(plain.json["attributes"][1]["value"].GetString()), "54657374");
    EXPECT_EQ(std::string(plain.json["der"].GetString()),
              ToHex(H("30 1C 31 0B 30 09 06 03 55 04 06 04 02 50 4C 31 0D 30 0B 06 03 55 04 03 04 "
                      "04 54 65 73 74")));

    // The request form tags every value 0c, UTF8String, where the plain form above gives 04.
    auto req = Tool("dn --request " + Quoted("/C=PL/O=Example/CN=Test User"));
    ASSERT_EQ(req.exitCode, 0);
    EXPECT_EQ(std::string(req.json["der"].GetString()),
              "3033310b300906035504060c02504c3110300e060355040a0c074578616d706c65311230100603550403"
              "0c09546573742055736572");
    // C5 81 is the UTF-8 form of U+0141; both bytes must come through the shell and the tool
    // unchanged.
    auto polish = Tool("dn --request " + Quoted("/CN=\xC5\x81ukasz"));
    EXPECT_EQ(std::string(polish.json["attributes"][0]["value"].GetString()), "c581756b61737a");
    EXPECT_EQ(std::string(polish.json["attributes"][0]["tag"].GetString()), "0c");

    // Strict parsing stops at the unknown key XYZ and keeps only C. Liberal parsing skips it and
    // goes on, and CN gets group 1, not 2, because skipped parts use up no group number.
    auto strict = Tool("dn " + Quoted("/C=PL/XYZ=1/CN=Test"));
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_FALSE(strict.json["ok"].GetBool());
    EXPECT_EQ(strict.json["attributes"].Size(), 1u);
    auto liberal = Tool("dn --liberal " + Quoted("/C=PL/XYZ=1/CN=Test"));
    EXPECT_EQ(liberal.exitCode, 0);
    EXPECT_EQ(liberal.json["attributes"].Size(), 2u);
    EXPECT_EQ(liberal.json["attributes"][1]["group"].GetInt(), 1);

    // After "--" a leading dash no longer marks an option, so the text is parsed as a DN and fails
    // with 1 instead of the usage code 2.
    auto dash = Tool("dn -- " + Quoted("-CN=x"));
    EXPECT_EQ(dash.exitCode, 1) << "key \"-CN\" is neither keyword nor OID";
    EXPECT_EQ(Tool("dn").exitCode, 2);
    EXPECT_EQ(Tool("dn --help").exitCode, 0);
}

// Hostile DN strings (dev/fuzz/corpus/dn holds the short ones as seeds): one
// JSON object, exit 0 or 1, in each of the three forms for the short ones.
TEST(DnTool, HostileStrings) {
    // 70000 needs three length bytes and 30000 needs two, so the two values cover both sides of
    // the 65535 limit.
    const std::string longValue = "/CN=" + std::string(70000, 'A');
    const std::string mediumValue = "/CN=" + std::string(30000, 'A');
    std::string manyAttrs;
    for (int i = 0; i < 3000; ++i)
        manyAttrs += "/2.5.4." + std::to_string(i) + "=v";
    const struct {
        std::string in;
        // False runs the string in the plain form only, which keeps the very long inputs to one
        // run each.
        bool everyForm;
    } cases[] = {
        {longValue, false},
        {mediumValue, false},
        {std::string(50000, '/'), false},
        {manyAttrs, false},
        {"=", true},
        {"/==/=x", true},
        {"\x01\x02CN=\x7f", true},
        {"/\xFF\xFE=bad utf8/CN=\xC3", true},
        {"/1.2.99999999999999999999999=x", true},
        {"/2.5.4.3.=trailing", true},
        {"/CN=a\tb", true},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        // A Windows command line holds at most 32767 characters: the longer
        // strings cannot reach the tool there (the RDN and ASN.1 tests take
        // them on Windows too); the value of 30000 below still does.
        if (c.in.size() > 32000)
            continue;
#endif
        SCOPED_TRACE(c.in.substr(0, 40));
        const std::vector<const char*> modes =
            c.everyForm ? std::vector<const char*>{"", "--liberal ", "--request "}
                        : std::vector<const char*>{""};
        for (const char* mode : modes) {
            auto t = Tool(std::string("dn ") + mode + "-- " + Quoted(c.in));
            ASSERT_TRUE(t.exitCode == 0 || t.exitCode == 1);
            ASSERT_TRUE(t.json.IsObject()) << t.out.substr(0, 200);
            EXPECT_EQ(t.json["ok"].GetBool(), t.exitCode == 0);
            EXPECT_TRUE(t.err.empty()) << t.err;
            // Worked from the inside: 70000 value bytes, 5 for their header and 5 for the OID make
            // 70010; the pair's 5-byte header gives 70015 (01117F) inside the SET, and the SET's
            // header gives 70020 (011184) inside the outer SEQUENCE.
            if (c.in == longValue) {
                EXPECT_EQ(std::string(t.json["der"].GetString()).substr(0, 20),
                          "3083011184318301117f")
                    << "lengths above 65535 use three length bytes";
            }
            // Here each long header takes 4 bytes: 30000 + 4 + 5 + 4 = 30013 (753D) inside the
            // SET, and 30017 (7541) inside the outer SEQUENCE.
            if (c.in == mediumValue) {
                EXPECT_EQ(std::string(t.json["der"].GetString()).substr(0, 16), "308275413182753d");
            }
        }
    }
}

} // namespace
} // namespace qr
