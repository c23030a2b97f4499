// The provider that works without a token: SHA-1 and SHA-256 digests for
// signing with a token key whose token only signs, and RSA public keys (a
// certificate's key) that can be imported, read and exported. It holds no
// private keys and refuses every other operation, token keys included.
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

    // SHA-1, SHA-256 and RSA (public keys only).
    bool IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t Mode) override;
    // Hashing with SHA-1 or SHA-256 and no key; everything else is refused.
    bool IsOperationSupported(std::int32_t Operation, std::int32_t Algorithm, std::int32_t Mode,
                              TCustomCryptoKey* Key,
                              const TRelativeDistinguishedName* Params) override;

    // RSA public keys (TSoftwareRSAKey); other algorithms raise "Unsupported
    // algorithm (%d)".
    TCustomCryptoKey* CreateKey(std::int32_t Algorithm, std::int32_t Mode,
                                const TRelativeDistinguishedName* Params) override;
    // "Invalid key material" for a key this provider does not hold.
    TCustomCryptoKey* CloneKey(TCustomCryptoKey* Key) override;
    void ReleaseKey(TCustomCryptoKey*& Key) override;
    // Keys handed out and not yet released.
    std::size_t GetKeyCount() const;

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
    TOwnedObjectList<TCustomCryptoKey> FKeys;
};

// An RSA public key held in memory: modulus and exponent, big-endian without
// leading zero bytes. There is no private half, so it cannot be generated,
// sign or decrypt.
class TSoftwareRSAKey final : public TCustomCryptoKey {
public:
    explicit TSoftwareRSAKey(TCustomCryptoProvider* Provider) : TCustomCryptoKey(Provider) {}

    bool GetIsPublic() override { return !FModulus.empty(); }
    bool GetIsSecret() override { return false; }
    bool GetIsExportable() override { return false; }
    bool GetIsPersistent() override { return false; }
    bool GetIsValid() override { return !FModulus.empty() && !FExponent.empty(); }
    // The modulus length in bits; 0 without a key.
    std::int32_t GetBits() override;
    std::int32_t GetAlgorithm() override { return ALGORITHM_RSA; }
    // Forgets the key values; the identifier, subject and raw flag stay.
    void Reset() override;
    // Refused: this provider makes no key pairs.
    void Generate(std::int32_t Bits, const TRelativeDistinguishedName* Params) override;
    // An RSAPublicKey when the raw flag (KEYPROP_RSA_RAWKEY) is set, else a
    // SubjectPublicKeyInfo with rsaEncryption. "Buffer is too small" when a
    // buffer is given with less room than the encoding.
    void ExportPublic(std::uint8_t* Buffer, std::size_t& Size,
                      const TRelativeDistinguishedName* Params) override;
    // Takes an RSAPublicKey or a SubjectPublicKeyInfo holding one;
    // "Invalid public key" otherwise (the key is then unchanged).
    void ImportPublic(const std::uint8_t* Buffer, std::size_t Size,
                      const TRelativeDistinguishedName* Params) override;
    TCustomCryptoKey* Clone(const TRelativeDistinguishedName* Params) override;
    // KEYPROP_RSA_M, KEYPROP_RSA_E, KEYPROP_RSA_RAWKEY, KEYPROP_PKCS11_ID,
    // KEYPROP_PKCS11_SUBJECT and KEYPROP_WIN32_CONTAINERNAME; other keys give
    // Default.
    ByteString GetKeyProp(const ByteString& PropID, const ByteString& Default) override;
    // The same keys (M and E set the public values); other keys are ignored.
    void SetKeyProp(const ByteString& PropID, const ByteString& Value) override;

private:
    ByteString FModulus;
    ByteString FExponent;
    bool FRawPublicKey = false;
    ByteString FKeyID;
    ByteString FKeySubject;
    ByteString FContainerName;
};

} // namespace qr
