// Against a real token: SoftHSMv2 initialised in a temporary folder.
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/PKCS11Session.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace qr;

namespace {

const char* const kModule = "/usr/lib/softhsm/libsofthsm2.so";
// Both CreateObjects and FindSlot recognise the token by this label, because slot numbers are not
// known beforehand.
const char* const kLabel = "qr-integration";
// A throwaway PIN of a token that lives only in this test's temporary folder.
const char* const kPin = "4711";

// Builds a fresh token for each test and removes it afterwards. The order in SetUp matters: the
// folder and configuration have to exist before the token is initialised, and the token before
// objects are written to it.
class SoftHSM : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kModule))
            GTEST_SKIP() << "SoftHSMv2 is not installed";
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qr-softhsm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ / "tokens");
        std::ofstream(dir_ / "softhsm2.conf")
            << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
        // Set before the utility runs and before the library is loaded. The child process inherits
        // it, so both work on the same token folder.
        setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
        const std::string init = std::string("softhsm2-util --init-token --free --label ") +
                                 kLabel + " --pin " + kPin + " --so-pin 5678 >/dev/null";
        ASSERT_EQ(std::system(init.c_str()), 0);
        CreateObjects();
    }
    void TearDown() override {
        // Still empty when SetUp skipped the test, and then there is nothing to remove.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // One public and one private data object, written through the library directly.
    void CreateObjects() {
        void* lib = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr);
        CK_FUNCTION_LIST_PTR f = nullptr;
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))(&f);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[8];
        // Holds the capacity of the array on the way in and the number of slots found on the way
        // out.
        CK_ULONG n = 8;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
        // Zero is never a valid handle, so the check after the loop tells whether the labelled
        // token was found and opened.
        CK_SESSION_HANDLE h = 0;
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_TOKEN_INFO ti;
            f->C_GetTokenInfo(slots[i], &ti);
            if (GetPKCS11String(ti.label, 32) == Utf8ToUtf16(kLabel))
                f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &h);
        }
        ASSERT_NE(h, 0u);
        // Needed for the second object: a private one can only be created after the user has
        // logged in.
        ASSERT_EQ(f->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kPin, std::strlen(kPin)), CKR_OK);
        for (CK_BBOOL priv : {CK_FALSE, CK_TRUE}) {
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE;
            char label[] = "object";
            // The label's length leaves out the terminating null, since PKCS#11 strings carry
            // none.
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &priv, 1},
                                {CKA_LABEL, label, sizeof label - 1}};
            CK_OBJECT_HANDLE o;
            ASSERT_EQ(f->C_CreateObject(h, t, 4, &o), CKR_OK);
        }
        // Everything is given back, the library handle included. The test then starts with an
        // uninitialised library, and a handle kept here would defeat its final check that the
        // library is unloaded.
        f->C_Logout(h);
        f->C_CloseSession(h);
        f->C_Finalize(nullptr);
        dlclose(lib);
    }

    std::filesystem::path dir_;
};

// Returns the index within the module, or -1 when no present token has the label. Presence is
// tested first, so the label of an empty slot is not looked at.
int FindSlot(TPKCS11Module* m) {
    for (std::size_t i = 0; i < m->GetSlotCount(); ++i)
        if (m->GetSlot(i)->TokenPresent() && m->GetSlot(i)->TokenLabel() == Utf8ToUtf16(kLabel))
            return static_cast<int>(i);
    return -1;
}

TEST_F(SoftHSM, LoadLoginListLogoutCloseUnload) {
    TPKCS11ModuleList list;
    TPKCS11Module* m = list.LoadModule(Utf8ToUtf16(kModule), true, false);
    EXPECT_EQ(m->ProviderDescription(), u"Implementation of PKCS11");
    ASSERT_GE(m->GetSlotCount(), 2u) << "the token and the spare uninitialised slot";
    const int index = FindSlot(m);
    ASSERT_GE(index, 0);
    TPKCS11SlotInfo* slot = m->GetSlot(index);
    EXPECT_EQ(slot->SlotManufacturerID(), u"SoftHSM project");
    EXPECT_TRUE(slot->PinNeeded());
    slot->RefreshSupportedAlgorithms();
    EXPECT_EQ(slot->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), 16384);
    EXPECT_GE(slot->GetMaxKeySizeForMechanism(CKM_SHA1_RSA_PKCS), 0);

    // No consumer is attached, so nothing lists objects again after login or logout; the test
    // clears and refreshes the list itself each time.
    TPKCS11SessionInfo* s = m->OpenSession(index, false, nullptr);
    EXPECT_NE(s->Handle(), 0u);
    s->RefreshObjectList();
    EXPECT_EQ(s->GetObjectCount(), 1u) << "only the public object before login";

    try {
        // The failed attempt must leave the session usable, since the right PIN is tried on it
        // next.
        s->Login(utUser, SecureBuffer("0000"));
        ADD_FAILURE() << "wrong PIN accepted";
    } catch (const EPKCS11Error& e) {
        EXPECT_EQ(e.ErrorCode(), 160);
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
    }
    EXPECT_FALSE(s->LoggedIn());

    // Goes through the UTF-16 overload, unlike the SecureBuffer above.
    s->Login(utUser, std::u16string(u"4711"));
    EXPECT_TRUE(slot->LoggedIn());
    s->ClearObjectInstances();
    s->RefreshObjectList();
    // The private object has joined the public one. Both were given the same label, so the loop
    // need not care about their order.
    ASSERT_EQ(s->GetObjectCount(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(s->GetObjects(i)->ObjectType(), otData);
        EXPECT_EQ(s->GetObjects(i)->GetLabel(), u"object");
        EXPECT_TRUE(s->GetObjects(i)->GetToken());
    }

    s->Logout();
    s->ClearObjectInstances();
    s->RefreshObjectList();
    EXPECT_EQ(s->GetObjectCount(), 1u);
    EXPECT_TRUE(s->Close());
    m->CloseSession(s);
    list.UnloadModule(m);
    EXPECT_EQ(list.GetModuleCount(), 0u);
    // RTLD_NOLOAD returns a handle only if the library is still in memory, so null proves that the
    // last reference is gone.
    EXPECT_EQ(dlopen(kModule, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library still loaded";
}

TEST_F(SoftHSM, MissingTokenDirectoryFailsInitialisation) {
    // The configuration still names this folder, so the library loads but its initialisation
    // fails. Code 5 is CKR_GENERAL_ERROR.
    std::filesystem::remove_all(dir_ / "tokens");
    TPKCS11ModuleList list;
    try {
        list.LoadModule(Utf8ToUtf16(kModule), true, false);
        ADD_FAILURE();
    } catch (const EPKCS11ModuleError& e) {
        EXPECT_STREQ(e.what(),
                     "PKCS#11 provider DLL function returned fatal error (error code is 5)");
        EXPECT_EQ(e.ErrorCode(), 5);
    }
    // A module that fails to initialise must not stay in the list.
    EXPECT_EQ(list.GetModuleCount(), 0u);
}

} // namespace
