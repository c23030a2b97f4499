// The Cryptoki module list, loaded modules and their slots: the token layer's core.
#pragma once

#include "pkcs11/Cryptoki.h"
#include "pkcs11/PKCS11Errors.h"
#include "pkcs11/PKCS11Trace.h"
#include "pkcs11/SharedResource.h"
#include "platform/DiagnosticLog.h"
#include "platform/DynamicLibrary.h"
#include "platform/Text.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qr {

class TPKCS11Module;
class TPKCS11SlotInfo;
class TPKCS11SessionInfo;

// A listener that a user of sessions (the certificate storage) attaches to a slot.
class TPKCS11Consumer {
public:
    virtual ~TPKCS11Consumer() = default;
    // The slot is going away: close every session opened on it.
    virtual void CloseAllSessions(TPKCS11SlotInfo* slot) = 0;
    // A Cryptoki notification for one of the consumer's sessions; the answer goes
    // back to the library (CKR_OK, or CKR_CANCEL to abort the operation).
    virtual CK_RV HandleNotification(CK_SESSION_HANDLE session, CK_NOTIFICATION event) = 0;
    // The objects visible through the session changed (login, logout): list them again.
    virtual void RescanContents(TPKCS11SessionInfo* session) = 0;
    virtual void UpdateContents(TPKCS11SessionInfo* session) = 0;
    virtual ByteString GetUniqueID() const = 0;
};

// Turns a fixed-width, blank- or NUL-padded text field of a Cryptoki structure
// into text: trailing blanks and NULs go, then everything from the first NUL;
// the rest is UTF-8. Leading blanks stay.
UString GetPKCS11String(const CK_UTF8CHAR* field, std::size_t width);

// One slot of a module, with the slot and token information last read from it.
class TPKCS11SlotInfo {
public:
    TPKCS11SlotInfo(TPKCS11Module* module, CK_SLOT_ID slotID, bool autoRefreshSupportedAlgorithms);
    // Tells each remaining consumer to close its sessions on this slot.
    ~TPKCS11SlotInfo();
    TPKCS11SlotInfo(const TPKCS11SlotInfo&) = delete;
    TPKCS11SlotInfo& operator=(const TPKCS11SlotInfo&) = delete;

    // Re-reads slot and token information (and the mechanism list when
    // AutoRefreshSupportedAlgorithms is on). A missing token is not a failure.
    void Refresh();
    // Re-reads the mechanism list and each mechanism's key sizes.
    void RefreshSupportedAlgorithms();
    // ulMaxKeySize of the first listed entry for the mechanism, or -1 when unlisted.
    std::int32_t GetMaxKeySizeForMechanism(CK_MECHANISM_TYPE mechanism) const;
    // False for a token with a protected authentication path (a PIN pad).
    bool PinNeeded() const { return (FTokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0; }

    void AddConsumer(TPKCS11Consumer* consumer);
    // Removes one occurrence (a consumer is listed once per session it opened).
    void RemoveConsumer(TPKCS11Consumer* consumer);
    const std::vector<TPKCS11Consumer*>& Consumers() const { return FConsumers; }

    std::size_t GetSupportedPKCS11MechanismCount() const {
        return FSupportedPKCS11Mechanisms.size();
    }
    CK_MECHANISM_TYPE GetSupportedPKCS11Mechanism(std::size_t index) const {
        return FSupportedPKCS11Mechanisms.at(index);
    }
    const CK_MECHANISM_INFO& GetSupportedPKCS11MechanismInfo(std::size_t index) const {
        return FSupportedPKCS11MechanismInfos.at(index);
    }

    TPKCS11Module* Module() const { return FModule; }
    CK_SLOT_ID SlotID() const { return FSlotID; }
    const UString& SlotManufacturerID() const { return FManufacturerID; }
    const UString& SlotDescription() const { return FSlotDescription; }
    CK_VERSION HardwareVersion() const { return FHWVersion; }
    CK_VERSION FirmwareVersion() const { return FFWVersion; }
    // CK_SLOT_INFO's flags as last read; presence is TokenPresent's to say.
    CK_FLAGS SlotFlags() const { return FSlotFlags; }
    bool TokenPresent() const { return FTokenPresent; }
    bool LoggedIn() const { return FLoggedIn > 0; }
    std::int32_t LoginCount() const { return FLoggedIn; }
    const UString& TokenLabel() const { return FTokenLabel; }
    const UString& TokenManufacturerID() const { return FTokenManID; }
    const UString& TokenModel() const { return FTokenModel; }
    const UString& TokenSerial() const { return FTokenSerial; }
    CK_FLAGS TokenFlags() const { return FTokenFlags; }
    CK_VERSION TokenHardwareVersion() const { return FTokenHWVersion; }
    CK_VERSION TokenFirmwareVersion() const { return FTokenFWVersion; }
    bool ReadOnly() const { return FReadOnly; }
    bool AutoRefreshSupportedAlgorithms() const { return FAutoRefreshSupportedAlgorithms; }
    void SetAutoRefreshSupportedAlgorithms(bool v) { FAutoRefreshSupportedAlgorithms = v; }

private:
    friend class TPKCS11SessionInfo; // keeps the login count and the read-only mark

    CK_SLOT_ID FSlotID;
    std::vector<TPKCS11Consumer*> FConsumers;
    TPKCS11Module* FModule;
    UString FManufacturerID;
    UString FSlotDescription;
    CK_VERSION FHWVersion{};
    CK_FLAGS FSlotFlags = 0;
    CK_VERSION FFWVersion{};
    bool FTokenPresent = false;
    std::int32_t FLoggedIn = 0;
    UString FTokenLabel;
    UString FTokenManID;
    UString FTokenModel;
    UString FTokenSerial;
    CK_FLAGS FTokenFlags = 0;
    bool FAutoRefreshSupportedAlgorithms;
    bool FReadOnly = false;
    CK_VERSION FTokenHWVersion{};
    CK_VERSION FTokenFWVersion{};
    std::vector<CK_MECHANISM_TYPE> FSupportedPKCS11Mechanisms;
    std::vector<CK_MECHANISM_INFO> FSupportedPKCS11MechanismInfos;
};

// One loaded Cryptoki library: its entry points, its slots and the sessions
// opened through it. Created and destroyed only by TPKCS11ModuleList.
class TPKCS11Module {
public:
    // Finalises the library if it is still initialised, then unloads it.
    ~TPKCS11Module();
    TPKCS11Module(const TPKCS11Module&) = delete;
    TPKCS11Module& operator=(const TPKCS11Module&) = delete;

