#include "pkcs11/PKCS11Base.h"

#include "pkcs11/PKCS11Session.h"
#include "platform/Random.h"
#include "platform/ReentrantMutex.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace qr {

// ---------------------------------------------------------------- text fields

UString GetPKCS11String(const CK_UTF8CHAR* field, std::size_t width) {
    std::size_t n = width;
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0))
        --n;
    const auto* nul = std::find(field, field + n, CK_UTF8CHAR(0));
    return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(field), nul - field));
}

namespace {

template <std::size_t N> UString FieldText(const CK_UTF8CHAR (&field)[N]) {
    return GetPKCS11String(field, N);
}

// The results of C_GetSlotInfo / C_GetTokenInfo that mean "no usable token here".
bool MeansTokenAbsent(CK_RV rv) {
    switch (rv) {
    case CKR_SLOT_ID_INVALID:
    case CKR_FUNCTION_FAILED:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
        return true;
    default:
        return false;
    }
}

// The mutex object handed to the library through the callbacks: re-entrant,
// like the critical section a library may expect, and it knows its holder,
// so an unlock by a thread that does not hold it is refused
// (CKR_MUTEX_NOT_LOCKED) instead of being undefined.
using TCryptokiMutex = ReentrantMutex;

// The mutex callbacks offered to C_Initialize. The object lives in malloc'd
// memory: SoftHSM, after a failed C_Initialize, releases mutexes it got from
// us with its own free(), and that must not corrupt the heap.
CK_RV CreateMutexCallback(CK_VOID_PTR_PTR mutex) {
    if (!mutex)
        return CKR_ARGUMENTS_BAD;
    void* memory = std::malloc(sizeof(TCryptokiMutex));
    if (!memory)
        return CKR_HOST_MEMORY;
    *mutex = ::new (memory) TCryptokiMutex;
    return CKR_OK;
}

CK_RV DestroyMutexCallback(CK_VOID_PTR mutex) {
    if (!mutex)
        return CKR_MUTEX_BAD;
    static_cast<TCryptokiMutex*>(mutex)->~ReentrantMutex();
    std::free(mutex);
    return CKR_OK;
}

CK_RV LockMutexCallback(CK_VOID_PTR mutex) {
    if (!mutex)
        return CKR_MUTEX_BAD;
    static_cast<TCryptokiMutex*>(mutex)->Lock();
    return CKR_OK;
}

CK_RV UnlockMutexCallback(CK_VOID_PTR mutex) {
    if (!mutex)
        return CKR_MUTEX_BAD;
    return static_cast<TCryptokiMutex*>(mutex)->Unlock() ? CKR_OK : CKR_MUTEX_NOT_LOCKED;
}

// The function list is the version followed by exactly 68 entry points, so an
// entry can be addressed by its position in PKCS11_FuncNames.
constexpr std::size_t kFirstEntry = offsetof(CK_FUNCTION_LIST, C_Initialize);
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) ==
              kFirstEntry + (PKCS11_FUNC_COUNT - 1) * sizeof(void*));
static_assert(sizeof(CK_FUNCTION_LIST) == kFirstEntry + PKCS11_FUNC_COUNT * sizeof(void*));

void SetEntry(CK_FUNCTION_LIST& list, int index, void* address) {
    std::memcpy(reinterpret_cast<unsigned char*>(&list) + kFirstEntry + index * sizeof(void*),
                &address, sizeof(void*));
}

const char* const kNotLoaded = "PKCS#11 provider DLL could not be found or loaded";
const char* const kMissingExports = "PKCS#11 provider DLL doesn't export all required functions";
const char* const kFatal = "PKCS#11 provider DLL function returned fatal error";

} // namespace

// ---------------------------------------------------------------- slots

TPKCS11SlotInfo::TPKCS11SlotInfo(TPKCS11Module* module, CK_SLOT_ID slotID,
                                 bool autoRefreshSupportedAlgorithms)
    : FSlotID(slotID), FModule(module),
      FAutoRefreshSupportedAlgorithms(autoRefreshSupportedAlgorithms) {}

