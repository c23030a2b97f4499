/*
 * Drives the module list against the scriptable mock and checks what a load, refresh or unload
 * returns, throws and sends to the library. A test first sets up the shared State (slots, queued
 * answers, injected lies), then loads through the list and compares the recorded calls. Queued
 * answers are used up one per call, so their number decides which attempt succeeds. The call
 * record keeps growing until a test clears it, so counts after a second load are either totals or
 * follow a clear. Successful initialisation has to be paired with one C_Finalize, also when a
 * later loading step fails.
 */
#include "MockFixture.h"
#include "support/TestEnv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace qr;
using namespace qrtest;
using p11mock::Field;

namespace {

// Adds nothing to MockTest but a suite name. GoogleTest builds a new fixture for each test, and
// its constructor resets the mock, so no slots or queued answers carry over.
class ModuleLoading : public MockTest {};

TEST_F(ModuleLoading, ListsEverySlotWithAndWithoutToken) {
    st.slots.push_back(MakeSlot(7, "abcdefgh"));
    st.slots.push_back(MakeSlot(9));
    st.slots.back().tokenPresent = false;
    // Padded with NULs where the first slot uses spaces, so both kinds of padding are trimmed on
    // the way to SlotDescription.
    st.slots.back().slotDescription = Field("Empty reader", 64, 0);

    TPKCS11Module* m = Load();
    ASSERT_EQ(m->GetSlotCount(), 2u);
    EXPECT_EQ(m->UseCount(), 1);
    EXPECT_TRUE(m->Initialized());
    EXPECT_EQ(m->ProviderDescription(), u"Quorvel mock module");
    EXPECT_EQ(m->UniqueID().size(), 16u);
    EXPECT_EQ(list.GetModuleCount(), 1u);

    TPKCS11SlotInfo* a = m->GetSlot(0);
    // Slots are addressed by position in the list, while SlotID is the module's own number:
    // position 0 holds ID 7 here.
    EXPECT_EQ(a->SlotID(), 7u);
    EXPECT_TRUE(a->TokenPresent());
    EXPECT_EQ(a->TokenLabel(), u"abcdefgh");
    EXPECT_EQ(a->SlotDescription(), u"Mock reader");
    EXPECT_EQ(a->SlotManufacturerID(), u"Mock maker");
    EXPECT_EQ(a->TokenModel(), u"Mock model");
    EXPECT_EQ(a->TokenSerial(), u"0001");
    EXPECT_EQ(a->TokenFirmwareVersion().major, 7);
    TPKCS11SlotInfo* b = m->GetSlot(1);
    EXPECT_FALSE(b->TokenPresent());
    EXPECT_EQ(b->TokenLabel(), u"");
    EXPECT_EQ(b->SlotDescription(), u"Empty reader");

    // Callbacks offered with OS locking; two-step slot list; no mechanisms unless asked.
    EXPECT_EQ(CallsOf("C_Initialize"),
              std::vector<std::string>{"C_Initialize(callbacks=4,flags=2)"});
    // The null call asks for the count, the second one fills a buffer of that size.
    EXPECT_EQ(CallsOf("C_GetSlotList"),
              (std::vector<std::string>{"C_GetSlotList(null)", "C_GetSlotList(list)"}));
    EXPECT_EQ(st.Count("C_GetMechanismList"), 0);
}

TEST_F(ModuleLoading, ModuleWithoutSlots) {
    TPKCS11Module* m = Load();
    EXPECT_EQ(m->GetSlotCount(), 0u);
    // A count of zero ends the listing after the size query, as there is nothing to fetch.
    EXPECT_EQ(CallsOf("C_GetSlotList").size(), 1u);
}

TEST_F(ModuleLoading, AbsentTokenCodesAndOtherFailures) {
    // Any of these six codes, from C_GetTokenInfo or C_GetSlotInfo, is taken as a state of the
    // reader and not raised as an error.
    const CK_RV absent[] = {CKR_SLOT_ID_INVALID, CKR_FUNCTION_FAILED,   CKR_DEVICE_ERROR,
                            CKR_DEVICE_REMOVED,  CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED};
    st.slots.push_back(MakeSlot(1, "kept"));
    TPKCS11Module* m = Load();
    TPKCS11SlotInfo* slot = m->GetSlot(0);
    for (CK_RV rv : absent) {
        // One queued answer lasts for a single Refresh; the next one reaches the mock's real data
        // again.
        st.answers["C_GetTokenInfo"] = {rv};
        slot->Refresh();
        EXPECT_FALSE(slot->TokenPresent()) << rv;
        EXPECT_EQ(slot->TokenLabel(), u"kept") << "token texts keep their last value";
        st.answers["C_GetSlotInfo"] = {rv};
        EXPECT_NO_THROW(slot->Refresh());
        // Both queues are empty by now, so this reads the true state and shows that an absent
        // token is not remembered for good. It also restores the starting point for the next code.
        slot->Refresh();
        EXPECT_TRUE(slot->TokenPresent());
    }
    struct Case {
        const char* fn;
        CK_RV rv;
        const char* message;
    } failures[] = {
        {"C_GetTokenInfo", CKR_GENERAL_ERROR,
         "PKCS#11 error CKR_GENERAL_ERROR in function C_GetTokenInfo"},
        {"C_GetSlotInfo", CKR_HOST_MEMORY,
         "PKCS#11 error CKR_HOST_MEMORY in function C_GetSlotInfo"},
    };
    // Codes outside the absent set are raised, and the message names the function that failed, not
    // the refresh as a whole.
    for (const auto& c : failures) {
        st.answers[c.fn] = {c.rv};
        try {
            slot->Refresh();
            ADD_FAILURE() << c.fn;
        } catch (const EPKCS11Error& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(c.rv));
        }
    }
}

