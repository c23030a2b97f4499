// MD5 as RFC 1321 defines it: the key derivation of the traditional
// encrypted PEM form needs it; nothing else may rely on it for security.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qr {

inline constexpr std::size_t MD5_DIGEST_SIZE = 16;
using TMD5Digest = std::array<std::uint8_t, MD5_DIGEST_SIZE>;

TMD5Digest MD5(const std::uint8_t* data, std::size_t size);

} // namespace qr
