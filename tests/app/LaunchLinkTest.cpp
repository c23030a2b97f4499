/*
 * Runs whole launch arguments and small ini files through the start-up code and compares the
 * results with tables of expected values. StartUp reads the settings first, then splits the link
 * at its bars, then decodes the fields; the tests pin that order by which error or silent end
 * wins. The settings tests call ReadSettings directly and cover defaults, accepted spellings and
 * the wording of a refusal. Each ini file is written to a temporary directory that lives as long
 * as the test using it. The remaining tests fix where the settings file is looked for and which
 * operation words lead to an action.
 */
#include "app/LaunchLink.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

class StartUpTest : public ::testing::Test {
protected:
    // Must stay declared before settings: members are initialized in declaration order, and the
    // initializer of settings already writes into this directory.
    test::TempDir dir;
    std::string settings = dir.Write("veldan.ini", "[CONFIG]\nURL_REQUEST=http://ra/req\n");
};

TEST_F(StartUpTest, Links) {
    using K = StartUpOutcome::Kind;
    // An unknown operation still has kind Run, with decision None. SilentExit needs fewer than
    // three items, an empty operation or an empty identifier; an empty subject is accepted, as in
    // "INSTALL||77/". With too few items link stays wholly empty, while the other silent ends
    // still carry the split fields.
    struct Case {
        UString argument;
        K kind;
        Dispatch decision;
        LaunchLink link;
    } cases[] = {
        {u"vdn://GENERATE|%2FC%3DPL%2FCN%3DJan%20Nowak|12345/",
         K::Run,
         Dispatch::Generate,
         {u"GENERATE", u"/C=PL/CN=Jan Nowak", u"12345", u"12345"}},
        {u"vdn://generate|x|1/", K::Run, Dispatch::Generate, {u"generate", u"x", u"1", u"1"}},
        {u"VDN://GENERATE|x|1/", K::Run, Dispatch::None, {u"VDN://GENERATE", u"x", u"1", u"1"}},
        {u"vdn://GENERATE%7Cx%7c1/", K::Run, Dispatch::Generate, {u"GENERATE", u"x", u"1", u"1"}},
        {u"vdn://INSTALL||77/", K::Run, Dispatch::Install, {u"INSTALL", u"", u"77", u"77"}},
        {u"vdn://Install|x|a%2Fb/",
         K::Run,
         Dispatch::Install,
         {u"Install", u"x", u"a/b", u"a%2Fb"}},
        {u"vdn://INSTALL|x|a+b", K::Run, Dispatch::Install, {u"INSTALL", u"x", u"a b", u"a+b"}},
        {u"vdn://GENERATE|/CN=A B|1/",
         K::Run,
         Dispatch::Generate,
         {u"GENERATE", u"/CN=A", u"B", u"B"}},
        {u"vdn://GENERATE|/CN=%C5%81|1/",
         K::Run,
         Dispatch::Generate,
         {u"GENERATE", u"/CN=\u0141", u"1", u"1"}},
        {u"x-vdn://vdn://GENERATE|x|1", K::Run, Dispatch::None, {u"x-GENERATE", u"x", u"1", u"1"}},
        {u"vdn://DELETE|x|1/", K::Run, Dispatch::None, {u"DELETE", u"x", u"1", u"1"}},
        {u"vdn://GENERATE|x|1/|extra", K::Run, Dispatch::Generate, {u"GENERATE", u"x", u"1", u"1"}},
        // silent ends
        {u"", K::SilentExit, Dispatch::None, {}},
        {u"vdn://INSTALL|x", K::SilentExit, Dispatch::None, {}},
        {u"vdn://INSTALL|x|/", K::SilentExit, Dispatch::None, {u"INSTALL", u"x", u"", u""}},
        {u"vdn://|x|1", K::SilentExit, Dispatch::None, {u"", u"x", u"1", u"1"}},
        {u"vdn://INSTALL|x|%2F", K::Run, Dispatch::Install, {u"INSTALL", u"x", u"/", u"%2F"}},
        {u"vdn://+|x|+", K::Run, Dispatch::None, {u" ", u"x", u" ", u"+"}},
    };
    for (const auto& c : cases) {
        const StartUpOutcome out = StartUp(c.argument, settings);
        SCOPED_TRACE(Utf16ToUtf8(c.argument));
        EXPECT_EQ(out.Outcome, c.kind);
        EXPECT_EQ(out.Decision, c.decision);
        EXPECT_EQ(out.Link.Operation, c.link.Operation);
        EXPECT_EQ(out.Link.SubjectDN, c.link.SubjectDN);
        EXPECT_EQ(out.Link.Identifier, c.link.Identifier);
        // The raw identifier is the text before decoding but after the closing slash is cut:
        // "a%2Fb/" gives "a%2Fb" here and "a/b" in Identifier.
        EXPECT_EQ(out.Link.RawIdentifier, c.link.RawIdentifier);
        // Holds for silent ends too: only an outcome of Error brings a message.
        EXPECT_TRUE(out.Message.empty());
        EXPECT_EQ(out.Settings.RequestURL, u"http://ra/req"); // read before the argument
    }
}

