#include "token/PKCS11CertStorage.h"

#include "certs/X509.h"
#include "crypto/CryptoProvUtils.h"
#include "crypto/KeyMaterial.h"
#include "crypto/SHA1.h"
#include "formats/ASN1Tree.h"
#include "formats/AlgorithmIdentifier.h"
#include "platform/AnsiCodePage.h"
#include "platform/Random.h"
#include "token/CryptoProvPKCS11.h"

#include <algorithm>
#include <mutex>

namespace qr {

namespace {

// The algorithm constant of a Cryptoki key type, or ALGORITHM_NONE.
std::int32_t AlgorithmOfKeyType(CK_KEY_TYPE type) {
    switch (type) {
    case CKK_RSA:
        return ALGORITHM_RSA;
    case CKK_DSA:
        return ALGORITHM_DSA;
    case CKK_EC:
        return ALGORITHM_EC;
    default:
        return ALGORITHM_NONE;
    }
}

void RemoveContextsOf(std::vector<std::unique_ptr<TPKCS11StgCtx>>& list,
                      const TPKCS11SessionInfo* session) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [session](const auto& c) { return c->Session == session; }),
               list.end());
}

} // namespace

std::unique_ptr<TPKCS11StgCtx> MakeStgCtx(TPKCS11SessionInfo* Session, TPKCS11Object* Object,
                                          TPKCS11StgCtxType Type) {
    auto ctx = std::make_unique<TPKCS11StgCtx>();
    ctx->SlotInfo = Session->Slot();
    ctx->Session = Session;
    ctx->Handle = Object->Handle();
    (Type == sctKey ? ctx->FKeyObject : ctx->FCertObject) = Object;
    ctx->FCtxType = Type;
    return ctx;
}

namespace {

constexpr char kIndexOutOfBounds[] = "Index out of bounds";

// The one bounds check of the storage's lists. The session checks of the add
// and the close carry the code suffix; the others do not.
void CheckIndex(int Index, std::size_t Count, bool CodeSuffix = false) {
    if (Index >= 0 && static_cast<std::size_t>(Index) < Count)
        return;
    if (CodeSuffix)
        throw ECertStorageError(kIndexOutOfBounds, 0, kFake);
    throw ECertStorageError(kIndexOutOfBounds);
}

bool HasRSAPublicKey(const TX509Certificate& certificate) {
    return dynamic_cast<const TRSAAlgorithmIdentifier*>(
               certificate.GetTBSCertificate().FSubjectPublicKeyInfo.FAlgorithm.get()) != nullptr;
}

// The RSA modulus of the certificate's subject public key (the RSAPublicKey
// inside the BIT STRING, RFC 8017 A.1.1), without leading zero bytes; empty
// when the key is not RSA or cannot be read.
ByteString CertificateModulus(const TX509Certificate& certificate) {
    if (!HasRSAPublicKey(certificate))
        return {};
    const ByteString& raw = certificate.GetTBSCertificate().FSubjectPublicKeyInfo.FRawKey;
    if (raw.size() < 2 || raw[0] != 0)
        return {};
    try {
        TASN1ConstrainedTag root;
        if (!root.LoadFromBuffer(raw.data() + 1, static_cast<std::int64_t>(raw.size() - 1)) ||
            root.GetCount() != 1)
            return {};
        const TASN1ConstrainedTag* key = root.GetField(0)->AsConstrained();
        if (key == nullptr || key->TagId() != 0x30 || key->GetCount() != 2)
            return {};
        const TASN1CustomTag* n = key->GetField(0);
        if (n->GetConstrained() || n->TagId() != 0x02)
            return {};
        return StripLeadingZeros(static_cast<const TASN1SimpleTag*>(n)->Content());
    } catch (const std::exception&) {
        return {};
    }
}

// The CKA_MODULUS of a key object, without leading zero bytes; empty when
// it cannot be read.
ByteString KeyModulus(const TPKCS11Object& key) {
    try {
        return StripLeadingZeros(key.ReadAttribute(CKA_MODULUS));
    } catch (const ESecurityError&) {
        return {};
    }
}

// Names the token key object `keyHandle` in the certificate's key material,
// which is made on the session's provider when the certificate has none there.
void BindKeyMaterial(TX509Certificate& certificate, TPKCS11CryptoProvider* provider,
                     CK_OBJECT_HANDLE keyHandle, CK_SESSION_HANDLE sessionHandle) {
    TPublicKeyMaterial* material = certificate.GetKeyMaterial();
    if (material == nullptr || material->GetKey() == nullptr ||
        material->GetProvider() != provider) {
        if (provider == nullptr || !HasRSAPublicKey(certificate))
            return;
        certificate.SetKeyMaterial(std::make_unique<TRSAKeyMaterial>(provider));
        material = certificate.GetKeyMaterial();
    }
    material->GetKey()->SetKeyProp(KEYPROP_PKCS11_KEY_HANDLE, HandleProp(keyHandle));
    material->GetKey()->SetKeyProp(KEYPROP_PKCS11_SESSION_HANDLE, HandleProp(sessionHandle));
}

} // namespace