TPKCS11SlotInfo::~TPKCS11SlotInfo() {
    // Each CloseAllSessions detaches the consumer; work on a copy so it may.
    const auto consumers = FConsumers;
    for (auto* c : consumers) {
        try {
            c->CloseAllSessions(this);
        } catch (...) {
            // Clean-up: the slot goes away whatever the consumer reports.
        }
    }
    // Sessions nobody closed outlive their slot until the module goes; they
    // must not reach for it then.
    for (const auto& s : FModule->FSessionList)
        if (s->FSlot == this)
            s->FSlot = nullptr;
}

void TPKCS11SlotInfo::Refresh() {
    if (FAutoRefreshSupportedAlgorithms) {
        FSupportedPKCS11Mechanisms.clear();
        FSupportedPKCS11MechanismInfos.clear();
    }
    CK_SLOT_INFO si{};
    CK_RV rv = FModule->Call(&CK_FUNCTION_LIST::C_GetSlotInfo, FSlotID, &si);
    int fn = PKCS11FuncIndex(&CK_FUNCTION_LIST::C_GetSlotInfo);
    if (rv == CKR_OK) {
        FManufacturerID = FieldText(si.manufacturerID);
        FSlotDescription = FieldText(si.slotDescription);
        FHWVersion = si.hardwareVersion;
        FFWVersion = si.firmwareVersion;
        FSlotFlags = si.flags;
        if (FAutoRefreshSupportedAlgorithms)
            RefreshSupportedAlgorithms();
        CK_TOKEN_INFO ti{};
        rv = FModule->Call(&CK_FUNCTION_LIST::C_GetTokenInfo, FSlotID, &ti);
        fn = PKCS11FuncIndex(&CK_FUNCTION_LIST::C_GetTokenInfo);
        if (rv == CKR_OK) {
            FTokenPresent = true;
            FTokenManID = FieldText(ti.manufacturerID);
            FTokenLabel = FieldText(ti.label);
            FTokenModel = FieldText(ti.model);
            FTokenSerial = FieldText(ti.serialNumber);
            FTokenHWVersion = ti.hardwareVersion;
            FTokenFWVersion = ti.firmwareVersion;
            FTokenFlags = ti.flags;
            return;
        }
    }
    // Presence is decided by the answers, not by CKF_TOKEN_PRESENT; the token
    // texts keep what they last were.
    if (MeansTokenAbsent(rv)) {
        FTokenPresent = false;
        return;
    }
    PKCS11CheckError(fn, rv);
}

void TPKCS11SlotInfo::RefreshSupportedAlgorithms() {
    CK_ULONG count = 0;
    // An impossible count is treated like a failed query: no mechanisms.
    if (FModule->Call(&CK_FUNCTION_LIST::C_GetMechanismList, FSlotID, nullptr, &count) != CKR_OK ||
        count == 0 || count > PKCS11_MAX_MECHANISMS)
        return;
    std::vector<CK_MECHANISM_TYPE> types(count);
    if (FModule->Call(&CK_FUNCTION_LIST::C_GetMechanismList, FSlotID, types.data(), &count) !=
        CKR_OK)
        return;
    types.resize(std::min<std::size_t>(count, types.size()));
    std::vector<CK_MECHANISM_INFO> infos(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        CK_MECHANISM_INFO info{};
        if (FModule->Call(&CK_FUNCTION_LIST::C_GetMechanismInfo, FSlotID, types[i], &info) ==
            CKR_OK)
            infos[i] = info;
    }
    FSupportedPKCS11Mechanisms = std::move(types);
    FSupportedPKCS11MechanismInfos = std::move(infos);
}

std::int32_t TPKCS11SlotInfo::GetMaxKeySizeForMechanism(CK_MECHANISM_TYPE mechanism) const {
    for (std::size_t i = 0; i < FSupportedPKCS11Mechanisms.size(); ++i) {
        if (FSupportedPKCS11Mechanisms[i] == mechanism) {
            const CK_ULONG size = FSupportedPKCS11MechanismInfos[i].ulMaxKeySize;
            // A larger value must not turn negative and read as "not listed".
            return size > 0x7FFFFFFFUL ? 0x7FFFFFFF : static_cast<std::int32_t>(size);
        }
    }
    return -1;
}

void TPKCS11SlotInfo::AddConsumer(TPKCS11Consumer* consumer) {
    FConsumers.push_back(consumer);
}

