// Sessions on a slot: opening, login with the PIN, logout, closing, and the
// list of token objects visible through the session.
#pragma once

#include "pkcs11/PKCS11AttributeList.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/PKCS11Objects.h"
#include "platform/SecureBuffer.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

enum TPKCS11UserType { utSecurityOfficer = 0, utUser = 1 };
enum TPKCS11TokenAccessMode { tamCompatible = 0, tamFull = 1 };

// What this layer knows of a session's crypto provider: that the session
// owns it and gives it back through ReleaseFromSession, the provider's own
// (and only) way to be destroyed. The token provider above derives from
// this, which keeps this layer free of the crypto layer.
class TSessionCryptoProvider {
public:
    virtual void ReleaseFromSession() noexcept = 0;

protected:
    ~TSessionCryptoProvider() = default;
};

struct TSessionCryptoProviderDeleter {
    void operator()(TSessionCryptoProvider* provider) const noexcept {
        if (provider != nullptr)
            provider->ReleaseFromSession();
    }
};
using TSessionCryptoProviderPtr =
    std::unique_ptr<TSessionCryptoProvider, TSessionCryptoProviderDeleter>;

// Entries of a session's token properties (GetTokenProp). Entries 0, 2 and
// 3 are set for some token models but read by nothing in the agent.
inline constexpr int kTokenPropSpecialReader = 0;
// Write keys before certificates.
inline constexpr int kTokenPropKeyFirst = 1;
inline constexpr int kTokenPropReserved2 = 2;
inline constexpr int kTokenPropReserved3 = 3;
// Created objects carry CKA_MODIFIABLE.
inline constexpr int kTokenPropModifiable = 4;

// One Cryptoki session, owned by its module (TPKCS11Module::OpenSession /
// CloseSession). Login state is counted per slot: Cryptoki logs in a token, not
// a session, so only the first login sends C_Login and the last logout C_Logout.
class TPKCS11SessionInfo {
public:
    // Gives back a login still held and closes a handle still open (failures swallowed).
    ~TPKCS11SessionInfo();
    TPKCS11SessionInfo(const TPKCS11SessionInfo&) = delete;
    TPKCS11SessionInfo& operator=(const TPKCS11SessionInfo&) = delete;

    // The PIN as UTF-8 bytes. Sent unless the token has a protected
    // authentication path and the PIN is empty (then a null pointer, length 0).
    void Login(TPKCS11UserType userType, const SecureBuffer& pinUtf8);
    // The PIN as typed; its UTF-8 form lives only in wiped memory.
    void Login(TPKCS11UserType userType, std::u16string_view pin);
    void Logout();
    // True when it closed an open handle, false when there was none. Never logs out.
    bool Close();

    // Lists every object visible to the session again, in batches of 16 handles.
    void RefreshObjectList();
    // Whether the last listing stopped at PKCS11_MAX_OBJECTS: a search that
    // did not end there, so the list holds only the first objects.
    bool ObjectListCut() const { return FObjectListCut; }
    void ClearObjectInstances();
    std::size_t GetObjectCount() const { return FObjectList.size(); }
    TPKCS11Object* GetObjects(std::size_t index) const { return FObjectList.at(index).get(); }
    TPKCS11Object* GetObjectByHandle(CK_OBJECT_HANDLE handle) const;
    // Every object of the type whose subject and ID fit (exact bytes), in list order.
    std::vector<TPKCS11Object*> GetObjectsBySubjectOrID(TPKCS11ObjectType objectType,
                                                        const ByteString& subject,
                                                        const ByteString& id,
                                                        bool subjectMustMatch = true,
                                                        bool idMustMatch = true) const;
    // The first of them; nullptr if none.
    TPKCS11Object* GetObjectBySubjectOrID(TPKCS11ObjectType objectType, const ByteString& subject,
                                          const ByteString& id, bool subjectMustMatch = true,
                                          bool idMustMatch = true) const;
    // Wraps one more handle (a newly generated key) exactly as listing does.
    TPKCS11Object* AddGeneratedObject(CK_OBJECT_HANDLE handle);
    // Appends a wrapper made elsewhere (a newly created object); returns its position.
    std::size_t AppendObject(std::unique_ptr<TPKCS11Object> object);
    // Creates a token object from the caller's attributes, led by CKA_CLASS
    // and CKA_TOKEN and followed by CKA_PRIVATE (and CKA_MODIFIABLE on tokens
    // with property 4); certificate types add CKA_CERTIFICATE_TYPE. Returns
    // the new wrapper's position in the object list.
    std::size_t AddObject(TPKCS11ObjectType objectType, bool token, bool isPrivate, bool modifiable,
                          const TPKCS11AttributeList& attributes);

