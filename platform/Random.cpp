/*
 * Fills the requested number of bytes, keeping the low eight bits of one random_device draw for
 * each.
 */
#include "platform/Random.h"

#include <random>

namespace qr {

ByteString RandomBytes(std::size_t Count) {
    std::random_device rd;
    ByteString out(Count);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rd());
    return out;
}

} // namespace qr
