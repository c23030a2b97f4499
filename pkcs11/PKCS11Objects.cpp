/*
 * Reads attributes from a token and builds the wrapper that stands for one object handle. The
 * attribute readers are layered: GetObjectAttribute makes the calls and throws,
 * GetBufferTypeAttribute turns its failures into a default, and GetULongAttribute decodes a number
 * on top of that. Create picks the wrapper class from the object's class and certificate type and
 * then runs Init on it, while Load is a separate check left to the caller. A wrapper keeps plain
 * pointers to its module, session and slot, so those must outlive it.
 */
#include "pkcs11/PKCS11Objects.h"

#include "pkcs11/PKCS11Base.h"
#include "pkcs11/PKCS11Session.h"

#include <cstring>

namespace qr {

ByteString TPKCS11Utils::GetObjectAttribute(const TPKCS11Module* module, CK_SESSION_HANDLE session,
                                            CK_ATTRIBUTE_TYPE attribute, CK_OBJECT_HANDLE object) {
    // A null pValue makes the first call report only the length, in ulValueLen. Both calls leave
    // their result in rv, so one check at the end serves them both.
    CK_ATTRIBUTE a{attribute, nullptr, 0};
    CK_RV rv = module->Call(&CK_FUNCTION_LIST::C_GetAttributeValue, session, object, &a, 1UL);
    ByteString value;
    // A library answering CKR_OK with "unavailable" as the length is broken;
    // allocating that much would be worse than a failure.
    if (rv == CKR_OK && a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        rv = CKR_GENERAL_ERROR;
    // This has to stand before the resize, because the length comes from the module and would
    // otherwise decide how much memory is taken. A value of exactly 16777216 bytes is still read;
    // one byte more throws.
    if (rv == CKR_OK && a.ulValueLen > PKCS11_MAX_ATTRIBUTE_LENGTH)
        PKCS11ImpossibleAnswer(&CK_FUNCTION_LIST::C_GetAttributeValue, "an attribute length of",
                               a.ulValueLen);
    // A length of zero skips the second call and returns an empty value, so only the exception
    // tells a refused attribute from an empty one.
    if (rv == CKR_OK && a.ulValueLen > 0) {
        value.resize(a.ulValueLen);
        a.pValue = value.data();
        rv = module->Call(&CK_FUNCTION_LIST::C_GetAttributeValue, session, object, &a, 1UL);
        // The second answer may be shorter than the first, say 20 bytes after 32 were announced.
        // The tail is cut so that filler is not taken for data.
        if (rv == CKR_OK && a.ulValueLen < value.size())
            value.resize(a.ulValueLen);
    }
    PKCS11CheckError(&CK_FUNCTION_LIST::C_GetAttributeValue, rv);
    return value;
}

ByteString TPKCS11Utils::GetBufferTypeAttribute(const TPKCS11Module* module,
                                                CK_SESSION_HANDLE session,
                                                CK_ATTRIBUTE_TYPE attribute,
                                                CK_OBJECT_HANDLE object,
                                                const ByteString& defaultValue) {
    // Catching the base class covers a refused read and a length beyond the bound alike.
    // Exceptions of other kinds, such as a failed allocation, still pass through.
    try {
        return GetObjectAttribute(module, session, attribute, object);
    } catch (const ESecurityError&) {
        return defaultValue;
    }
}

CK_ULONG TPKCS11Utils::GetULongAttribute(const TPKCS11Module* module, CK_SESSION_HANDLE session,
                                         CK_ATTRIBUTE_TYPE attribute, CK_OBJECT_HANDLE object,
                                         CK_ULONG defaultValue) {
    const ByteString v = GetBufferTypeAttribute(module, session, attribute, object, {});
    // A failed read arrives here as an empty value and fails this test too. The exact size also
    // guarantees that the copy below fills the whole number, and memcpy needs no alignment from
    // the byte buffer.
    if (v.size() != sizeof(CK_ULONG))
        return defaultValue;
    CK_ULONG out = 0;
    std::memcpy(&out, v.data(), sizeof out);
    return out;
}

TPKCS11Object::TPKCS11Object(TPKCS11Module* module, TSessionCryptoProvider* cryptoProvider,
                             bool compatibleMode, CK_OBJECT_HANDLE handle, TPKCS11SlotInfo* slot,
                             TPKCS11SessionInfo* session)
    : FModule(module), FSession(session), FSlotInfo(slot), FHandle(handle),
      FCompatibleMode(compatibleMode), FCryptoProvider(cryptoProvider) {}

void TPKCS11Object::Init() {
    FObjectType = otUnknown;
    FObjectClass = -1;
}

void TPKCS11Object::Load() {
    // Zero is CK_INVALID_HANDLE in PKCS#11, so a wrapper made from a call that delivered no object
    // is refused here.
    if (!FModule || !FSession || !FSlotInfo || FHandle == 0)
        throw EPKCS11ModuleError("Object does not belong to any PKCS #11 session");
}

// An unreadable attribute does not stop the fill: its flag becomes false or the label becomes
// empty.
void TPKCS11Object::ReadProperties() {
    FPropToken = ReadBool(CKA_TOKEN, false);
    FPropPrivate = ReadBool(CKA_PRIVATE, false);
    FPropModifiable = ReadBool(CKA_MODIFIABLE, false);
    FPropLabel = Utf8BytesToUtf16(
        TPKCS11Utils::GetBufferTypeAttribute(FModule, FSession->Handle(), CKA_LABEL, FHandle, {}));
    // Any failure only leaves the size unknown: many tokens do not report it.
    CK_ULONG size = 0;
    const CK_RV rv =
        FModule->Call(&CK_FUNCTION_LIST::C_GetObjectSize, FSession->Handle(), FHandle, &size);
    if (rv == CKR_OK)
        FPropSize = size;
}

ByteString TPKCS11Object::ReadAttribute(CK_ATTRIBUTE_TYPE attribute) const {
    return TPKCS11Utils::GetObjectAttribute(FModule, FSession->Handle(), attribute, FHandle);
}

bool TPKCS11Object::ReadBool(CK_ATTRIBUTE_TYPE attribute, bool cached) const {
    if (FUseCachedProperties)
        return cached;
    const ByteString v =
        TPKCS11Utils::GetBufferTypeAttribute(FModule, FSession->Handle(), attribute, FHandle, {});
    // A CK_BBOOL is one byte: 0x01 gives true and 0x00 false. An unreadable value is empty and so
    // also gives false.
    return v.size() == 1 && v[0] != CK_FALSE;
}

bool TPKCS11Object::GetToken() const {
    return ReadBool(CKA_TOKEN, FPropToken);
}
bool TPKCS11Object::GetPrivate() const {
    return ReadBool(CKA_PRIVATE, FPropPrivate);
}
bool TPKCS11Object::GetModifiable() const {
    return ReadBool(CKA_MODIFIABLE, FPropModifiable);
}

UString TPKCS11Object::GetLabel() const {
    if (FUseCachedProperties)
        return FPropLabel;
    return Utf8BytesToUtf16(
        TPKCS11Utils::GetBufferTypeAttribute(FModule, FSession->Handle(), CKA_LABEL, FHandle, {}));
}

CK_KEY_TYPE TPKCS11KeyObject::GetKeyType() const {
    // The default cannot be 0, because 0 is CKK_RSA and an unreadable key would pass for an RSA
    // key.
    return TPKCS11Utils::GetULongAttribute(FModule, FSession->Handle(), CKA_KEY_TYPE, FHandle,
                                           CK_UNAVAILABLE_INFORMATION);
}

// The class numbers in these overrides equal the CKO_ constants, from 0 for data to 6 for domain
// parameters. All certificate wrappers share class 1 and differ only in their object type.
void TPKCS11DataObject::Init() {
    FObjectType = otData;
    FObjectClass = 0;
}
void TPKCS11CertificateObject::Init() {
    FObjectType = otCertificate;
    FObjectClass = 1;
}
void TPKCS11X509CertificateObject::Init() {
    FObjectType = otX509Certificate;
    FObjectClass = 1;
}
void TPKCS11WTLSCertificateObject::Init() {
    FObjectType = otWTLSCertificate;
    FObjectClass = 1;
}
void TPKCS11X509AttributeCertificateObject::Init() {
    FObjectType = otX509AttributeCertificate;
    FObjectClass = 1;
}
void TPKCS11PublicKeyObject::Init() {
    FObjectType = otPublicKey;
    FObjectClass = 2;
}
void TPKCS11PrivateKeyObject::Init() {
    FObjectType = otPrivateKey;
    FObjectClass = 3;
}
void TPKCS11SecretKeyObject::Init() {
    FObjectType = otSecretKey;
    FObjectClass = 4;
}
void TPKCS11DomainParametersObject::Init() {
    FObjectType = otDomainParameters;
    FObjectClass = 6;
}

std::unique_ptr<TPKCS11Object>
TPKCS11Object::Create(CK_OBJECT_CLASS objectClass, CK_CERTIFICATE_TYPE certificateType,
                      TPKCS11Module* module, TSessionCryptoProvider* cryptoProvider,
                      bool compatibleMode, CK_OBJECT_HANDLE handle, TPKCS11SlotInfo* slot,
                      TPKCS11SessionInfo* session) {
    // The lambda has no argument from which T could be deduced, hence the explicit operator()
    // calls below.
    auto make = [&]<typename T>() -> std::unique_ptr<TPKCS11Object> {
        return std::make_unique<T>(module, cryptoProvider, compatibleMode, handle, slot, session);
    };
    std::unique_ptr<TPKCS11Object> obj;
    switch (objectClass) {
    case CKO_DATA:
        obj = make.operator()<TPKCS11DataObject>();
        break;
    case CKO_CERTIFICATE:
        switch (certificateType) {
        case CKC_X_509:
            obj = make.operator()<TPKCS11X509CertificateObject>();
            break;
        case CKC_X_509_ATTR_CERT:
            obj = make.operator()<TPKCS11X509AttributeCertificateObject>();
            break;
        case CKC_WTLS:
            obj = make.operator()<TPKCS11WTLSCertificateObject>();
            break;
        default:
            // A certificate type without a wrapper of its own still gets the certificate getters.
            obj = make.operator()<TPKCS11CertificateObject>();
        }
        break;
    case CKO_PUBLIC_KEY:
        obj = make.operator()<TPKCS11PublicKeyObject>();
        break;
    case CKO_PRIVATE_KEY:
        obj = make.operator()<TPKCS11PrivateKeyObject>();
        break;
    case CKO_SECRET_KEY:
        obj = make.operator()<TPKCS11SecretKeyObject>();
        break;
    default:
        // Hardware features, domain parameters, mechanisms, vendor classes and
        // objects whose class could not be read get the plain wrapper.
        obj = make.operator()<TPKCS11Object>();
    }
    // Init is virtual and must wait until the object is complete: called from the base
    // constructor, it would run the base version and leave the type at otUnknown.
    obj->Init();
    return obj;
}

} // namespace qr