// ---- Contexts and the listener -------------------------------------------------

TPKCS11StgCtx::~TPKCS11StgCtx() {
    // The certificate's key material goes back to the session's provider first.
    Cert.reset();
    Key.reset();
}

void TPKCS11ConsumerCertStorage::CloseAllSessions(TPKCS11SlotInfo* slot) {
    FOwner->CloseAllSessions(slot);
}

CK_RV TPKCS11ConsumerCertStorage::HandleNotification(CK_SESSION_HANDLE session,
                                                     CK_NOTIFICATION event) {
    return FOwner->HandleNotification(session, event);
}

void TPKCS11ConsumerCertStorage::RescanContents(TPKCS11SessionInfo* session) {
    session->ClearObjectInstances();
    try {
        session->RefreshObjectList();
    } catch (const ESecurityError&) {
        // As after opening a session: keep whatever was listed. The login or
        // logout that asked for the rescan has already happened on the token.
    }
    FOwner->RefreshCertificateContexts(session);
}

void TPKCS11ConsumerCertStorage::UpdateContents(TPKCS11SessionInfo*) {}

ByteString TPKCS11ConsumerCertStorage::GetUniqueID() const {
    return FOwner->UniqueID();
}

// ---- Storage ---------------------------------------------------------------------

TPKCS11CertStorage::TPKCS11CertStorage() : FUniqueID(RandomBytes(16)), FPKCS11Consumer(this) {}

TPKCS11CertStorage::~TPKCS11CertStorage() {
    try {
        Close();
    } catch (...) {
        // A destructor must not throw; Close already swallows session failures.
    }
}

void TPKCS11CertStorage::NotOpened() {
    throw ECertStorageError("PKCS#11 storage is not opened", -1, kFake);
}

void TPKCS11CertStorage::SetDLLName(const UString& name) {
    if (name == FDLLName)
        return;
    if (FOpened)
        Close();
    FDLLName = name;
}

TPKCS11CryptoProvider& TPKCS11CertStorage::GetSuitableCryptoProvider() const {
    return FCryptoProvider != nullptr ? *FCryptoProvider : PKCS11CryptoProvider();
}

void TPKCS11CertStorage::Open() {
    if (FOpened)
        return;
    if (FDLLName.empty())
        throw ECertStorageError("No PKCS#11 provider DLL has been specified");
    TPKCS11ModuleUse module = TPKCS11ModuleUse::Load(
        FDLLName, FTrySingleThreadedMode, (FPKCS11Options & pcsoAutoRefreshSlotInfo) != 0, false,
        (FPKCS11Options & pcsoOnDemandMode) != 0,
        (FPKCS11Options & pcsoNoImplicitSlotInfoUpdates) != 0);
    // A failure here leaves the storage closed and gives the use back.
    GetSuitableCryptoProvider().SetProviderProp(PROVPROP_DLL_PATH, Utf16ToUtf8Bytes(FDLLName));
    FModule = std::move(module);
    // Slot-event monitoring (semNoMonitoring by default) starts no thread here.
    FOpened = true;
}

void TPKCS11CertStorage::Close() {
    if (!FOpened)
        return;
    if (!FSessionList.empty()) {
        try {
            CloseAllSessions(nullptr);
        } catch (...) {
            // Close always ends closed with the module use given back.
        }
    }
    FOpened = false;
    FModule.Release();
}

