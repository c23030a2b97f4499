// The certificate storage: the one object through which the enrolment flows
// reach a token. It loads the module through the global module list, opens
// sessions by slot index (each with its own clone of the token crypto
// provider bound to the session handle), keeps a context for every
// certificate and key object it finds, and gives everything back on Close.
#pragma once

#include "crypto/CryptoProv.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/PKCS11Session.h"
#include "pkcs11/SharedResource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qr {

class TPKCS11CryptoProvider;
class TX509Certificate;
class TPKCS11CertStorage;

// The storage name every certificate read or written here carries.
inline const UString kStorageName = u"PKCS#11";

// Failures of the storage itself (not of the token).
class ECertStorageError : public ESecurityError {
public:
    using ESecurityError::ESecurityError;
};

// Storage options, one bit each, in this bit order.
enum TPKCS11StorageOption : std::uint32_t {
    pcsoAutoRefreshSlotInfo = 1u << 0,
    pcsoCreatePublicKeyObjects = 1u << 1,
    pcsoOnDemandMode = 1u << 2,
    pcsoUniqueIDs = 1u << 3,
    pcsoNoSessionLevelNotifications = 1u << 4,
    pcsoWeakenedKeySearchCriteria = 1u << 5,
    pcsoNoImplicitSlotInfoUpdates = 1u << 6,
    pcsoInitTemplateForFind = 1u << 7,
};
using TPKCS11StorageOptions = std::uint32_t;

enum TSlotEventMonitoringMode { semNoMonitoring = 0, semStandard = 1, semSynchronous = 2 };
enum TCertStorageImportOrder { csioAuto = 0, csioCertificateFirst = 1, csioKeyFirst = 2 };
enum TPKCS11StgCtxType { sctCertificate = 0, sctKey = 1 };

// A certificate or key object of one of the storage's sessions. The storage
// owns its contexts; a key context owns its key, which it gives back to the
// session's crypto provider when it goes.
struct TPKCS11StgCtx {
    TPKCS11StgCtx() = default;
    ~TPKCS11StgCtx();
    TPKCS11StgCtx(const TPKCS11StgCtx&) = delete;
    TPKCS11StgCtx& operator=(const TPKCS11StgCtx&) = delete;

    TPKCS11SlotInfo* SlotInfo = nullptr;
    TPKCS11SessionInfo* Session = nullptr;
    CK_OBJECT_HANDLE Handle = 0;
    CK_OBJECT_HANDLE PrivKeyHandle = 0;
    CK_OBJECT_HANDLE PubKeyHandle = 0;
    std::uint8_t KeyType = 0;
    // The certificate as read back from the token (certificate contexts);
    // null until first needed. Its key material names the session's key.
    std::unique_ptr<TX509Certificate> Cert;
    // The token key named by a key context, listed on the session's provider.
    TCryptoKeyPtr Key;
    UString Hash;
    TPKCS11Object* FCertObject = nullptr;
    TPKCS11Object* FKeyObject = nullptr;
    TPKCS11StgCtxType FCtxType = sctCertificate;
};

// A context of the given type for an object of the session: slot, session,
// handle and object filled in, nothing read from the token yet.
std::unique_ptr<TPKCS11StgCtx> MakeStgCtx(TPKCS11SessionInfo* Session, TPKCS11Object* Object,
                                          TPKCS11StgCtxType Type);

// The listener a storage attaches to each slot on which it opens a session.
class TPKCS11ConsumerCertStorage : public TPKCS11Consumer {
public:
    explicit TPKCS11ConsumerCertStorage(TPKCS11CertStorage* owner) : FOwner(owner) {}
    void CloseAllSessions(TPKCS11SlotInfo* slot) override;
    CK_RV HandleNotification(CK_SESSION_HANDLE session, CK_NOTIFICATION event) override;
    // Lists the session's objects again (failures of the listing are
    // swallowed, as when a session opens) and rebuilds its contexts.
    void RescanContents(TPKCS11SessionInfo* session) override;
    // Refreshes handles in place: only in on-demand mode, which is not supported.
    void UpdateContents(TPKCS11SessionInfo* session) override;
    ByteString GetUniqueID() const override;

private:
    TPKCS11CertStorage* FOwner;
};

