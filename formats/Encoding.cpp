#include "formats/Encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qr {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kPad = '=';
constexpr std::uint8_t kCRLF[2] = {'\r', '\n'};
constexpr std::int32_t kWrapLineSize = 64;

// Decoder classes beside the 6-bit values 0..63.
constexpr std::uint8_t kClassPad = 0x40;
constexpr std::uint8_t kClassSkip = 0x41; // NUL, TAB, LF, CR, space
constexpr std::uint8_t kClassInvalid = 0x80;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = kClassInvalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
    t['='] = kClassPad;
    for (std::uint8_t c : {0x00, 0x09, 0x0A, 0x0D, 0x20})
        t[c] = kClassSkip;
    return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

// The decoder's hot loop: one table per position in a group of four, each
// entry the value already shifted into place, or kNotValue for anything that
// is not an alphabet character. One OR then tells whether all four are values.
constexpr std::uint32_t kNotValue = 0x80000000u;
constexpr std::array<std::uint32_t, 256> MakeShiftedTable(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = kDecode[i] < 64 ? std::uint32_t(kDecode[i]) << shift : kNotValue;
    return t;
}
constexpr std::array<std::uint32_t, 256> kD0 = MakeShiftedTable(18), kD1 = MakeShiftedTable(12),
                                         kD2 = MakeShiftedTable(6), kD3 = MakeShiftedTable(0);

// Bytes that do not count towards the length: CR, LF and NUL. With SSE2,
// sixteen bytes per step: each lane counts its matches (at most 255 steps
// before the lanes are summed). Otherwise eight bytes per step: a byte of x
// is zero exactly when the top bit of ~(((x & 0x7F..) + 0x7F..) | x) is set.
std::uint64_t ZeroBytes(std::uint64_t x) {
    constexpr std::uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & k7F) + k7F) | x) & ~k7F;
}

std::size_t CountLineBytes(const std::uint8_t* in, std::size_t size) {
    std::size_t total = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(0x0D), lf = _mm_set1_epi8(0x0A), zero = _mm_setzero_si128();
    while (size >= 16) {
        const std::size_t blocks = std::min<std::size_t>(size / 16, 255);
        __m128i lanes = zero;
        for (std::size_t i = 0; i < blocks; ++i) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)),
                             _mm_cmpeq_epi8(x, zero));
            lanes = _mm_sub_epi8(lanes, hit); // a hit is -1
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        total += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        in += 16 * blocks;
        size -= 16 * blocks;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    while (size >= 8) {
        std::uint64_t lanes = 0;
        const std::size_t words = std::min<std::size_t>(size / 8, 255);
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t w;
            std::memcpy(&w, in + 8 * i, 8);
            lanes +=
                (ZeroBytes(w ^ (kOnes * 0x0D)) | ZeroBytes(w ^ (kOnes * 0x0A)) | ZeroBytes(w)) >> 7;
        }
        const std::uint64_t pairs =
            (lanes & 0x00FF00FF00FF00FFull) + ((lanes >> 8) & 0x00FF00FF00FF00FFull);
        total += (pairs * 0x0001000100010001ull) >> 48;
        in += 8 * words;
        size -= 8 * words;
    }
    for (std::size_t i = 0; i < size; ++i)
        total += (in[i] == 0x0D) | (in[i] == 0x0A) | (in[i] == 0x00);
    return total;
}

// Eight characters to 48 bits, the first character in the top bits; false
// when any of them is not an alphabet character.
inline bool DecodeEight(const std::uint8_t* in, std::uint64_t& bits) {
    const std::uint32_t v = kD0[in[0]] | kD1[in[1]] | kD2[in[2]] | kD3[in[3]];
    const std::uint32_t w = kD0[in[4]] | kD1[in[5]] | kD2[in[6]] | kD3[in[7]];
    if ((v | w) & kNotValue)
        return false;
    bits = (std::uint64_t{v} << 24) | w;
    return true;
}

// Writes the six bytes of 48 bits and two spare bytes after them as one store.
inline void PutSix(std::uint8_t* out, std::uint64_t bits) {
    std::uint64_t word = bits << 16;
    if constexpr (std::endian::native == std::endian::little)
        word = __builtin_bswap64(word);
    std::memcpy(out, &word, 8);
}

