// Public-key signing engines: what certificate and request code drives to
// sign with a key material. The engine finds a provider that accepts the key
// (the token provider of the material's session, normally) and runs the
// provider's SignInit / SignUpdate / SignFinal on it.
#pragma once

#include "crypto/CryptoProv.h"
#include "crypto/KeyMaterial.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qr {

enum TPublicKeyCryptoEncoding { pkeBinary, pkeBase64 };
enum TRSAPublicKeyCryptoType { rsapktPKCS1, rsapktOAEP, rsapktPSS, rsapktSSL3 };

class TPublicKeyCrypto {
public:
    // Manager and Prov may be null: the material's own provider is asked
    // first, then the default provider manager.
    TPublicKeyCrypto(TCryptoProviderManager* Manager, TCustomCryptoProvider* Prov);
    // Gives back a provider context an interrupted operation left open.
    virtual ~TPublicKeyCrypto();
    TPublicKeyCrypto(const TPublicKeyCrypto&) = delete;
    TPublicKeyCrypto& operator=(const TPublicKeyCrypto&) = delete;

    // Not owned; must outlive the engine's operations.
    virtual void SetKeyMaterial(TPublicKeyMaterial* Value);
    TPublicKeyMaterial* GetKeyMaterial() const { return FKeyMaterial; }
    void SetInputIsHash(bool Value) { FInputIsHash = Value; }
    bool GetInputIsHash() const { return FInputIsHash; }
    void SetHashAlgorithm(std::int32_t Value) { FHashAlg = Value; }
    std::int32_t GetHashAlgorithm() const { return FHashAlg; }
    virtual bool GetSupportsSigning() const = 0;

    // Size protocol: with OutSize 0 it only reports the signature size (no
    // token call); with room it signs, sets OutSize to the signature length
    // and copies the signature to OutBuffer. EPublicKeyCryptoError "Secret
    // key not found" without a private key, "Output buffer is too small" for
    // a non-zero OutSize below the estimate.
    void SignDetached(const std::uint8_t* InBuffer, std::size_t InSize, std::uint8_t* OutBuffer,
                      std::size_t& OutSize);

protected:
    // The signature size of the material, in bytes.
    virtual std::size_t EstimateOutputSize() = 0;
    virtual void SignInit(bool Detached) = 0;
    virtual void SignUpdate(const std::uint8_t* Buffer, std::size_t Size) = 0;
    virtual void SignFinal() = 0;
    void ReleaseContext() noexcept;

    TPublicKeyMaterial* FKeyMaterial = nullptr;
    ByteString FOutput;
    bool FInputIsHash = false;
    TPublicKeyCryptoEncoding FInputEncoding = pkeBinary;
    TPublicKeyCryptoEncoding FOutputEncoding = pkeBinary;
    ByteString FInputSpool;
    bool FBusy = false;
    TCustomCryptoProvider* FCryptoProvider;
    TCryptoProviderManager* FCryptoProviderManager;
    // The running operation's context and the provider that made it.
    TCryptoContextPtr FContext;
    TCustomCryptoProvider* FContextProvider = nullptr;
    std::int32_t FHashAlg = ALGORITHM_SHA1;
};

// RSASSA-PKCS1-v1_5 signatures (RFC 8017 8.2) with a TRSAKeyMaterial.
class TRSAPublicKeyCrypto : public TPublicKeyCrypto {
public:
    // For a certificate algorithm number (0 to 3, 7 to 10, 13, 33): PKCS #1,
    // DigestInfo prefix on, the number's hash (SHA-1 when it names none).
    explicit TRSAPublicKeyCrypto(std::int32_t Algorithm, TCryptoProviderManager* Manager = nullptr,
                                 TCustomCryptoProvider* Prov = nullptr);
    ~TRSAPublicKeyCrypto() override;

    // EPublicKeyCryptoError "Bad key material" for a material that is not RSA.
    void SetKeyMaterial(TPublicKeyMaterial* Value) override;
    bool GetSupportsSigning() const override { return FSupportsSigning; }
    void SetUseAlgorithmPrefix(bool Value) { FUseAlgorithmPrefix = Value; }
    bool GetUseAlgorithmPrefix() const { return FUseAlgorithmPrefix; }
    void SetHashFuncOID(const ByteString& Value) { FHashFuncOID = Value; }
    TRSAPublicKeyCryptoType GetCryptoType() const { return FCryptoType; }

protected:
    std::size_t EstimateOutputSize() override;
    void SignInit(bool Detached) override;
    void SignUpdate(const std::uint8_t* Buffer, std::size_t Size) override;
    void SignFinal() override;

private:
    ByteString FOID;
    bool FSupportsEncryption = true;
    bool FSupportsSigning = true;
    TRSAPublicKeyCryptoType FCryptoType = rsapktPKCS1;
    bool FUseAlgorithmPrefix = true;
    ByteString FSpool;
    ByteString FHashFuncOID;
};

class TPublicKeyCryptoFactory {
public:
    // The engine for a certificate signature algorithm number; null when
    // there is none (only the RSA numbers have one).
    static std::unique_ptr<TPublicKeyCrypto> CreateInstance(std::int32_t Algorithm);
};

} // namespace qr
