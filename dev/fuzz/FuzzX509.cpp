// The X.509 loader, from DER (or Base64 of it) and from PEM: a certificate
// that loads keeps exactly the DER element it was read from.
#include "FuzzSupport.h"
#include "certs/PEM.h"
#include "certs/X509.h"

#include <cstring>

using namespace qr;
using qr::fuzz::Require;

namespace {

// Length of the DER element at the start of data, -1 when its header does
// not fit or uses a form the loader would not call DER.
std::int64_t ElementLength(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return -1;
    std::size_t header = 2;
    std::uint64_t len = data[1];
    if (len & 0x80) {
        const std::size_t bytes = len & 0x7F;
        if (bytes == 0 || bytes > 4 || size < 2 + bytes)
            return -1;
        len = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            len = (len << 8) | data[2 + i];
        header += bytes;
    }
    return static_cast<std::int64_t>(header + len);
}

// Loads the DER it saved: must succeed and keep the same bytes.
void CheckReload(const ByteString& der) {
    TX509Certificate again;
    again.LoadFromBuffer(der.data(), der.size());
    Require(again.SaveToBytes() == der, "reloaded certificate saves other bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        TX509Certificate cert;
        bool loaded = false;
        try {
            cert.LoadFromBuffer(data, size);
            loaded = true;
        } catch (const ECertificateError&) {
        } catch (const EX509Error&) {
        }
        if (loaded) {
            const ByteString der = cert.SaveToBytes();
            Require(!der.empty(), "loaded certificate saves nothing");
            std::size_t room = der.size() - 1;
            ByteString small(room);
            Require(!cert.SaveToBuffer(small.data(), room) && room == der.size(),
                    "save into too little room did not ask for the length");
            if (size > 0 && data[0] == 0x30) {
                const std::int64_t len = ElementLength(data, size);
                Require(len > 0 && static_cast<std::size_t>(len) <= size &&
                            der.size() == static_cast<std::size_t>(len) &&
                            std::memcmp(der.data(), data, der.size()) == 0,
                        "DER load saves other bytes than the element it read");
            }
            CheckReload(der);
        }
    }
    {
        TX509Certificate cert;
        int code = -1;
        try {
            code = cert.LoadFromBufferPEM(data, size, u"fuzz pass");
        } catch (const ECertificateError&) {
        } catch (const EX509Error&) {
        }
        if (code == PEM::PEM_DECODE_RESULT_OK)
            CheckReload(cert.SaveToBytes());
    }
    return 0;
}