TEST_F(ModuleLoading, FailedFirstLoadLeavesNothingBehind) {
    st.slots.push_back(MakeSlot(1));
    // The failure comes after C_Initialize has succeeded, so the loader has to finalise the
    // library and drop the half-built module before the exception leaves.
    st.answers["C_GetTokenInfo"] = {CKR_GENERAL_ERROR};
    EXPECT_THROW(Load(), EPKCS11Error);
    EXPECT_EQ(list.GetModuleCount(), 0u);
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    EXPECT_FALSE(st.initialized);

    // Clearing the record makes the C_Finalize count below belong to the second load alone.
    st.calls.clear();
    st.answers["C_GetSlotList"] = {CKR_DEVICE_MEMORY};
    try {
        Load();
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_DEVICE_MEMORY in function C_GetSlotList");
    }
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    EXPECT_EQ(list.GetModuleCount(), 0u);
}

TEST_F(ModuleLoading, SlotListThatGrowsBetweenTheTwoCallsIsAskedAgain) {
    st.slots.push_back(MakeSlot(1));
    // The first size query answers 1 and then the second reader appears, so the buffer for one
    // slot is too small. The whole pair of calls is repeated, and the new count of 2 fits.
    st.pluggedAfterSizeQuery = {MakeSlot(2)};
    TPKCS11Module* m = Load();
    ASSERT_EQ(m->GetSlotCount(), 2u) << "the reader plugged in meanwhile is listed";
    EXPECT_EQ(m->GetSlot(1)->SlotID(), 2u);
    EXPECT_EQ(CallsOf("C_GetSlotList"),
              (std::vector<std::string>{"C_GetSlotList(null)", "C_GetSlotList(list)",
                                        "C_GetSlotList(null)", "C_GetSlotList(list)"}));
    list.UnloadModule(m);

    // A list that keeps growing is given up after five tries.
    st.calls.clear();
    st.slots = {MakeSlot(1)};
    // Ten readers wait, more than the five tries can use up, so each try finds one slot more than
    // it made room for. Five tries of two calls give the ten C_GetSlotList calls expected below.
    for (CK_SLOT_ID id = 2; id < 12; ++id)
        st.pluggedAfterSizeQuery.push_back(MakeSlot(id));
    try {
        Load();
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_BUFFER_TOO_SMALL in function C_GetSlotList");
        EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(CKR_BUFFER_TOO_SMALL));
    }
    EXPECT_EQ(st.Count("C_GetSlotList"), 10);
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    EXPECT_EQ(list.GetModuleCount(), 0u);
}

