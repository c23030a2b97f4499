/*
 * Checks the tool's argument parser and its JSON writer directly, without a process or a token.
 * Faulty arguments must throw UsageError, either on construction or when a value is fetched.
 */
#include "tools/ToolSupport.h"

#include <gtest/gtest.h>

namespace qr::tool {
namespace {

TEST(ToolArgs, OptionsBeforePositionalsAndDoubleDashEndsThem) {
    Args a({"--single", "--id", "x", "--", "--file"}, {"--single"}, {"--id"});
    EXPECT_TRUE(a.Flag("--single"));
    EXPECT_EQ(a.Value("--id"), "x");
    EXPECT_EQ(a.Positional(), std::vector<std::string>{"--file"});

    // The first positional ends the options, so the later --single is kept as plain text.
    Args b({"file", "--single"}, {"--single"}, {});
    EXPECT_FALSE(b.Flag("--single"));
    EXPECT_EQ(b.Positional(), (std::vector<std::string>{"file", "--single"}));

    Args c({"-"}, {}, {});
    EXPECT_EQ(c.Positional(), std::vector<std::string>{"-"});
}

TEST(ToolArgs, UsageErrors) {
    EXPECT_THROW(Args({"--bogus"}, {}, {}), UsageError);
    EXPECT_THROW(Args({"--id"}, {}, {"--id"}), UsageError);
    Args n({"--code", "12x"}, {}, {"--code"});
    EXPECT_THROW(n.Number("--code"), UsageError);
    EXPECT_THROW(n.ExpectPositional(1, 1), UsageError);
}

TEST(ToolJson, NestingEscapingAndInvalidUtf8) {
    Json j;
    j.BeginObject()
        .Key("a")
        .String("q\"\\\n\x01\xFF\x7F\xC2\x9B\xC2\xA0\xE2\x82\xAC")
        .Key("b")
        .BeginArray()
        .Number(-1)
        .Bool(true)
        .Hex({0xAB})
        .EndArray()
        .EndObject();
    // The stray byte FF becomes U+FFFD. Controls, including U+009B from C2 9B, are escaped, while
    // C2 A0 and E2 82 AC pass unchanged.
    EXPECT_EQ(j.Text(),
              "{\"a\":\"q\\\"\\\\\\n\\u0001\xEF\xBF\xBD\\u007f\\u009b\xC2\xA0\xE2\x82\xAC\","
              "\"b\":[-1,true,\"ab\"]}");
}

} // namespace
} // namespace qr::tool
