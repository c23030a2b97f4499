// Base64 with the standard alphabet (RFC 4648), into caller-supplied buffers.
//
// Every one-shot call follows the size-query protocol: called with no buffer
// and size 0 it reports the size needed; with enough room it writes and
// reports the size written.
#pragma once

#include "platform/Text.h"

#include <cstddef>
#include <cstdint>

namespace qr {

// Results of Base64Decode.
inline constexpr int BASE64_DECODE_OK = 0;
inline constexpr int BASE64_DECODE_INVALID_CHARACTER = 1;
// Strict mode only: the input length without CR, LF and NUL is not a multiple of 4.
inline constexpr int BASE64_DECODE_WRONG_DATA_SIZE = 2;
inline constexpr int BASE64_DECODE_NOT_ENOUGH_SPACE = 3;

// State of a streaming encoder or decoder. The one-shot functions below build
// one on the stack per call; nothing is kept between calls.
struct TBase64Context {
    std::uint8_t Tail[4] = {};  // input bytes (encoder) or 6-bit values (decoder) not yet a group
    std::int32_t TailBytes = 0; // entries of Tail in use
    std::int32_t LineWritten = 0;
    std::int32_t LineSize = 0; // 0: no line breaks
    bool TrailingEol = false;  // line end after the last line
    bool PutFirstEol = false;  // a line end is owed before the next output
    bool LiberalMode = false;  // decoder skips invalid bytes instead of failing
    std::uint8_t fEOL[5] = {};
    std::int32_t EOLSize = 0;
    std::uint8_t OutBuf[4] = {}; // one encoded group being split across a line end
    std::int32_t EQUCount = 0;   // padding characters seen by the decoder
};

// Streaming encoder. eolSize is at most 5. The caller sizes the output with
// Base64EncodedSize (for the whole input) before the first update.
void Base64InitEncode(TBase64Context& ctx, std::int32_t lineSize, const std::uint8_t* eol,
                      std::int32_t eolSize, bool trailingEol);
// Returns the number of characters written to out.
std::size_t Base64EncodeUpdate(TBase64Context& ctx, const std::uint8_t* in, std::size_t size,
                               std::uint8_t* out);
std::size_t Base64EncodeFinal(TBase64Context& ctx, std::uint8_t* out);
// Characters produced for size input bytes under the context's line settings.
std::size_t Base64EncodedSize(const TBase64Context& ctx, std::size_t size);

// Streaming decoder: out needs room for 3 bytes per 4 values given. Update
// returns false on an invalid byte (strict mode) or a third "="; Final returns
// false when the values left over do not match the padding seen.
void Base64InitDecode(TBase64Context& ctx, bool liberalMode);
bool Base64DecodeUpdate(TBase64Context& ctx, const std::uint8_t* in, std::size_t size,
                        std::uint8_t* out, std::size_t& written);
bool Base64DecodeFinal(TBase64Context& ctx, std::uint8_t* out, std::size_t& written);

// Encodes; with wrapLines, lines of 64 characters separated by CR LF and no
// line end after the last. When outSize is smaller than needed it is set to
// the needed size and nothing is written (result false).
bool Base64Encode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
                  std::size_t& outSize, bool wrapLines);

// Strict decoding; returns a BASE64_DECODE_* result. outSize is the room going
// in; coming out, the bytes written (OK), the needed size (NOT_ENOUGH_SPACE) or 0.
int Base64Decode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
                 std::size_t& outSize);
// liberalMode skips every byte outside the alphabet and "=" and does not
// check the input length.
int Base64Decode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
                 std::size_t& outSize, bool liberalMode);

// Strictly decodes a Base64 text (one byte per UTF-16 code unit, its low 8
// bits) and returns the bytes as text, one character per byte. Any failure
// gives an empty text.
UString Base64DecodeString(const UString& s);

} // namespace qr
