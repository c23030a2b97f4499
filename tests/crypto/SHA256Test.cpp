#include "crypto/SHA256.h"

#include "tests/crypto/Reference.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace qr {
namespace {

std::string Hex(const TSHA256Digest& d) {
    return ToHex(d.data(), d.size());
}

// FIPS 180-4 examples (NIST CSRC "SHA256.pdf" and the additional vectors):
// one block, the 448-bit message whose padding needs a second block, the
// 896-bit one that fills two blocks to the length field, a million "a" and
// the empty message.
TEST(SHA256, NistVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "m"
         "nopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const Case& c : cases) {
        const ByteString bytes = ToBytes(c.message);
        EXPECT_EQ(Hex(SHA256(bytes)), c.digest) << "length " << c.message.size();
    }
}

// Random messages of every length around the block and padding boundaries
// (55/56/64 bytes and their multiples), hashed in one piece and in random
// pieces, against a library of others (OpenSSL, on Windows libgcrypt).
TEST(SHA256, MatchesAReferenceLibraryAroundBlockBoundaries) {
    std::mt19937 rng(20261218);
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
        const std::string expected = ToHex(test::reference::Sha256(data));
        EXPECT_EQ(Hex(SHA256(data)), expected) << "length " << n;

        TSHA256 sha;
        std::size_t pos = 0;
        while (pos < n) {
            const std::size_t piece = std::min<std::size_t>(n - pos, rng() % 70);
            sha.Update(data.data() + pos, piece);
            pos += piece;
        }
        EXPECT_EQ(Hex(sha.Final()), expected) << "pieces, length " << n;
    }
}

TEST(SHA256, ResetStartsANewMessage) {
    TSHA256 sha;
    sha.Update(ToBytes("something else"));
    (void)sha.Final();
    sha.Reset();
    sha.Update(ToBytes("abc"));
    EXPECT_EQ(Hex(sha.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace qr