TPKCS11SessionInfo* TPKCS11CertStorage::OpenSession(int SlotIndex, bool ReadOnly) {
    if (!FOpened)
        NotOpened();
    if ((FPKCS11Options & pcsoOnDemandMode) != 0 && FModule->GetSessionCount() > 0)
        throw ECertStorageError("Only one session allowed");
    TPKCS11SessionInfo* session =
        FModule->OpenSessionEx(SlotIndex, ReadOnly, &FPKCS11Consumer,
                               (FPKCS11Options & pcsoNoSessionLevelNotifications) == 0);
    session->SetTokenAccessMode(FTokenAccessMode);
    {
        std::unique_lock<TSharedResource> lock(FSharedResource);
        FSessionList.push_back(session);
    }
    session->Slot()->AddConsumer(&FPKCS11Consumer);

    // The session owns its provider; the clone holds its own module use and,
    // once bound, makes sure the slot's mechanism list has been read.
    TProviderPtr<TPKCS11CryptoProvider> clone = GetSuitableCryptoProvider().ClonePKCS11();
    TPKCS11CryptoProvider* provider = clone.get();
    session->SetCryptoProvider(TSessionCryptoProviderPtr(clone.release()));
    provider->SetProviderProp(PROVPROP_SESSION_HANDLE, HandleProp(session->Handle()));

    try {
        RefreshObjectList(IndexOfSession(session));
    } catch (const ESecurityError&) {
        // The session is usable with whatever objects were listed.
    }
    return session;
}

int TPKCS11CertStorage::IndexOfSession(const TPKCS11SessionInfo* session) const {
    auto it = std::find(FSessionList.begin(), FSessionList.end(), session);
    return it == FSessionList.end() ? -1 : static_cast<int>(it - FSessionList.begin());
}

void TPKCS11CertStorage::CheckSessionIndex(int SessionIndex) const {
    if (!FOpened)
        NotOpened();
    CheckIndex(SessionIndex, FSessionList.size(), true);
}

TPKCS11SessionInfo* TPKCS11CertStorage::GetSession(int Index) const {
    CheckIndex(Index, FSessionList.size());
    return FSessionList[Index];
}

void TPKCS11CertStorage::CloseSession(int SessionIndex) {
    CheckSessionIndex(SessionIndex);
    std::unique_lock<TSharedResource> lock(FSharedResource);
    TPKCS11SessionInfo* session = FSessionList[SessionIndex];
    if (session->Slot() != nullptr)
        session->Slot()->RemoveConsumer(&FPKCS11Consumer);
    // Key contexts give their keys back to the session's provider, so they go
    // before the session takes the provider with it.
    ClearCerts(session);
    ClearKeys(session);
    FRebuildChains = true;
    FSessionList.erase(FSessionList.begin() + SessionIndex);
    session->Module()->CloseSession(session);
}

void TPKCS11CertStorage::CloseAllSessions(TPKCS11SlotInfo* Slot) {
    std::unique_lock<TSharedResource> lock(FSharedResource);
    std::size_t i = 0;
    while (i < FSessionList.size()) {
        TPKCS11SessionInfo* session = FSessionList[i];
        if (Slot != nullptr && session->Slot() != Slot) {
            ++i;
            continue;
        }
        if (session->Slot() != nullptr) {
            try {
                session->Logout();
            } catch (...) {
                // Clean-up: the session is closed whatever the logout answered.
            }
        }
        try {
            CloseSession(static_cast<int>(i));
        } catch (...) {
            // Swallowed like the logout.
        }
        if (i < FSessionList.size() && FSessionList[i] == session)
            ++i; // could not be closed; do not try it forever
    }
}

void TPKCS11CertStorage::RefreshObjectList(int SessionIndex) {
    if (!FOpened)
        NotOpened();
    CheckIndex(SessionIndex, FSessionList.size());
    TPKCS11SessionInfo* session = FSessionList[SessionIndex];
    session->ClearObjectInstances();
    try {
        session->RefreshObjectList();
    } catch (...) {
        // The contexts must not keep pointing at the wrappers just freed.
        RefreshCertificateContexts(session);
        throw;
    }
    RefreshCertificateContexts(session);
}