// Web pages write the separator as %7C (browsers refuse a literal "|" in a
// URL's host); links typed by hand use "|". Every form splits alike, mixed
// too, and an escaped bar always separates, never stays in a value.
TEST_F(StartUpTest, EscapedAndLiteralBarsSplitAlike) {
    // Beside ordinary links the list holds shapes where a bar is easily miscounted: an empty
    // middle field, a bar at the very end, a fourth field, an empty identifier and a link with too
    // few fields.
    const UString links[] = {
        u"vdn://GENERATE|%2FC%3DPL%2FCN%3DJan%20Nowak|12345/",
        u"vdn://INSTALL||77/",
        u"vdn://INSTALL|x|a+b|",
        u"vdn://GENERATE|/CN=A B|1/",
        u"vdn://GENERATE|%2FCN%3DA|x/|extra",
        u"vdn://INSTALL|x|/",
        u"vdn://INSTALL|x",
    };
    // Replaces the bars of a link by the given spellings in turn, starting over when they run out.
    // With "%7C", "|", "%7c" the link "GENERATE|%2FCN%3DA|x/|extra" becomes
    // "GENERATE%7C%2FCN%3DA|x/%7cextra". The list must not be empty, because the first bar found
    // reads its first element.
    const auto withBars = [](const UString& link, std::initializer_list<const char16_t*> bars) {
        UString out;
        auto bar = bars.begin();
        for (const char16_t c : link) {
            if (c != u'|') {
                out += c;
                continue;
            }
            out += *bar;
            if (++bar == bars.end())
                bar = bars.begin();
        }
        return out;
    };
    for (const UString& link : links) {
        // The literal form is the yardstick, so this test only proves that the spellings agree;
        // the values themselves are checked in the Links table.
        const StartUpOutcome plain = StartUp(link, settings);
        for (const UString& form : {withBars(link, {u"%7C"}), withBars(link, {u"%7c"}),
                                    withBars(link, {u"%7C", u"|", u"%7c"})}) {
            SCOPED_TRACE(Utf16ToUtf8(form));
            const StartUpOutcome out = StartUp(form, settings);
            EXPECT_EQ(out.Outcome, plain.Outcome);
            EXPECT_EQ(out.Decision, plain.Decision);
            EXPECT_EQ(out.Link.Operation, plain.Link.Operation);
            EXPECT_EQ(out.Link.SubjectDN, plain.Link.SubjectDN);
            EXPECT_EQ(out.Link.Identifier, plain.Link.Identifier);
            EXPECT_EQ(out.Link.RawIdentifier, plain.Link.RawIdentifier);
        }
    }
    // A value cannot carry an escaped bar: it splits the field.
    const StartUpOutcome split = StartUp(u"vdn://GENERATE%7C%2FCN%3DA%7Cx%7Cid/", settings);
    // The escaped bars make four items: GENERATE, %2FCN%3DA, x and id/. The third is taken as the
    // identifier and the fourth is dropped. Were the fields decoded before the split was complete,
    // the identifier could have come out as "x|id".
    EXPECT_EQ(split.Link.SubjectDN, u"/CN=A");
    EXPECT_EQ(split.Link.Identifier, u"x");
}

