/*
 * Encrypts or decrypts one block in place with DES, three-key triple DES or AES. The constructor
 * expands the key once into Schedules, and Run picks the cipher by kind and reads those round keys
 * without changing them. DES packs the eight bytes into a 64-bit integer, first byte highest, and
 * moves bits with Permute, while AES works on the sixteen bytes directly. The AES substitution
 * tables and the inverse of the DES initial permutation are computed on first use and then shared
 * by all ciphers in the process.
 */
#include "crypto/BlockCipher.h"

#include "platform/SecureBuffer.h"

#include <array>
#include <cstring>

namespace qr {

namespace {

// ---- DES (FIPS 46-3) ----

constexpr std::uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                  62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                  57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Repeats the edge bits of each 4-bit group, so 32 bits become eight 6-bit groups; the first takes
// bits 32, 1, 2, 3, 4 and 5, wrapping round the end.
constexpr std::uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                 12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Multiples of 8, the parity bits, are absent, so keys that differ only in parity give the same
// schedule.
constexpr std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Positions count within the joined 56-bit halves: the first 24 entries stay within 1 to 28 and
// the last 24 within 29 to 56, so each half feeds its own four S-boxes.
constexpr std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so both halves are back where they started after round 16.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of sixteen stored end to end, read as row * 16 + col. The line breaks here
// do not follow the rows.
constexpr std::uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Bit i of the result (from the most significant, 1-based as in the tables)
// is bit table[i] of the width-bit input.
std::uint64_t Permute(std::uint64_t in, int width, const std::uint8_t* table, int count) {
    // width must match the table's numbering, since position 1 means bit width - 1: with width 64,
    // entry 58 shifts right by 6.
    std::uint64_t out = 0;
    for (int i = 0; i < count; ++i)
        out = (out << 1) | ((in >> (width - table[i])) & 1);
    return out;
}

// Round keys in encryption order; decryption reads the same array backwards.
struct DesKey {
    std::uint64_t sub[16]; // 48-bit round keys
};

DesKey DesSchedule(const std::uint8_t* key) {
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i)
        k = (k << 8) | key[i];
    const std::uint64_t cd = Permute(k, 64, kPC1, 56);
    // The first 28 entries of kPC1 land in the upper part of cd, so c takes bits 55 to 28 and d
    // bits 27 to 0.
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0xFFFFFFF;
    std::uint32_t d = static_cast<std::uint32_t>(cd) & 0xFFFFFFF;
    DesKey s{};
    for (int r = 0; r < 16; ++r) {
        for (int n = 0; n < kShifts[r]; ++n) {
            // Rotates within 28 bits: 0x8000000 becomes 1, because the mask drops the bit shifted
            // out while c >> 27 brings it back at the bottom. The halves carry over between
            // rounds, so the shifts accumulate.
            c = ((c << 1) | (c >> 27)) & 0xFFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0xFFFFFFF;
        }
        s.sub[r] = Permute((std::uint64_t(c) << 28) | d, 56, kPC2, 48);
    }
    return s;
}

// Expands the half block to 48 bits, mixes in the round key, shrinks it to 32 bits through the
// S-boxes and spreads the result with kP. It need not be invertible, because DesBlock only XORs
// the result into the other half.
std::uint32_t DesF(std::uint32_t r, std::uint64_t subKey) {
    const std::uint64_t x = Permute(r, 32, kE, 48) ^ subKey;
    std::uint32_t out = 0;
    for (int i = 0; i < 8; ++i) {
        // Box 0 takes the top six bits and box 7 the lowest. The outer two bits choose the row and
        // the middle four the column: 011011 gives row 1, column 13, which is index 29 and yields
        // 5 in box 0.
        const unsigned six = static_cast<unsigned>(x >> (42 - 6 * i)) & 63;
        const unsigned row = ((six >> 4) & 2) | (six & 1);
        const unsigned col = (six >> 1) & 15;
        out = (out << 4) | kSBox[i][row * 16 + col];
    }
    return static_cast<std::uint32_t>(Permute(out, 32, kP, 32));
}

std::uint64_t DesBlock(std::uint64_t block, const DesKey& key, bool decrypt) {
    // Inverts kIP: its first entry is 58, so inv[57] becomes 1.
    static const auto inverseIP = [] {
        std::array<std::uint8_t, 64> inv{};
        for (int i = 0; i < 64; ++i)
            inv[kIP[i] - 1] = static_cast<std::uint8_t>(i + 1);
        return inv;
    }();
    const std::uint64_t p = Permute(block, 64, kIP, 64);
    std::uint32_t l = static_cast<std::uint32_t>(p >> 32), r = static_cast<std::uint32_t>(p);
    for (int i = 0; i < 16; ++i) {
        // The old right half moves across unchanged, so running the same loop with the round keys
        // from 15 down to 0 undoes it.
        const std::uint32_t next = l ^ DesF(r, key.sub[decrypt ? 15 - i : i]);
        l = r;
        r = next;
    }
    // The halves are joined in swapped order, r on top. Without this the same loop could not serve
    // for decryption.
    return Permute((std::uint64_t(r) << 32) | l, 64, inverseIP.data(), 64);
}

// ---- AES (FIPS 197) ----

std::uint8_t XTime(std::uint8_t x) {
    // Doubles x in GF(2^8); a bit shifted out at the top is folded back in as 0x1B. 0x57 gives
    // 0xAE, and 0xAE gives 0x47.
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}
std::uint8_t GMul(std::uint8_t a, std::uint8_t b) {
    // XORs together the doublings of a that the bits of b select: for b = 9 the result is a ^ 8a.
    std::uint8_t p = 0;
    for (; b; b >>= 1, a = XTime(a))
        if (b & 1)
            p ^= a;
    return p;
}

struct AesTables {
    std::uint8_t s[256], inv[256];
    AesTables() {
        for (int x = 0; x < 256; ++x) {
            // Multiplicative inverse as x^254.
            std::uint8_t y = 1, base = static_cast<std::uint8_t>(x);
            // Square and multiply: 254 is 11111110 in binary, so y collects the powers 2, 4, 8 up
            // to 128, which add up to 254.
            for (int e = 254; e; e >>= 1, base = GMul(base, base))
                if (e & 1)
                    y = GMul(y, base);
            // Zero has no inverse and is defined to map to 0.
            if (x == 0)
                y = 0;
            auto rotl8 = [](std::uint8_t v, int n) {
                return static_cast<std::uint8_t>((v << n) | (v >> (8 - n)));
            };
            // The affine step of the S-box: x = 0 gives 0x63, and x = 1 gives 0x1F ^ 0x63 = 0x7C.
            const std::uint8_t v = static_cast<std::uint8_t>(y ^ rotl8(y, 1) ^ rotl8(y, 2) ^
                                                             rotl8(y, 3) ^ rotl8(y, 4) ^ 0x63);
            s[x] = v;
            // The S-box is one-to-one, so this fills every entry of inv.
            inv[v] = static_cast<std::uint8_t>(x);
        }
    }
};
const AesTables& Aes() {
    static const AesTables t;
    return t;
}

struct AesKey {
    // Room for 15 round keys of 16 bytes, the 14-round case; 16- and 24-byte keys fill 176 and 208
    // bytes.
    std::uint8_t w[240];
    int rounds;
};

// keySize must be 16, 24 or 32: it sets both the number of bytes copied and the round count of 10,
// 12 or 14.
AesKey AesSchedule(const std::uint8_t* key, std::size_t keySize) {
    const auto& t = Aes();
    AesKey k{};
    const int nk = static_cast<int>(keySize / 4);
    k.rounds = nk + 6;
    std::memcpy(k.w, key, keySize);
    std::uint8_t rcon = 1;
    // i counts 4-byte words: a 16-byte key supplies words 0 to 3 and the loop derives 4 to 43.
    for (int i = nk; i < 4 * (k.rounds + 1); ++i) {
        std::uint8_t temp[4];
        std::memcpy(temp, k.w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            // Rotation and substitution happen in one pass, so temp[0] is saved before it is
            // overwritten.
            const std::uint8_t first = temp[0];
            temp[0] = static_cast<std::uint8_t>(t.s[temp[1]] ^ rcon);
            temp[1] = t.s[temp[2]];
            temp[2] = t.s[temp[3]];
            temp[3] = t.s[first];
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Reached only with a 32-byte key, where nk is 8: the middle word of each group of
            // eight gets an extra substitution.
            for (auto& b : temp)
                b = t.s[b];
        }
        for (int j = 0; j < 4; ++j)
            k.w[4 * i + j] = static_cast<std::uint8_t>(k.w[4 * (i - nk) + j] ^ temp[j]);
    }
    return k;
}

void AddRoundKey(std::uint8_t* s, const AesKey& k, int round) {
    for (int i = 0; i < 16; ++i)
        s[i] ^= k.w[16 * round + i];
}

// The state is column-major as the block's bytes: s[row + 4 * column].
void AesEncryptBlock(std::uint8_t* s, const AesKey& k) {
    const auto& t = Aes();
    AddRoundKey(s, k, 0);
    for (int round = 1; round <= k.rounds; ++round) {
        std::uint8_t n[16];
        // Substitutes bytes and shifts rows together: row r comes from r columns to the right, so
        // n[1] is taken from s[5]. The result goes to n because s is still being read.
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                n[r + 4 * c] = t.s[s[r + 4 * ((c + r) % 4)]];
        // The last round has no column mix, which is why AesDecryptBlock starts without undoing
        // one.
        if (round != k.rounds) {
            for (int c = 0; c < 4; ++c) {
                std::uint8_t* col = n + 4 * c;
                const std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                // Multiplies the column by the row 2, 3, 1, 1, with 3a written as XTime(a) ^ a.
                // The copies a0 to a3 are needed because col is overwritten along the way.
                col[0] = static_cast<std::uint8_t>(XTime(a0) ^ XTime(a1) ^ a1 ^ a2 ^ a3);
                col[1] = static_cast<std::uint8_t>(a0 ^ XTime(a1) ^ XTime(a2) ^ a2 ^ a3);
                col[2] = static_cast<std::uint8_t>(a0 ^ a1 ^ XTime(a2) ^ XTime(a3) ^ a3);
                col[3] = static_cast<std::uint8_t>(XTime(a0) ^ a0 ^ a1 ^ a2 ^ XTime(a3));
            }
        }
        std::memcpy(s, n, 16);
        AddRoundKey(s, k, round);
    }
}

void AesDecryptBlock(std::uint8_t* s, const AesKey& k) {
    const auto& t = Aes();
    AddRoundKey(s, k, k.rounds);
    for (int round = k.rounds - 1; round >= 0; --round) {
        std::uint8_t n[16];
        // Writes to the positions AesEncryptBlock reads from, so s[1] goes back to n[5].
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                n[r + 4 * ((c + r) % 4)] = t.inv[s[r + 4 * c]];
        std::memcpy(s, n, 16);
        AddRoundKey(s, k, round);
        // Encryption adds round key 0 before any mixing, so nothing remains to undo.
        if (round == 0)
            break;
        for (int c = 0; c < 4; ++c) {
            std::uint8_t* col = s + 4 * c;
            const std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
            // The factors 14, 11, 13 and 9 invert the encryption mix. The round key must come off
            // first, because encryption adds it after mixing.
            col[0] = GMul(a0, 14) ^ GMul(a1, 11) ^ GMul(a2, 13) ^ GMul(a3, 9);
            col[1] = GMul(a0, 9) ^ GMul(a1, 14) ^ GMul(a2, 11) ^ GMul(a3, 13);
            col[2] = GMul(a0, 13) ^ GMul(a1, 9) ^ GMul(a2, 14) ^ GMul(a3, 11);
            col[3] = GMul(a0, 11) ^ GMul(a1, 13) ^ GMul(a2, 9) ^ GMul(a3, 14);
        }
    }
}

} // namespace

