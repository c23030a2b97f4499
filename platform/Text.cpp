/*
 * Converts between bytes, UTF-8, UTF-16 and hexadecimal, and makes text fit for display. Decoding
 * to UTF-16 and encoding from it do not fail: malformed input becomes U+FFFD and the work goes on.
 * FromHex instead rejects bad input as a whole, and VisibleText spells bad bytes out. Both UTF-8
 * encoders share one walk over the code points, so they treat surrogates alike and differ in where
 * the bytes are kept.
 */
#include "platform/Text.h"

#include "platform/SecureBuffer.h"

#include <algorithm>

namespace qr {

// Keeps the low byte of a code unit and drops the high one: U+0141 gives 0x41. Text up to U+00FF
// is therefore kept without loss, and BytesToChars turns it back.
ByteString LowBytes(std::u16string_view text) {
    ByteString out;
    out.reserve(text.size());
    for (char16_t c : text)
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    return out;
}

UString BytesToChars(const ByteString& bytes) {
    return UString(bytes.begin(), bytes.end());
}

UString BytesToChars(std::string_view bytes) {
    UString out;
    out.reserve(bytes.size());
    for (char c : bytes)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

namespace {

void AppendUtf16(UString& out, char32_t cp) {
    if (cp >= 0x10000) {
        // The 20 bits left after the subtraction are split in two halves: U+1F600 leaves 0xF600,
        // which gives 0xD83D and 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// The UTF-8 bytes of one code point; returns how many of b it used.
std::size_t EncodeUtf8(char32_t cp, std::uint8_t (&b)[4]) {
    // The leading byte tells the length and the following ones carry six bits apiece: U+20AC
    // becomes E2 82 AC. The caller passes valid code points, as nothing is checked here.
    if (cp < 0x80) {
        b[0] = static_cast<std::uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        b[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        b[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        b[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        b[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    b[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
    b[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

// Calls Sink with each code point of the UTF-16 text; a lone surrogate is
// passed as U+FFFD.
template <class Sink> void ForEachCodePoint(std::u16string_view text, Sink sink) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate is joined only with a low one directly after it; the bounds test comes
        // before that unit is read.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // lone surrogate
        }
        sink(cp);
    }
}

} // namespace

UString Utf8ToUtf16(std::string_view s) {
    UString out;
    // Enough for the whole result: one byte yields at most one unit, and a four-byte sequence
    // yields two.
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra = 0;
        char32_t cp = 0;
        // The smallest code point that needs this length; a lower one was encoded too long, as C0
        // AF is for "/".
        char32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            // A continuation byte without a lead, or a lead from F8 up, is replaced on its own.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        int got = 0;
        // Stops at the first byte that is not a continuation, so a broken sequence does not
        // swallow the character after it.
        while (got < extra && i + 1 + got < n &&
               (static_cast<unsigned char>(s[i + 1 + got]) & 0xC0) == 0x80) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + 1 + got]) & 0x3F);
            ++got;
        }
        if (got < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Skips the lead and the continuation bytes already matched: E2 82 41 gives one
            // U+FFFD, and then "A" is read normally.
            i += 1 + got;
            continue;
        }
        AppendUtf16(out, cp);
        i += 1 + extra;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    ForEachCodePoint(text, [&](char32_t cp) {
        std::uint8_t b[4];
        const std::size_t n = EncodeUtf8(cp, b);
        out.append(reinterpret_cast<const char*>(b), n);
    });
    return out;
}

// Encodes straight into the wiping buffer, so no ordinary string holds the text on the way; the
// caller's UTF-16 text is left as it is.
SecureBuffer Utf16ToUtf8Secure(std::u16string_view text) {
    SecureBuffer out;
    ForEachCodePoint(text, [&](char32_t cp) {
        std::uint8_t b[4];
        out.Append(b, EncodeUtf8(cp, b));
        // The stack copy of the character is cleared as soon as it has been appended.
        SecureWipe(b, sizeof b);
    });
    return out;
}

char16_t AsciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

char16_t AsciiUpper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

UString AsciiLower(std::u16string_view text) {
    UString out(text);
    for (char16_t& c : out)
        c = AsciiLower(c);
    return out;
}

bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    // The sizes are compared first because std::equal takes the length from a alone and would read
    // past a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

ByteString Utf16ToUtf8Bytes(std::u16string_view text) {
    return ToBytes(Utf16ToUtf8(text));
}

UString Utf8BytesToUtf16(const ByteString& utf8) {
    return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

UString ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to) {
    // An empty pattern matches everywhere without moving start forward, so the loop below would
    // not end.
    if (from.empty())
        return UString(text);
    UString out;
    out.reserve(text.size());
    std::size_t start = 0;
    // The search resumes after the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t pos; (pos = text.find(from, start)) != std::u16string_view::npos;
         start = pos + from.size())
        out.append(text.substr(start, pos - start)).append(to);
    out.append(text.substr(start));
    return out;
}

ByteString ToBytes(std::string_view s) {
    return ByteString(s.begin(), s.end());
}

std::string ToString(const ByteString& b) {
    return std::string(b.begin(), b.end());
}

std::string ToHex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of s (RFC 3629,
// section 4), or 0 when it does not begin with one.
std::size_t Utf8SequenceLength(std::string_view s) {
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    // Reads the first byte unchecked, so s must not be empty; the loop in VisibleText ensures
    // that.
    const unsigned char lead = b(0);
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        return cont(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte has a narrower range after two leads: E0 below A0 would be overlong, and
        // ED above 9F would encode a surrogate.
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // Likewise F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

} // namespace

// Returns UTF-8 that can be shown on one line: control characters and malformed bytes are spelled
// out, other characters are copied whole. Backslashes already in the text are not doubled, so the
// result is meant for reading and not for decoding.
std::string VisibleText(std::string_view utf8) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = Utf8SequenceLength(utf8.substr(i));
        // Line feed and tab are escaped too, as \x0a and \x09. A malformed sequence advances by
        // one byte, so the check starts afresh at the next.
        if (n == 0 || c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0F];
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls (CSI is U+009B).
            const auto cp = static_cast<unsigned char>(utf8[i + 1]);
            out += "\\u00";
            out += digits[cp >> 4];
            out += digits[cp & 0x0F];
            i += 2;
        } else {
            out.append(utf8.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Accepts digits of either case and an empty text, which gives no bytes. An odd length or a
// foreign character returns false.
bool FromHex(std::string_view hex, ByteString& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    ByteString result;
    result.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The shift binds tighter than the "or": "3f" gives 3 * 16 + 15 = 63.
        result.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // Assigned only after the whole text has been read, so a failure leaves the caller's bytes
    // unchanged.
    out = std::move(result);
    return true;
}

} // namespace qr
