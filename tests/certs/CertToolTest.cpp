// The cert command of the inspection tool on real, damaged and hostile input.
#include "tests/support/Process.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace qr {
namespace {

struct Run {
    int exitCode;
    std::string out;
    rapidjson::Document json;
};

Run Tool(const std::string& args) {
    const auto r =
        test::RunShell("timeout 60 " + std::string(QR_TOOL_PATH) + " " + args + " 2>/dev/null");
    Run t{r.exitCode, r.out, {}};
    t.json.Parse(t.out.c_str());
    return t;
}

const char* const kRoot = "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt";

ByteString Der() {
    const auto r = test::RunShell(std::string("openssl x509 -outform DER -in ") + kRoot);
    return ByteString(r.out.begin(), r.out.end());
}

TEST(CertTool, ShowsARealCertificate) {
    auto t = Tool(std::string("cert ") + kRoot);
    ASSERT_EQ(t.exitCode, 0) << t.out;
    EXPECT_EQ(t.json["result"].GetInt(), 0);
    EXPECT_EQ(t.json["version"].GetInt(), 3);
    EXPECT_STREQ(t.json["subject"]["CN"].GetString(), "ISRG Root X1");
    EXPECT_STREQ(t.json["issuer"]["O"].GetString(), "Internet Security Research Group");
    EXPECT_TRUE(t.json["has_key"].GetBool());
    EXPECT_EQ(std::string(t.json["der"].GetString()), ToHex(Der()));

    const test::TempFile der(Der());
    auto d = Tool("cert --der " + der.Path());
    ASSERT_EQ(d.exitCode, 0);
    EXPECT_EQ(d.out, t.out);
}

// Damaged DER gives the loader's failure as JSON and exit 1. Random damage is
// the fuzzer's job (dev/fuzz/corpus/x509 holds these as seeds).
TEST(CertTool, DamagedInputGivesJsonAndExitOne) {
    const ByteString der = Der();
    const ByteString inputs[] = {{},
                                 {0x30},
                                 {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
                                 ByteString(der.begin(), der.begin() + 200)};
    for (const ByteString& in : inputs) {
        const test::TempFile f(in);
        auto t = Tool("cert --der " + f.Path());
        ASSERT_FALSE(t.json.HasParseError()) << t.out;
        EXPECT_EQ(t.exitCode, 1) << t.out;
        EXPECT_TRUE(t.json.HasMember("error")) << t.out;
        EXPECT_EQ(t.json["code"].GetInt(), 0);
    }

    const test::TempFile text(ToBytes("no certificate here"));
    auto p = Tool("cert " + text.Path());
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_EQ(p.out, "{\"result\":7425}\n");
    const test::TempFile big(ByteString(40000, 0xFF));
    auto b = Tool("cert --der " + big.Path());
    EXPECT_EQ(b.out, "{\"error\":\"Certificate is too long\",\"code\":0}\n");
    EXPECT_EQ(Tool("cert").exitCode, 2);
}

} // namespace
} // namespace qr
