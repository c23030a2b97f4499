// Adding certificates to the token: the certificate object's template, the
// C_CreateObject retry, the optional public-key object and the link to the
// session's private key.
#include "certs/X509.h"
#include "crypto/CryptoProvUtils.h"
#include "crypto/KeyMaterial.h"
#include "crypto/SHA1.h"
#include "formats/AlgorithmIdentifier.h"
#include "platform/AnsiCodePage.h"
#include "platform/Random.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"

namespace qr {

namespace {

// Strips the OCTET STRING wrapper from a key identifier extension and returns the bytes inside.
// The bytes 04 14 followed by 20 more give len 20 and start 2, and 2 + 20 matches the size of 22,
// so those 20 bytes come back. Every other shape gives an empty result, which DeriveID takes as
// having no identifier.
ByteString KeyIdentifierOf(const ByteString& value) {
    if (value.size() < 2 || value[0] != 0x04)
        return {};
    std::size_t len = value[1], start = 2;
    // Of the long length forms only the one with a single length byte is read: 04 81 80 means 128
    // bytes from offset 3. A first length byte of 0x80, or of 0x82 and above, ends in the next
    // branch.
    if (len == 0x81 && value.size() >= 3) {
        len = value[2];
        start = 3;
    } else if (len >= 0x80) {
        return {};
    }
    // Equality refuses both a truncated value and one with trailing bytes.
    if (start + len != value.size())
        return {};
    return ByteString(value.begin() + static_cast<std::ptrdiff_t>(start), value.end());
}

bool HoldsExportablePrivateKey(const TX509Certificate& certificate) {
    TPublicKeyMaterial* material = certificate.GetKeyMaterial();
    return material != nullptr && material->GetKey() != nullptr && !material->GetIsPublicKey() &&
           material->GetExportable();
}

} // namespace

// The session reports a position within its own list, while callers need one across all sessions,
// so the object counts of the earlier sessions are added. With 3 objects in session 0, position 5
// in session 1 becomes 8. The index holds only as long as the lists before it keep their lengths.
int TPKCS11CertStorage::AddObject(int SessionIndex, TPKCS11ObjectType ObjectType, bool Token,
                                  bool Private, bool Modifiable,
                                  const TPKCS11AttributeList& Attributes) {
    CheckSessionIndex(SessionIndex);
    std::size_t before = 0;
    for (int i = 0; i < SessionIndex; ++i)
        before += FSessionList[i]->GetObjectCount();
    const std::size_t position =
        FSessionList[SessionIndex]->AddObject(ObjectType, Token, Private, Modifiable, Attributes);
    return static_cast<int>(before + position);
}

void TPKCS11CertStorage::Add(const TX509Certificate& X509Certificate, bool CopyPrivateKey) {
    // Tested here so that an opened storage without sessions fails in the same way as a closed
    // one.
    if (!FOpened || FSessionList.empty())
        NotOpened();
    Add(0, X509Certificate, CopyPrivateKey, false);
}

void TPKCS11CertStorage::Add(int SessionIndex, const TX509Certificate& X509Certificate,
                             bool CopyPrivateKey, bool Exportable) {
    Add(SessionIndex, X509Certificate, CopyPrivateKey, Exportable, {}, {});
}

// Compares the CKA_ID of every object in every session of this storage, whatever its type, so an
// ID carried only by a private key counts as taken too.
bool TPKCS11CertStorage::IDInUse(const ByteString& ID) const {
    for (const TPKCS11SessionInfo* s : FSessionList)
        for (std::size_t i = 0; i < s->GetObjectCount(); ++i) {
            const TPKCS11Object* o = s->GetObjects(i);
            if (TPKCS11Utils::GetBufferTypeAttribute(o->Module(), s->Handle(), CKA_ID, o->Handle(),
                                                     {}) == ID)
                return true;
        }
    return false;
}

// Prefers the certificate's own key identifier and falls back to the SHA-1 of the whole encoded
// certificate, 20 bytes. To link a certificate to a key already on the token, pass that key's ID
// to Add: a derived ID that the key already carries is replaced below when pcsoUniqueIDs is set.
ByteString TPKCS11CertStorage::DeriveID(const TX509Certificate& Certificate) const {
    // Encoded OID content: 0x55 is 2 * 40 + 5, then 0x1D is 29 and 0x0E is 14.
    static const ByteString kSubjectKeyIdentifier{0x55, 0x1D, 0x0E}; // 2.5.29.14
    ByteString id;
    if (const TCertificateExtension* ski = Certificate.GetExtensions().Find(kSubjectKeyIdentifier))
        id = KeyIdentifierOf(ski->Value);
    if (id.empty()) {
        const auto digest = SHA1(Certificate.SaveToBytes());
        id.assign(digest.begin(), digest.end());
    }
    // Draws again until no listed object has the ID. Without the option a duplicate is accepted as
    // it is.
    if ((FPKCS11Options & pcsoUniqueIDs) != 0)
        while (IDInUse(id))
            id = RandomBytes(20);
    return id;
}

// Gives the public key the same ID and label as its certificate, so that the two can be matched on
// the token.
void TPKCS11CertStorage::AddPublicKeyObject(int SessionIndex, const TX509Certificate& Certificate,
                                            const ByteString& ID, const ByteString& Label) {
    auto* rsa = dynamic_cast<TRSAKeyMaterial*>(Certificate.GetKeyMaterial());
    // Null also when the certificate has no key material. The return is silent, so Add still
    // writes the certificate.
    if (rsa == nullptr)
        return; // only RSA keys can be written as token objects here
    TPKCS11AttributeList list;
    list.AddULong(CKA_KEY_TYPE, CKK_RSA);
    list.Add(CKA_LABEL, Label);
    list.Add(CKA_ID, ID);
    list.Add(CKA_SUBJECT, Certificate.WriteSubject());
    list.Add(CKA_MODULUS, rsa->GetM());
    list.Add(CKA_PUBLIC_EXPONENT, rsa->GetE());
    AddObject(SessionIndex, otPublicKey, true, false, true, list);
}

// Builds the whole template first, then writes to the token in the chosen order, and lists a
// context last. The lock is held from the first change to the end and is released by any exception
// on the way.
void TPKCS11CertStorage::Add(int SessionIndex, const TX509Certificate& X509Certificate,
                             bool CopyPrivateKey, bool Exportable, const ByteString& ID,
                             const ByteString& KeyLabel) {
    CheckSessionIndex(SessionIndex);
    std::unique_lock<TSharedResource> lock(FSharedResource);
    // Set before anything is written, so a failure halfway still leaves the chains marked for
    // rebuilding.
    FRebuildChains = true;
    TPKCS11SessionInfo* session = FSessionList[SessionIndex];

    TCertStorageImportOrder order = FImportOrder;
    if (order == csioAuto)
        order = session->GetTokenProp(kTokenPropKeyFirst) ? csioKeyFirst : csioCertificateFirst;

    TPKCS11AttributeList list;
    ByteString label = KeyLabel;
    // An issuer named "Demo CA" and a subject named "user01" give "Demo CA | user01".
    if (label.empty())
        label = ToAnsi(X509Certificate.GetIssuerName().CommonName + u" | " +
                       X509Certificate.GetSubjectName().CommonName);
    list.Add(CKA_LABEL, label);
    list.Add(CKA_SUBJECT, X509Certificate.WriteSubject());
    list.Add(CKA_ISSUER, X509Certificate.WriteIssuer());
    list.Add(CKA_SERIAL_NUMBER, X509Certificate.WriteSerialNumber());
    // Fixed once, before either object exists. Deriving it again after the public key was written
    // would find the ID in use and pick another.
    const ByteString id = ID.empty() ? DeriveID(X509Certificate) : ID;
    list.Add(CKA_ID, id);
    std::size_t size = 0;
    // The call without a buffer only obtains the size; the second one fills the buffer, and the
    // resize trims it to the length reported then.
    X509Certificate.SaveToBuffer(nullptr, size);
    ByteString der(size);
    X509Certificate.SaveToBuffer(der.data(), size);
    der.resize(size);
    list.Add(CKA_VALUE, std::move(der));

    auto writeKeys = [&] {
        if (CopyPrivateKey && HoldsExportablePrivateKey(X509Certificate))
            // Certificates here never carry a private key (they are loaded
            // from DER or PEM), so there is nothing this could copy.
            throw ECertStorageError("Copying a private key to the token is not supported");
        if ((FPKCS11Options & pcsoCreatePublicKeyObjects) != 0)
            AddPublicKeyObject(SessionIndex, X509Certificate, id, label);
    };
    (void)Exportable; // applies only to a copied private key

    // csioAuto has been resolved above, so writeKeys runs either here or after the certificate,
    // not twice.
    if (order == csioKeyFirst)
        writeKeys();
    const int index = AddObject(SessionIndex, otX509Certificate, true, false, true, list);
    // The index is turned into an object at once, before writeKeys can add another one to the
    // session.
    TPKCS11Object* object = GetPKCS11Object(index);
    if (order == csioCertificateFirst)
        writeKeys();

    std::unique_ptr<TPKCS11StgCtx> ctx = MakeStgCtx(session, object, sctCertificate);
    ctx->Cert = std::make_unique<TX509Certificate>();
    // The context keeps its own copy, so the caller's certificate may go away after Add returns.
    X509Certificate.Clone(*ctx->Cert, true);
    ctx->Cert->SetCryptoProvider(dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider()));
    ctx->Cert->SetStorageName(kStorageName);
    // Taken before the move, which empties ctx but leaves the context at the same address.
    TPKCS11StgCtx& added = *ctx;
    FCtxList.push_back(std::move(ctx));
    // Runs once the context is listed, so if it throws, the context stays in FCtxList.
    UpdateCertificate(added);
}

} // namespace qr
