// The base64 and pem commands of the built tool, on good, damaged and
// hostile input: one JSON line out, exit 0 or 1, never a crash or a hang.
#include "tests/support/Process.h"

#include <gtest/gtest.h>
#include <string>

namespace qr {
namespace {

using test::Quote;
using test::RunShell;
using test::TempDir;

// A hang ends after 20 seconds with exit code 124 from timeout, which the checks for 0 and 1
// reject. The arguments go to the shell as they are, so callers quote file names and may add
// redirections.
test::ProcessResult Tool(const std::string& args) {
    // stderr joins stdout so that any stray output fails the JSON checks.
    return RunShell("timeout 20 " + Quote(QR_TOOL_PATH) + " " + args + " 2>&1");
}

// Since the first line feed must also be the last character, there is exactly one line. The check
// for empty output comes first because the later ones compute positions from the size.
void ExpectOneJsonLine(const test::ProcessResult& r, const std::string& what) {
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << what << " exit " << r.exitCode;
    ASSERT_FALSE(r.out.empty()) << what;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << what << ": " << r.out;
    EXPECT_EQ(r.out.rfind("{\"result\":", 0), 0u) << what << ": " << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "\"}\n") << what << ": " << r.out;
}

TEST(PemTool, GoodInputs) {
    TempDir dir;
    // The explicit length of 8 keeps the NUL in the middle; without it the string would end after
    // foobar.
    const std::string raw = dir.Write("raw", std::string("foobar\0\xFF", 8));
    EXPECT_EQ(Tool("base64 encode " + Quote(raw)).out, "Zm9vYmFyAP8=");
    // The line break between the two groups must be skipped, and the dash makes the tool read
    // standard input.
    auto r = Tool("base64 decode - < " + Quote(dir.Write("b64", "Zm9v\r\nYmFy")));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\"result\":0,\"data\":\"666f6f626172\"}\n");

    const std::string pem = dir.File("p.pem");
    // Run without Tool, whose added 2>&1 would send error output into the PEM file as well.
    RunShell(Quote(QR_TOOL_PATH) + " pem encode --label 'NEW CERTIFICATE REQUEST' " + Quote(raw) +
             " > " + Quote(pem));
    EXPECT_EQ(dir.Read("p.pem"), "-----BEGIN NEW CERTIFICATE REQUEST-----\r\nZm9vYmFyAP8=\r\n"
                                 "-----END NEW CERTIFICATE REQUEST-----\r\n");
    r = Tool("pem decode " + Quote(pem));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(
        r.out,
        "{\"result\":0,\"label\":\"NEW CERTIFICATE REQUEST\",\"data\":\"666f6f62617200ff\"}\n");

    // 48 of the 49 zero bytes fill one line of 64 characters, and the last byte becomes AA== on
    // the next. No line break follows the end.
    const std::string wrapped =
        Tool("base64 encode --wrap " + Quote(dir.Write("49", std::string(49, '\0')))).out;
    EXPECT_EQ(wrapped, std::string(64, 'A') + "\r\nAA==");
}

TEST(PemTool, FailuresAndUsage) {
    TempDir dir;
    // A character outside the alphabet gives result 1. The five characters of the next input leave
    // an incomplete group of four and give result 2.
    auto r = Tool("base64 decode " + Quote(dir.Write("bad", "Zm9-")));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\"result\":1,\"data\":\"\"}\n");
    r = Tool("base64 decode " + Quote(dir.Write("len", "Zm9vY")));
    EXPECT_EQ(r.out, "{\"result\":2,\"data\":\"\"}\n");
    r = Tool("pem decode " + Quote(dir.Write("nopem", "hello")));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "{\"result\":7425,\"label\":\"\",\"data\":\"\"}\n");
    // The label is known before the encryption header is read, so it is reported although the data
    // cannot be.
    r = Tool("pem decode " +
             Quote(dir.Write("enc", "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
                                    "BF-CBC,0011223344556677\n\nZm9v\n-----END K-----\n")));
    EXPECT_EQ(r.out, "{\"result\":7428,\"label\":\"K\",\"data\":\"\"}\n");

    // Wrong usage exits with 2, so a script can tell it from bad input, which exits with 1. Asking
    // for help is no error and exits with 0.
    for (const char* usage : {"base64", "base64 frobnicate x", "base64 decode", "base64 decode a b",
                              "base64 encode --bogus x", "pem encode x", "pem decode --label x y"})
        EXPECT_EQ(Tool(usage).exitCode, 2) << usage;
    for (const char* help : {"base64 --help", "base64 decode --help", "pem encode --help"}) {
        r = Tool(help);
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_EQ(r.out.rfind("usage: quorvel-riza-tool", 0), 0u) << help;
    }
}

// Damaged PEM texts and Base64 runs: cut short, stuffed with NULs and high
// bytes, a huge body of padding, labels that are not UTF-8, broken
// encryption headers. Random damage is the fuzzer's job (dev/fuzz/corpus/pem and
// base64 hold the short ones as seeds).
TEST(PemTool, DamagedAndHostileInput) {
    TempDir dir;
    // The two bodies of 1 << 20 characters are a megabyte each, enough for a slow parser to run
    // into the time limit. The encrypted entries differ in what is wrong: a broken initialisation
    // vector, an empty body, or a complete block without a password.
    const std::string inputs[] = {
        "",
        "-----BEGIN ",
        "-----BEGIN \n",
        "-----BEGIN \r\r\n\n-----END ",
        "-----BEGIN \xFF\xFE\x80-----\n" + std::string(1 << 20, '=') + "\n-----END x-----\n",
        "-----BEGIN X-----\n" + std::string(1 << 20, 'A') + "\n-----END X-----\n",
        "-----BEGIN X-----\nProc-Type\n\n\n-----END X-----\n",
        "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,zz\n\nAAAA\n-----END ",
        "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n\n"
        "\n-----END X-----\n",
        "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
        "00112233445566778899AABBCCDDEEFF\n\nAAAAAAAAAAAAAAAAAAAAAA==\n-----END X-----\n",
        std::string(1000, '\0'),
    };
    // Each input goes through both commands, from a file and from standard input. Only the form of
    // the answer is checked, since either exit code is acceptable for damaged data.
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        const std::string file = dir.Write("in" + std::to_string(i), inputs[i]);
        ExpectOneJsonLine(Tool("pem decode " + Quote(file)), "pem #" + std::to_string(i));
        ExpectOneJsonLine(Tool("base64 decode - < " + Quote(file)), "base64 #" + std::to_string(i));
    }
}

} // namespace
} // namespace qr