    const UString& Name() const { return FName; }
    std::int32_t UseCount() const { return FUseCount; }
    bool Initialized() const { return FInit; }
    const ByteString& UniqueID() const { return FUniqueID; }
    const UString& ProviderDescription() const { return FProviderDescription; }
    // The flags C_Initialize was finally called with (after any step-down), and
    // whether mutex callbacks / any argument at all were passed.
    const CK_C_INITIALIZE_ARGS* ActualInitArgs() const { return FActualInitArgs; }

    std::size_t GetSlotCount() const { return FSlotList.size(); }
    TPKCS11SlotInfo* GetSlot(std::size_t index) const { return FSlotList.at(index).get(); }

    std::size_t GetSessionCount() const { return FSessionList.size(); }
    TPKCS11SessionInfo* GetSession(std::size_t index) const { return FSessionList.at(index).get(); }
    // The listed session with this handle, or nullptr.
    TPKCS11SessionInfo* GetSessionByHandle(CK_SESSION_HANDLE handle) const;

    // Opens a serial session (read-write unless readOnly) on the slot at slotIndex,
    // registering the notification callback. The module keeps the session.
    TPKCS11SessionInfo* OpenSession(int slotIndex, bool readOnly, TPKCS11Consumer* consumer);
    TPKCS11SessionInfo* OpenSessionEx(int slotIndex, bool readOnly, TPKCS11Consumer* consumer,
                                      bool requestNotifications);
    // Closes the session (failures swallowed), delists and destroys it.
    void CloseSession(TPKCS11SessionInfo* session);

    // The entry points; call them through Call() so a missing one answers
    // CKR_FUNCTION_NOT_SUPPORTED instead of crashing. Call() is for the calls
    // whose special results the caller accepts beside the call; every other
    // call goes through CallChecked().
    const CK_FUNCTION_LIST& Functions() const { return FFuncs; }
    template <typename Fn> bool HasEntry(Fn CK_FUNCTION_LIST::*entry) const {
        return FFuncs.*entry != nullptr;
    }
    template <typename Fn, typename... Args>
    CK_RV Call(Fn CK_FUNCTION_LIST::*entry, Args... args) const {
        Fn f = FFuncs.*entry;
        if (!diag::Enabled())
            return f ? f(args...) : CKR_FUNCTION_NOT_SUPPORTED;
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = f ? f(args...) : CKR_FUNCTION_NOT_SUPPORTED;
        const auto took = std::chrono::steady_clock::now() - start;
        std::string details;
        trace::Describe(details, args...);
        trace::LogCall(PKCS11FuncIndex(entry), rv, took, details);
        return rv;
    }
    // Calls the entry and raises EPKCS11Error, naming the entry's function,
    // for any result other than CKR_OK.
    template <typename Fn, typename... Args>
    void CallChecked(Fn CK_FUNCTION_LIST::*entry, Args... args) const {
        PKCS11CheckError(entry, Call(entry, args...));
    }

private:
    friend class TPKCS11ModuleList;
    friend class TPKCS11SessionInfo;
    friend class TPKCS11SlotInfo;

