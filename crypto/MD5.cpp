/*
 * Computes the MD5 digest of a complete in-memory buffer in one call. Whole 64-byte blocks are
 * read straight from the input, the remainder is padded in a local buffer, and the four state
 * words are then written out least significant byte first. Calls share nothing but the constant
 * table, which is built on first use.
 */
#include "crypto/MD5.h"

#include "platform/SecureBuffer.h"

#include <cmath>
#include <cstring>

namespace qr {

namespace {

std::uint32_t Rotl(std::uint32_t x, int n) {
    // Requires n from 1 to 31, since a shift by 32 is undefined; the shift table stays within 4 to
    // 23.
    return (x << n) | (x >> (32 - n));
}

struct Md5Table {
    std::uint32_t k[64];
    Md5Table() {
        // K[i] = floor(2^32 * |sin(i + 1)|), exact in double precision.
        for (int i = 0; i < 64; ++i)
            k[i] =
                static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};

void Md5Block(std::uint32_t h[4], const std::uint8_t* block) {
    static const Md5Table table;
    static constexpr int kShift[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = std::uint32_t(block[4 * i]) | (std::uint32_t(block[4 * i + 1]) << 8) |
               (std::uint32_t(block[4 * i + 2]) << 16) | (std::uint32_t(block[4 * i + 3]) << 24);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        const int round = i / 16;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // The message words are taken in a different order each round: here i = 16 picks word
            // 1 and i = 17 picks word 6.
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        const std::uint32_t next = d;
        d = c;
        c = b;
        // The b on the right is still the old value, which c now holds as well.
        b = b + Rotl(a + f + table.k[i] + m[g], kShift[round][i % 4]);
        a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    SecureWipe(m, sizeof(m));
}

} // namespace

TMD5Digest MD5(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    std::size_t i = 0;
    for (; size - i >= 64; i += 64)
        Md5Block(h, data + i);
    std::uint8_t last[128] = {};
    const std::size_t rest = size - i;
    if (rest > 0)
        std::memcpy(last, data + i, rest);
    last[rest] = 0x80;
    // Padding needs nine bytes, the 0x80 marker and the 8-byte length. A rest of 55 just fills one
    // block; 56 needs a second.
    const std::size_t total = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    // The bit count is stored low byte first: a 3-byte message puts 24 in last[56] and zeros after
    // it.
    for (int b = 0; b < 8; ++b)
        last[total - 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    Md5Block(h, last);
    if (total == 128)
        Md5Block(h, last + 64);
    SecureWipe(last, sizeof(last));
    TMD5Digest digest{};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            digest[4 * w + b] = static_cast<std::uint8_t>(h[w] >> (8 * b));
    return digest;
}

} // namespace qr