void TPKCS11SlotInfo::RemoveConsumer(TPKCS11Consumer* consumer) {
    auto it = std::find(FConsumers.begin(), FConsumers.end(), consumer);
    if (it != FConsumers.end())
        FConsumers.erase(it);
}

// ---------------------------------------------------------------- modules

TPKCS11Module::TPKCS11Module(DynamicLibrary library, bool autoRefreshSlotInfo,
                             bool noImplicitSlotInfoUpdates)
    : FHLib(std::move(library)), FUniqueID(RandomBytes(16)),
      FAutoRefreshSlotInfo(autoRefreshSlotInfo),
      FNoImplicitSlotInfoUpdates(noImplicitSlotInfoUpdates) {}

TPKCS11Module::~TPKCS11Module() {
    // Sessions and slots first: their clean-up may still call into the library.
    FSessionList.clear();
    FSlotList.clear();
    Finalize();
    FFuncs = CK_FUNCTION_LIST{};
    FHLib.Close();
}

void TPKCS11Module::Finalize() {
    if (!FInit)
        return;
    FInit = false;
    // Clean-up: a failing C_Finalize changes nothing for us.
    Call(&CK_FUNCTION_LIST::C_Finalize, nullptr);
}

void TPKCS11Module::ReleaseSlots() {
    FSlotList.clear();
}

void TPKCS11Module::LoadEntryPoints() {
    int osError = 0;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(FHLib.Symbol("C_GetFunctionList"));
    if (!getList)
        throw EPKCS11ModuleError(kMissingExports, 0, kFake);

    // The one call made outside the function list.
    const auto traced = [&getList](CK_FUNCTION_LIST_PTR* out) {
        if (!diag::Enabled())
            return getList(out);
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = getList(out);
        trace::LogCall(PKCS11FuncIndex(&CK_FUNCTION_LIST::C_GetFunctionList), rv,
                       std::chrono::steady_clock::now() - start, {});
        return rv;
    };
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (traced(&list) == CKR_OK && list) {
        // Some libraries hand out a list that does not work; calling their
        // C_GetFunctionList once more shows whether it does. It is the one
        // found through the module's handle, never the table's entry: a
        // module's reference to that name may bind to another library's
        // export of it (libp11-kit, in the global scope through libcurl's
        // dependencies), and calling that one starts p11-kit's proxy, which
        // loads every registered module into the process.
        bool usable = false;
        try {
            CK_FUNCTION_LIST_PTR scratch = nullptr;
            traced(&scratch);
            usable = true;
        } catch (...) {
        }
        if (usable) {
            FFuncs = *list;
            FFuncs.C_GetFunctionList = getList; // the table's entry may be another library's
            return;
        }
    }
    for (int i = 0; i < PKCS11_FUNC_COUNT; ++i) {
        void* p = FHLib.Symbol(PKCS11_FuncNames[i], osError);
        if (!p) {
            FFuncs = CK_FUNCTION_LIST{};
            throw EPKCS11ModuleError(kMissingExports, osError, kFake);
        }
        SetEntry(FFuncs, i, p);
    }
}