void TPKCS11CertStorage::ClearCerts(TPKCS11SessionInfo* Session) {
    std::unique_lock<TSharedResource> lock(FSharedResource);
    RemoveContextsOf(FCtxList, Session);
}

void TPKCS11CertStorage::ClearKeys(TPKCS11SessionInfo* Session) {
    std::unique_lock<TSharedResource> lock(FSharedResource);
    RemoveContextsOf(FKeyCtxList, Session);
}

void TPKCS11CertStorage::RefreshCertificateContexts(TPKCS11SessionInfo* Session) {
    std::unique_lock<TSharedResource> lock(FSharedResource);
    ClearCerts(Session);
    for (std::size_t i = 0; i < Session->GetObjectCount(); ++i) {
        TPKCS11Object* object = Session->GetObjects(i);
        if (object->ObjectType() != otX509Certificate)
            continue;
        FCtxList.push_back(MakeStgCtx(Session, object, sctCertificate));
        FRebuildChains = true;
    }
    ClearKeys(Session);
    for (std::size_t i = 0; i < Session->GetObjectCount(); ++i) {
        TPKCS11Object* object = Session->GetObjects(i);
        try {
            AddKeyContext(Session, object);
        } catch (const ESecurityError&) {
            // A key the provider cannot represent is simply not listed.
        }
    }
}

void TPKCS11CertStorage::AddKeyContext(TPKCS11SessionInfo* Session, TPKCS11Object* Object) {
    const TPKCS11ObjectType type = Object->ObjectType();
    // Secret keys would need symmetric algorithms, which token providers
    // refuse with their default options; no constants for them exist here.
    if (type != otPublicKey && type != otPrivateKey)
        return;
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(Session->CryptoProvider());
    if (provider == nullptr)
        return;
    const std::int32_t algorithm =
        AlgorithmOfKeyType(static_cast<TPKCS11KeyObject*>(Object)->GetKeyType());
    if (algorithm == ALGORITHM_NONE)
        return;
    std::unique_ptr<TPKCS11StgCtx> ctx = MakeStgCtx(Session, Object, sctKey);
    ctx->Key.reset(provider->CreateKey(algorithm, 0, nullptr));
    const ByteString handle = HandleProp(Object->Handle());
    ctx->Key->SetKeyProp(KEYPROP_PKCS11_KEY_HANDLE, handle);
    if (type == otPublicKey)
        ctx->Key->SetKeyProp(KEYPROP_PKCS11_PUBKEY_HANDLE, handle);
    FKeyCtxList.push_back(std::move(ctx));
}

const TPKCS11StgCtx& TPKCS11CertStorage::GetCertificateContext(int Index) const {
    CheckIndex(Index, FCtxList.size());
    return *FCtxList[Index];
}

const TPKCS11StgCtx& TPKCS11CertStorage::GetKeys(int Index) const {
    CheckIndex(Index, FKeyCtxList.size());
    return *FKeyCtxList[Index];
}

int TPKCS11CertStorage::GetObjectCount() const {
    std::size_t n = 0;
    for (const TPKCS11SessionInfo* s : FSessionList)
        n += s->GetObjectCount();
    return static_cast<int>(n);
}

TPKCS11Object* TPKCS11CertStorage::GetPKCS11Object(int Index) const {
    if (Index >= 0) {
        auto rest = static_cast<std::size_t>(Index);
        for (const TPKCS11SessionInfo* s : FSessionList) {
            if (rest < s->GetObjectCount())
                return s->GetObjects(rest);
            rest -= s->GetObjectCount();
        }
    }
    throw ECertStorageError(kIndexOutOfBounds);
}

CK_RV TPKCS11CertStorage::HandleNotification(CK_SESSION_HANDLE session, CK_NOTIFICATION event) {
    if (!FOnNotification)
        return CKR_OK;
    TPKCS11SessionInfo* info = nullptr;
    for (TPKCS11SessionInfo* s : FSessionList)
        if (s->Handle() == session)
            info = s;
    bool abort = false;
    FOnNotification(*this, info, event, abort);
    return abort ? CKR_CANCEL : CKR_OK;
}