// Shared by certificate storages: the lock over context changes and the mark
// that certificate chains must be rebuilt.
class TCustomCertStorage {
public:
    virtual ~TCustomCertStorage() = default;
    bool RebuildChains() const { return FRebuildChains; }

protected:
    TCustomCertStorage() = default;
    bool FRebuildChains = false;
    TSharedResource FSharedResource;
};

class TPKCS11CertStorage : public TCustomCertStorage {
public:
    // (Sender, session, notification, abort): set abort to cancel the operation.
    using TNotificationEvent =
        std::function<void(TPKCS11CertStorage&, TPKCS11SessionInfo*, CK_NOTIFICATION, bool&)>;

    TPKCS11CertStorage();
    // Closes the storage (failures swallowed).
    ~TPKCS11CertStorage() override;
    TPKCS11CertStorage(const TPKCS11CertStorage&) = delete;
    TPKCS11CertStorage& operator=(const TPKCS11CertStorage&) = delete;

    // A different name (compared exactly) closes an opened storage first.
    void SetDLLName(const UString& name);
    const UString& DLLName() const { return FDLLName; }

    // Loads the module and hands its name to the crypto provider. Opening an
    // opened storage does nothing.
    void Open();
    // Logs out of and closes every session opened here, then gives back the
    // storage's module use. Sessions returned by OpenSession are gone afterwards.
    void Close();
    bool Opened() const { return FOpened; }
    TPKCS11Module* Module() const { return FModule.get(); }

    // Opens a session on the module's slot at SlotIndex, gives it its own
    // clone of the crypto provider bound to its handle, and lists its objects.
    TPKCS11SessionInfo* OpenSession(int SlotIndex, bool ReadOnly);
    void CloseSession(int SessionIndex);
    // Every session of the slot, or of all slots for null: logout, then close;
    // failures swallowed.
    void CloseAllSessions(TPKCS11SlotInfo* Slot);
    TPKCS11SessionInfo* GetSession(int Index) const;
    int GetSessionCount() const { return static_cast<int>(FSessionList.size()); }

    void RefreshObjectList(int SessionIndex);
    void RefreshCertificateContexts(TPKCS11SessionInfo* Session);
    // Removes the certificate contexts of the session.
    void ClearCerts(TPKCS11SessionInfo* Session);

    int GetCount() const { return static_cast<int>(FCtxList.size()); }
    int GetKeyCount() const { return static_cast<int>(FKeyCtxList.size()); }
    const TPKCS11StgCtx& GetCertificateContext(int Index) const;
    const TPKCS11StgCtx& GetKeys(int Index) const;
    // Objects of all sessions, numbered consecutively in session order.
    int GetObjectCount() const;
    TPKCS11Object* GetPKCS11Object(int Index) const;

    // The provider chosen for the storage, else the default token provider.
    TPKCS11CryptoProvider& GetSuitableCryptoProvider() const;
    TPKCS11CryptoProvider* CryptoProvider() const { return FCryptoProvider; }
    // Not owned; must outlive the storage's opened period.
    void SetCryptoProvider(TPKCS11CryptoProvider* provider) { FCryptoProvider = provider; }

    TPKCS11StorageOptions PKCS11Options() const { return FPKCS11Options; }
    void SetPKCS11Options(TPKCS11StorageOptions options) { FPKCS11Options = options; }
    TPKCS11TokenAccessMode TokenAccessMode() const { return FTokenAccessMode; }
    void SetTokenAccessMode(TPKCS11TokenAccessMode mode) { FTokenAccessMode = mode; }
    TCertStorageImportOrder ImportOrder() const { return FImportOrder; }
    void SetImportOrder(TCertStorageImportOrder order) { FImportOrder = order; }
    bool TrySingleThreadedMode() const { return FTrySingleThreadedMode; }
    void SetTrySingleThreadedMode(bool v) { FTrySingleThreadedMode = v; }
    TSlotEventMonitoringMode SlotEventMonitoringMode() const { return FSlotEventMonitoringMode; }
    std::uint32_t SlotEventMonitoringDelay() const { return FSlotEventMonitoringDelay; }
    const ByteString& UniqueID() const { return FUniqueID; }
    TPKCS11Consumer* Consumer() { return &FPKCS11Consumer; }
    void SetOnNotification(TNotificationEvent handler) { FOnNotification = std::move(handler); }