// Two characters per lookup: the encoder's hot loop writes 12 bits at a time.
struct PairTable {
    std::array<std::uint16_t, 4096> pairs{};
    PairTable() {
        for (unsigned i = 0; i < 4096; ++i) {
            std::uint8_t two[2] = {static_cast<std::uint8_t>(kAlphabet[i >> 6]),
                                   static_cast<std::uint8_t>(kAlphabet[i & 63])};
            std::memcpy(&pairs[i], two, 2);
        }
    }
};
const PairTable& Pairs() {
    static const PairTable table;
    return table;
}

// groups x 3 input bytes -> groups x 4 characters.
void EncodeGroups(const std::uint8_t* in, std::size_t groups, std::uint8_t* out) {
    const auto& pairs = Pairs().pairs;
    for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
        std::memcpy(out, &pairs[v >> 12], 2);
        std::memcpy(out + 2, &pairs[v & 0xFFF], 2);
    }
}

std::size_t CeilDiv(std::size_t a, std::size_t b) {
    return a / b + (a % b != 0);
}

void PutEol(TBase64Context& ctx, std::uint8_t*& out) {
    std::memcpy(out, ctx.fEOL, static_cast<std::size_t>(ctx.EOLSize));
    out += ctx.EOLSize;
    ctx.PutFirstEol = false;
    ctx.LineWritten = 0;
}

// Writes count characters of ctx.OutBuf one by one, breaking lines as needed.
void PutChars(TBase64Context& ctx, std::int32_t count, std::uint8_t*& out) {
    for (std::int32_t i = 0; i < count; ++i) {
        if (ctx.PutFirstEol)
            PutEol(ctx, out);
        *out++ = ctx.OutBuf[i];
        if (ctx.LineSize > 0 && ++ctx.LineWritten == ctx.LineSize)
            ctx.PutFirstEol = true;
    }
}

void PutGroup(TBase64Context& ctx, const std::uint8_t* in, std::uint8_t*& out) {
    EncodeGroups(in, 1, ctx.OutBuf);
    PutChars(ctx, 4, out);
}

} // namespace

void Base64InitEncode(TBase64Context& ctx, std::int32_t lineSize, const std::uint8_t* eol,
                      std::int32_t eolSize, bool trailingEol) {
    ctx = TBase64Context{};
    ctx.LineSize = lineSize > 0 ? lineSize : 0;
    ctx.EOLSize = std::clamp<std::int32_t>(eolSize, 0, sizeof(ctx.fEOL));
    if (ctx.EOLSize > 0)
        std::memcpy(ctx.fEOL, eol, static_cast<std::size_t>(ctx.EOLSize));
    ctx.TrailingEol = trailingEol;
}

std::size_t Base64EncodedSize(const TBase64Context& ctx, std::size_t size) {
    std::size_t b = 4 * CeilDiv(size, 3);
    if (ctx.LineSize > 0 && b > 0) {
        const std::size_t lines = CeilDiv(b, static_cast<std::size_t>(ctx.LineSize));
        b += static_cast<std::size_t>(ctx.EOLSize) * (lines - 1 + (ctx.TrailingEol ? 1 : 0));
    }
    return b;
}

std::size_t Base64EncodeUpdate(TBase64Context& ctx, const std::uint8_t* in, std::size_t size,
                               std::uint8_t* out) {
    std::uint8_t* const start = out;
    while (ctx.TailBytes > 0 && ctx.TailBytes < 3 && size > 0) {
        ctx.Tail[ctx.TailBytes++] = *in++;
        --size;
        if (ctx.TailBytes == 3) {
            PutGroup(ctx, ctx.Tail, out);
            ctx.TailBytes = 0;
        }
    }
    while (size >= 3) {
        std::size_t groups = size / 3;
        if (ctx.LineSize > 0) {
            if (ctx.PutFirstEol)
                PutEol(ctx, out);
            const std::int32_t room = ctx.LineSize - ctx.LineWritten;
            if (room < 4) { // the group straddles a line end
                PutGroup(ctx, in, out);
                in += 3;
                size -= 3;
                continue;
            }
            groups = std::min<std::size_t>(groups, static_cast<std::size_t>(room / 4));
            ctx.LineWritten += static_cast<std::int32_t>(groups * 4);
            if (ctx.LineWritten == ctx.LineSize)
                ctx.PutFirstEol = true;
        }
        EncodeGroups(in, groups, out);
        in += groups * 3;
        out += groups * 4;
        size -= groups * 3;
    }
    for (std::size_t i = 0; i < size && i < 2; ++i)
        ctx.Tail[ctx.TailBytes++] = in[i];
    return static_cast<std::size_t>(out - start);
}

