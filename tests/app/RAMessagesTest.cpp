/*
 * Pins down, byte for byte, the JSON text sent to the RA and the judgement passed on the JSON it
 * answers with. The request side builds a message and compares it either as UTF-16 text or,
 * through Hex and Bytes, as the code-page bytes that are sent. The answer side runs tables of
 * texts through CheckCertificateAnswer, where an empty expected message means the answer is
 * usable. The tests share no state, so their order does not matter.
 */
#include "app/RAMessages.h"

#include "platform/AnsiCodePage.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Encodes before dumping, so a comparison covers the code-page conversion as well as the JSON
// layout. CP1250 is the default because the expected listings are in it.
std::string Hex(const UString& json, const char* codePage = "CP1250") {
    return ToHex(ToAnsi(json, codePage));
}

// Hex as the RA's interface writes it, spaces between bytes.
std::string Bytes(std::string spaced) {
    // ToHex writes lowercase without separators, so the listing is brought to that form: "7B 0A"
    // becomes "7b0a".
    std::erase(spaced, ' ');
    for (char& c : spaced)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return spaced;
}

TEST(RAMessages, FixedBytes) {
    EXPECT_EQ(Hex(CertificateFetchJson(u"12345")),
              Bytes("7B 0A 09 09 09 09 20 22 55 49 44 22 3A 22 31 32 33 34 35 22 0A 09 09 09 09 20 "
                    "7D"));
    EXPECT_EQ(Hex(InstallStatusJson(u"12345", -2)),
              Bytes("7B 0A 09 09 09 09 20 22 69 64 22 3A 22 31 32 33 34 35 22 2C 0A 09 09 09 09 20 "
                    "22 65 72 72 6F 72 22 3A 22 2D 32 22 0A 09 09 09 09 20 7D"));
    // The CR and LF in the second argument must arrive as the two-character escapes 5C 72 and 5C
    // 6E, not as raw control bytes. The number goes out as a quoted string, 32 35 35 for 255.
    EXPECT_EQ(Hex(CertificateRequestJson(u"ab", u"L1\r\nL2\n", 255)),
              Bytes("7B 20 20 22 69 64 22 20 3A 20 22"             // {  "id" : "
                    "61 62"                                        // ab
                    "22 2C 20 20 22 43 53 52 22 20 3A 20 22"       // ",  "CSR" : "
                    "4C 31 5C 72 5C 6E 4C 32 5C 6E"                // L1\r\nL2\n
                    "22 2C 20 20 22 45 72 72 6F 72 22 20 3A 20 22" // ",  "Error" : "
                    "32 35 35"                                     // 255
                    "22 20 7D"));                                  // " }
    EXPECT_EQ(InstallStatusJson(u"7", 0),
              u"{\n\t\t\t\t \"id\":\"7\",\n\t\t\t\t \"error\":\"0\"\n\t\t\t\t }");
    // The lowest 32-bit value is written as a subtraction because 2147483648 alone does not fit an
    // int. The %2F in the identifier passes through undecoded.
    EXPECT_EQ(CertificateRequestJson(u"a%2Fb", u"", -2147483647 - 1),
              u"{  \"id\" : \"a%2Fb\",  \"CSR\" : \"\",  \"Error\" : \"-2147483648\" }");
}