// The same refusal is expected for a valid generate link, a valid install link and an empty
// argument. The empty one would exit silently under good settings, so its error proves that the
// settings are judged first.
TEST_F(StartUpTest, ASettingItCannotTakeStopsBeforeTheLink) {
    const std::string bad = dir.Write("bad.ini", "[CONFIG]\nREQUEST_HASH=SHA512\n");
    for (const UString argument : {u"vdn://GENERATE|%2FCN%3DA|1/", u"vdn://INSTALL||1/", u""}) {
        SCOPED_TRACE(Utf16ToUtf8(argument));
        const StartUpOutcome out = StartUp(argument, bad);
        EXPECT_EQ(out.Outcome, StartUpOutcome::Error);
        EXPECT_EQ(out.Decision, Dispatch::None);
        EXPECT_NE(out.Message.find(u"„SHA512” klucza REQUEST_HASH"), UString::npos);
    }
}

// Positions count from 1 within the field, not within the whole link: in "GEN%ZZ" the percent sign
// is the fourth character, whatever prefix came before it. Fields are decoded from left to right
// and the first failure ends the work, so a row with three bad fields reports the operation's.
TEST_F(StartUpTest, DecodingFailureStopsWithTheDecodersMessage) {
    struct Case {
        UString argument;
        UString message;
    } cases[] = {
        {u"vdn://GEN%ZZ|x|1", u"Invalid URL encoded character (%ZZ) at position 4"},
        {u"vdn://GEN%ZZ|%|%",
         u"Invalid URL encoded character (%ZZ) at position 4"}, // first field first
        {u"vdn://GENERATE|x%|1", u"Error decoding URL style (%XX) encoded string at position 2"},
        {u"vdn://GENERATE|x|1%4", u"Error decoding URL style (%XX) encoded string at position 2"},
        // the empty-identifier end comes only after decoding
        {u"vdn://GENERATE|%Q1|/", u"Invalid URL encoded character (%Q1) at position 1"},
    };
    for (const auto& c : cases) {
        const StartUpOutcome out = StartUp(c.argument, settings);
        EXPECT_EQ(out.Outcome, StartUpOutcome::Error) << Utf16ToUtf8(c.argument);
        EXPECT_EQ(out.Message, c.message) << Utf16ToUtf8(c.argument);
    }
}

// Section and key names match in any case, blanks around the equals sign are dropped and enclosing
// quotes are removed from a value.
TEST(Settings, KeysDefaultsAndModule) {
    test::TempDir dir;
    const std::string full =
        dir.Write("full.ini", "[config]\n"
                              "url_request = https://ra.example/req\n"
                              "URL_INSTALL=\"https://ra.example/get\"\n"
                              "URL_INSTALL_STATUS=https://ra.example/st\n"
                              "PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so\n");
    AppSettings s = ReadSettings(full);
    EXPECT_EQ(s.Path, full);
    EXPECT_EQ(s.RequestURL, u"https://ra.example/req");
    EXPECT_EQ(s.InstallURL, u"https://ra.example/get");
    EXPECT_EQ(s.InstallStatusURL, u"https://ra.example/st");
    EXPECT_EQ(s.ModuleName, u"/usr/lib/softhsm/libsofthsm2.so");

    // A key that is absent and a module name that is empty both fall back to the default. The
    // value "x" comes back unchanged, so a URL is not checked for its form at this point.
    const std::string partial =
        dir.Write("partial.ini", "[CONFIG]\nURL_INSTALL=x\nPKCS11_MODULE=\"\"\n");
    s = ReadSettings(partial);
    EXPECT_EQ(s.RequestURL, DefaultRABaseURL());
    EXPECT_EQ(s.InstallURL, u"x");
    EXPECT_EQ(s.InstallStatusURL, DefaultRABaseURL());
    EXPECT_EQ(s.ModuleName, kDefaultModuleName);

    // A missing file is no error: it reads as a file without keys.
    s = ReadSettings((dir.Path() / "missing.ini").string());
    EXPECT_EQ(s.RequestURL, DefaultRABaseURL());
    EXPECT_EQ(s.ModuleName, kDefaultModuleName);
    // Without this check an empty default would satisfy the comparisons above as well as a real
    // address.
    EXPECT_FALSE(DefaultRABaseURL().empty());
}

