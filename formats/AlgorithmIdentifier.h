// AlgorithmIdentifier (RFC 5280 4.1.1.2): the certificate algorithm numbers
// with their OIDs, and the identifier objects that certificates and
// certificate requests read and write.
#pragma once

#include "formats/ASN1Tree.h"
#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qr {

// Reading or creating an identifier failed.
class EAlgorithmIdentifierError : public ESecurityError {
public:
    explicit EAlgorithmIdentifierError(const std::string& message) : ESecurityError(message) {}
};

// ---- Certificate algorithm numbers ----
inline constexpr std::int32_t CERT_ALGORITHM_RSA = 0;
inline constexpr std::int32_t CERT_ALGORITHM_MD2_RSA = 1;
inline constexpr std::int32_t CERT_ALGORITHM_MD5_RSA = 2;
inline constexpr std::int32_t CERT_ALGORITHM_SHA1_RSA = 3;
inline constexpr std::int32_t CERT_ALGORITHM_SHA224_RSA = 7;
inline constexpr std::int32_t CERT_ALGORITHM_SHA256_RSA = 8;
inline constexpr std::int32_t CERT_ALGORITHM_SHA384_RSA = 9;
inline constexpr std::int32_t CERT_ALGORITHM_SHA512_RSA = 10;
inline constexpr std::int32_t CERT_ALGORITHM_RIPEMD160_RSA = 13;
// An OID without a number.
inline constexpr std::int32_t CERT_ALGORITHM_UNKNOWN = 32767;

// Hash algorithm numbers an RSA signature identifier records. They are the
// provider's hash constants (crypto/CryptoProv.h), repeated here because
// this layer sits below the crypto layer.
inline constexpr std::int32_t HASH_ALGORITHM_SHA1 = 28929;
inline constexpr std::int32_t HASH_ALGORITHM_MD5 = 28930;
inline constexpr std::int32_t HASH_ALGORITHM_MD2 = 28931;
inline constexpr std::int32_t HASH_ALGORITHM_SHA256 = 28932;
inline constexpr std::int32_t HASH_ALGORITHM_SHA384 = 28933;
inline constexpr std::int32_t HASH_ALGORITHM_SHA512 = 28934;
inline constexpr std::int32_t HASH_ALGORITHM_SHA224 = 28935;
inline constexpr std::int32_t HASH_ALGORITHM_RIPEMD160 = 28937;
inline constexpr std::int32_t HASH_ALGORITHM_NONE = 0x7FFF;

// Number -> OID content bytes: public key algorithms first, then signature
// algorithms. Empty for a number without an OID.
ByteString GetOIDByAlgorithm(std::int32_t Algorithm);
// OID content bytes -> number, looked up the same way; CERT_ALGORITHM_UNKNOWN
// when the OID has no number.
std::int32_t GetAlgorithmByOID(const ByteString& OID);
// "RSA", "SHA-1 with RSA encryption", ...; empty for an unknown number.
std::string GetAlgorithmNameByAlgorithm(std::int32_t Algorithm);
// The hash of an RSA signature number; HASH_ALGORITHM_NONE otherwise.
std::int32_t GetHashAlgorithmByRSASignature(std::int32_t Algorithm);

// One AlgorithmIdentifier: SEQUENCE { OID, parameters }.
// This base class stands for any algorithm the system has no class for: it
// accepts every OID and keeps its parameters as they were read.
class TAlgorithmIdentifier {
public:
    TAlgorithmIdentifier() = default;
    virtual ~TAlgorithmIdentifier() = default;
    TAlgorithmIdentifier(const TAlgorithmIdentifier&) = delete;
    TAlgorithmIdentifier& operator=(const TAlgorithmIdentifier&) = delete;

    // An identifier of the class that fits the number, its OID set.
    // "Unknown algorithm identifier" for a number without an OID.
    static std::unique_ptr<TAlgorithmIdentifier> CreateByAlgorithm(std::int32_t Algorithm);
    // An identifier of the class the OID belongs to. With AllowUnknown an
    // OID of no known family gives a base-class identifier; without it,
    // "Unknown algorithm identifier".
    static std::unique_ptr<TAlgorithmIdentifier> CreateByAlgorithmOID(const ByteString& OID,
                                                                      bool AllowUnknown = false);
    // Reads SEQUENCE { OID [, parameters] } from a SEQUENCE node.
    static std::unique_ptr<TAlgorithmIdentifier> CreateFromTag(const TASN1ConstrainedTag& Tag,
                                                               bool AllowUnknown = false);
    // Reads one DER AlgorithmIdentifier element.
    static std::unique_ptr<TAlgorithmIdentifier>
    CreateFromBuffer(const std::uint8_t* Buffer, std::size_t Size, bool AllowUnknown = false);