int TPKCS11CertStorage::IndexOfCertificateOfKey(
    int SessionIndex, const std::vector<const TX509Certificate*>& Certificates,
    const ByteString& ID) {
    CheckSessionIndex(SessionIndex);
    std::unique_lock<TSharedResource> lock(FSharedResource);
    std::vector<ByteString> moduli;
    for (TPKCS11Object* key :
         FSessionList[SessionIndex]->GetObjectsBySubjectOrID(otPrivateKey, {}, ID, false, true))
        if (ByteString modulus = KeyModulus(*key); !modulus.empty())
            moduli.push_back(std::move(modulus));
    for (std::size_t i = 0; i < Certificates.size(); ++i) {
        const ByteString modulus = CertificateModulus(*Certificates[i]);
        if (!modulus.empty() && std::find(moduli.begin(), moduli.end(), modulus) != moduli.end())
            return static_cast<int>(i);
    }
    return -1;
}

void TPKCS11CertStorage::UpdateCertificate(TPKCS11StgCtx& Context) {
    std::unique_lock<TSharedResource> lock(FSharedResource);
    TPKCS11SessionInfo* session = Context.Session;
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider());
    if (!Context.Cert) {
        Context.Cert = std::make_unique<TX509Certificate>();
        Context.Cert->SetCryptoProvider(provider);
    }
    auto* object =
        dynamic_cast<TPKCS11X509CertificateObject*>(session->GetObjectByHandle(Context.Handle));
    if (object == nullptr)
        throw ECertStorageError("Unsupported certificate type");

    const ByteString value = TPKCS11Utils::GetBufferTypeAttribute(
        session->Module(), session->Handle(), CKA_VALUE, Context.Handle, {});
    if (!value.empty()) {
        Context.Cert->SetCryptoProvider(provider);
        Context.Cert->LoadFromBuffer(value.data(), value.size());
    }
    Context.Cert->SetStorageName(kStorageName);

    const ByteString id = object->GetKeyID();
    const ByteString subject = object->GetSubject();
    if (id.empty() && subject.empty())
        return;
    const bool strict = (FPKCS11Options & pcsoWeakenedKeySearchCriteria) == 0;
    // Among the keys with the certificate's ID (and no other subject), the one
    // whose modulus is the certificate's: a GENERATE run again leaves a
    // second key pair under the same ID, and only one pair is this one's.
    const ByteString modulus = CertificateModulus(*Context.Cert);
    auto keyOfCertificate = [&](TPKCS11ObjectType type) -> TPKCS11Object* {
        if (modulus.empty())
            return nullptr;
        for (TPKCS11Object* key :
             session->GetObjectsBySubjectOrID(type, subject, id, strict, strict))
            if (KeyModulus(*key) == modulus)
                return key;
        return nullptr;
    };
    TPKCS11Object* privateKey = keyOfCertificate(otPrivateKey);
    if (privateKey != nullptr) {
        BindKeyMaterial(*Context.Cert, provider, privateKey->Handle(), session->Handle());
        Context.PrivKeyHandle = privateKey->Handle();
        try {
            const ByteString type = privateKey->ReadAttribute(CKA_KEY_TYPE);
            if (type.size() == sizeof(CK_ULONG))
                Context.KeyType = type[0];
        } catch (const EPKCS11Error& e) {
            // A key may hide even its type; that does not undo the link.
            if (e.ErrorCode() != PKCS11ErrorCode(CKR_KEY_UNEXTRACTABLE) &&
                e.ErrorCode() != PKCS11ErrorCode(CKR_ATTRIBUTE_SENSITIVE))
                throw;
        }
    }
    TPKCS11Object* publicKey = keyOfCertificate(otPublicKey);
    if (publicKey != nullptr) {
        Context.PubKeyHandle = publicKey->Handle();
        if (privateKey == nullptr)
            BindKeyMaterial(*Context.Cert, provider, publicKey->Handle(), session->Handle());
    }
}

TX509Certificate* TPKCS11CertStorage::GetCertificates(int Index) {
    if (!FOpened)
        NotOpened();
    CheckIndex(Index, FCtxList.size());
    TPKCS11StgCtx& ctx = *FCtxList[Index];
    if (!ctx.Cert)
        UpdateCertificate(ctx);
    return ctx.Cert.get();
}

} // namespace qr