    // The certificate of a context, read from the token on first use.
    TX509Certificate* GetCertificates(int Index);

    // Writes the certificate as a token object in the session at SessionIndex
    // (CKA_LABEL, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_ID,
    // CKA_VALUE after the class and token flag), adds a context for it and
    // links it to the session's private key with the same ID and subject and
    // the certificate's modulus.
    // An empty ID or KeyLabel is derived from the certificate. Once
    // C_CreateObject has succeeded the object stays, whatever fails later.
    void Add(int SessionIndex, const TX509Certificate& X509Certificate, bool CopyPrivateKey,
             bool Exportable, const ByteString& ID, const ByteString& KeyLabel);
    // Kept for the documented interface; nothing in the agent calls it.
    void Add(int SessionIndex, const TX509Certificate& X509Certificate, bool CopyPrivateKey,
             bool Exportable);
    // Into session 0, not exportable. Kept for the documented interface;
    // nothing in the agent calls it.
    void Add(const TX509Certificate& X509Certificate, bool CopyPrivateKey);
    // Creates any object in a session; returns its index over the objects of
    // all sessions (GetPKCS11Object).
    int AddObject(int SessionIndex, TPKCS11ObjectType ObjectType, bool Token, bool Private,
                  bool Modifiable, const TPKCS11AttributeList& Attributes);
    // Among Certificates (a chain as the RA sent it), the index of the first
    // whose RSA modulus is that of a private key with the ID in the session at
    // SessionIndex, the key Add would link it to; -1 when no certificate is.
    int IndexOfCertificateOfKey(int SessionIndex,
                                const std::vector<const TX509Certificate*>& Certificates,
                                const ByteString& ID);
    // Reads the context's certificate from its token object and binds its key
    // material to the matching private key (else public key) of the session:
    // same ID, no other subject, and the certificate's RSA modulus.
    void UpdateCertificate(TPKCS11StgCtx& Context);

private:
    friend class TPKCS11ConsumerCertStorage;

    [[noreturn]] static void NotOpened();
    CK_RV HandleNotification(CK_SESSION_HANDLE session, CK_NOTIFICATION event);
    int IndexOfSession(const TPKCS11SessionInfo* session) const;
    void ClearKeys(TPKCS11SessionInfo* Session);
    void AddKeyContext(TPKCS11SessionInfo* Session, TPKCS11Object* Object);
    void CheckSessionIndex(int SessionIndex) const;
    ByteString DeriveID(const TX509Certificate& Certificate) const;
    bool IDInUse(const ByteString& ID) const;
    void AddPublicKeyObject(int SessionIndex, const TX509Certificate& Certificate,
                            const ByteString& ID, const ByteString& Label);

    TPKCS11ModuleUse FModule;
    // The sessions opened through this storage, in order; their module owns
    // them and the storage closes them through it.
    std::vector<TPKCS11SessionInfo*> FSessionList;
    std::vector<std::unique_ptr<TPKCS11StgCtx>> FCtxList;
    std::vector<std::unique_ptr<TPKCS11StgCtx>> FKeyCtxList;
    ByteString FUniqueID;
    bool FOpened = false;
    UString FDLLName;
    TNotificationEvent FOnNotification;
    TPKCS11ConsumerCertStorage FPKCS11Consumer;
    TPKCS11CryptoProvider* FCryptoProvider = nullptr;
    bool FTrySingleThreadedMode = true;
    // Slot-event monitoring is not built: the storage never starts the thread.
    TSlotEventMonitoringMode FSlotEventMonitoringMode = semNoMonitoring;
    std::uint32_t FSlotEventMonitoringDelay = 1000;
    TPKCS11StorageOptions FPKCS11Options = pcsoCreatePublicKeyObjects | pcsoUniqueIDs;
    TPKCS11TokenAccessMode FTokenAccessMode = tamCompatible;
    TCertStorageImportOrder FImportOrder = csioAuto;
};

} // namespace qr
