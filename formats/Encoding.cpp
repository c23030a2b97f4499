#include "formats/Encoding.h"

#include <algorithm>
#include <array>
#include <cstring>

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
    while (ctx.TailBytes > 0 && size > 0) {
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
    while (size > 0) {
        ctx.Tail[ctx.TailBytes++] = *in++;
        --size;
    }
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

bool Base64DecodeUpdate(TBase64Context& ctx, const std::uint8_t* in, std::size_t size,
                        std::uint8_t* out, std::size_t& written) {
    const std::uint8_t* const end = in + size;
    std::uint8_t* o = out;
    while (in < end) {
        // Fast path: four values in a row while no partial group is pending.
        if (ctx.TailBytes == 0) {
            while (end - in >= 4) {
                const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]],
                                    d = kDecode[in[3]];
                if ((a | b | c | d) >= 64)
                    break;
                const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
                o[0] = static_cast<std::uint8_t>(v >> 16);
                o[1] = static_cast<std::uint8_t>(v >> 8);
                o[2] = static_cast<std::uint8_t>(v);
                o += 3;
                in += 4;
            }
            if (in == end)
                break;
        }
        const std::uint8_t cls = kDecode[*in++];
        if (cls < 64) {
            ctx.Tail[ctx.TailBytes++] = cls;
            if (ctx.TailBytes == 4) {
                o[0] = static_cast<std::uint8_t>((ctx.Tail[0] << 2) | (ctx.Tail[1] >> 4));
                o[1] = static_cast<std::uint8_t>((ctx.Tail[1] << 4) | (ctx.Tail[2] >> 2));
                o[2] = static_cast<std::uint8_t>((ctx.Tail[2] << 6) | ctx.Tail[3]);
                o += 3;
                ctx.TailBytes = 0;
            }
        } else if (cls == kClassPad) {
            if (++ctx.EQUCount > 2) {
                written = static_cast<std::size_t>(o - out);
                return false;
            }
        } else if (cls == kClassInvalid && !ctx.LiberalMode) {
            written = static_cast<std::size_t>(o - out);
            return false;
        }
    }
    written = static_cast<std::size_t>(o - out);
    return true;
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
    // although the decoder skips them.
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < inSize; ++i) {
        const std::uint8_t b = inBuf[i];
        skipped += (b == 0x0D) | (b == 0x0A) | (b == 0x00);
    }
    const std::size_t length = inSize - skipped;
    if (!liberalMode && length % 4 != 0) {
        outSize = 0;
        return BASE64_DECODE_WRONG_DATA_SIZE;
    }
    // An upper bound of the output in both modes: every value and "=" is
    // counted in length, and a group of four gives at most three bytes.
    const std::size_t needed = length / 4 * 3;
    if (outBuf == nullptr ? needed > 0 : outSize < needed) {
        outSize = needed;
        return BASE64_DECODE_NOT_ENOUGH_SPACE;
    }
    TBase64Context ctx;
    Base64InitDecode(ctx, liberalMode);
    std::size_t written = 0, last = 0;
    if (!Base64DecodeUpdate(ctx, inBuf, inSize, outBuf, written) ||
        !Base64DecodeFinal(ctx, outBuf + written, last)) {
        outSize = 0;
        return BASE64_DECODE_INVALID_CHARACTER;
    }
    outSize = written + last;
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