void TPKCS11Module::Initialize(bool trySingleThreadedMode) {
    FInitArgs = CK_C_INITIALIZE_ARGS{};
    FInitArgs.CreateMutex = CreateMutexCallback;
    FInitArgs.DestroyMutex = DestroyMutexCallback;
    FInitArgs.LockMutex = LockMutexCallback;
    FInitArgs.UnlockMutex = UnlockMutexCallback;
    FInitArgs.flags = CKF_OS_LOCKING_OK;
    FInitArgs.pReserved = nullptr;
    FActualInitArgs = &FInitArgs;

    auto refused = [](CK_RV rv) {
        return rv == CKR_ARGUMENTS_BAD || rv == CKR_CANT_LOCK;
    };
    CK_RV rv = Call(&CK_FUNCTION_LIST::C_Initialize, FActualInitArgs);
    // Step down to weaker forms for libraries that cannot use our callbacks.
    if (refused(rv)) {
        FInitArgs.CreateMutex = nullptr;
        FInitArgs.DestroyMutex = nullptr;
        FInitArgs.LockMutex = nullptr;
        FInitArgs.UnlockMutex = nullptr;
        rv = Call(&CK_FUNCTION_LIST::C_Initialize, FActualInitArgs);
        if (refused(rv) && trySingleThreadedMode) {
            FInitArgs.flags = 0;
            rv = Call(&CK_FUNCTION_LIST::C_Initialize, FActualInitArgs);
            if (refused(rv)) {
                FActualInitArgs = nullptr;
                rv = Call(&CK_FUNCTION_LIST::C_Initialize, nullptr);
            }
        }
    }

    CK_INFO info{};
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        FInit = true;
        // A missing C_GetInfo counts as the result -1.
        rv = HasEntry(&CK_FUNCTION_LIST::C_GetInfo) ? Call(&CK_FUNCTION_LIST::C_GetInfo, &info)
                                                    : static_cast<CK_RV>(-1);
        if (rv == CKR_OK && info.cryptokiVersion.major < 2)
            rv = CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (rv != CKR_OK) {
        Finalize();
        FHLib.Close();
        throw EPKCS11ModuleError(kFatal, PKCS11ErrorCode(rv), kFake);
    }
    FProviderDescription = FieldText(info.libraryDescription);
    if (diag::Enabled())
        diag::Info("Cryptoki module: " + Utf16ToUtf8(FieldText(info.manufacturerID)) + ", " +
                   Utf16ToUtf8(FProviderDescription) + ", library " +
                   VersionText(info.libraryVersion) + ", Cryptoki " +
                   VersionText(info.cryptokiVersion) + ", flags " + HexText(info.flags));
}

void TPKCS11Module::ReadSlots() {
    // A reader plugged in between the size query and the fetch makes the list
    // longer than the buffer (CKR_BUFFER_TOO_SMALL): ask again, a few times.
    constexpr int kSlotListTries = 5;
    std::vector<CK_SLOT_ID> ids;
    for (int attempt = 1;; ++attempt) {
        CK_ULONG count = 0;
        PKCS11CheckError(&CK_FUNCTION_LIST::C_GetSlotList,
                         Call(&CK_FUNCTION_LIST::C_GetSlotList, CK_FALSE, nullptr, &count));
        if (count == 0)
            return;
        if (count > PKCS11_MAX_SLOTS)
            PKCS11ImpossibleAnswer(&CK_FUNCTION_LIST::C_GetSlotList, "a slot count of", count);
        ids.assign(count, 0);
        const CK_RV rv = Call(&CK_FUNCTION_LIST::C_GetSlotList, CK_FALSE, ids.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL && attempt < kSlotListTries)
            continue;
        PKCS11CheckError(&CK_FUNCTION_LIST::C_GetSlotList, rv);
        ids.resize(std::min<std::size_t>(count, ids.size()));
        break;
    }
    for (CK_SLOT_ID id : ids) {
        FSlotList.push_back(std::make_unique<TPKCS11SlotInfo>(this, id, FAutoRefreshSlotInfo));
        if (!FNoImplicitSlotInfoUpdates)
            FSlotList.back()->Refresh();
    }
}

TPKCS11SessionInfo* TPKCS11Module::GetSessionByHandle(CK_SESSION_HANDLE handle) const {
    for (const auto& s : FSessionList)
        if (s->Handle() == handle)
            return s.get();
    return nullptr;
}

// ---------------------------------------------------------------- module list

TPKCS11ModuleList::~TPKCS11ModuleList() {
    ClearList();
}