    TPKCS11Module(DynamicLibrary library, bool autoRefreshSlotInfo, bool noImplicitSlotInfoUpdates);
    void LoadEntryPoints();
    void Initialize(bool trySingleThreadedMode);
    void ReadSlots();
    void ReleaseSlots();
    void Finalize();

    DynamicLibrary FHLib;
    std::int32_t FUseCount = 0;
    UString FName;
    bool FInit = false;
    bool FUnloading = false;
    // Slots are declared before sessions so that sessions go first on destruction.
    std::vector<std::unique_ptr<TPKCS11SlotInfo>> FSlotList;
    std::vector<std::unique_ptr<TPKCS11SessionInfo>> FSessionList;
    ByteString FUniqueID;
    bool FAutoRefreshSlotInfo = true;
    bool FNoImplicitSlotInfoUpdates = false;
    CK_C_INITIALIZE_ARGS FInitArgs{};
    CK_C_INITIALIZE_ARGS* FActualInitArgs = nullptr;
    UString FProviderDescription;
    CK_FUNCTION_LIST FFuncs{};
};

// The process's reference-counted list of loaded Cryptoki libraries. A name
// loaded twice (compared without regard to ASCII case, without resolving paths)
// is shared; the library is finalised and unloaded when its last use is given back.
class TPKCS11ModuleList {
public:
    TPKCS11ModuleList() = default;
    // Unloads every listed module.
    ~TPKCS11ModuleList();
    TPKCS11ModuleList(const TPKCS11ModuleList&) = delete;
    TPKCS11ModuleList& operator=(const TPKCS11ModuleList&) = delete;

    // Returns the module, counted once more for the caller. On-demand mode and
    // NSS parameters are not supported by this implementation.
    TPKCS11Module* LoadModule(const UString& moduleName, bool trySingleThreadedMode,
                              bool autoRefreshSlotInfo, bool preserveSettingsIfExists = false,
                              bool onDemandMode = false, bool noImplicitSlotInfoUpdates = false);
    // Gives back one use; the last one finalises, delists and unloads the module.
    void UnloadModule(TPKCS11Module* module);
    std::size_t GetModuleCount();
    TPKCS11Module* GetModules(std::size_t index);
    void ClearList();

private:
    std::vector<std::unique_ptr<TPKCS11Module>> FList;
    TSharedResource FRes;
};

// The program's single module list, created on first use and destroyed at exit.
TPKCS11ModuleList& ModuleList();

// One counted use of a module of the global module list, given back when the
// object goes (failures swallowed) or by Release (failures reach the caller).
// Move-only: a use has one owner.
class TPKCS11ModuleUse {
public:
    TPKCS11ModuleUse() = default;
    // ModuleList().LoadModule with these arguments.
    static TPKCS11ModuleUse Load(const UString& moduleName, bool trySingleThreadedMode,
                                 bool autoRefreshSlotInfo, bool preserveSettingsIfExists = false,
                                 bool onDemandMode = false, bool noImplicitSlotInfoUpdates = false);
    ~TPKCS11ModuleUse();
    TPKCS11ModuleUse(TPKCS11ModuleUse&& other) noexcept;
    TPKCS11ModuleUse& operator=(TPKCS11ModuleUse&& other) noexcept;
    TPKCS11ModuleUse(const TPKCS11ModuleUse&) = delete;
    TPKCS11ModuleUse& operator=(const TPKCS11ModuleUse&) = delete;

    // Gives the use back now (UnloadModule); the object is empty afterwards,
    // whether or not the unloading failed.
    void Release();

    TPKCS11Module* get() const { return FModule; }
    TPKCS11Module* operator->() const { return FModule; }
    explicit operator bool() const { return FModule != nullptr; }

private:
    explicit TPKCS11ModuleUse(TPKCS11Module* module) : FModule(module) {}
    TPKCS11Module* FModule = nullptr;
};

} // namespace qr
