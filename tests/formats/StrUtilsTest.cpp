/*
 * Checks the conversion of object identifiers between dotted text and DER content bytes, in both
 * directions. Fixed tables cover the first two arcs, the 64-bit limit and malformed input, and the
 * last test compares the results with what the openssl command encodes. Bad input of either kind
 * must raise EOIDError rather than give a partial result.
 */
#include "formats/StrUtils.h"

#include "tests/formats/TestHex.h"
#include "tests/support/Process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace qr {
namespace {

using test::H;

TEST(OID, TextToContent) {
    // The first two arcs share one number, 40 times the first plus the second: 2.39 gives 119, or
    // 77. Larger numbers are split into groups of 7 bits with the top bit set on all but the last,
    // so 128 becomes 81 00. The largest 64-bit arc takes ten bytes.
    const struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"1.2.840.113549.1.1.1", "2A 86 48 86 F7 0D 01 01 01"},
        {"2.5.4.3", "55 04 03"},
        {"1.2.0", "2A 00"},
        {"1.2.3.", "2A 03"},
        {"1.2", "2A"},
        {"2.39.128", "77 81 00"},
        {"0.0", "00"},
        {"1.3.6.1.4.1.99999.1", "2B 06 01 04 01 86 8D 1F 01"},
        {"1.2.18446744073709551615", "2A 81 FF FF FF FF FF FF FF FF 7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToHex(StrToOID(std::string_view(c.text))), ToHex(H(c.hex))) << c.text;
        std::string dotted = c.text;
        // One trailing dot is accepted in text but does not come back from the bytes.
        if (dotted.back() == '.')
            dotted.pop_back();
        EXPECT_EQ(OIDToStr(H(c.hex)), dotted) << c.hex;
    }
    EXPECT_EQ(ToHex(StrToOID(u"2.5.4.3")), "550403");
}

TEST(OID, BadText) {
    // 18446744073709551616 is one more than 64 bits can hold and must not wrap round to 0.
    for (const char* bad :
         {"3.1", "1.40", "2.40", "1", "", ".", "1..2", "1.2..", "CN", "CN ", "1.2.-3", "-1.2",
          "1.2.3 ", " 1.2", "1.2.18446744073709551616", "1.2.x", "1,2"}) {
        try {
            StrToOID(std::string_view(bad));
            ADD_FAILURE() << bad;
        } catch (const EOIDError& e) {
            EXPECT_STREQ(e.what(), "Invalid object identifier");
            EXPECT_EQ(e.ErrorCode(), 0);
        }
    }
    EXPECT_THROW(StrToOID(u"1.2.\u0663"), EOIDError); // Arabic-Indic digit three
}

TEST(OID, ContentToTextFirstArcsAndBadContent) {
    EXPECT_EQ(OIDToStr(H("27")), "0.39");
    EXPECT_EQ(OIDToStr(H("4F")), "1.39");
    // 81 00 is 128, and 128 - 80 gives 2.48: under 2 the second arc may exceed 39.
    EXPECT_EQ(OIDToStr(H("81 00")), "2.48");
    EXPECT_EQ(OIDToStr(H("88 37 03")), "2.999.3");
    // In turn: no bytes, a number cut off after a continuation byte, and one too large for 64
    // bits.
    for (const char* bad : {"", "2A 86", "2A 81 80 80 80 80 80 80 80 80 80 00"})
        EXPECT_THROW(OIDToStr(H(bad)), EOIDError) << bad;
}

// OpenSSL's own OID encoder agrees on arcs of every size.
TEST(OID, MatchesOpenSsl) {
    for (const char* oid : {"1.2.840.113549.1.9.1", "1.2.1234567890123", "1.3.6.1.4.1.311.21.20",
                            "2.25.329800735698586629295641978511506172918"}) {
        const test::TempDir dir;
        const std::string out = dir.File("oid.der");
        const auto r = test::RunShell(std::string("openssl asn1parse -genstr OID:") + oid +
                                      " -noout -out " + out + " 2>&1");
        ASSERT_EQ(r.exitCode, 0) << r.out;
        std::ifstream f(out, std::ios::binary);
        // The extra parentheses keep this from being read as a function declaration.
        const ByteString der((std::istreambuf_iterator<char>(f)), {});
        ASSERT_GE(der.size(), 2u);
        // Skips the tag and the single length byte, which is enough because these contents are far
        // shorter than 128 bytes.
        const ByteString content(der.begin() + 2, der.end());
        if (std::string(oid).size() > 40) { // beyond 64 bits: refused, not mangled
            EXPECT_THROW(StrToOID(std::string_view(oid)), EOIDError);
            EXPECT_THROW(OIDToStr(content), EOIDError);
            continue;
        }
        EXPECT_EQ(ToHex(StrToOID(std::string_view(oid))), ToHex(content)) << oid;
        EXPECT_EQ(OIDToStr(content), oid);
    }
}

} // namespace
} // namespace qr
