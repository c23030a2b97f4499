// Hex helpers for format tests: expected bytes are written as in dumps.
#pragma once

#include "platform/Text.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace qr::test {

// "30 03 02 01 05" -> bytes; blanks are ignored.
inline ByteString H(std::string_view spaced) {
    std::string compact;
    for (char c : spaced)
        if (c != ' ')
            compact.push_back(c);
    ByteString out;
    if (!FromHex(compact, out))
        throw std::invalid_argument("bad hex in test: " + std::string(spaced));
    return out;
}

} // namespace qr::test
