/*
 * Text goes to bytes by splitting at the dots, parsing each arc as a 64-bit number, folding the
 * first two into one byte and writing the others in base 128. The way back reads base-128 numbers
 * until the bytes run out and splits the first into two arcs. Malformed input in either direction
 * ends in the same EOIDError, so no partial result is returned.
 */
#include "formats/StrUtils.h"

#include <cstdint>
#include <vector>

namespace qr {

namespace {

[[noreturn]] void InvalidOID() {
    throw EOIDError("Invalid object identifier");
}

// Digits only: signs, blanks and empty arcs are not arcs.
std::uint64_t ParseArc(std::u16string_view s) {
    if (s.empty())
        InvalidOID();
    std::uint64_t v = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9')
            InvalidOID();
        const std::uint64_t d = c - u'0';
        // Tested before multiplying, because unsigned arithmetic would wrap silently and yield a
        // different, valid-looking arc.
        if (v > (UINT64_MAX - d) / 10)
            InvalidOID();
        v = v * 10 + d;
    }
    return v;
}

// Seven bits per byte, most significant group first, with the high bit set on all but the last:
// 840 is 6 * 128 + 72 and becomes 86 48. Ten groups hold any 64-bit value.
void AppendBase128(ByteString& out, std::uint64_t v) {
    std::uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1)
        out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

} // namespace

ByteString StrToOID(std::u16string_view S) {
    // Only one dot goes, so "1.2.." still leaves an empty arc, which ParseArc refuses.
    if (!S.empty() && S.back() == u'.')
        S.remove_suffix(1);
    std::vector<std::u16string_view> arcs;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = S.find(u'.', start);
        arcs.push_back(S.substr(start, dot == std::u16string_view::npos ? dot : dot - start));
        if (dot == std::u16string_view::npos)
            break;
        start = dot + 1;
    }
    if (arcs.size() < 2)
        InvalidOID();
    const std::uint64_t first = ParseArc(arcs[0]);
    const std::uint64_t second = ParseArc(arcs[1]);
    // A second arc above 39 is refused under 2 as well, which keeps the sum at 119 or less, a
    // single byte with its high bit clear.
    if (first > 2 || second > 39)
        InvalidOID();
    ByteString out;
    out.push_back(static_cast<std::uint8_t>(first * 40 + second));
    for (std::size_t i = 2; i < arcs.size(); ++i)
        AppendBase128(out, ParseArc(arcs[i]));
    return out;
}

ByteString StrToOID(std::string_view S) {
    return StrToOID(std::u16string_view(BytesToChars(S)));
}

std::string OIDToStr(const ByteString& Bytes) {
    if (Bytes.empty())
        InvalidOID();
    std::string out;
    std::size_t i = 0;
    bool firstArc = true;
    while (i < Bytes.size()) {
        std::uint64_t v = 0;
        while (true) {
            // Stops before a shift that would push bits out of the top, and when the bytes end
            // while the high bit still promises another.
            if (i >= Bytes.size() || v > (UINT64_MAX >> 7))
                InvalidOID();
            const std::uint8_t b = Bytes[i++];
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        if (firstArc) {
            // From 80 up everything belongs to arc 2: 2A is 42 and gives 1.2, while 88 37 is 1079
            // and gives 2.999.
            const std::uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
            out = std::to_string(top);
            out += '.';
            out += std::to_string(v - 40 * top);
            firstArc = false;
        } else {
            out += '.';
            out += std::to_string(v);
        }
    }
    return out;
}

} // namespace qr
