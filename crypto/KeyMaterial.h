// Key materials: the algorithm-specific objects that certificate and request
// code holds. Each wraps exactly one provider key and reaches the key's
// storage (a token, or memory) only through that key's virtual interface, so
// the same material works on the software provider and on a token provider.
//
// Lifetime: a material releases its key through its provider when it is
// destroyed, so it must be destroyed before that provider. Releasing never
// deletes token objects.
#pragma once

#include "crypto/CryptoProv.h"
#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qr {

class TAlgorithmIdentifier;

// Failures of key materials themselves (code 0). Failures of the wrapped key
// and provider pass through unchanged.
class EPublicKeyCryptoError : public ESecurityError {
public:
    explicit EPublicKeyCryptoError(const std::string& message) : ESecurityError(message) {}
};

enum TKeyStoreFormat { ksfRaw, ksfPKCS8 };

class TKeyMaterial {
public:
    TKeyMaterial() = default;
    virtual ~TKeyMaterial() = default;
    TKeyMaterial(const TKeyMaterial&) = delete;
    TKeyMaterial& operator=(const TKeyMaterial&) = delete;

    // The wrapped key, or null. The provider owns it.
    TCustomCryptoKey* GetKey() const { return FKey.get(); }

    virtual bool GetValid() { return FKey != nullptr && FKey->GetIsValid(); }
    virtual std::int32_t GetBits() { return FKey != nullptr ? FKey->GetBits() : 0; }
    virtual bool GetExportable() { return FKey != nullptr && FKey->GetIsExportable(); }
    // The key's algorithm constant; ALGORITHM_NONE without a key.
    virtual std::int32_t GetAlgorithm();
    virtual void Generate(std::int32_t Bits) = 0;
    // "Invalid key material type" when Source is of another kind.
    virtual void Assign(const TKeyMaterial& Source) = 0;
    // Same kind and the same public values.
    virtual bool Equals(TKeyMaterial& Other, bool PublicOnly) = 0;
    // A new material on the same provider naming the same key material.
    virtual std::unique_ptr<TKeyMaterial> Clone() = 0;
    // Takes Key (a key of the material's own provider) instead of the
    // current one, which is released.
    virtual void AssignCryptoKey(TCryptoKeyPtr Key) = 0;

    // The key identifier (CKA_ID on a token) and, for stores that use one,
    // the container name. Nothing without a key.
    void SetKeyID(const ByteString& Value);
    // The identifier, else the container name; empty without a key.
    ByteString GetKeyID();
    void SetKeySubject(const ByteString& Value);
    ByteString GetKeySubject();

protected:
    TCryptoKeyPtr FKey;
};

class TPublicKeyMaterial : public TKeyMaterial {
public:
    // Prov null: the default provider of DefaultCryptoProviderManager().
    explicit TPublicKeyMaterial(TCustomCryptoProvider* Prov);
    TPublicKeyMaterial(TCryptoProviderManager* Manager, TCustomCryptoProvider* Prov);
    // Releases the key through the provider.
    ~TPublicKeyMaterial() override;

    // Runs InternalGenerate unless a generation is already running.
    void Generate(std::int32_t Bits) override;
    bool GetIsSecretKey() { return FKey != nullptr && FKey->GetIsSecret(); }
    bool GetIsPublicKey() { return FKey != nullptr && FKey->GetIsPublic(); }
    bool GetBusy() const { return FBusy; }
    TCustomCryptoProvider* GetProvider() const { return FProvider; }
    TCryptoProviderManager* GetProviderManager() const { return FProviderManager; }
    TKeyStoreFormat GetStoreFormat() const { return FStoreFormat; }

    // The public key into the key (the encodings the key accepts).
    virtual void LoadPublic(const std::uint8_t* Buffer, std::size_t Size) = 0;
    // Size protocol: Size 0 asks for the length; a non-zero Size below it
    // raises "Output buffer is too small".
    virtual void SavePublic(std::uint8_t* Buffer, std::size_t& Size) = 0;
    virtual void LoadParameters(const TAlgorithmIdentifier& AlgorithmIdentifier) = 0;
    virtual void SaveParameters(TAlgorithmIdentifier& AlgorithmIdentifier) = 0;

protected:
    virtual void InternalGenerate(std::int32_t Bits) = 0;
    void ReleaseOwnKey();

    bool FBusy = false;
    TCustomCryptoProvider* FProvider = nullptr;
    TCryptoProviderManager* FProviderManager = nullptr;
    TKeyStoreFormat FStoreFormat = ksfRaw;
};

// RSA: wraps a key of algorithm 0x7401.
class TRSAKeyMaterial : public TPublicKeyMaterial {
public:
    // Creates the (empty) key on the provider; a provider that refuses RSA
    // raises its own failure and no material exists.
    explicit TRSAKeyMaterial(TCustomCryptoProvider* Prov);
    TRSAKeyMaterial(TCryptoProviderManager* Manager, TCustomCryptoProvider* Prov);

    bool GetValid() override;
    std::int32_t GetBits() override;
    void Assign(const TKeyMaterial& Source) override;
    bool Equals(TKeyMaterial& Other, bool PublicOnly) override;
    std::unique_ptr<TKeyMaterial> Clone() override;
    void AssignCryptoKey(TCryptoKeyPtr Key) override;

    void LoadPublic(const std::uint8_t* Buffer, std::size_t Size) override;
    void SavePublic(std::uint8_t* Buffer, std::size_t& Size) override;
    ByteString SavePublicBytes();
    // Nothing to read or write for a plain RSA identifier; "Invalid key
    // parameters" for any other class.
    void LoadParameters(const TAlgorithmIdentifier& AlgorithmIdentifier) override;
    void SaveParameters(TAlgorithmIdentifier& AlgorithmIdentifier) override;

    // Whether the public key is exported as a bare RSAPublicKey (true) or a
    // SubjectPublicKeyInfo (false).
    void SetRawPublicKey(bool Value);
    bool GetRawPublicKey();
    ByteString GetM(); // PublicModulus
    ByteString GetE(); // PublicExponent

protected:
    void InternalGenerate(std::int32_t Bits) override;

private:
    void Reset();

    std::int32_t FKeyFormat = 0;
    UString FPassphrase;
    bool FPEMEncode = false;
};

} // namespace qr
