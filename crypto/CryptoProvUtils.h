// Encodings of the values that providers, keys and contexts exchange as
// (key, value) byte-string pairs.
#pragma once

#include "platform/Text.h"

#include <cstdint>

namespace qr {

// Exactly 4 bytes, most significant first.
ByteString GetBufferFromInteger(std::int32_t value);
// The 4-byte big-endian number; Default when the value is not exactly 4 bytes.
std::int32_t GetIntegerPropFromBuffer(const ByteString& value, std::int32_t Default);

// Exactly 1 byte: 01 for true, 00 for false.
ByteString GetBufferFromBool(bool value);
// Default when the value is not 1 byte long or its byte is neither 00 nor 01.
bool GetBoolFromBuffer(const ByteString& value, bool Default);

// An unsigned big-endian value without its leading zero bytes.
ByteString StripLeadingZeros(const ByteString& value);

} // namespace qr
