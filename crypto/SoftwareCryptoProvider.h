// The provider that works without a token: SHA-1 digests for signing with a
// token key whose token only signs. It holds no keys and refuses every other
// operation, token keys included.
#pragma once

#include "crypto/CryptoProv.h"

#include <mutex>

namespace qr {

class TSoftwareCryptoProviderOptions final : public TCustomCryptoProviderOptions {
public:
    TSoftwareCryptoProviderOptions() = default;
};

class TSoftwareCryptoProvider : public TCustomCryptoProvider {
public:
    explicit TSoftwareCryptoProvider(TCryptoProviderConstructKey key)
        : TCustomCryptoProvider(key) {}

    TCryptoProviderPtr Clone() override;

    // SHA-1 only.
    bool IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t Mode) override;
    // Hashing with SHA-1 and no key; everything else is refused.
    bool IsOperationSupported(std::int32_t Operation, std::int32_t Algorithm, std::int32_t Mode,
                              TCustomCryptoKey* Key,
                              const TRelativeDistinguishedName* Params) override;

    TCustomCryptoContext* HashInit(std::int32_t Algorithm,
                                   const TRelativeDistinguishedName* Params) override;
    void HashUpdate(TCustomCryptoContext* Context, const std::uint8_t* Buffer, std::size_t Size,
                    const TRelativeDistinguishedName* Params) override;
    // The digest is fixed by the first call that writes it; later calls with a
    // buffer give the same bytes, and the context accepts no more input.
    void HashFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer, std::size_t& Size,
                   const TRelativeDistinguishedName* Params) override;
    void ReleaseCryptoContext(TCustomCryptoContext*& Context) override;

    // Contexts handed out and not yet released.
    std::size_t GetContextCount() const;

protected:
    std::unique_ptr<TCustomCryptoProviderOptions> CreateOptions() override;
    void Deinit() override;

private:
    class THashContext;
    THashContext& OwnContext(TCustomCryptoContext* Context) const;

    mutable std::mutex FLock;
    TOwnedObjectList<TCustomCryptoContext> FContexts;
};

} // namespace qr
