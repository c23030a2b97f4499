// Our RSA public operation against Python's pow() and a big-number library of
// others, and the signature check against signatures that library makes
// (OpenSSL; on Windows libgcrypt).
#include "crypto/RSAPublic.h"

#include "tests/crypto/Reference.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace qr {
namespace {

// A malformed literal is reported with its text but does not stop the test, so the calls after it
// still run with whatever FromHex left in out.
ByteString Hex(const std::string& hex) {
    ByteString out;
    EXPECT_TRUE(FromHex(hex, out)) << hex;
    return out;
}

TEST(RSAPublic, PowerMatchesPythonsPow) {
    // pow(x, e, n) from Python 3, moduli of 17, 64 and 95 bits, exponents 3,
    // 65537 and one as long as the modulus.
    struct Case {
        // Numbers are big-endian hex. The result is compared as text, so its width counts too: the
        // 17-bit modulus 015ccf takes three bytes, and a zero result must read 000000.
        const char *x, *n, *e, *result;
    };
    const Case cases[] = {
        {"3ee1", "015ccf", "03", "013496"},
        {"3ee1", "015ccf", "010001", "012707"},
        {"3ee1", "015ccf", "0152a7", "0142a6"},
        {"32ac2b623d4fa084", "d5a5b46572e63ac7", "03", "17b3d186ccf40e2b"},
        {"32ac2b623d4fa084", "d5a5b46572e63ac7", "010001", "0af3d66095289838"},
        {"32ac2b623d4fa084", "d5a5b46572e63ac7", "7d50e092f3b08f69", "3ef21867bbd1100c"},
        {"3aaa98004ba417007ad25f92", "576bb2597e790e8ba0d0e9b5", "03", "4e0c8c716e0c0933448a7682"},
        {"3aaa98004ba417007ad25f92", "576bb2597e790e8ba0d0e9b5", "010001",
         "15e4531ca9890910105c7450"},
        {"3aaa98004ba417007ad25f92", "576bb2597e790e8ba0d0e9b5", "191a649e43b84218e3089c7a",
         "1644c89c51f766a0387ecaae"},
        // Leading zero bytes of any argument are not part of the numbers.
        {"00003ee1", "00015ccf", "00000003", "013496"},
        {"00", "015ccf", "010001", "000000"},
        {"3ee1", "015ccf", "", "000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n + std::string(" ") + c.e);
        const auto r = RSAPublicOperation(Hex(c.x), Hex(c.n), Hex(c.e));
        // Must be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ToHex(*r), c.result);
    }
}

// One bad argument set per line: an even modulus, x equal to n, x above n, an empty modulus, a
// modulus of 1, and an exponent of four bytes against a modulus of three. Each must give an empty
// optional, not a number.
TEST(RSAPublic, NoResultForAnEvenModulusOrAnInputNotBelowIt) {
    EXPECT_FALSE(RSAPublicOperation(Hex("01"), Hex("015cce"), Hex("03")));
    EXPECT_FALSE(RSAPublicOperation(Hex("015ccf"), Hex("015ccf"), Hex("03")));
    EXPECT_FALSE(RSAPublicOperation(Hex("025ccf"), Hex("015ccf"), Hex("03")));
    EXPECT_FALSE(RSAPublicOperation(Hex("01"), Hex(""), Hex("03")));
    EXPECT_FALSE(RSAPublicOperation(Hex("01"), Hex("01"), Hex("03")));
    EXPECT_FALSE(RSAPublicOperation(Hex("01"), Hex("015ccf"), Hex("01015ccf")))
        << "an exponent longer than the modulus";
}

TEST(RSAPublic, PowerMatchesAReferenceLibraryForRandomOddModuli) {
    // The fixed seed repeats the same numbers on each run, so a failure can be reproduced.
    std::mt19937 rng(18);
    // 31, 32 and 33 lie around a 32-bit boundary; 31, 33 and 1023 also leave the top byte partly
    // used.
    for (int bits : {31, 32, 33, 1023, 2048, 3072, 4096}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(bits);
            const auto length = static_cast<std::size_t>((bits + 7) / 8);
            ByteString n(length), x(length), e(length);
            for (auto* v : {&n, &x, &e})
                for (auto& b : *v)
                    b = static_cast<std::uint8_t>(rng());
            // Cuts the top byte to the bits the size allows, and the next step sets the highest of
            // them, so n has exactly the wanted length. For 33 bits, 33 % 8 is 1: the mask is 0x01
            // and the bit set is 0x01. For 31 bits they are 0x7F and 0x40.
            if (bits % 8 != 0)
                n[0] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
            n[0] |= static_cast<std::uint8_t>(bits % 8 ? 1u << (bits % 8 - 1) : 0x80);
            // An even modulus would give no result.
            n.back() |= 1;
            // A full-length exponent only on the smaller moduli: its cost
            // grows with the cube of the length.
            if (round == 1 || (round == 2 && bits > 1024))
                e = {0x01, 0x00, 0x01};
            else if (round == 0 && bits > 1024)
                e = {0x03};
            // The random x may be n or more, which our operation refuses, so the library reduces
            // it first and both sides raise the same reduced number. Both outputs are length bytes
            // wide, as the text comparison needs.
            const auto expected = test::reference::PowMod(x, e, n, length);
            const auto r = RSAPublicOperation(expected.reducedInput, n, e);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(ToHex(*r), ToHex(expected.result));
        }
    }
}

// The prefix ends in 04 14, the DER header of a 20-byte OCTET STRING, so appending a SHA-1 digest
// completes the structure. A digest of another length would not fit it.
ByteString Sha1DigestInfo(const ByteString& data) {
    ByteString info = Hex("3021300906052b0e03021a05000414");
    const ByteString digest = test::reference::Sha1(data);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

TEST(RSAPublic, SignatureCheckAcceptsAReferenceSignatureAndNothingElse) {
    const test::reference::RsaKey key(2048);
    const ByteString n = key.N();
    const ByteString e = key.E();

    const ByteString data = {'t', 'b', 's'};
    const ByteString sig = key.SignSha1(data);
    const ByteString info = Sha1DigestInfo(data);
    // The cases below index byte 100 and cut ranges out of the signature, so a wrong size has to
    // end the test here.
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(VerifyPKCS1v15Signature(sig, info, n, e));
    // 257 bytes with the zero in front, while the signature stays at 256: the length check has to
    // count from the first nonzero byte.
    ByteString paddedModulus = n;
    paddedModulus.insert(paddedModulus.begin(), 0);
    EXPECT_TRUE(VerifyPKCS1v15Signature(sig, info, paddedModulus, e))
        << "a token's leading zero of the modulus is no part of its length";

    struct Case {
        const char* what;
        ByteString sig, info, e;
    };
    ByteString flipped = sig;
    flipped[100] ^= 0x01;
    ByteString otherInfo = Sha1DigestInfo({'t', 'b', 'S'});
    // Each row departs from the accepted call above in one argument, so a row that passes points
    // to the check that let it through.
    const Case refused[] = {
        {"one bit changed", flipped, info, e},
        {"the signature of other data", sig, otherInfo, e},
        {"100 bytes for a 2048-bit key", ByteString(sig.begin(), sig.begin() + 100), info, e},
        {"one byte short", ByteString(sig.begin() + 1, sig.end()), info, e},
        {"one byte too long",
         [&] {
             // The zero in front leaves the signature's numeric value unchanged, so the length is
             // the one thing that can refuse it.
             ByteString s = sig;
             s.insert(s.begin(), 0);
             return s;
         }(),
         info, e},
        {"another exponent", sig, info, Hex("03")},
        {"zeros", ByteString(256, 0), info, e},
        {"a DigestInfo without its last byte", sig, ByteString(info.begin(), info.end() - 1), e},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(VerifyPKCS1v15Signature(c.sig, c.info, n, c.e)) << c.what;
}

} // namespace
} // namespace qr
