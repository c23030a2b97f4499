// SHA-1 as FIPS 180-4 defines it: the digest signed into certificate requests.
#pragma once

#include "platform/Text.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qr {

inline constexpr std::size_t SHA1_DIGEST_SIZE = 20;
using TSHA1Digest = std::array<std::uint8_t, SHA1_DIGEST_SIZE>;

// Incremental SHA-1. Feed any number of Update calls, then Final once; Reset
// starts a new message.
class TSHA1 {
public:
    TSHA1() { Reset(); }

    void Reset();
    void Update(const std::uint8_t* data, std::size_t size);
    void Update(const ByteString& data) { Update(data.data(), data.size()); }
    // Pads the message and returns its digest; the object then needs Reset
    // before it can hash again.
    TSHA1Digest Final();

private:
    void ProcessBlock(const std::uint8_t* block);

    std::array<std::uint32_t, 5> FState{};
    std::array<std::uint8_t, 64> FBlock{};
    std::size_t FBlockUsed = 0;
    std::uint64_t FTotalBytes = 0;
};

TSHA1Digest SHA1(const std::uint8_t* data, std::size_t size);
inline TSHA1Digest SHA1(const ByteString& data) {
    return SHA1(data.data(), data.size());
}

} // namespace qr
