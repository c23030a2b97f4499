// Random bytes for identifiers and IVs, from the system's source.
#pragma once

#include "platform/Text.h"

#include <cstddef>

namespace qr {

ByteString RandomBytes(std::size_t Count);

} // namespace qr
