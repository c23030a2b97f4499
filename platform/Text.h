// Project-wide text and byte types, and the fixed conversions between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// Counted bytes that may contain zeros: DER elements, OIDs, identifiers, keys.
using ByteString = std::vector<std::uint8_t>;
// Text as the user sees it, in UTF-16 code units.
using UString = std::u16string;

// One byte per UTF-16 code unit, its low 8 bits.
ByteString LowBytes(std::u16string_view text);
// One character per byte.
UString BytesToChars(const ByteString& bytes);
UString BytesToChars(std::string_view bytes);

// UTF-8 <-> UTF-16. Malformed input becomes U+FFFD rather than failing, so
// that text read from tokens or links never throws here.
UString Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);
ByteString Utf16ToUtf8Bytes(std::u16string_view text);
UString Utf8BytesToUtf16(const ByteString& utf8);
class SecureBuffer;
// The UTF-8 of the text in wiped memory, for PINs; no copy is left behind.
SecureBuffer Utf16ToUtf8Secure(std::u16string_view text);

// ASCII letters change case; every other code unit stays as it is.
char16_t AsciiLower(char16_t c);
char16_t AsciiUpper(char16_t c);
UString AsciiLower(std::u16string_view text);
// Equal texts, ASCII letters compared without regard to case.
bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

// Every occurrence of `from` replaced by `to`, in one pass (linear in the text).
UString ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to);

ByteString ToBytes(std::string_view s);
std::string ToString(const ByteString& b);

// Lower-case hex without separators.
std::string ToHex(const std::uint8_t* data, std::size_t size);
inline std::string ToHex(const ByteString& b) {
    return ToHex(b.data(), b.size());
}
// Accepts upper or lower case; returns false on odd length or a non-hex digit.
bool FromHex(std::string_view hex, ByteString& out);

// UTF-8 text made safe for a terminal: every control character becomes a
// visible escape (C0 controls and DEL as "\x1b", C1 controls as "\u009b"),
// and so does every byte that is not part of well-formed UTF-8 ("\xff").
// Token labels and messages come from outside; raw, their escape sequences
// would recolour, retitle or clear the user's terminal.
std::string VisibleText(std::string_view utf8);

} // namespace qr