std::size_t Base64EncodeFinal(TBase64Context& ctx, std::uint8_t* out) {
    std::uint8_t* const start = out;
    if (ctx.TailBytes > 0) {
        std::uint8_t group[3] = {ctx.Tail[0], ctx.TailBytes > 1 ? ctx.Tail[1] : std::uint8_t(0), 0};
        EncodeGroups(group, 1, ctx.OutBuf);
        ctx.OutBuf[3] = kPad;
        if (ctx.TailBytes == 1)
            ctx.OutBuf[2] = kPad;
        PutChars(ctx, 4, out);
        ctx.TailBytes = 0;
    }
    if (ctx.TrailingEol && ctx.LineSize > 0 && (ctx.PutFirstEol || ctx.LineWritten > 0))
        PutEol(ctx, out);
    return static_cast<std::size_t>(out - start);
}

bool Base64Encode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
                  std::size_t& outSize, bool wrapLines) {
    TBase64Context ctx;
    Base64InitEncode(ctx, wrapLines ? kWrapLineSize : 0, kCRLF, 2, false);
    const std::size_t needed = Base64EncodedSize(ctx, inSize);
    if (outBuf == nullptr ? needed > 0 : outSize < needed) {
        outSize = needed;
        return false;
    }
    std::size_t written = Base64EncodeUpdate(ctx, inBuf, inSize, outBuf);
    written += Base64EncodeFinal(ctx, outBuf + written);
    outSize = written;
    return true;
}

void Base64InitDecode(TBase64Context& ctx, bool liberalMode) {
    ctx = TBase64Context{};
    ctx.LiberalMode = liberalMode;
}

namespace {

// Decodes [in, end) into o, counting the CR, LF and NUL bytes met on the slow
// path (the fast path meets none). On failure in points past the failing byte.
bool DecodeRun(TBase64Context& ctx, const std::uint8_t*& in, const std::uint8_t* end,
               std::uint8_t*& o, std::size_t& lineBytes, const std::uint8_t* outEnd) {
    while (in < end) {
        // Fast path: four values in a row while no partial group is pending.
        if (ctx.TailBytes == 0) {
            // With known room, eight characters per 8-byte store; the store's
            // two spare bytes are overwritten by the next one.
            if (outEnd != nullptr) {
                std::uint64_t a, b;
                while (end - in >= 16 && outEnd - o >= 14 && DecodeEight(in, a) &&
                       DecodeEight(in + 8, b)) {
                    PutSix(o, a);
                    PutSix(o + 6, b);
                    o += 12;
                    in += 16;
                }
                while (end - in >= 8 && outEnd - o >= 8 && DecodeEight(in, a)) {
                    PutSix(o, a);
                    o += 6;
                    in += 8;
                }
            }
            while (end - in >= 8) {
                std::uint64_t bits;
                if (!DecodeEight(in, bits))
                    break;
                for (int i = 0; i < 6; ++i)
                    o[i] = static_cast<std::uint8_t>(bits >> (40 - 8 * i));
                o += 6;
                in += 8;
            }
            while (end - in >= 4) {
                const std::uint32_t v = kD0[in[0]] | kD1[in[1]] | kD2[in[2]] | kD3[in[3]];
                if (v & kNotValue)
                    break;
                o[0] = static_cast<std::uint8_t>(v >> 16);
                o[1] = static_cast<std::uint8_t>(v >> 8);
                o[2] = static_cast<std::uint8_t>(v);
                o += 3;
                in += 4;
            }
            if (in == end)
                break;
        }
        const std::uint8_t b = *in++;
        const std::uint8_t cls = kDecode[b];
        if (cls < 64) {
            ctx.Tail[ctx.TailBytes++] = cls;
            if (ctx.TailBytes == 4) {
                o[0] = static_cast<std::uint8_t>((ctx.Tail[0] << 2) | (ctx.Tail[1] >> 4));
                o[1] = static_cast<std::uint8_t>((ctx.Tail[1] << 4) | (ctx.Tail[2] >> 2));
                o[2] = static_cast<std::uint8_t>((ctx.Tail[2] << 6) | ctx.Tail[3]);
                o += 3;
                ctx.TailBytes = 0;
            }
        } else if (cls == kClassSkip) {
            lineBytes += b != ' ' && b != '\t';
        } else if (cls == kClassPad) {
            if (++ctx.EQUCount > 2)
                return false;
        } else if (!ctx.LiberalMode) {
            return false;
        }
    }
    return true;
}

} // namespace

