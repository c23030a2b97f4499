// X.509 certificates (RFC 5280 4.1) as the installation flow receives them:
// found in PEM text (or given as DER, or Base64 of DER), checked and parsed,
// and kept as loaded. What the token store needs comes out of it: the DER,
// the subject and issuer Names, the serial number as a DER INTEGER, and the
// subject's public key as key material.
#pragma once

#include "certs/CertificateExtensions.h"
#include "crypto/KeyMaterial.h"
#include "formats/AlgorithmIdentifier.h"
#include "formats/RDN.h"
#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace qr {

// Structural faults of the DER and names that cannot be written (code 0).
class ECertificateError : public ESecurityError {
public:
    explicit ECertificateError(const std::string& message) : ESecurityError(message) {}
};

// The certificate is larger than this unit accepts (code 0).
class EX509Error : public ESecurityError {
public:
    explicit EX509Error(const std::string& message) : ESecurityError(message) {}
};

// Largest certificate DER accepted.
inline constexpr std::size_t X509_MAX_CERTIFICATE_SIZE = 32768;

// Readable name fields: for each type, the last attribute of that type.
struct TName {
    UString Country;
    UString StateOrProvince;
    UString Locality;
    UString Organization;
    UString OrganizationUnit;
    UString CommonName;
    UString EMailAddress;
};

struct TValidity {
    // The epoch when the text could not be read as a time.
    std::chrono::sys_seconds NotBefore{};
    std::chrono::sys_seconds NotAfter{};
};

struct TSubjectPublicKeyInfo {
    std::unique_ptr<TAlgorithmIdentifier> FAlgorithm;
    ByteString FRawKey;   // the BIT STRING's content, unused-bits byte included
    ByteString FFullData; // DER of the whole SubjectPublicKeyInfo
};

struct TTBSCertificate {
    std::int32_t FVersion = 1;
    ByteString FSerialNumber;
    std::unique_ptr<TAlgorithmIdentifier> FSignatureIdentifier;
    TValidity FValidity;
    TSubjectPublicKeyInfo FSubjectPublicKeyInfo;
    ByteString FIssuerUniqueID;
    ByteString FSubjectUniqueID;
};

class TX509Certificate {
public:
    TX509Certificate();
    ~TX509Certificate();
    TX509Certificate(const TX509Certificate&) = delete;
    TX509Certificate& operator=(const TX509Certificate&) = delete;

    // PEM loading returns a PEM result code (PEM::PEM_DECODE_RESULT_*, 0 on
    // success); faults of the certificate itself are raised. Count 0 reads
    // from the stream's position to its end, otherwise at most Count bytes.
    int LoadFromStreamPEM(std::istream& Stream, const UString& PassPhrase, std::int64_t Count);
    // The first "-----BEGIN CERTIFICATE-----" block (or, failing that, the
    // first "-----BEGIN X509 CERTIFICATE-----" block); text around it is
    // ignored.
    int LoadFromBufferPEM(const std::uint8_t* Buffer, std::size_t Size, const UString& PassPhrase);
    // Every certificate block of a PEM text (a chain, in the order written),
    // each from its BEGIN line to the character after its END line, so that
    // LoadFromBufferPEM loads it; either label, blocks of other labels and
    // text between them are passed over.
    static std::vector<ByteString> SplitPEMCertificates(const std::uint8_t* Buffer,
                                                        std::size_t Size);
    // DER, or Base64 of DER (bytes or UTF-16). Raises ECertificateError
    // "Invalid certificate data" or EX509Error "Certificate is too long".
    // Bytes after the certificate's element are dropped.
    void LoadFromBuffer(const std::uint8_t* Buffer, std::size_t Size);

    // The DER as loaded. When Size is below its length, Size is set to the
    // length and the result is false; otherwise copies and sets Size.
    bool SaveToBuffer(std::uint8_t* Buffer, std::size_t& Size) const;
    ByteString SaveToBytes() const;

