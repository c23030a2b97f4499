// PKCS #10 certificate requests (RFC 2986): built for a key pair that already
// exists (on a token, normally), signed with that key, written as DER or as
// PEM under "NEW CERTIFICATE REQUEST", and read back from DER.
#pragma once

#include "certs/CertificateExtensions.h"
#include "formats/AlgorithmIdentifier.h"
#include "formats/RDN.h"
#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qr {

class TPublicKeyMaterial;

// Failures of the request itself (code 0); failures of the key, the
// provider and the token pass through unchanged.
class ECertificateRequestError : public ESecurityError {
public:
    explicit ECertificateRequestError(const std::string& message) : ESecurityError(message) {}
};

enum TCertificateRequestOption : std::uint8_t {
    croGenerateKeyIdentifier = 1u << 0,
    croUseMSExtensionIdentifier = 1u << 1,
    croAutoAdjustTagTypes = 1u << 2,
};
using TCertificateRequestOptions = std::uint8_t;

// Request attributes other than the extension request: an OID with its
// encoded values, in order.
class TPKCS7Attributes {
public:
    struct TAttribute {
        ByteString OID;
        TBufferTypeList Values; // complete DER elements
    };
    void Add(const ByteString& OID, TBufferTypeList Values) {
        FItems.push_back({OID, std::move(Values)});
    }
    std::size_t GetCount() const { return FItems.size(); }
    const TAttribute& Get(std::size_t i) const { return FItems.at(i); }
    void Clear() { FItems.clear(); }

private:
    std::vector<TAttribute> FItems;
};

class TCertificateRequest {
public:
    TCertificateRequest();
    ~TCertificateRequest();
    TCertificateRequest(const TCertificateRequest&) = delete;
    TCertificateRequest& operator=(const TCertificateRequest&) = delete;

    TRelativeDistinguishedName& Subject() { return FName; }
    TPKCS7Attributes& Attributes() { return FAttributes; }
    TCertificateExtensions& Extensions() { return FExtensions; }
    std::int32_t GetVersion() const { return FVersion; }
    void SetVersion(std::int32_t v) { FVersion = v; }
    TCertificateRequestOptions GetOptions() const { return FOptions; }
    void SetOptions(TCertificateRequestOptions v) { FOptions = v; }
    bool GetPreserveKeyMaterial() const { return FPreserveKeyMaterial; }
    void SetPreserveKeyMaterial(bool v) { FPreserveKeyMaterial = v; }
    // Write the request without a signature.
    bool BlindRequest = false;

    // Keeps a clone of KeyMaterial (an RSA one set to export its bare
    // RSAPublicKey); the caller keeps its own.
    void SetKeyMaterial(TPublicKeyMaterial& KeyMaterial);
    TPublicKeyMaterial* GetKeyMaterial() const { return FKeyMaterial.get(); }

    // Builds, signs and stores the request, then reads it back. With
    // PreserveKeyMaterial the key material set before is used and Bits is
    // ignored; otherwise a new key pair is generated on the material's
    // provider. Algorithms are certificate algorithm numbers (0 RSA,
    // 3 SHA-1 with RSA encryption, 8 SHA-256 with RSA encryption).
    void Generate(std::int32_t PublicKeyAlgorithm, std::int32_t Bits,
                  std::int32_t SignatureAlgorithm);

    // Size protocol: Size below the length sets Size to it and answers false.
    bool SaveToBuffer(std::uint8_t* Buffer, std::size_t& Size) const;
    void SaveToStream(std::ostream& Stream) const;
    bool SaveToBufferPEM(std::uint8_t* Buffer, std::size_t& Size) const;
    void SaveToStreamPEM(std::ostream& Stream) const;

    // Reads a request from DER, or from Base64 text without armour (8-bit or
    // UTF-16 characters). "Invalid PKCS10 data" when it is not one.
    void LoadFromBuffer(const std::uint8_t* Buffer, std::size_t Size);

    // The request's DER once generated or loaded.
    const ByteString& Source() const { return FSource; }
    // The exact CertificationRequestInfo bytes after a load.
    const ByteString& TBS() const { return FTBS; }
    // The subject public key bits (without the unused-bits byte) after a load.
    const ByteString& PublicKey() const { return FPublicKey; }
    const ByteString& Signature() const { return FSignature; }
    const TAlgorithmIdentifier* SignatureAlgorithmIdentifier() const {
        return FSignatureAlgorithmIdentifier.get();
    }
    const TAlgorithmIdentifier* PublicKeyAlgorithmIdentifier() const {
        return FAlgorithmIdentifier.get();
    }
    // Algorithm numbers of the two identifiers; CERT_ALGORITHM_UNKNOWN without one.
    std::int32_t GetPublicKeyAlgorithm() const;
    std::int32_t GetSignatureAlgorithm() const;
    // Bits of the key material; 0 without one.
    std::int32_t GetPublicKeySize() const;

private:
    ByteString WriteRequestInfo();
    // Signs with the key material and checks the signature (below).
    ByteString Sign(const ByteString& Data);
    // ECertificateRequestError "Request signature does not verify" unless
    // Signature is the PKCS #1 v1.5 signature of Data's DigestInfo by the
    // material's public key, exactly as long as its modulus.
    void CheckSignature(const ByteString& Data, const ByteString& Signature);
    void ClearInfo();

    ByteString FSource;
    TRelativeDistinguishedName FName;
    TPKCS7Attributes FAttributes;
    std::int32_t FVersion = 0;
    ByteString FPublicKey;
    std::unique_ptr<TAlgorithmIdentifier> FSignatureAlgorithmIdentifier;
    std::unique_ptr<TAlgorithmIdentifier> FAlgorithmIdentifier;
    ByteString FSignature;
    TCertificateExtensions FExtensions;
    std::unique_ptr<TPublicKeyMaterial> FKeyMaterial;
    ByteString FTBS;
    TCertificateRequestOptions FOptions = croAutoAdjustTagTypes;
    bool FPreserveKeyMaterial = false;
};

} // namespace qr
