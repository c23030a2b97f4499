// Wrappers for the token objects seen through a session, and attribute reading.
#pragma once

#include "pkcs11/Cryptoki.h"
#include "platform/Text.h"

#include <cstdint>
#include <memory>

namespace qr {

class TPKCS11Module;
class TPKCS11SlotInfo;
class TPKCS11SessionInfo;
class TSessionCryptoProvider;

enum TPKCS11ObjectType {
    otUnknown = 0,
    otData = 1,
    otCertificate = 2,
    otX509Certificate = 3,
    otWTLSCertificate = 4,
    otX509AttributeCertificate = 5,
    otPublicKey = 6,
    otPrivateKey = 7,
    otSecretKey = 8,
    otHardwareFeature = 9,
    otDomainParameters = 10,
    otMechanism = 11,
    otVendorDefined = 12,
};

// Reading one attribute of one object: a length query, then the value.
struct TPKCS11Utils {
    // Throws EPKCS11Error (function C_GetAttributeValue) when the token refuses.
    static ByteString GetObjectAttribute(const TPKCS11Module* module, CK_SESSION_HANDLE session,
                                         CK_ATTRIBUTE_TYPE attribute, CK_OBJECT_HANDLE object);
    // The default instead of a failure.
    static ByteString GetBufferTypeAttribute(const TPKCS11Module* module, CK_SESSION_HANDLE session,
                                             CK_ATTRIBUTE_TYPE attribute, CK_OBJECT_HANDLE object,
                                             const ByteString& defaultValue);
    // One CK_ULONG in the platform's width and byte order; any failure, or a
    // value of another length, gives the default.
    static CK_ULONG GetULongAttribute(const TPKCS11Module* module, CK_SESSION_HANDLE session,
                                      CK_ATTRIBUTE_TYPE attribute, CK_OBJECT_HANDLE object,
                                      CK_ULONG defaultValue);
};

// A token object of a session. Every getter reads the attribute from the token.
class TPKCS11Object {
public:
    TPKCS11Object(TPKCS11Module* module, TSessionCryptoProvider* cryptoProvider,
                  bool compatibleMode, CK_OBJECT_HANDLE handle, TPKCS11SlotInfo* slot,
                  TPKCS11SessionInfo* session);
    virtual ~TPKCS11Object() = default;
    TPKCS11Object(const TPKCS11Object&) = delete;
    TPKCS11Object& operator=(const TPKCS11Object&) = delete;

    // Sets the object type and class of the wrapper class.
    virtual void Init();
    // Checks that the wrapper belongs to a session; throws EPKCS11ModuleError otherwise.
    virtual void Load();
    // Fills the cached properties (used only when caching is on).
    virtual void ReadProperties();

    // Creates the wrapper class for a class / certificate type and calls Init.
    static std::unique_ptr<TPKCS11Object>
    Create(CK_OBJECT_CLASS objectClass, CK_CERTIFICATE_TYPE certificateType, TPKCS11Module* module,
           TSessionCryptoProvider* cryptoProvider, bool compatibleMode, CK_OBJECT_HANDLE handle,
           TPKCS11SlotInfo* slot, TPKCS11SessionInfo* session);

    TPKCS11Module* Module() const { return FModule; }
    TPKCS11SessionInfo* Session() const { return FSession; }
    TPKCS11SlotInfo* SlotInfo() const { return FSlotInfo; }
    CK_OBJECT_HANDLE Handle() const { return FHandle; }
    TPKCS11ObjectType ObjectType() const { return FObjectType; }
    std::int32_t ObjectClass() const { return FObjectClass; }
    void SetObjectClass(std::int32_t c) { FObjectClass = c; }
    bool CompatibleMode() const { return FCompatibleMode; }
    // The session's crypto provider; null when the session has none yet, in
    // which case the crypto layer's default token provider stands in.
    TSessionCryptoProvider* CryptoProvider() const { return FCryptoProvider; }

    // Throws EPKCS11Error when the token refuses the read.
    ByteString ReadAttribute(CK_ATTRIBUTE_TYPE attribute) const;
    bool GetToken() const;
    bool GetPrivate() const;
    bool GetModifiable() const;
    UString GetLabel() const;

protected:
    bool ReadBool(CK_ATTRIBUTE_TYPE attribute, bool cached) const;

    TPKCS11Module* FModule;
    TPKCS11SessionInfo* FSession;
    TPKCS11SlotInfo* FSlotInfo;
    CK_OBJECT_HANDLE FHandle;
    TPKCS11ObjectType FObjectType = otUnknown;
    std::int32_t FObjectClass = -1;
    bool FCompatibleMode;
    TSessionCryptoProvider* FCryptoProvider;
    bool FPropToken = false;
    bool FPropPrivate = false;
    bool FPropModifiable = false;
    UString FPropLabel;
    CK_ULONG FPropSize = 0;
    bool FUseCachedProperties = false;
};

class TPKCS11DataObject : public TPKCS11Object {
public:
    using TPKCS11Object::TPKCS11Object;
    void Init() override;
};

class TPKCS11CertificateObject : public TPKCS11Object {
public:
    using TPKCS11Object::TPKCS11Object;
    void Init() override;
    ByteString GetSubject() const { return ReadAttribute(CKA_SUBJECT); }
    ByteString GetKeyID() const { return ReadAttribute(CKA_ID); }
    ByteString GetIssuer() const { return ReadAttribute(CKA_ISSUER); }
    ByteString GetSerialNumber() const { return ReadAttribute(CKA_SERIAL_NUMBER); }
    ByteString GetCertValue() const { return ReadAttribute(CKA_VALUE); }
};

class TPKCS11X509CertificateObject : public TPKCS11CertificateObject {
public:
    using TPKCS11CertificateObject::TPKCS11CertificateObject;
    void Init() override;
};

class TPKCS11WTLSCertificateObject : public TPKCS11CertificateObject {
public:
    using TPKCS11CertificateObject::TPKCS11CertificateObject;
    void Init() override;
};

class TPKCS11X509AttributeCertificateObject : public TPKCS11CertificateObject {
public:
    using TPKCS11CertificateObject::TPKCS11CertificateObject;
    void Init() override;
};

class TPKCS11KeyObject : public TPKCS11Object {
public:
    using TPKCS11Object::TPKCS11Object;
    // The raw CKA_KEY_TYPE (CKK_RSA, ...), or CK_UNAVAILABLE_INFORMATION when unreadable.
    CK_KEY_TYPE GetKeyType() const;
    ByteString GetKeyID() const { return ReadAttribute(CKA_ID); }
    ByteString GetSubject() const { return ReadAttribute(CKA_SUBJECT); }
};

class TPKCS11PublicKeyObject : public TPKCS11KeyObject {
public:
    using TPKCS11KeyObject::TPKCS11KeyObject;
    void Init() override;
};

class TPKCS11PrivateKeyObject : public TPKCS11KeyObject {
public:
    using TPKCS11KeyObject::TPKCS11KeyObject;
    void Init() override;
};

class TPKCS11SecretKeyObject : public TPKCS11KeyObject {
public:
    using TPKCS11KeyObject::TPKCS11KeyObject;
    void Init() override;
};

class TPKCS11DomainParametersObject : public TPKCS11Object {
public:
    using TPKCS11Object::TPKCS11Object;
    void Init() override;
};

} // namespace qr