TEST_F(ModuleLoading, ASlotCountNoMachineHasIsRefusedBeforeAnyAllocation) {
    st.slots.push_back(MakeSlot(1));
    st.slotCountLie = 1000000000;
    try {
        Load();
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(
            e.what(),
            "PKCS#11 module reported a slot count of 1000000000 in function C_GetSlotList");
        // The refused count is reported under CKR_GENERAL_ERROR, since the message carries a
        // number instead of a result name.
        EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(CKR_GENERAL_ERROR));
    }
    // Only the size query was made: the count is checked before a buffer is sized from it.
    EXPECT_EQ(CallsOf("C_GetSlotList"), std::vector<std::string>{"C_GetSlotList(null)"});
    EXPECT_EQ(list.GetModuleCount(), 0u);

    // The bound itself is still a count a module may give.
    st.calls.clear();
    st.slotCountLie = PKCS11_MAX_SLOTS;
    TPKCS11Module* m = Load();
    // The size query claimed PKCS11_MAX_SLOTS, but the list call delivers one slot. The final
    // count follows what was delivered, not what was announced.
    EXPECT_EQ(m->GetSlotCount(), 1u);
}

// The attempts run from four mutex callbacks with OS locking (flag 2), to OS locking alone, to
// empty arguments, to a null pointer. The last two are tried only when trySingleThreaded is set.
// CKR_CANT_LOCK and CKR_ARGUMENTS_BAD move one step down; CKR_GENERAL_ERROR ends the attempts at
// once. CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success.
TEST_F(ModuleLoading, InitialisationStepsDown) {
    struct Case {
        std::deque<CK_RV> answers;
        bool trySingleThreaded;
        std::vector<std::string> expectedCalls;
        CK_RV failure; // CKR_OK: loads
    } cases[] = {
        {{CKR_CANT_LOCK},
         false,
         {"C_Initialize(callbacks=4,flags=2)", "C_Initialize(callbacks=0,flags=2)"},
         CKR_OK},
        {{CKR_ARGUMENTS_BAD, CKR_CANT_LOCK},
         true,
         {"C_Initialize(callbacks=4,flags=2)", "C_Initialize(callbacks=0,flags=2)",
          "C_Initialize(callbacks=0,flags=0)"},
         CKR_OK},
        {{CKR_CANT_LOCK, CKR_CANT_LOCK, CKR_ARGUMENTS_BAD},
         true,
         {"C_Initialize(callbacks=4,flags=2)", "C_Initialize(callbacks=0,flags=2)",
          "C_Initialize(callbacks=0,flags=0)", "C_Initialize(null)"},
         CKR_OK},
        {{CKR_CANT_LOCK, CKR_CANT_LOCK},
         false,
         {"C_Initialize(callbacks=4,flags=2)", "C_Initialize(callbacks=0,flags=2)"},
         CKR_CANT_LOCK},
        {{CKR_CANT_LOCK, CKR_CANT_LOCK, CKR_CANT_LOCK, CKR_CANT_LOCK},
         true,
         {"C_Initialize(callbacks=4,flags=2)", "C_Initialize(callbacks=0,flags=2)",
          "C_Initialize(callbacks=0,flags=0)", "C_Initialize(null)"},
         CKR_CANT_LOCK},
        {{CKR_CRYPTOKI_ALREADY_INITIALIZED}, false, {"C_Initialize(callbacks=4,flags=2)"}, CKR_OK},
        {{CKR_GENERAL_ERROR}, true, {"C_Initialize(callbacks=4,flags=2)"}, CKR_GENERAL_ERROR},
    };
    for (auto& c : cases) {
        st.calls.clear();
        // With fewer queued failures than permitted steps, the following attempt reaches the mock
        // itself. One CKR_CANT_LOCK therefore fails the callback form and lets the second form
        // through.
        st.answers["C_Initialize"] = c.answers;
        // A scripted CKR_OK-like answer leaves the mock itself uninitialised; say it is.
        st.initialized = true;
        if (c.failure == CKR_OK) {
            TPKCS11Module* m = Load(c.trySingleThreaded);
            EXPECT_EQ(CallsOf("C_Initialize"), c.expectedCalls);
            list.UnloadModule(m);
            EXPECT_EQ(st.Count("C_Finalize"), 1) << "finalised at the last unload";
        } else {
            try {
                Load(c.trySingleThreaded);
                ADD_FAILURE() << "loaded";
            } catch (const EPKCS11ModuleError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "PKCS#11 provider DLL function returned fatal error (error code is " +
                              std::to_string(c.failure) + ")");
                // When every permitted step fails, the exception carries the last attempt's code.
                EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(c.failure));
            }
            EXPECT_EQ(CallsOf("C_Initialize"), c.expectedCalls);
            EXPECT_EQ(st.Count("C_Finalize"), 0) << "never initialised, never finalised";
        }
        EXPECT_EQ(list.GetModuleCount(), 0u);
    }
}

