// What every fuzz target shares: a property check that aborts, and the two
// ways a target turns its input into text.
#pragma once

#include "platform/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qr::fuzz {

// A broken property is a finding: libFuzzer saves the input on the abort.
inline void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// Little-endian code-unit pairs, so lone surrogates and NULs are reachable.
inline UString RawUtf16(const std::uint8_t* data, std::size_t size) {
    UString s;
    s.reserve(size / 2);
    for (std::size_t i = 0; i + 1 < size; i += 2)
        s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return s;
}

// Either reading of the bytes, chosen by the first byte's low bit: UTF-8
// keeps ASCII-heavy inputs short for the mutator, raw UTF-16 reaches the rest.
inline UString TextFromInput(const std::uint8_t*& data, std::size_t& size, std::uint8_t& flags) {
    flags = size ? data[0] : 0;
    if (size) {
        ++data;
        --size;
    }
    if (flags & 1)
        return RawUtf16(data, size);
    return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
}

inline bool IsValidUtf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace qr::fuzz
