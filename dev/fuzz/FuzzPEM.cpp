// PEM: decoding arbitrary text, plain and encrypted, and the round trip of
// arbitrary bytes through the armour.
#include "FuzzSupport.h"
#include "certs/PEM.h"

#include <cstring>

using namespace qr;
using qr::fuzz::Require;

namespace {

const UString kPass = u"fuzz pass";

// Decodes twice into buffers pre-filled differently: every byte reported
// must have been written, so both runs agree on them.
void CheckDecode(const std::uint8_t* data, std::size_t size) {
    std::size_t needed = 0;
    UString label;
    const int query = PEM::Decode(data, size, nullptr, kPass, needed, label);
    if (query != PEM::PEM_DECODE_RESULT_NOT_ENOUGH_SPACE && query != PEM::PEM_DECODE_RESULT_OK)
        return;
    const std::size_t room = needed + 8;
    ByteString a(room, 0x00), b(room, 0xFF);
    std::size_t na = room, nb = room;
    UString la, lb;
    const int ra = PEM::Decode(data, size, a.data(), kPass, na, la);
    const int rb = PEM::Decode(data, size, b.data(), kPass, nb, lb);
    Require(ra == rb && na == nb && la == lb, "decode differs between two runs");
    if (ra != PEM::PEM_DECODE_RESULT_OK)
        return;
    Require(na <= needed, "decode wrote more than the size it asked for");
    Require(std::memcmp(a.data(), b.data(), na) == 0, "decode reports bytes it did not write");
}

void CheckRoundTrip(const std::uint8_t* data, std::size_t size, bool encrypt) {
    const UString label = u"CERTIFICATE";
    std::size_t encSize = 0;
    PEM::Encode(data, size, nullptr, encSize, label, encrypt, kPass);
    ByteString enc(encSize);
    std::size_t written = encSize;
    Require(PEM::Encode(data, size, enc.data(), written, label, encrypt, kPass) &&
                written <= encSize,
            "encode into the size it asked for failed");
    enc.resize(written);

    std::size_t decSize = 0;
    UString got;
    PEM::Decode(enc.data(), enc.size(), nullptr, kPass, decSize, got);
    ByteString dec(decSize);
    std::size_t n = decSize;
    const int r = PEM::Decode(enc.data(), enc.size(), dec.data(), kPass, n, got);
    Require(r == PEM::PEM_DECODE_RESULT_OK, "decode of an encoding failed");
    Require(got == label, "decode of an encoding lost the label");
    Require(n == size && (size == 0 || std::memcmp(dec.data(), data, size) == 0),
            "decode(encode(x)) != x");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckDecode(data, size);
    CheckRoundTrip(data, size, false);
    // The cipher is slow next to the armour: only a share of the inputs.
    if (size % 4 == 0)
        CheckRoundTrip(data, size, true);
    return 0;
}
