// A key of no provider in particular: what a token key is to providers that
// did not make it.
#pragma once

#include "crypto/CryptoProv.h"

namespace qr {

class TForeignTestKey final : public TCustomCryptoKey {
public:
    using TCustomCryptoKey::TCustomCryptoKey;
    bool GetIsPublic() override { return true; }
    bool GetIsSecret() override { return true; }
    bool GetIsExportable() override { return false; }
    bool GetIsPersistent() override { return true; }
    bool GetIsValid() override { return true; }
    std::int32_t GetBits() override { return 0; }
    std::int32_t GetAlgorithm() override { return ALGORITHM_RSA; }
    void Reset() override {}
    void Generate(std::int32_t, const TRelativeDistinguishedName*) override {}
    void ExportPublic(std::uint8_t*, std::size_t& Size,
                      const TRelativeDistinguishedName*) override {
        Size = 0;
    }
    TCustomCryptoKey* Clone(const TRelativeDistinguishedName*) override { return nullptr; }
    ByteString GetKeyProp(const ByteString&, const ByteString& Default) override { return Default; }
    void SetKeyProp(const ByteString&, const ByteString&) override {}
};

} // namespace qr