TEST_F(ModuleLoading, MutexCallbacksRefuseWhatIsNotTheirs) {
    st.slots.push_back(MakeSlot(1));
    TPKCS11Module* m = Load();
    // The callbacks are taken from the arguments the module was really initialised with, so they
    // are the same functions a library would call.
    const CK_C_INITIALIZE_ARGS& a = *m->ActualInitArgs();
    EXPECT_EQ(a.CreateMutex(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(a.DestroyMutex(nullptr), CKR_MUTEX_BAD);
    EXPECT_EQ(a.LockMutex(nullptr), CKR_MUTEX_BAD);
    EXPECT_EQ(a.UnlockMutex(nullptr), CKR_MUTEX_BAD);
    void* mutex = nullptr;
    ASSERT_EQ(a.CreateMutex(&mutex), CKR_OK);
    EXPECT_EQ(a.UnlockMutex(mutex), CKR_MUTEX_NOT_LOCKED) << "never locked";
    EXPECT_EQ(a.LockMutex(mutex), CKR_OK);
    // Each lock by the holder adds a level: after two locks, two unlocks succeed and the third
    // answers CKR_MUTEX_NOT_LOCKED.
    EXPECT_EQ(a.LockMutex(mutex), CKR_OK) << "re-entrant for its holder";
    CK_RV fromOtherThread = CKR_OK;
    // Joining at once makes the result safe to read on the next line, and the refused unlock must
    // leave both levels in place for the unlocks that follow.
    std::thread([&] { fromOtherThread = a.UnlockMutex(mutex); }).join();
    EXPECT_EQ(fromOtherThread, CKR_MUTEX_NOT_LOCKED) << "only the holder unlocks";
    EXPECT_EQ(a.UnlockMutex(mutex), CKR_OK);
    EXPECT_EQ(a.UnlockMutex(mutex), CKR_OK);
    EXPECT_EQ(a.UnlockMutex(mutex), CKR_MUTEX_NOT_LOCKED);
    EXPECT_EQ(a.DestroyMutex(mutex), CKR_OK);
    list.UnloadModule(m);
}

TEST_F(ModuleLoading, CallbackFormKeptAfterCantLock) {
    st.answers["C_Initialize"] = {CKR_CANT_LOCK};
    TPKCS11Module* m = Load(false);
    ASSERT_NE(m->ActualInitArgs(), nullptr);
    // ActualInitArgs shows the form that was accepted, not the one tried first: the callbacks are
    // gone and only the locking flag is left.
    EXPECT_EQ(m->ActualInitArgs()->CreateMutex, nullptr);
    EXPECT_EQ(m->ActualInitArgs()->flags, CKF_OS_LOCKING_OK);
}

TEST_F(ModuleLoading, OldCryptokiOrFailingGetInfoIsFatal) {
    st.cryptokiVersion = {1, 10};
    try {
        Load();
        ADD_FAILURE();
    } catch (const EPKCS11ModuleError& e) {
        EXPECT_STREQ(e.what(),
                     "PKCS#11 provider DLL function returned fatal error (error code is 84)");
        // 0x54 is CKR_FUNCTION_NOT_SUPPORTED, 84 in the message. C_GetInfo itself succeeded here,
        // so the loader supplies this code for a version it refuses.
        EXPECT_EQ(e.ErrorCode(), 0x54);
    }
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    st.cryptokiVersion = {2, 40};
    // The version is acceptable now, so the failing C_GetInfo is the only reason left to refuse
    // the module. Its own code, CKR_DEVICE_ERROR (0x30), is passed on.
    st.answers["C_GetInfo"] = {CKR_DEVICE_ERROR};
    try {
        Load();
        ADD_FAILURE();
    } catch (const EPKCS11ModuleError& e) {
        EXPECT_EQ(e.ErrorCode(), 0x30);
    }
    // The record was not cleared, so this is one C_Finalize for each of the two refused loads.
    EXPECT_EQ(st.Count("C_Finalize"), 2);
    EXPECT_FALSE(st.initialized);
}

TEST_F(ModuleLoading, EntryPointsByNameWhenTheListIsUnusable) {
    st.slots.push_back(MakeSlot(1));
    // With the function list refused, the loader looks up every entry point by its exported name
    // and the module works as usual.
    st.answers["C_GetFunctionList"] = {CKR_GENERAL_ERROR};
    TPKCS11Module* m = Load();
    EXPECT_EQ(m->GetSlotCount(), 1u);
    EXPECT_EQ(st.Count("C_GetFunctionList"), 1) << "no probe after a failed first call";
    list.UnloadModule(m);

    // A usable list is probed once through the module's own export.
    list.UnloadModule(m);
    st.calls.clear();
    Load();
    // One call fetches the list and one is the probe.
    EXPECT_EQ(st.Count("C_GetFunctionList"), 2);
}

// A Cryptoki entry is a plain function pointer and can carry no state, so the count has to live
// outside the function.
int foreignGetFunctionListCalls = 0;
// Answers CKR_OK without setting the list pointer, so a call that strays here would look
// successful; the counter is what reveals it.
CK_RV ForeignGetFunctionList(CK_FUNCTION_LIST_PTR_PTR) {
    ++foreignGetFunctionListCalls;
    return CKR_OK;
}

TEST_F(ModuleLoading, ProbeAndTableUseTheModulesOwnGetFunctionList) {
    st.slots.push_back(MakeSlot(1));
    // The table's entry missing, or bound to another library's export of the
    // name: the module's own function (through its handle) is probed and kept.
    for (bool missing : {true, false}) {
        // Names the variant in any failure message, since both passes run the same assertions.
        SCOPED_TRACE(missing ? "missing entry" : "foreign entry");
        st.calls.clear();
        st.listWithoutGetFunctionList = missing;
        st.foreignGetFunctionList = missing ? nullptr : &ForeignGetFunctionList;
        foreignGetFunctionListCalls = 0;
        TPKCS11Module* m = Load();
        EXPECT_EQ(m->GetSlotCount(), 1u);
        EXPECT_EQ(st.Count("C_GetFunctionList"), 2) << "the first call and the probe, both ours";
        EXPECT_EQ(foreignGetFunctionListCalls, 0);
        CK_FUNCTION_LIST_PTR again = nullptr;
        // This call goes through the module's table. The count rising from 2 to 3 while the
        // foreign counter stays at 0 shows that the table entry was replaced by the module's own
        // function.
        ASSERT_EQ(m->Call(&CK_FUNCTION_LIST::C_GetFunctionList, &again), CKR_OK);
        EXPECT_EQ(st.Count("C_GetFunctionList"), 3);
        EXPECT_EQ(foreignGetFunctionListCalls, 0);
        list.UnloadModule(m);
    }
}

TEST_F(ModuleLoading, LoadFailuresOfTheLibraryFile) {
    test::TempDir tmp;
    const std::string dir = tmp.Path().string();
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything tries to load the file.
    std::ofstream(tmp.File("text.so")) << "not a library\n";
    struct Case {
        std::string name;
        int code;
    };
#ifdef _WIN32
    // GetLastError's codes. The current directory is never searched: a copy
    // of a module there is not found by its bare name, while the one beside
    // the program (the test modules sit beside the tests) is.
    // (<windows.h> stays out: it renames the CreateMutex member.)
    constexpr int kNotFound = 126, kNotAnImage = 193; // ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT
    const std::string mockName = std::filesystem::path(QR_P11MOCK).filename().string();
    std::filesystem::copy_file(QR_P11MOCK, tmp.File("libqr-copy.dll"));
    // The current directory belongs to the whole process, so it is saved here and put back once
    // the Windows checks are done.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(tmp.Path());
    std::vector<Case> cases = {
        {"C:\\nonexistent\\libqr-none.dll", kNotFound},
        {"libqr-none-anywhere.dll", kNotFound},
        {"libqr-copy.dll", kNotFound}, // only in the current directory
        {tmp.File("text.so"), kNotAnImage},
    };
#else
    constexpr int kNotFound = ENOENT, kNotAnImage = ENOEXEC;
    std::ofstream(tmp.File("locked.so")) << "not readable\n";
    // With no permission bits the file exists but cannot be opened, which must be reported as
    // EACCES and not as a file that is no library.
    chmod(tmp.File("locked.so").c_str(), 0);
    std::vector<Case> cases = {
        {"/nonexistent/libqr-none.so", kNotFound},
        {"libqr-none-anywhere.so", kNotFound}, // through the loader's search path
        {tmp.File("text.so"), kNotAnImage},
        {dir, kNotAnImage}, // a folder
    };
    // The superuser reads any file, so only others meet an unreadable one.
    if (geteuid() != 0)
        cases.push_back({tmp.File("locked.so"), EACCES});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from zero keeps an error number left by an earlier case from passing as this
        // load's code.
        errno = 0;
        try {
            list.LoadModule(Utf8ToUtf16(c.name), true, false);
            ADD_FAILURE();
        } catch (const EPKCS11ModuleError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "PKCS#11 provider DLL could not be found or loaded (error code is " +
                          std::to_string(c.code) + ")");
            EXPECT_EQ(e.ErrorCode(), c.code);
        }
    }
#ifdef _WIN32
    // By path from anywhere, and by bare name from the program's folder.
    for (const std::string& name : {tmp.File("libqr-copy.dll"), mockName}) {
        SCOPED_TRACE(name);
        TPKCS11Module* m = list.LoadModule(Utf8ToUtf16(name), true, false);
        ASSERT_NE(m, nullptr);
        list.UnloadModule(m);
    }
    // Restored before tmp goes out of scope, because Windows does not remove a directory that is
    // some process's current one.
    std::filesystem::current_path(previous);
#endif
    try {
        list.LoadModule(Utf8ToUtf16(QR_P11MOCK_NOFL), true, false);
        ADD_FAILURE();
    } catch (const EPKCS11ModuleError& e) {
        // No C_GetFunctionList at all: code 0 on every system.
        EXPECT_STREQ(
            e.what(),
            "PKCS#11 provider DLL doesn't export all required functions (error code is 0)");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    // None of the refused files, including the one that opened but lacked the export, may leave an
    // entry in the list.
    EXPECT_EQ(list.GetModuleCount(), 0u);
}

class ModuleWithoutAnExport : public MockTest {
protected:
    // Selects a mock build that lacks one of the exports. The base class loads it and resets its
    // State just as for the normal build.
    ModuleWithoutAnExport() : MockTest(QR_P11MOCK_NOWAIT) {}
};

TEST_F(ModuleWithoutAnExport, NameLookupStopsAtTheFirstMissingName) {
    // Refusing the list forces the lookup by name; a usable function list would not need the
    // missing export.
    st.answers["C_GetFunctionList"] = {CKR_GENERAL_ERROR};
    try {
        Load();
        ADD_FAILURE();
    } catch (const EPKCS11ModuleError& e) {
        // The loader's code for the missing name: GetProcAddress's
        // ERROR_PROC_NOT_FOUND; dlsym names none.
#ifdef _WIN32
        constexpr int kMissingExport = 127;
#else
        constexpr int kMissingExport = 0;
#endif
        EXPECT_EQ(std::string(e.what()),
                  "PKCS#11 provider DLL doesn't export all required functions (error code is " +
                      std::to_string(kMissingExport) + ")");
    }
    // The table of entry points has to be complete before the library is initialised, so there is
    // nothing to finalise either.
    EXPECT_EQ(st.Count("C_Initialize"), 0);
    EXPECT_EQ(list.GetModuleCount(), 0u);
}

TEST_F(ModuleLoading, SameNameIsSharedOtherSpellingIsNot) {
    st.slots.push_back(MakeSlot(1));
    TPKCS11Module* a = Load();
    std::string upper = path_;
    // Upper-casing goes through unsigned char because toupper is undefined for negative values,
    // which a plain char holding a non-ASCII byte can have.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const int slotInfoCalls = st.Count("C_GetSlotInfo");
    // Names are compared without regard to case, and before any file is opened: on a
    // case-sensitive file system the upper-case path need not exist, yet the load succeeds.
    TPKCS11Module* again = list.LoadModule(Utf8ToUtf16(upper), true, false);
    EXPECT_EQ(again, a);
    EXPECT_EQ(a->UseCount(), 2);
    EXPECT_EQ(a->Name(), Name()) << "keeps the name of the first load";
    EXPECT_EQ(st.Count("C_Initialize"), 1);
    EXPECT_EQ(st.Count("C_GetSlotInfo"), slotInfoCalls + 1) << "slots refreshed on reuse";

    // A failing refresh on reuse leaves the count alone.
    st.answers["C_GetSlotInfo"] = {CKR_GENERAL_ERROR};
    // The refresh on reuse fails after the module was found. If the use were counted anyway, the
    // two unloads of this module at the end would not be enough to remove it.
    EXPECT_THROW(Load(), EPKCS11Error);
    EXPECT_EQ(a->UseCount(), 2);

    // Inserting "/./" names the same file by a different string. The list does not normalise
    // paths, so it makes a second module, while the system loader hands back the same library and
    // therefore the same State.
    const std::string other =
        path_.substr(0, path_.rfind('/')) + "/./" + path_.substr(path_.rfind('/') + 1);
    TPKCS11Module* b = list.LoadModule(Utf8ToUtf16(other), true, false);
    EXPECT_NE(b, a);
    EXPECT_EQ(list.GetModuleCount(), 2u);
    EXPECT_EQ(st.Count("C_Initialize"), 2) << "second module answered already-initialised";

    // The second module has one use and is finalised at once. The first has two, so its first
    // unload only lowers the count and the next one finalises: C_Finalize counts go 1, 1, 2.
    list.UnloadModule(b);
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    list.UnloadModule(a);
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    EXPECT_EQ(list.GetModuleCount(), 1u);
    list.UnloadModule(a);
    EXPECT_EQ(st.Count("C_Finalize"), 2);
    EXPECT_EQ(list.GetModuleCount(), 0u);
}

TEST_F(ModuleLoading, ClearListUnloadsEveryUse) {
    Load();
    Load();
    list.ClearList();
    EXPECT_EQ(list.GetModuleCount(), 0u);
    // Two loads share one module, so clearing removes both uses but finalises the library once.
    EXPECT_EQ(st.Count("C_Finalize"), 1);
}

TEST_F(ModuleLoading, MechanismsAndLargestKeySize) {
    auto slot = MakeSlot(1);
    // CKM_RSA_PKCS appears twice with different limits to settle which entry counts, and the
    // fourth mechanism has an info query that fails.
    slot.mechanisms = {{CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, CKF_GENERATE_KEY_PAIR},
                       {CKM_RSA_PKCS, 512, 16384, CKF_SIGN},
                       {CKM_SHA1_RSA_PKCS, 512, 2048, CKF_SIGN},
                       {CKM_SHA256_RSA_PKCS, 512, 2048, CKF_SIGN, true},
                       {CKM_RSA_PKCS, 1, 2, CKF_SIGN}};
    st.slots.push_back(slot);
    st.slots.push_back(MakeSlot(2));
    st.slots.back().mechanisms = {{CKM_SHA1_RSA_PKCS, 512, 2048, CKF_SIGN}};

    TPKCS11Module* m = Load();
    TPKCS11SlotInfo* s = m->GetSlot(0);
    EXPECT_EQ(s->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), -1) << "list not read yet";
    s->RefreshSupportedAlgorithms();
    // Duplicates and the entry with failed info are kept, so all five are counted.
    ASSERT_EQ(s->GetSupportedPKCS11MechanismCount(), 5u);
    EXPECT_EQ(s->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), 16384) << "first entry wins";
    EXPECT_EQ(s->GetMaxKeySizeForMechanism(CKM_SHA1_RSA_PKCS), 2048);
    // Zero means the mechanism is listed but its sizes are unknown; -1 means it is not in the list
    // at all.
    EXPECT_EQ(s->GetMaxKeySizeForMechanism(CKM_SHA256_RSA_PKCS), 0) << "failed info is zeros";
    EXPECT_EQ(s->GetMaxKeySizeForMechanism(CKM_DSA), -1);
    TPKCS11SlotInfo* t = m->GetSlot(1);
    t->RefreshSupportedAlgorithms();
    // The second slot never offered CKM_RSA_PKCS, so the 16384 found for the first slot must not
    // show up here: each slot holds its own list.
    EXPECT_EQ(t->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), -1);

    // A failing list keeps what was read before.
    st.answers["C_GetMechanismList"] = {CKR_DEVICE_ERROR};
    // Unlike a failing Refresh, a failing mechanism list is swallowed, and the old entries stay
    // usable.
    EXPECT_NO_THROW(s->RefreshSupportedAlgorithms());
    EXPECT_EQ(s->GetSupportedPKCS11MechanismCount(), 5u);

    // With automatic refresh every Refresh reads the list again.
    list.ClearList();
    st.calls.clear();
    m = Load(true, true);
    EXPECT_EQ(m->GetSlot(0)->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), 16384);
    // Two slots with two calls each, the size query and the list.
    EXPECT_EQ(st.Count("C_GetMechanismList"), 4);
}

// Uses the process-wide list instead of a fixture's own, so the module has to be unloaded by hand
// to leave the list empty for other tests.
TEST(GlobalModuleList, StartsEmptyAndLoadsThroughTheSameRules) {
    // This separate reference keeps the library mapped after the unload below, so its State can
    // still be read at the end.
    MockLibrary lib(QR_P11MOCK);
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    TPKCS11Module* m = ModuleList().LoadModule(Utf8ToUtf16(QR_P11MOCK), true, false);
    // Every call has to return the same list object, or the module loaded through one call would
    // be missing from the next.
    EXPECT_EQ(&ModuleList(), &ModuleList());
    EXPECT_EQ(ModuleList().GetModules(0), m);
    ModuleList().UnloadModule(m);
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    EXPECT_FALSE(lib.State().initialized);
}

} // namespace