// The round keys sit inline, without pointers, so wiping sizeof(Schedules) bytes covers them all.
struct TBlockCipher::Schedules {
    AesKey aes{};
    DesKey des[3]{};
};

TBlockCipher::TBlockCipher(TBlockCipherKind kind, const std::uint8_t* key, std::size_t keySize)
    : kind_(kind), keys_(std::make_unique<Schedules>()) {
    if (kind_ == TBlockCipherKind::Aes) {
        keys_->aes = AesSchedule(key, keySize);
    } else {
        // Triple DES reads its keys at offsets 0, 8 and 16; keySize is used for AES only.
        const int keys = kind_ == TBlockCipherKind::Des ? 1 : 3;
        for (int i = 0; i < keys; ++i)
            keys_->des[i] = DesSchedule(key + 8 * i);
    }
}

TBlockCipher::~TBlockCipher() {
    // The destructor body runs before keys_ frees the memory, so the wipe still reaches it.
    SecureWipe(keys_.get(), sizeof(Schedules));
}

void TBlockCipher::Run(std::uint8_t* block, bool decrypt) const {
    if (kind_ == TBlockCipherKind::Aes) {
        decrypt ? AesDecryptBlock(block, keys_->aes) : AesEncryptBlock(block, keys_->aes);
        return;
    }
    const DesKey* des = keys_->des;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | block[i];
    if (kind_ == TBlockCipherKind::Des) {
        v = DesBlock(v, des[0], decrypt);
    } else if (!decrypt) { // EDE: E(K3, D(K2, E(K1, x)))
        // With K1 equal to K2 the inner two steps cancel, leaving single DES under K3.
        v = DesBlock(DesBlock(DesBlock(v, des[0], false), des[1], true), des[2], false);
    } else {
        // Undoes the three steps in reverse order, each with the opposite direction.
        v = DesBlock(DesBlock(DesBlock(v, des[2], true), des[1], false), des[0], true);
    }
    for (int i = 7; i >= 0; --i, v >>= 8)
        block[i] = static_cast<std::uint8_t>(v);
}

} // namespace qr