// An absent or empty key means SHA1. When the key is repeated the first line wins, so "Sha256"
// followed by SHA1 gives SHA-256. The whole value must be one of the words: "SHA-256" and "SHA256
// SHA1" are refused.
TEST(Settings, RequestHashIsOneOfItsWordsInAnyCase) {
    test::TempDir dir;
    struct Case {
        const char* lines;
        std::int32_t algorithm; // 0: a start-up error
    };
    const Case cases[] = {
        {"", CERT_ALGORITHM_SHA1_RSA},
        {"REQUEST_HASH=\n", CERT_ALGORITHM_SHA1_RSA},
        {"REQUEST_HASH=SHA1\n", CERT_ALGORITHM_SHA1_RSA},
        {"request_hash = sha256\n", CERT_ALGORITHM_SHA256_RSA},
        {"REQUEST_HASH=\"Sha256\"\nREQUEST_HASH=SHA1\n", CERT_ALGORITHM_SHA256_RSA},
        {"REQUEST_HASH=SHA-256\n", 0},
        {"REQUEST_HASH=SHA384\n", 0},
        {"REQUEST_HASH=SHA256 SHA1\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Each row writes the same file name again, so the result depends on ReadSettings reading
        // the file at every call.
        const std::string path = dir.Write("hash.ini", std::string("[CONFIG]\n") + c.lines);
        if (c.algorithm != 0) {
            EXPECT_EQ(ReadSettings(path).RequestSignatureAlgorithm, c.algorithm);
            continue;
        }
        EXPECT_THROW(ReadSettings(path), ESettingsError);
    }

    const std::string bad = dir.Write("bad.ini", "[CONFIG]\nREQUEST_HASH=md5\n");
    try {
        ReadSettings(bad);
        // Reached only if nothing was thrown; without it a value wrongly accepted would let the
        // test pass.
        ADD_FAILURE();
    } catch (const ESettingsError& e) {
        EXPECT_EQ(e.Message(),
                  u"Nieprawidłowa wartość „md5” klucza REQUEST_HASH w pliku ustawień " +
                      Utf8ToUtf16(bad) + u". Dozwolone wartości: SHA1, SHA256.");
    }
}

// The reading of an enumerated key serves keys of any kind of value.
TEST(Settings, EnumeratedKeysOfOtherKinds) {
    test::TempDir dir;
    const std::string path = dir.Write("flags.ini", "[CONFIG]\nON=1\nOFF=0\nODD=yes\n");
    const auto flag = [&](std::u16string_view key) {
        // The fallback of -1 lies outside the table, so an absent key can't be mistaken for a 0 or
        // 1 that was read. The refusal lists the allowed words in the order of this table.
        return ReadEnumeratedSetting<int>(path, key, {{u"0", 0}, {u"1", 1}}, -1);
    };
    EXPECT_EQ(flag(u"ON"), 1);
    EXPECT_EQ(flag(u"OFF"), 0);
    EXPECT_EQ(flag(u"ABSENT"), -1);
    try {
        flag(u"ODD");
        ADD_FAILURE();
    } catch (const ESettingsError& e) {
        EXPECT_EQ(e.Message(), u"Nieprawidłowa wartość „yes” klucza ODD w pliku ustawień " +
                                   Utf8ToUtf16(path) + u". Dozwolone wartości: 0, 1.");
    }
}

// The switches an RA or an administrator turns on: each is off unless set to
// 1, and anything but 0 or 1 stops the start-up naming the key.
TEST(Settings, SwitchesAreZeroOrOne) {
    test::TempDir dir;
    struct Case {
        const char* lines;
        // Expected values, compared only when badKey is null; in the failing rows they are mere
        // fillers. Each switch is turned on in a row where the other two stay off, which would
        // expose keys wired to the wrong field.
        bool plainWords, pinRetry, waitForCard;
        const char16_t* badKey; // a start-up error naming this key
    };
    const Case cases[] = {
        {"", false, false, false, nullptr},
        {"PLAIN_WORDS=0\nPIN_RETRY=0\nWAIT_FOR_CARD=0\n", false, false, false, nullptr},
        {"PLAIN_WORDS=1\n", true, false, false, nullptr},
        {"pin_retry = 1\n", false, true, false, nullptr},
        {"WAIT_FOR_CARD=\"1\"\nPLAIN_WORDS=\n", false, false, true, nullptr},
        {"PIN_RETRY=yes\n", false, false, false, u"PIN_RETRY"},
        {"WAIT_FOR_CARD=2\n", false, false, false, u"WAIT_FOR_CARD"},
        {"PLAIN_WORDS=true\n", false, false, false, u"PLAIN_WORDS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string path = dir.Write("switches.ini", std::string("[CONFIG]\n") + c.lines);
        if (c.badKey == nullptr) {
            const AppSettings s = ReadSettings(path);
            EXPECT_EQ(s.PlainWords, c.plainWords);
            EXPECT_EQ(s.PinRetry, c.pinRetry);
            EXPECT_EQ(s.WaitForCard, c.waitForCard);
            continue;
        }
        try {
            ReadSettings(path);
            ADD_FAILURE();
        } catch (const ESettingsError& e) {
            // The words on both sides of the key are part of the search, so the message must name
            // exactly this key and not a longer one containing it.
            EXPECT_NE(e.Message().find(u" klucza " + UString(c.badKey) + u" w pliku ustawień"),
                      UString::npos);
            EXPECT_NE(e.Message().find(u"Dozwolone wartości: 0, 1."), UString::npos);
        }
    }
}

#ifdef _WIN32
TEST(Settings, PathIsInTheCommonApplicationDataFolder) {
    // The common application data folder, as a fresh wine prefix (and
    // Windows) has it.
    EXPECT_EQ(SettingsPath(), "C:\\ProgramData\\VELDANORIX\\veldan.ini");
    EXPECT_EQ(kDefaultModuleName, UString(u"cmp11.dll"));
}
#else
// Only the first directory of the colon-separated list is used, and it need not hold the file.
// With the variable set to nullopt the path falls back to /etc/xdg.
TEST(Settings, PathIsInTheCommonConfigFolder) {
    EXPECT_EQ(kDefaultModuleName, UString(u"libcmp11.so"));
    test::ScopedEnv env("XDG_CONFIG_DIRS", "/tmp/qr-a:/tmp/qr-b");
    EXPECT_EQ(SettingsPath(), "/tmp/qr-a/VELDANORIX/veldan.ini");
    test::ScopedEnv none("XDG_CONFIG_DIRS", std::nullopt);
    EXPECT_EQ(SettingsPath(), "/etc/xdg/VELDANORIX/veldan.ini");
}
#endif

// Case is ignored but nothing is trimmed and no prefix is accepted: a trailing blank or one extra
// letter gives None.
TEST(Dispatch, UpperCasedExactMatch) {
    EXPECT_EQ(DecideDispatch(u"install"), Dispatch::Install);
    EXPECT_EQ(DecideDispatch(u"GeNeRaTe"), Dispatch::Generate);
    EXPECT_EQ(DecideDispatch(u"INSTALL "), Dispatch::None);
    EXPECT_EQ(DecideDispatch(u"GENERATED"), Dispatch::None);
    EXPECT_EQ(DecideDispatch(u""), Dispatch::None);
}

} // namespace
} // namespace qr