    const ByteString& GetAlgorithmOID() const { return FAlgorithmOID; }
    std::int32_t GetAlgorithm() const { return FAlgorithm; }
    // The parameters element as read (empty: none was read).
    const ByteString& GetParameters() const { return FParameters; }

    // Tag is the AlgorithmIdentifier SEQUENCE node.
    virtual void LoadParameters(const TASN1ConstrainedTag& Tag);
    // Appends the parameters to the SEQUENCE node: those read, else NULL.
    virtual void SaveParameters(TASN1ConstrainedTag& Tag) const;
    virtual bool CheckAlgorithmOID(const ByteString& OID) const;
    // "Unknown algorithm identifier" for a number without an OID or whose
    // OID this class does not accept.
    virtual void SetAlgorithm(std::int32_t Algorithm);
    // Ignored for an OID this class does not accept.
    virtual void SetAlgorithmOID(const ByteString& OID);
    virtual bool GetIsSignatureAlgorithm() const { return false; }
    virtual bool GetIsPublicKeyAlgorithm() const { return false; }
    virtual bool GetIsEncryptionAlgorithm() const { return false; }
    virtual bool GetIsHashAlgorithm() const { return false; }
    virtual std::int32_t GetSignatureHashAlgorithm() const { return HASH_ALGORITHM_NONE; }
    virtual void Assign(const TAlgorithmIdentifier& Source);
    virtual std::unique_ptr<TAlgorithmIdentifier> Clone() const;
    // Same class, OID and parameters.
    virtual bool Equals(const TAlgorithmIdentifier& Other) const;

    // "Invalid algorithm identifier" when the bytes are not one SEQUENCE.
    void LoadFromBuffer(const std::uint8_t* Buffer, std::size_t Size);
    // Size protocol: with no buffer or too little room, sets Size to the
    // DER length and returns false; otherwise writes and returns true.
    bool SaveToBuffer(std::uint8_t* Buffer, std::size_t& Size) const;
    ByteString SaveToBytes() const;
    // The node must be a SEQUENCE of one or two children, the first a
    // primitive OID this class accepts.
    void LoadFromTag(const TASN1ConstrainedTag& Tag);
    // Writes into Tag (made a SEQUENCE) the OID and the parameters.
    void SaveToTag(TASN1ConstrainedTag& Tag) const;

protected:
    virtual std::unique_ptr<TAlgorithmIdentifier> NewInstance() const;

    ByteString FAlgorithmOID;
    std::int32_t FAlgorithm = CERT_ALGORITHM_UNKNOWN;
    ByteString FParameters;
};

// RSA: rsaEncryption and the RSA signature OIDs. Parameters are absent,
// NULL or an INTEGER and are always written as NULL.
class TRSAAlgorithmIdentifier : public TAlgorithmIdentifier {
public:
    void LoadParameters(const TASN1ConstrainedTag& Tag) override;
    void SaveParameters(TASN1ConstrainedTag& Tag) const override;
    bool CheckAlgorithmOID(const ByteString& OID) const override;
    void SetAlgorithmOID(const ByteString& OID) override;
    bool GetIsSignatureAlgorithm() const override { return true; }
    bool GetIsPublicKeyAlgorithm() const override { return FAlgorithm == CERT_ALGORITHM_RSA; }
    std::int32_t GetSignatureHashAlgorithm() const override { return FHashAlgorithm; }
    void Assign(const TAlgorithmIdentifier& Source) override;

    std::int32_t GetHashAlgorithm() const { return FHashAlgorithm; }

    // The OIDs this class accepts.
    static bool IsRSAOID(const ByteString& OID);

protected:
    std::unique_ptr<TAlgorithmIdentifier> NewInstance() const override;

private:
    std::int32_t FHashAlgorithm = HASH_ALGORITHM_NONE;
};

} // namespace qr
