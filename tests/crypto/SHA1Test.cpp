#include "crypto/SHA1.h"

#include "tests/crypto/Reference.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace qr {
namespace {

std::string Hex(const TSHA1Digest& d) {
    return ToHex(d.data(), d.size());
}

// FIPS 180-4 examples (NIST CSRC "SHA1.pdf") and the empty message.
TEST(SHA1, NistVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases) {
        const ByteString bytes = ToBytes(c.message);
        EXPECT_EQ(Hex(SHA1(bytes)), c.digest) << "length " << c.message.size();
    }
}

// Random messages of every length around the block and padding boundaries
// (55/56/64 bytes and their multiples), hashed in one piece and in random
// pieces, against a library of others (OpenSSL, on Windows libgcrypt).
TEST(SHA1, MatchesAReferenceLibraryAroundBlockBoundaries) {
    std::mt19937 rng(20240611);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 260; ++n)
        lengths.push_back(n);
    for (std::size_t base : {511u, 1023u, 4095u, 65535u})
        for (std::size_t d = 0; d < 3; ++d)
            lengths.push_back(base + d);

    for (std::size_t n : lengths) {
        ByteString data(n);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        const std::string expected = ToHex(test::reference::Sha1(data));
        EXPECT_EQ(Hex(SHA1(data)), expected) << "length " << n;

        TSHA1 sha;
        std::size_t pos = 0;
        while (pos < n) {
            const std::size_t piece = std::min<std::size_t>(n - pos, rng() % 70);
            sha.Update(data.data() + pos, piece);
            pos += piece;
        }
        EXPECT_EQ(Hex(sha.Final()), expected) << "pieces, length " << n;
    }
}

TEST(SHA1, ResetStartsANewMessage) {
    TSHA1 sha;
    sha.Update(ToBytes("something else"));
    (void)sha.Final();
    sha.Reset();
    sha.Update(ToBytes("abc"));
    EXPECT_EQ(Hex(sha.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace
} // namespace qr
