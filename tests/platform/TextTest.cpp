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

TEST(Text, VisibleTextShowsEveryControlAsAnEscape) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Jan Nowak \xC5\x81\xC3\xB3\x64\xC5\xBA", "Jan Nowak \xC5\x81\xC3\xB3\x64\xC5\xBA"},
        {"\x1b[31mred\x1b]0;title\x07\x1b[2J", "\\x1b[31mred\\x1b]0;title\\x07\\x1b[2J"},
        {std::string("a\0b\tc\nd\re\x7f", 10), "a\\x00b\\x09c\\x0ad\\x0de\\x7f"},
        // C1 controls in UTF-8 (CSI U+009B, NEL U+0085); U+00A0 is text.
        {"\xC2\x9B"
         "31m\xC2\x85\xC2\xA0",
         "\\u009b31m\\u0085\xC2\xA0"},
        // Bytes that are not UTF-8: a lone C1 byte, a cut sequence, an
        // overlong form, a surrogate.
        {"\x9b"
         "31m",
         "\\x9b31m"},
        {"\xE2\x82", "\\xe2\\x82"},
        {"\xC0\x9B", "\\xc0\\x9b"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xF0\x9F\x94\x91 \xE2\x82\xAC", "\xF0\x9F\x94\x91 \xE2\x82\xAC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qr::VisibleText(c.in), c.out) << c.out;
}
