#include "platform/Text.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(Text, Utf8RoundTripsAllPlanes) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a é € 😀
    const UString u = Utf8ToUtf16(s);
    EXPECT_EQ(u, (UString{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8(u), s);
}

TEST(Text, MalformedUtf8BecomesReplacementCharacter) {
    struct Case {
        std::string in;
        UString out;
    } cases[] = {
        {"\xFF", {0xFFFD}},
        {"\xC3", {0xFFFD}},             // truncated
        {"\xC0\x80", {0xFFFD}},         // overlong
        {"\xED\xA0\x80", {0xFFFD}},     // surrogate
        {"\xE2\x82x", {0xFFFD, u'x'}},  // cut short by an ASCII byte
        {"\xF4\x90\x80\x80", {0xFFFD}}, // above U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << ToHex(ToBytes(c.in));
}

TEST(Text, FixedConversionsKeepLowByteAndOneCharPerByte) {
    EXPECT_EQ(LowBytes(u"A\u0141\u00FF"), (ByteString{0x41, 0x41, 0xFF}));
    EXPECT_EQ(BytesToChars(ByteString{0x00, 0xE9}), (UString{0x0000, 0x00E9}));
}

TEST(Text, ReplaceAllInOnePass) {
    struct Case {
        UString text, from, to, out;
    } cases[] = {
        {u"vdn://A%7cB%7c", u"%7c", u"|", u"vdn://A|B|"},
        {u"aaa", u"aa", u"b", u"ba"},        // left to right, no overlap
        {u"\n\n", u"\n", u"\\n", u"\\n\\n"}, // replacement holds the pattern
        {u"abc", u"", u"x", u"abc"},         // empty pattern: unchanged
        {u"", u"a", u"b", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.out) << Utf16ToUtf8(c.text);
}

TEST(Text, HexBothWays) {
    EXPECT_EQ(ToHex(ByteString{0x00, 0xAB, 0x7F}), "00ab7f");
    ByteString out;
    EXPECT_TRUE(FromHex("00AB7f", out));
    EXPECT_EQ(out, (ByteString{0x00, 0xAB, 0x7F}));
    EXPECT_FALSE(FromHex("abc", out));
    EXPECT_FALSE(FromHex("zz", out));
}

} // namespace
} // namespace qr