TEST(RAMessages, ValuesAreEscapedAsJsonStrings) {
    struct Case {
        UString value;
        UString content;
    } cases[] = {
        {u"Ab-1_2.3@x:y/z+%~", u"Ab-1_2.3@x:y/z+%~"}, // the usual punctuation unchanged
        {u"a\"b", u"a\\\"b"},
        {u"a\\b", u"a\\\\b"},
        {u"\n\r\t\b\f", u"\\n\\r\\t\\b\\f"},
        {UString{u'a', 0x01, 0x1F, 0x7F}, UString(u"a\\u0001\\u001f") + UString(1, 0x7F)},
        {u"\u0141\U0001F600", u"\u0141\U0001F600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonStringContent(c.value), c.content) << Utf16ToUtf8(c.value);
    EXPECT_EQ(CertificateFetchJson(u"x\"y"), u"{\n\t\t\t\t \"UID\":\"x\\\"y\"\n\t\t\t\t }");
    // The PEM text's own escaping is not doubled by the identifier escaping.
    EXPECT_EQ(CertificateRequestJson(u"q\"", u"A\nB", 1),
              u"{  \"id\" : \"q\\\"\",  \"CSR\" : \"A\\nB\",  \"Error\" : \"1\" }");
}

TEST(RAMessages, CharacterOutsideTheCodePageReachesTheRAAsQuestionMark) {
    EXPECT_EQ(ToAnsi(CertificateFetchJson(u"\u4E2D1"), "CP1250"),
              ToAnsi(CertificateFetchJson(u"?1"), "CP1250"));
    // The text before the value is 14 characters long: the brace, the line feed, four tabs, a
    // space, the quoted UID, the colon and the opening quote. That makes 28 hex digits, so the
    // value's byte is at offset 28; A3 is U+0141 in CP1250.
    EXPECT_EQ(Hex(CertificateFetchJson(u"\u0141"), "CP1250").substr(28, 2), "a3");
}

TEST(CertificateAnswer, Checks) {
    const UString objectNull = kJsonObjectNullMessage;
    const UString jsonError = kJsonErrorMessage;
    // The rows fix some finer rules: the first of two equal names counts, names are
    // case-sensitive, nested members are not looked at, and Status may be the string or the number
    // 0 but not 0.0 or -0. The row with a length of 31 needs it to keep its embedded NUL: 25
    // characters of object, the NUL, "junk" and the literal's own terminator.
    struct Case {
        UString text;
        UString message; // empty: usable
        UString cert;
    } cases[] = {
        {u"{\"Status\":\"0\",\"Cert\":\"TUlJ\"}", u"", u"TUlJ"},
        {u"{\"Status\":0,\"Cert\":\"TUlJ\"}", u"", u"TUlJ"},
        {u" \t\r\n{\"Cert\":\"a\\/b\\u0041\",\"Other\":[1,{\"Status\":1}],\"Status\":\"0\"}\n", u"",
         u"a/bA"},
        {u"{\"Status\":\"0\",\"Status\":\"1\",\"Cert\":\"x\",\"Cert\":5}", u"", u"x"},
        {u"{\"Status\":\"0\",\"Cert\":\"\"}", u"", u""},
        {u"{\"Status\":\"0\",\"Cert\":\"x\",\"nested\":{\"Cert\":\"y\"}}", u"", u"x"},
        // not an object, or no Status
        {u"", objectNull, u""},
        {u"<html><body>500 Internal Server Error</body></html>", objectNull, u""},
        {u"\uFEFF{\"Status\":\"0\",\"Cert\":\"x\"}", objectNull, u""},
        {u"[{\"Status\":\"0\",\"Cert\":\"x\"}]", objectNull, u""},
        {u"\"Status\"", objectNull, u""},
        {u"{\"status\":\"0\",\"Cert\":\"x\"}", objectNull, u""},
        {u"{\"Inner\":{\"Status\":\"0\"},\"Cert\":\"x\"}", objectNull, u""},
        {u"{\"Status\":\"0\",\"Cert\":\"x\"} {}", objectNull, u""},
        {u"{\"Status\":\"0\",\"Cert\":\"x\",}", objectNull, u""},
        {u"{\"Status\":\"0\",\"Cert\":\"x\"} // note", objectNull, u""},
        {UString(u"{\"Status\":\"0\",\"Cert\":\"x\"}\0junk", 31), objectNull, u""},
        // a Status other than "0", or no usable Cert
        {u"{\"Status\":\"00\",\"Cert\":\"x\"}", jsonError, u""},
        {u"{\"Status\":0.0,\"Cert\":\"x\"}", jsonError, u""},
        {u"{\"Status\":-0,\"Cert\":\"x\"}", jsonError, u""},
        {u"{\"Status\":\" 0\",\"Cert\":\"x\"}", jsonError, u""},
        {u"{\"Status\":null,\"Cert\":\"x\"}", jsonError, u""},
        {u"{\"Status\":[\"0\"],\"Cert\":\"x\"}", jsonError, u""},
        {u"{\"Status\":\"1\",\"Message\":\"not issued\"}", jsonError, u""},
        {u"{\"Status\":\"0\"}", jsonError, u""},
        {u"{\"Status\":\"0\",\"Cert\":null}", jsonError, u""},
        {u"{\"Status\":\"0\",\"Cert\":12}", jsonError, u""},
        {u"{\"Status\":\"0\",\"Cert\":{\"a\":\"b\"}}", jsonError, u""},
    };
    for (const auto& c : cases) {
        const CertificateAnswer a = CheckCertificateAnswer(c.text);
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        EXPECT_EQ(a.Usable, c.message.empty());
        EXPECT_EQ(a.Message, c.message);
        // A refused answer must give no certificate even when its text held one, as in the row
        // with Status "00".
        EXPECT_EQ(a.Cert, c.cert);
    }
}

TEST(CertificateAnswer, DeepNestingIsJudgedWithoutExhaustingTheStack) {
    // A parser that recursed once per level would need 100000 stack frames here and could crash
    // the test process instead of failing an expectation.
    const UString open(100000, u'['), close(100000, u']');
    const UString head = u"{\"Status\":\"0\",\"Cert\":\"eA==\",\"x\":";
    UString objects;
    for (int i = 0; i < 100000; ++i)
        objects += u"{\"a\":";
    // The unclosed rows are refused as no valid object. The closed row shows that depth alone is
    // no reason to refuse: the deep value belongs to a name nobody reads, and Cert still comes out
    // as "eA==".
    struct Case {
        const char* what;
        UString text;
        UString message; // empty: usable
    } cases[] = {
        {"bare brackets", open, kJsonObjectNullMessage},
        {"brackets inside the answer", head + open, kJsonObjectNullMessage},
        {"objects inside the answer", head + objects, kJsonObjectNullMessage},
        {"closed nesting inside the answer", head + open + close + u"}", u""},
    };
    for (const auto& c : cases) {
        const CertificateAnswer a = CheckCertificateAnswer(c.text);
        EXPECT_EQ(a.Message, c.message) << c.what;
        EXPECT_EQ(a.Cert, c.message.empty() ? u"eA==" : u"") << c.what;
    }
}

} // namespace
} // namespace qr
