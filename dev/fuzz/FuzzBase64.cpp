// Base64: decoding arbitrary text (strict and liberal) and the round trip
// of arbitrary bytes through the encoder.
#include "FuzzSupport.h"
#include "formats/Encoding.h"

#include <cstring>

using namespace qr;
using qr::fuzz::Require;

namespace {

// Decodes twice into buffers pre-filled differently: every byte the decoder
// reports must be one it wrote, so both runs agree on them.
void CheckDecode(const std::uint8_t* data, std::size_t size, bool liberal) {
    std::size_t needed = 0;
    const int query = Base64Decode(data, size, nullptr, needed, liberal);
    if (query != BASE64_DECODE_NOT_ENOUGH_SPACE && query != BASE64_DECODE_OK)
        return;
    const std::size_t room = needed + 8;
    ByteString a(room, 0x00), b(room, 0xFF);
    std::size_t na = room, nb = room;
    const int ra = Base64Decode(data, size, a.data(), na, liberal);
    const int rb = Base64Decode(data, size, b.data(), nb, liberal);
    Require(ra == rb && na == nb, "decode differs between two runs");
    if (ra != BASE64_DECODE_OK)
        return;
    Require(na <= needed, "decode wrote more than the size it asked for");
    Require(std::memcmp(a.data(), b.data(), na) == 0, "decode reports bytes it did not write");

    // The room the query asked for is enough (it may be more than is used:
    // the query counts input characters, not what they decode to).
    if (needed == 0)
        return;
    ByteString exact(needed);
    std::size_t ne = needed;
    Require(Base64Decode(data, size, exact.data(), ne, liberal) == BASE64_DECODE_OK && ne == na &&
                std::memcmp(exact.data(), a.data(), na) == 0,
            "decode into the size the query asked for fails or differs");
}

void CheckRoundTrip(const std::uint8_t* data, std::size_t size, bool wrap) {
    std::size_t encSize = 0;
    Base64Encode(data, size, nullptr, encSize, wrap);
    ByteString enc(encSize);
    std::size_t written = encSize;
    Require(Base64Encode(data, size, enc.data(), written, wrap) && written <= encSize,
            "encode into the size it asked for failed");
    enc.resize(written);
    for (const bool liberal : {false, true}) {
        std::size_t decSize = 0;
        Base64Decode(enc.data(), enc.size(), nullptr, decSize, liberal);
        ByteString dec(decSize);
        std::size_t got = decSize;
        Require(Base64Decode(enc.data(), enc.size(), dec.data(), got, liberal) == BASE64_DECODE_OK,
                "decode of an encoding failed");
        Require(got == size && (size == 0 || std::memcmp(dec.data(), data, size) == 0),
                "decode(encode(x)) != x");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckDecode(data, size, false);
    CheckDecode(data, size, true);
    CheckRoundTrip(data, size, false);
    CheckRoundTrip(data, size, true);
    return 0;
}
