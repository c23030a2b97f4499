#include "platform/AnsiCodePage.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace qr {
namespace {

TEST(AnsiCodePage, ToAnsiTable) {
    struct Case {
        const char* codePage;
        UString text;
        std::string hex;
    } cases[] = {
        {"CP1250", u"Za\u017C\u00F3\u0142\u0107", "5a61bff3b3e6"}, // Zażółć
        {"CP1250", u"\u20AC", "80"},
        {"CP1250", u"a\u4E2Db", "613f62"}, // CJK not in the code page
#ifdef _WIN32
        {"CP1250", u"\U0001F600", "3f3f"}, // the system's converter: one "?" per code unit
#else
        {"CP1250", u"\U0001F600", "3f"}, // one "?" for a surrogate pair
#endif
        {"CP1250", UString{u'x', 0xD800, u'y'}, "783f79"}, // lone surrogate
        {"CP1250", UString{u'x', 0xD800}, "783f"},
        {"ASCII", u"\u0141ukasz", "3f756b61737a"},
        {"UTF-8", u"\u0141", "c581"}, // no byte-order mark
        {"CP1252", u"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToHex(ToAnsi(c.text, c.codePage)), c.hex) << c.codePage << " " << c.hex;
}

TEST(AnsiCodePage, FromAnsiTable) {
    struct Case {
        const char* codePage;
        std::string bytes;
        UString text;
    } cases[] = {
        {"CP1250", "\xA3\xF3\x64\xBF", u"\u0141\u00F3d\u017C"},
        {"UTF-8", "\xEF\xBB\xBF{", u"\uFEFF{"}, // a byte-order mark is an ordinary character
        {"UTF-8",
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {"UTF-8", "a\xC5", u"a\uFFFD"}, // cut-off sequence at the end
#ifdef _WIN32
        {"ASCII", "a\x80", UString(u"a\0", 2)}, // code page 20127 drops the eighth bit
#else
        {"ASCII", "a\x80", u"a\uFFFD"},
#endif
        {"CP1252", std::string("\0x", 2), UString(u"\0x", 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FromAnsi(c.bytes, c.codePage), c.text)
            << c.codePage << " " << ToHex(ToBytes(c.bytes));
}

TEST(AnsiCodePage, UnknownCodePageThrows) {
    EXPECT_THROW(ToAnsi(u"x", "NO-SUCH-CODEPAGE"), ECodePageError);
    EXPECT_THROW(FromAnsi(std::string_view("x"), "NO-SUCH-CODEPAGE"), ECodePageError);
}

#ifdef _WIN32
TEST(AnsiCodePage, SystemCodePageIsTheAnsiCodePage) {
    EXPECT_EQ(SystemAnsiCodePage(), "CP" + std::to_string(GetACP()));
    EXPECT_EQ(ToAnsi(u"\u00E9\u0141a"), ToAnsi(u"\u00E9\u0141a", "CP" + std::to_string(GetACP())));
    EXPECT_EQ(FromAnsi(std::string_view("\xE9")),
              FromAnsi(std::string_view("\xE9"), std::to_string(GetACP())));
}
#else
TEST(AnsiCodePage, SystemCodePageFollowsLocale) {
    {
        test::ScopedEnv all("LC_ALL", "C.UTF-8");
        EXPECT_EQ(SystemAnsiCodePage(), "UTF-8");
        EXPECT_EQ(ToHex(ToAnsi(u"\u0141")), "c581");
    }
    {
        test::ScopedEnv all("LC_ALL", "C");
        EXPECT_EQ(SystemAnsiCodePage(), "ANSI_X3.4-1968");
        EXPECT_EQ(ToHex(ToAnsi(u"\u0141a")), "3f61");
    }
}
#endif

TEST(AnsiCodePage, UpperCaseIsLocaleAwareBeyondAscii) {
    // Plain C still maps letters beyond ASCII (Windows ignores the variable).
    test::ScopedEnv all("LC_ALL", "C");
    EXPECT_EQ(AnsiUpperCase(u"generate"), u"GENERATE");
    EXPECT_EQ(AnsiUpperCase(u"za\u017C\u00F3\u0142\u0107 1/"), u"ZA\u017B\u00D3\u0141\u0106 1/");
    EXPECT_EQ(AnsiUpperCase(u"\U00010428"), u"\U00010400"); // Deseret, outside the BMP
    EXPECT_EQ(AnsiUpperCase(UString{u'a', 0xDC00}), (UString{u'A', 0xDC00}));
}

} // namespace
} // namespace qr
