/*
 * Computes SHA-256 over input that may arrive in pieces. Update counts the bytes and passes each
 * complete 64-byte block to ProcessBlock, which folds it into the eight words of FState. Bytes
 * short of a block wait in FBlock. Final adds the padding and length, processes the last one or
 * two blocks and turns the words into 32 bytes. It leaves FState and FTotalBytes as they are,
 * hence the Reset before another message.
 */
#include "crypto/SHA256.h"

#include <algorithm>
#include <cstring>

namespace qr {

namespace {

// Valid for n from 1 to 31; the rounds use constants within that range.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// FIPS 180-4, 4.2.2: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};

} // namespace

void TSHA256::Reset() {
    // FIPS 180-4, 5.3.3.
    FState = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
              0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    FBlock.fill(0);
    FBlockUsed = 0;
    FTotalBytes = 0;
}

// Reads exactly 64 bytes, either from FBlock or directly from the caller's data, with no alignment
// needed because words are assembled from single bytes.
void TSHA256::ProcessBlock(const std::uint8_t* block) {
    // FIPS 180-4, 6.2.2, with the 64-word schedule kept in a 16-word ring.
    std::uint32_t w[16];
    for (int t = 0; t < 16; ++t) {
        w[t] = (std::uint32_t{block[4 * t]} << 24) | (std::uint32_t{block[4 * t + 1]} << 16) |
               (std::uint32_t{block[4 * t + 2]} << 8) | std::uint32_t{block[4 * t + 3]};
    }
    std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    std::uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
    for (int t = 0; t < 64; ++t) {
        if (t >= 16) {
            const std::uint32_t w15 = w[(t - 15) & 15];
            const std::uint32_t w2 = w[(t - 2) & 15];
            // The last term is a plain shift that drops bits, not a third rotation; s1 is built
            // the same way.
            const std::uint32_t s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
            const std::uint32_t s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
            // The addition builds on the word from 16 rounds back, still in this slot. Round 16
            // adds to slot 0 and reads slots 1, 9 and 14.
            w[t & 15] += s0 + w[(t - 7) & 15] + s1;
        }
        const std::uint32_t sum1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + sum1 + ch + kRoundConstants[t] + w[t & 15];
        const std::uint32_t sum0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = sum0 + maj;
        // The variables move from h down to a, so each is copied before it is overwritten. t1 and
        // t2 are computed beforehand because they need the old values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the previous state, instead of replacing it, chains the blocks, so their order
    // matters.
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    FState[4] += e;
    FState[5] += f;
    FState[6] += g;
    FState[7] += h;
}

void TSHA256::Update(const std::uint8_t* data, std::size_t size) {
    // Returning early also keeps a null pointer with size 0 away from memcpy.
    if (size == 0)
        return;
    FTotalBytes += size;
    if (FBlockUsed > 0) {
        const std::size_t take = std::min(size, FBlock.size() - FBlockUsed);
        std::memcpy(FBlock.data() + FBlockUsed, data, take);
        FBlockUsed += take;
        data += take;
        size -= take;
        // The block is still not full, so all input has been taken and nothing can be processed
        // yet.
        if (FBlockUsed < FBlock.size())
            return;
        ProcessBlock(FBlock.data());
        FBlockUsed = 0;
    }
    // For 150 bytes on an empty buffer this handles two blocks, 128 bytes, and leaves 22 for
    // FBlock.
    for (; size >= FBlock.size(); data += FBlock.size(), size -= FBlock.size())
        ProcessBlock(data);
    if (size > 0) {
        std::memcpy(FBlock.data(), data, size);
        FBlockUsed = size;
    }
}

TSHA256Digest TSHA256::Final() {
    // FIPS 180-4, 5.1.1: a 1 bit, zeros, then the message length in bits as
    // a 64-bit big-endian number, ending on a block boundary.
    const std::uint64_t bitLength = FTotalBytes * 8;
    // Update leaves at most 63 bytes in the buffer, so there is room for this one.
    FBlock[FBlockUsed++] = 0x80;
    if (FBlockUsed > 56) {
        std::memset(FBlock.data() + FBlockUsed, 0, FBlock.size() - FBlockUsed);
        ProcessBlock(FBlock.data());
        FBlockUsed = 0;
    }
    // When the padding spilled over, FBlockUsed is 0 and this clears 56 bytes, giving a block of
    // only zeros and the length.
    std::memset(FBlock.data() + FBlockUsed, 0, 56 - FBlockUsed);
    for (int i = 0; i < 8; ++i)
        FBlock[56 + i] = static_cast<std::uint8_t>(bitLength >> (56 - 8 * i));
    ProcessBlock(FBlock.data());
    FBlockUsed = 0;

    TSHA256Digest digest{};
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(FState[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(FState[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(FState[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(FState[i]);
    }
    return digest;
}

// Empty input is valid: Update does nothing and Final hashes a single block of padding.
TSHA256Digest SHA256(const std::uint8_t* data, std::size_t size) {
    TSHA256 sha;
    sha.Update(data, size);
    return sha.Final();
}

} // namespace qr
