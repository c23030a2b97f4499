/*
 * Checks where the settings file is looked for and how values are read out of it. The folder tests
 * compare CommonAppDataFolder, and the path SettingsFilePath builds on it, with what the
 * environment says. The reader tests write ini files to a temporary folder and ask
 * ReadProfileString for single values, with a default that shows when a key was not found.
 */
#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

#ifdef _WIN32
// The shell's folder for all users, as the system sets %ProgramData% to it.
TEST(CommonAppDataFolder, IsProgramData) {
    const char* programData = std::getenv("ProgramData");
    ASSERT_NE(programData, nullptr);
    EXPECT_EQ(CommonAppDataFolder(), programData);
    EXPECT_EQ(SettingsFilePath(), std::string(programData) + "\\VELDANORIX\\veldan.ini");
}
#else
TEST(CommonAppDataFolder, FirstXdgConfigDir) {
    struct Case {
        std::optional<std::string> env;
        std::string folder;
    } cases[] = {
        {std::nullopt, "/etc/xdg"},  {"", "/etc/xdg"},  {"/opt/conf:/etc/xdg", "/opt/conf"},
        {"/opt/conf/", "/opt/conf"}, {":/etc/xdg", ""}, {"/", ""},
    };
    // The fallback covers an unset or wholly empty variable, while an empty first entry, as in
    // ":/etc/xdg", stays empty. A trailing slash is dropped, which turns "/" into an empty string
    // too.
    for (const auto& c : cases) {
        test::ScopedEnv env("XDG_CONFIG_DIRS", c.env);
        EXPECT_EQ(CommonAppDataFolder(), c.folder) << c.env.value_or("(unset)");
    }
    test::ScopedEnv env("XDG_CONFIG_DIRS", "/opt/conf");
    EXPECT_EQ(SettingsFilePath(), "/opt/conf/VELDANORIX/veldan.ini");
}
#endif

TEST(ProfileReader, Rules) {
    test::TempDir dir;
    const std::string path = dir.Write("a.ini", "\xEF\xBB\xBF"
                                                "KEY0=outside any section\r\n"
                                                "[other]\n"
                                                "URL=wrong section\n"
                                                "  [ Config ]  \r\n"
                                                "; URL=commented out\n"
                                                "  ;Quoted=also a comment\n"
                                                "url =  \"http://first\"  \r\n"
                                                "URL=http://second\n"
                                                "Single='x'\n"
                                                "Mixed=\"x'\n"
                                                "Lone=\"\n"
                                                "Empty=\n"
                                                "NoEquals\n"
                                                "Inner = a = b \n"
                                                "Utf8=\xC5\x81\xC3\xB3"
                                                "d\xC5\xBA\n"
                                                "[CONFIG]\n"
                                                "Later=second section with the same name\n"
                                                "[x]\n");
    // The first match wins, for keys and for sections: the second URL is ignored, and so is Later
    // in the repeated section. One matching pair of quotes is taken off, so 'x' becomes x, while
    // the mixed pair and the single quote mark stay. A value starts after the first equals sign,
    // hence "a = b" for Inner.
    struct Case {
        const char16_t* section;
        const char16_t* key;
        UString value;
    } cases[] = {
        {u"CONFIG", u"URL", u"http://first"}, {u"config", u"Url", u"http://first"},
        {u"CONFIG", u"Single", u"x"},         {u"CONFIG", u"Mixed", u"\"x'"},
        {u"CONFIG", u"Lone", u"\""},          {u"CONFIG", u"Empty", u""},
        {u"CONFIG", u"Inner", u"a = b"},      {u"CONFIG", u"Utf8", u"\u0141\u00F3d\u017A"},
        {u"CONFIG", u"Quoted", u"(default)"}, {u"CONFIG", u"NoEquals", u"(default)"},
        {u"CONFIG", u"Later", u"(default)"},  {u"CONFIG", u"KEY0", u"(default)"},
        {u"missing", u"URL", u"(default)"},   {u"other", u"URL", u"wrong section"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadProfileString(path, c.section, c.key, u"(default)"), c.value)
            << Utf16ToUtf8(c.section) << "/" << Utf16ToUtf8(c.key);
}

TEST(ProfileReader, MissingFileGivesDefaultAndLongValueIsCut) {
    test::TempDir dir;
    EXPECT_EQ(ReadProfileString((dir.Path() / "none.ini").string(), u"CONFIG", u"URL", u"d"), u"d");
    const std::string longValue(3000, 'v');
    const std::string path = dir.Write("long.ini", "[CONFIG]\nURL=\"" + longValue + "\"\n");
    // The result holds nothing but the letter v, so the opening quote does not count towards the
    // limit of kMaxProfileValue.
    EXPECT_EQ(ReadProfileString(path, u"CONFIG", u"URL", u""), UString(kMaxProfileValue, u'v'));
}

} // namespace
} // namespace qr
