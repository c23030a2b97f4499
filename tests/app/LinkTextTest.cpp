/*
 * Checks the two text steps behind a launch link on their own: splitting at bars and URL decoding.
 * They are tested apart because splitting knows nothing of escapes and leaves "1/" as it is, while
 * decoding treats a bar as ordinary text. Both are driven by tables of input and expected output.
 */
#include "app/LinkText.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

using Items = std::vector<UString>;

// Blanks and control characters end an item just as a bar does, but only bars can produce empty
// items. Quotes count only at the start of an item, where a doubled quote stands for one.
TEST(SplitDelimitedText, Table) {
    struct Case {
        UString text;
        Items items;
    } cases[] = {
        {u"GENERATE|x|1/", {u"GENERATE", u"x", u"1/"}},
        {u"a||b", {u"a", u"", u"b"}},
        {u"a|b|", {u"a", u"b", u""}},
        {u"|a", {u"", u"a"}},
        {u"|", {u"", u""}},
        {u"", {}},
        {u"   ", {}},
        {u"GENERATE|/CN=A B|1/", {u"GENERATE", u"/CN=A", u"B", u"1/"}},
        {u"a | b", {u"a", u"b"}},
        {u"a\tb\x01"
         u"c",
         {u"a", u"b", u"c"}},
        {u"a|  |b", {u"a", u"", u"b"}}, // blanks after a bar are skipped, not an item
        {u"a| ", {u"a"}},               // the bar is not last: no trailing item
        {u"\"a|b c\"|d", {u"a|b c", u"d"}},
        {u"\"say \"\"hi\"\"\"|x", {u"say \"hi\"", u"x"}},
        {u"\"open|x", {u"open|x"}},
        {u"\"q\"rest|x", {u"q", u"rest", u"x"}}, // text after the closing quote is a new item
        {u"a\"b\"|c", {u"a\"b\"", u"c"}},        // a quote inside an item is ordinary
        {UString(u"a|b\0|c", 6), {u"a", u"b"}},  // a NUL ends the text
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitDelimitedText(c.text), c.items) << Utf16ToUtf8(c.text);
}

// A doubled percent sign gives one, and the result is not decoded again: "%%41" becomes "%41", not
// "A". Escapes are gathered as UTF-8 bytes, so "%C5%81" is one character and a lone "%C5" becomes
// U+FFFD instead of an error.
TEST(URLDecode, Table) {
    struct Case {
        UString in;
        UString out;
    } cases[] = {
        {u"a+b", u"a b"},
        {u"%2Fx%2f", u"/x/"},
        {u"%%", u"%"},
        {u"%%41", u"%41"},
        {u"100%%", u"100%"},
        {u"%C5%81", u"\u0141"},
        {u"%c5%81", u"\u0141"},
        {u"\u0141\U0001F600", u"\u0141\U0001F600"},
        {u"%FF", u"\uFFFD"},
        {u"%C5", u"\uFFFD"},
        {u"%00", UString(1, u'\0')},
        {u"", u""},
        {u"/C=PL/CN=Jan%20Nowak", u"/C=PL/CN=Jan Nowak"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URLDecode(c.in), c.out) << Utf16ToUtf8(c.in);
}

// Two messages exist: one for two characters that are not hex digits, one for text that ends too
// early. Both give the percent sign's place, counted from 1.
TEST(URLDecode, Failures) {
    struct Case {
        UString in;
        const char* message;
    } cases[] = {
        {u"GEN%ZZ", "Invalid URL encoded character (%ZZ) at position 4"},
        {u"%4G", "Invalid URL encoded character (%4G) at position 1"},
        {u"%G4", "Invalid URL encoded character (%G4) at position 1"},
        {u"a%\u0141\u0142", "Invalid URL encoded character (%\xC5\x81\xC5\x82) at position 2"},
        {u"GEN%", "Error decoding URL style (%XX) encoded string at position 4"},
        {u"GEN%4", "Error decoding URL style (%XX) encoded string at position 4"},
        {u"%", "Error decoding URL style (%XX) encoded string at position 1"},
    };
    for (const auto& c : cases) {
        try {
            URLDecode(c.in);
            ADD_FAILURE() << "no failure for " << Utf16ToUtf8(c.in);
        } catch (const EURLDecodeError& e) {
            EXPECT_STREQ(e.what(), c.message);
            // The same text must be available as UTF-8 from what() and as UTF-16 from Message(),
            // including the non-ASCII characters quoted from the input.
            EXPECT_EQ(e.Message(), Utf8ToUtf16(c.message));
        }
    }
}

} // namespace
} // namespace qr