    // Token-specific behaviour, entries 0 to 4 (kTokenProp...), decided when
    // the session opened.
    bool GetTokenProp(int index) const;

    // Sessions are never acquired on demand here: both do nothing.
    void AcquireSession() {}
    void ReleaseSession() {}

    TPKCS11Consumer* Consumer() const { return FConsumer; }
    TPKCS11SlotInfo* Slot() const { return FSlot; }
    TPKCS11Module* Module() const { return FModule; }
    CK_SESSION_HANDLE Handle() const { return FHandle; }
    bool LoggedIn() const { return FLoggedIn; }
    TPKCS11TokenAccessMode TokenAccessMode() const { return FTokenAccessMode; }
    void SetTokenAccessMode(TPKCS11TokenAccessMode m) { FTokenAccessMode = m; }
    TSessionCryptoProvider* CryptoProvider() const { return FCryptoProvider.get(); }
    // The session owns the provider from here on.
    void SetCryptoProvider(TSessionCryptoProviderPtr provider) {
        FCryptoProvider = std::move(provider);
    }
    TSharedResource& SharedResource() { return FSharedResource; }

private:
    friend class TPKCS11Module;
    friend class TPKCS11SlotInfo;
    TPKCS11SessionInfo(TPKCS11Module* module, TPKCS11SlotInfo* slot);
    void ComputeTokenProps();
    void Open(bool readOnly, TPKCS11Consumer* consumer, bool requestNotifications);
    void AddHandle(CK_OBJECT_HANDLE handle);
    void RescanConsumers();

    TPKCS11Consumer* FConsumer = nullptr;
    TPKCS11SlotInfo* FSlot;
    TPKCS11Module* FModule;
    CK_SESSION_HANDLE FHandle = 0;
    // Declared before the wrappers, which point at it, so it outlives them.
    TSessionCryptoProviderPtr FCryptoProvider;
    std::vector<std::unique_ptr<TPKCS11Object>> FObjectList;
    TSharedResource FSharedResource;
    TPKCS11TokenAccessMode FTokenAccessMode = tamCompatible;
    std::array<bool, 5> FTokenProps{};
    bool FLoggedIn = false;
    bool FRequestNotifications = true;
    bool FObjectListCut = false;
};

// Holds a login for a scope: logs out when it ends (failures swallowed).
class TPKCS11LoginGuard {
public:
    TPKCS11LoginGuard(TPKCS11SessionInfo& session, TPKCS11UserType userType,
                      const SecureBuffer& pinUtf8)
        : session_(&session) {
        session.Login(userType, pinUtf8);
    }
    ~TPKCS11LoginGuard();
    TPKCS11LoginGuard(const TPKCS11LoginGuard&) = delete;
    TPKCS11LoginGuard& operator=(const TPKCS11LoginGuard&) = delete;
    TPKCS11LoginGuard(TPKCS11LoginGuard&& other) noexcept
        : session_(std::exchange(other.session_, nullptr)) {}
    TPKCS11LoginGuard& operator=(TPKCS11LoginGuard&&) = delete;

private:
    TPKCS11SessionInfo* session_;
};

} // namespace qr
