// The two text rules the launch link is read with: the delimited-text split
// and URL decoding.
#pragma once

#include "platform/Text.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace qr {

// Splits with the delimited-text rules of the class library (non-strict mode):
// blanks and control characters (codes 1 to 32) end an item and are skipped
// between items, an item starting with `quote` runs to the next lone quote
// (a doubled quote stands for one), two delimiters in a row give an empty
// item, and a delimiter at the very end gives a trailing empty item.
std::vector<UString> SplitDelimitedText(std::u16string_view text, char16_t delimiter = u'|',
                                        char16_t quote = u'"');

// A malformed percent escape. The message is the text the user sees.
class EURLDecodeError : public std::runtime_error {
public:
    explicit EURLDecodeError(const UString& message)
        : std::runtime_error(Utf16ToUtf8(message)), FMessage(message) {}
    const UString& Message() const noexcept { return FMessage; }

private:
    UString FMessage;
};

// "+" is a space, "%%" a percent sign, "%XX" the byte XX; other characters
// stand for their UTF-8 bytes. The bytes are then read as UTF-8 (ill-formed
// sequences become U+FFFD). Throws EURLDecodeError on a bad escape.
UString URLDecode(std::u16string_view text);

} // namespace qr
