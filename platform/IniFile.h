// Reads one value from an initialisation file with the rules of the classic
// private-profile reader.
#pragma once

#include "platform/Text.h"

#include <string>

namespace qr {

// Longest value returned, in UTF-16 code units; longer values are cut.
inline constexpr std::size_t kMaxProfileValue = 2047;

// Returns the value of `key` in `section` of the UTF-8 file at `path`
// (a leading byte-order mark is skipped), or `defaultValue` when the file,
// the section or the key is missing.
//  - section and key names compare without regard to case;
//  - the first matching section and, inside it, the first matching key win;
//  - blanks around names and values are removed, and a value enclosed in one
//    pair of matching quotes (" or ') loses them;
//  - lines whose first non-blank character is ";" are comments.
// A key that is present with an empty value gives the empty text.
UString ReadProfileString(const std::string& path, std::u16string_view section,
                          std::u16string_view key, std::u16string_view defaultValue);

} // namespace qr