bool Base64DecodeUpdate(TBase64Context& ctx, const std::uint8_t* in, std::size_t size,
                        std::uint8_t* out, std::size_t& written) {
    std::uint8_t* o = out;
    std::size_t lineBytes = 0;
    const bool ok = DecodeRun(ctx, in, in + size, o, lineBytes, nullptr);
    written = static_cast<std::size_t>(o - out);
    return ok;
}

bool Base64DecodeFinal(TBase64Context& ctx, std::uint8_t* out, std::size_t& written) {
    written = 0;
    const std::uint8_t* t = ctx.Tail;
    if (ctx.EQUCount == 0 && ctx.TailBytes == 0)
        return true;
    if (ctx.EQUCount == 1 && ctx.TailBytes == 3) {
        out[0] = static_cast<std::uint8_t>((t[0] << 2) | (t[1] >> 4));
        out[1] = static_cast<std::uint8_t>((t[1] << 4) | (t[2] >> 2));
        written = 2;
    } else if (ctx.EQUCount == 2 && ctx.TailBytes == 2) {
        out[0] = static_cast<std::uint8_t>((t[0] << 2) | (t[1] >> 4));
        written = 1;
    } else {
        return false;
    }
    ctx.TailBytes = 0;
    return true;
}

int Base64Decode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
                 std::size_t& outSize, bool liberalMode) {
    // CR, LF and NUL do not count towards the length; TAB and space do,
    // although the decoder skips them. The needed size, length / 4 * 3, is an
    // upper bound of the output in both modes: every value and "=" counts in
    // length, and a group of four gives at most three bytes.
    TBase64Context ctx;
    Base64InitDecode(ctx, liberalMode);
    const std::uint8_t* in = inBuf;
    const std::uint8_t* const end = inBuf + inSize;
    std::uint8_t* o = outBuf;
    std::size_t lineBytes = 0;
    bool ok;
    if (outBuf != nullptr && outSize >= inSize / 4 * 3) {
        // Room for any outcome: decode and count in one pass, then judge the
        // length first as the checks' order requires.
        ok = DecodeRun(ctx, in, end, o, lineBytes, outBuf + outSize);
        if (!ok)
            lineBytes += CountLineBytes(in, static_cast<std::size_t>(end - in));
        if (!liberalMode && (inSize - lineBytes) % 4 != 0) {
            outSize = 0;
            return BASE64_DECODE_WRONG_DATA_SIZE;
        }
    } else {
        const std::size_t length = inSize - CountLineBytes(inBuf, inSize);
        if (!liberalMode && length % 4 != 0) {
            outSize = 0;
            return BASE64_DECODE_WRONG_DATA_SIZE;
        }
        const std::size_t needed = length / 4 * 3;
        if (outBuf == nullptr ? needed > 0 : outSize < needed) {
            outSize = needed;
            return BASE64_DECODE_NOT_ENOUGH_SPACE;
        }
        ok = DecodeRun(ctx, in, end, o, lineBytes, outBuf + outSize);
    }
    std::size_t last = 0;
    if (!ok || !Base64DecodeFinal(ctx, o, last)) {
        outSize = 0;
        return BASE64_DECODE_INVALID_CHARACTER;
    }
    outSize = static_cast<std::size_t>(o - outBuf) + last;
    return BASE64_DECODE_OK;
}

int Base64Decode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
                 std::size_t& outSize) {
    return Base64Decode(inBuf, inSize, outBuf, outSize, false);
}

UString Base64DecodeString(const UString& s) {
    if (s.empty())
        return {};
    const ByteString in = LowBytes(s);
    std::size_t size = 0;
    int result = Base64Decode(in.data(), in.size(), nullptr, size);
    if (result != BASE64_DECODE_NOT_ENOUGH_SPACE && result != BASE64_DECODE_OK)
        return {};
    ByteString out(size);
    result = Base64Decode(in.data(), in.size(), out.data(), size);
    if (result != BASE64_DECODE_OK)
        return {};
    out.resize(size);
    return BytesToChars(out);
}

} // namespace qr
