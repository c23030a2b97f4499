/*
 * Converts integers and booleans to fixed-width byte strings and back, for use as property values.
 * The readers check the exact length and hand back the caller's default on a mismatch, so an empty
 * property reads as that default.
 */
#include "crypto/CryptoProvUtils.h"

#include <algorithm>

namespace qr {

ByteString GetBufferFromInteger(std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    // Working on the unsigned value keeps the shifts well defined for negatives: -2 becomes FF FF
    // FF FE.
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

std::int32_t GetIntegerPropFromBuffer(const ByteString& value, std::int32_t Default) {
    if (value.size() != 4)
        return Default;
    const std::uint32_t u = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                            (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
    return static_cast<std::int32_t>(u);
}

ByteString GetBufferFromBool(bool value) {
    return {static_cast<std::uint8_t>(value ? 1 : 0)};
}

bool GetBoolFromBuffer(const ByteString& value, bool Default) {
    if (value.size() != 1 || value[0] > 1)
        return Default;
    return value[0] == 1;
}

ByteString StripLeadingZeros(const ByteString& value) {
    // Empty or all-zero input leaves first at the end, so the result is empty rather than a single
    // 00.
    auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    return ByteString(first, value.end());
}

} // namespace qr
