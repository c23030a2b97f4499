// SHA-256 as FIPS 180-4 defines it: the digest of requests for RAs whose CAs
// no longer take SHA-1 signatures.
#pragma once

#include "platform/Text.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qr {

inline constexpr std::size_t SHA256_DIGEST_SIZE = 32;
using TSHA256Digest = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

// Incremental SHA-256. Feed any number of Update calls, then Final once;
// Reset starts a new message.
class TSHA256 {
public:
    TSHA256() { Reset(); }

    void Reset();
    void Update(const std::uint8_t* data, std::size_t size);
    void Update(const ByteString& data) { Update(data.data(), data.size()); }
    // Pads the message and returns its digest; the object then needs Reset
    // before it can hash again.
    TSHA256Digest Final();

private:
    void ProcessBlock(const std::uint8_t* block);

    std::array<std::uint32_t, 8> FState{};
    std::array<std::uint8_t, 64> FBlock{};
    std::size_t FBlockUsed = 0;
    std::uint64_t FTotalBytes = 0;
};

TSHA256Digest SHA256(const std::uint8_t* data, std::size_t size);
inline TSHA256Digest SHA256(const ByteString& data) {
    return SHA256(data.data(), data.size());
}

} // namespace qr
