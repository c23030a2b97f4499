// What the token provider's keys, the provider and its signing share: the
// token-call lock and small DER helpers.
// Private to token/CryptoProvPKCS11*.cpp.
#pragma once

#include "crypto/CryptoProvUtils.h"
#include "token/CryptoProvPKCS11.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace qr::tokenprov {

[[noreturn]] inline void Fail(const std::string& message) {
    throw EPKCS11CryptoProviderError(message);
}

inline bool ObjectIs(const TPKCS11Object* object, std::initializer_list<TPKCS11ObjectType> types) {
    if (object == nullptr)
        return false;
    return std::find(types.begin(), types.end(), object->ObjectType()) != types.end();
}

// Module names are compared as the module list compares them: ASCII letters
// without regard to case.
inline bool SameModuleName(const UString& a, const UString& b) {
    return EqualIgnoringAsciiCase(a, b);
}

// INTEGER content of an unsigned big-endian value without leading zeros: a
// 00 in front keeps a set top bit from reading as a sign, and an empty value
// is the number 0.
inline ByteString UnsignedIntegerContent(const ByteString& value) {
    if (value.empty())
        return ByteString{0x00};
    ByteString out;
    out.reserve(value.size() + 1);
    if (value.front() >= 0x80)
        out.push_back(0x00);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// rsaEncryption, 1.2.840.113549.1.1.1.
inline const ByteString kRSAEncryptionOID{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Releases the provider's token lock on every way out.
class TTokenCallGuard {
public:
    explicit TTokenCallGuard(TPKCS11CryptoProvider* provider) : FProvider(provider) {
        if (FProvider)
            FProvider->EnterCS();
    }
    ~TTokenCallGuard() {
        if (FProvider)
            FProvider->LeaveCS();
    }
    TTokenCallGuard(const TTokenCallGuard&) = delete;
    TTokenCallGuard& operator=(const TTokenCallGuard&) = delete;

private:
    TPKCS11CryptoProvider* FProvider;
};

inline void TrimLeadingZeros(ByteString& value) {
    auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    value.erase(value.begin(), first);
    if (value.empty())
        value.push_back(0);
}

} // namespace qr::tokenprov