TPKCS11Module* TPKCS11ModuleList::LoadModule(const UString& moduleName, bool trySingleThreadedMode,
                                             bool autoRefreshSlotInfo,
                                             bool preserveSettingsIfExists, bool onDemandMode,
                                             bool noImplicitSlotInfoUpdates) {
    if (onDemandMode)
        throw EPKCS11ModuleError("On-demand mode is not supported");
    {
        std::unique_lock<TSharedResource> lock(FRes);
        // Module names are compared as passed, ASCII letters without regard to case.
        const UString wanted = AsciiLower(moduleName);
        for (const auto& m : FList) {
            if (AsciiLower(m->FName) != wanted)
                continue;
            for (const auto& slot : m->FSlotList) {
                if (!preserveSettingsIfExists)
                    slot->SetAutoRefreshSupportedAlgorithms(autoRefreshSlotInfo);
                if (!m->FNoImplicitSlotInfoUpdates)
                    slot->Refresh();
            }
            ++m->FUseCount;
            return m.get();
        }
    }

    // Loaded outside the lock: initialising a library may take long.
    int osError = 0;
    if (diag::Enabled())
        diag::Info("Cryptoki module " + Utf16ToUtf8(moduleName) + ": loading");
    DynamicLibrary lib = DynamicLibrary::Open(Utf16ToUtf8(moduleName), osError);
    if (!lib.IsLoaded())
        throw EPKCS11ModuleError(kNotLoaded, osError, kFake);

    std::unique_ptr<TPKCS11Module> module(
        new TPKCS11Module(std::move(lib), autoRefreshSlotInfo, noImplicitSlotInfoUpdates));
    // From here a failure destroys the module, which finalises and unloads the library.
    module->LoadEntryPoints();
    module->Initialize(trySingleThreadedMode);
    module->ReadSlots();
    module->FName = moduleName;
    module->FUseCount = 1;

    std::unique_lock<TSharedResource> lock(FRes);
    FList.push_back(std::move(module));
    return FList.back().get();
}

void TPKCS11ModuleList::UnloadModule(TPKCS11Module* module) {
    std::unique_lock<TSharedResource> lock(FRes);
    auto it =
        std::find_if(FList.begin(), FList.end(), [&](const auto& m) { return m.get() == module; });
    if (it == FList.end())
        return;
    // A use given back while the module is already being unloaded (a consumer
    // closing its sessions from the slot clean-up) only counts.
    if (--module->FUseCount > 0 || module->FUnloading)
        return;
    module->FUnloading = true;
    if (module->FInit) {
        module->ReleaseSlots();
        module->Finalize();
    }
    // The slot clean-up may have changed the list; find the entry again.
    it = std::find_if(FList.begin(), FList.end(), [&](const auto& m) { return m.get() == module; });
    std::unique_ptr<TPKCS11Module> doomed = std::move(*it);
    FList.erase(it);
    doomed.reset();
}

std::size_t TPKCS11ModuleList::GetModuleCount() {
    std::shared_lock<TSharedResource> lock(FRes);
    return FList.size();
}

TPKCS11Module* TPKCS11ModuleList::GetModules(std::size_t index) {
    std::shared_lock<TSharedResource> lock(FRes);
    return FList.at(index).get();
}

void TPKCS11ModuleList::ClearList() {
    std::unique_lock<TSharedResource> lock(FRes);
    while (!FList.empty())
        UnloadModule(FList.front().get());
}

TPKCS11ModuleList& ModuleList() {
    static TPKCS11ModuleList list;
    return list;
}

TPKCS11ModuleUse TPKCS11ModuleUse::Load(const UString& moduleName, bool trySingleThreadedMode,
                                        bool autoRefreshSlotInfo, bool preserveSettingsIfExists,
                                        bool onDemandMode, bool noImplicitSlotInfoUpdates) {
    return TPKCS11ModuleUse(ModuleList().LoadModule(moduleName, trySingleThreadedMode,
                                                    autoRefreshSlotInfo, preserveSettingsIfExists,
                                                    onDemandMode, noImplicitSlotInfoUpdates));
}

TPKCS11ModuleUse::~TPKCS11ModuleUse() {
    try {
        Release();
    } catch (...) {
        // Clean-up swallows finalisation failures.
    }
}

TPKCS11ModuleUse::TPKCS11ModuleUse(TPKCS11ModuleUse&& other) noexcept
    : FModule(std::exchange(other.FModule, nullptr)) {}

TPKCS11ModuleUse& TPKCS11ModuleUse::operator=(TPKCS11ModuleUse&& other) noexcept {
    if (this != &other) {
        TPKCS11ModuleUse previous(std::move(*this));
        FModule = std::exchange(other.FModule, nullptr);
    }
    return *this;
}

void TPKCS11ModuleUse::Release() {
    if (TPKCS11Module* module = std::exchange(FModule, nullptr))
        ModuleList().UnloadModule(module);
}

} // namespace qr