    // The Name DER the token store writes as CKA_SUBJECT / CKA_ISSUER: one
    // SET per attribute. "Subject fields are empty" / "Issuer fields are
    // empty" for a name without attributes.
    ByteString WriteSubject() const;
    ByteString WriteIssuer() const;
    // The serial number as a DER INTEGER (INTEGER 0 when there is none).
    ByteString WriteSerialNumber() const;

    // Loads Dest from this certificate's DER and gives it the storage name,
    // the crypto provider and a copy of the key material. This class holds no
    // private keys, so CopyPrivateKey changes nothing.
    void Clone(TX509Certificate& Dest, bool CopyPrivateKey) const;

    // The provider the key material is created on (null: the default
    // provider). Set it before loading; the certificate must be destroyed
    // before that provider.
    void SetCryptoProvider(TCustomCryptoProvider* Provider) { FCryptoProvider = Provider; }
    TCustomCryptoProvider* GetCryptoProvider() const { return FCryptoProvider; }
    void SetStorageName(const UString& Name) { FStorageName = Name; }
    const UString& GetStorageName() const { return FStorageName; }

    std::int32_t GetVersion() const { return FtbsCertificate.FVersion; }
    const ByteString& GetSerialNumber() const { return FtbsCertificate.FSerialNumber; }
    bool GetNegativeSerial() const { return FNegativeSerial; }
    const TTBSCertificate& GetTBSCertificate() const { return FtbsCertificate; }
    const TValidity& GetValidity() const { return FtbsCertificate.FValidity; }
    const TAlgorithmIdentifier* GetSignatureAlgorithm() const { return FSignatureAlgorithm.get(); }
    const ByteString& GetSignatureValue() const { return FSignatureValue; }
    const TName& GetIssuerName() const { return FIssuerName; }
    const TName& GetSubjectName() const { return FSubjectName; }
    const TRelativeDistinguishedName& GetIssuerRDN() const { return FIssuerRDN; }
    const TRelativeDistinguishedName& GetSubjectRDN() const { return FSubjectRDN; }
    const TCertificateExtensions& GetExtensions() const { return FCertificateExtensions; }
    // The subject's public key, or null when it could not be read.
    TPublicKeyMaterial* GetKeyMaterial() const { return FKeyMaterial.get(); }
    // Replaces the key material: the certificate storage binds a token
    // certificate to its key pair this way, since a token provider cannot
    // import the public key that loading reads.
    void SetKeyMaterial(std::unique_ptr<TPublicKeyMaterial> Material) {
        FKeyMaterial = std::move(Material);
    }
    // 255 while a parse runs (and after one that failed), 0 after success.
    std::uint8_t GetErrorCode() const { return FErrorCode; }
    std::int32_t GetCertificateOffset() const { return FCertificateOffset; }
    std::int32_t GetCertificateSize() const { return FCertificateSize; }

private:
    void ClearData();
    void Parse();
    void ParseTBS(const TASN1ConstrainedTag& Tbs);
    void ReadName(const TASN1ConstrainedTag& Name, TRelativeDistinguishedName& RDN, TName& Fields);
    void LoadKeyMaterial();
    ByteString RawContent(const TASN1CustomTag& Tag) const;
    ByteString RawElement(const TASN1CustomTag& Tag) const;
    ByteString WriteName(const TRelativeDistinguishedName& RDN, const char* EmptyMessage) const;

    TTBSCertificate FtbsCertificate;
    std::unique_ptr<TAlgorithmIdentifier> FSignatureAlgorithm;
    ByteString FSignatureValue;
    TName FIssuerName;
    TName FSubjectName;
    bool FNegativeSerial = false;
    std::uint8_t FErrorCode = 0;
    ByteString FPData;
    std::int32_t FAllSize = 0;
    std::int32_t FCertificateSize = 0;
    std::int32_t FCertificateOffset = 0;
    TCertificateExtensions FCertificateExtensions;
    TRelativeDistinguishedName FIssuerRDN;
    TRelativeDistinguishedName FSubjectRDN;
    std::unique_ptr<TPublicKeyMaterial> FKeyMaterial;
    bool FUseUTF8 = false;
    TCustomCryptoProvider* FCryptoProvider = nullptr;
    UString FStorageName;
};

} // namespace qr
