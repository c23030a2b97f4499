/*
 * Hashes a message of any split into pieces, 64 bytes at a time. Update completes a partly filled
 * FBlock first, runs full blocks straight from the caller's memory and keeps the remainder. Final
 * pads that remainder and writes FState out as the digest. FBlockUsed stays below 64 between
 * calls, which Final relies on.
 */
#include "crypto/SHA1.h"

#include <algorithm>
#include <cstring>

namespace qr {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined.
constexpr std::uint32_t Rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

} // namespace

void TSHA1::Reset() {
    // FIPS 180-4, 5.3.1.
    FState = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    FBlock.fill(0);
    FBlockUsed = 0;
    FTotalBytes = 0;
}

void TSHA1::ProcessBlock(const std::uint8_t* block) {
    // FIPS 180-4, 6.1.2, with the 80-word schedule kept in a 16-word ring.
    std::uint32_t w[16];
    for (int t = 0; t < 16; ++t) {
        // Each byte is widened before the shift, so a high bit does not run into the sign of an
        // int.
        w[t] = (std::uint32_t{block[4 * t]} << 24) | (std::uint32_t{block[4 * t + 1]} << 16) |
               (std::uint32_t{block[4 * t + 2]} << 8) | std::uint32_t{block[4 * t + 3]};
    }
    std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3], e = FState[4];
    for (int t = 0; t < 80; ++t) {
        if (t >= 16) {
            // Slot t & 15 still holds the word from 16 rounds back. Round 16 reads slots 13, 8, 2
            // and 0 and overwrites slot 0.
            w[t & 15] = Rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        }
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t temp = Rotl(a, 5) + f + e + k + w[t & 15];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    FState[4] += e;
}

void TSHA1::Update(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    FTotalBytes += size;
    if (FBlockUsed > 0) {
        // With 60 bytes held and 10 arriving, 4 complete the block and the other 6 are kept at the
        // end.
        const std::size_t take = std::min(size, FBlock.size() - FBlockUsed);
        std::memcpy(FBlock.data() + FBlockUsed, data, take);
        FBlockUsed += take;
        data += take;
        size -= take;
        if (FBlockUsed < FBlock.size())
            return;
        ProcessBlock(FBlock.data());
        FBlockUsed = 0;
    }
    for (; size >= FBlock.size(); data += FBlock.size(), size -= FBlock.size())
        ProcessBlock(data);
    if (size > 0) {
        std::memcpy(FBlock.data(), data, size);
        FBlockUsed = size;
    }
}

TSHA1Digest TSHA1::Final() {
    // FIPS 180-4, 5.1.1: a 1 bit, zeros, then the message length in bits as
    // a 64-bit big-endian number, ending on a block boundary.
    const std::uint64_t bitLength = FTotalBytes * 8;
    FBlock[FBlockUsed++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte remainder plus 0x80 just fits; 56 bytes push
    // the length into a second block.
    if (FBlockUsed > 56) {
        std::memset(FBlock.data() + FBlockUsed, 0, FBlock.size() - FBlockUsed);
        ProcessBlock(FBlock.data());
        FBlockUsed = 0;
    }
    std::memset(FBlock.data() + FBlockUsed, 0, 56 - FBlockUsed);
    // The highest byte goes first: for a 3-byte message the length is 24, so only the last byte is
    // non-zero, 0x18.
    for (int i = 0; i < 8; ++i)
        FBlock[56 + i] = static_cast<std::uint8_t>(bitLength >> (56 - 8 * i));
    ProcessBlock(FBlock.data());
    FBlockUsed = 0;

    TSHA1Digest digest{};
    for (int i = 0; i < 5; ++i) {
        // Words are written out byte by byte, so the digest does not depend on the machine's byte
        // order.
        digest[4 * i] = static_cast<std::uint8_t>(FState[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(FState[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(FState[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(FState[i]);
    }
    return digest;
}

TSHA1Digest SHA1(const std::uint8_t* data, std::size_t size) {
    TSHA1 sha;
    sha.Update(data, size);
    return sha.Final();
}

} // namespace qr
