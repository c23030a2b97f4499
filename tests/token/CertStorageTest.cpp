// The certificate storage on the scriptable test module: the Cryptoki traffic
// of opening, sessions, rescans and closing, and the module uses it leaves.
#include "StorageFixture.h"
#include "crypto/CryptoProvUtils.h"

#include <algorithm>

using namespace qr;
using namespace qrtest;

namespace {

// Drives a `TPKCS11CertStorage` against a scripted PKCS#11 module and checks it from two sides:
// the calls recorded in `st.calls` and the use count of the loaded module. Tests script slots with
// `AddSlot` first, then open the storage, because opening already reads the slots. Opening a
// session gives it a cloned crypto provider and lists the token's objects, from which the storage
// builds its certificate and key contexts. The default provider holds a use of its own, so closing
// the storage does not finalize the library; `ReleaseTokenResources` ends that use too.
class CertStorage : public GlobalMockTest {
protected:
    // `Name()` is the path of the test module. On return the module has two uses, one of the
    // storage and one of the default provider, and the counts in the tests start from there.
    std::unique_ptr<TPKCS11CertStorage> OpenStorage() {
        auto s = std::make_unique<TPKCS11CertStorage>();
        s->SetDLLName(Name());
        s->Open();
        return s;
    }
    // Two certificates with their public keys as public objects and their
    // private keys as private ones.
    void TwoCertificatesWithKeys(p11mock::Slot& slot) {
        // The identifiers {1} and {2} tie each certificate to its key pair. Handles 12 and 22 are
        // private, so 5 of the 7 objects are visible before login. The data object 30 is neither
        // certificate nor key: it counts among the objects but yields no context.
        slot.objects = {MakeCertificate(10, Bytes({1})),
                        MakeRSAKey(11, CKO_PUBLIC_KEY, Bytes({1}), false),
                        MakeRSAKey(12, CKO_PRIVATE_KEY, Bytes({1}), true),
                        MakeCertificate(20, Bytes({2})),
                        MakeRSAKey(21, CKO_PUBLIC_KEY, Bytes({2}), false),
                        MakeRSAKey(22, CKO_PRIVATE_KEY, Bytes({2}), true),
                        MakeObject(30, CKO_DATA)};
    }
    // The message must match in full, including any error code suffix. An exception of another
    // type is not caught here and fails the test through the framework.
    template <class F> void ExpectStorageError(F f, const char* message, std::int32_t code) {
        try {
            f();
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (const ECertStorageError& e) {
            EXPECT_STREQ(e.what(), message);
            EXPECT_EQ(e.ErrorCode(), code);
        }
    }
};

TEST_F(CertStorage, RefusesWhatANotOpenedStorageCannotDo) {
    TPKCS11CertStorage s;
    ExpectStorageError([&] { s.Open(); }, "No PKCS#11 provider DLL has been specified", 0);
    EXPECT_FALSE(s.Opened());
    // The opened check comes before the index check: with no session at all, index 0 gives this
    // error and not "Index out of bounds".
    const char* notOpened = "PKCS#11 storage is not opened (error code is -1)";
    ExpectStorageError([&] { s.OpenSession(0, false); }, notOpened, -1);
    ExpectStorageError([&] { s.RefreshObjectList(0); }, notOpened, -1);
    ExpectStorageError([&] { s.CloseSession(0); }, notOpened, -1);
    s.Close(); // closing a closed storage does nothing
    EXPECT_EQ(s.UniqueID().size(), 16u);
    EXPECT_EQ(s.PKCS11Options(), 10u);
    // With no session to offer a provider, the storage falls back to the global default one.
    EXPECT_EQ(&s.GetSuitableCryptoProvider(), &PKCS11CryptoProvider());
}

TEST_F(CertStorage, OpenLoadsOnceAndHandsTheModuleToTheDefaultProvider) {
    AddSlot(1);
    AddSlot(2);
    auto s = OpenStorage();
    // A second `Open` on an opened storage takes no further use; otherwise the count below would
    // be 3.
    s->Open();
    ASSERT_TRUE(s->Opened());
    TPKCS11Module* m = s->Module();
    EXPECT_EQ(CallsOf("C_Initialize").size(), 1u);
    EXPECT_EQ(m->UseCount(), 2) << "the storage's use and the default provider's";
    EXPECT_EQ(PKCS11CryptoProvider().Module(), m);
    EXPECT_EQ(CallsOf("C_GetMechanismList").size(), 0u) << "mechanism lists are not read";
    // Two slots, each read twice: once when the storage loads the module and once when the default
    // provider takes the loaded module from the list.
    EXPECT_EQ(CallsOf("C_GetSlotInfo").size(), 4u) << "every slot read on load and on reuse";

    s->Close();
    // The repeated `Close` must not give back a second use. That would take the count from 1 to 0
    // and finalize the library under the default provider.
    s->Close();
    EXPECT_FALSE(s->Opened());
    EXPECT_EQ(m->UseCount(), 1) << "one use given back";
    EXPECT_EQ(CallsOf("C_Finalize").size(), 0u) << "the default provider keeps the library";

    // Takes the pointer by reference and nulls it. It also ends the default provider's use, the
    // last one, so the module leaves the list and `m` must not be read from here on.
    ReleaseTokenResources(s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);
    EXPECT_EQ(PKCS11CryptoProvider().Module(), nullptr);
}

TEST_F(CertStorage, ALoadFailureLeavesTheStorageClosed) {
    auto s = std::make_unique<TPKCS11CertStorage>();
    s->SetDLLName(u"/nonexistent/libnothing.so");
    EXPECT_THROW(s->Open(), EPKCS11ModuleError);
    EXPECT_FALSE(s->Opened());
    // Releasing has to work for a storage that never got a module.
    ReleaseTokenResources(s);
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
}

TEST_F(CertStorage, SessionGetsItsOwnProviderBoundToItsHandle) {
    AddSlot(1);
    AddSlot(2).mechanisms.push_back({CKM_SHA1_RSA_PKCS, 512, 4096, CKF_SIGN});
    auto s = OpenStorage();
    // Drops the slot reads made by `Open`. Left in the record, they would come before
    // `C_OpenSession` and break the order checks at the end.
    st.calls.clear();
    TPKCS11SessionInfo* session = s->OpenSession(1, false);
    // The argument 1 of `OpenSession` is a position in the slot list, while the call carries the
    // slot's ID, 2. Flags 6 are `CKF_RW_SESSION` (2) plus `CKF_SERIAL_SESSION` (4), so passing
    // false asks for a read-write session.
    EXPECT_EQ(CallsOf("C_OpenSession"),
              std::vector<std::string>{"C_OpenSession(2,flags=6,app=set,notify=set)"});
    EXPECT_EQ(s->GetSessionCount(), 1);
    EXPECT_EQ(s->GetSession(0), session);
    EXPECT_EQ(session->Slot(), s->Module()->GetSlot(1));

    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider());
    ASSERT_NE(provider, nullptr);
    EXPECT_NE(provider, &PKCS11CryptoProvider());
    EXPECT_EQ(provider->SessionHandle(), session->Handle());
    EXPECT_EQ(provider->Module(), s->Module());
    EXPECT_EQ(s->Module()->UseCount(), 3) << "storage, default provider and the clone";
    EXPECT_EQ(s->Module()->GetSlot(1)->GetSupportedPKCS11MechanismCount(), 3u);
    EXPECT_EQ(s->Module()->GetSlot(0)->GetSupportedPKCS11MechanismCount(), 0u)
        << "only the session's slot";
    const auto& consumers = session->Slot()->Consumers();
    EXPECT_EQ(std::count(consumers.begin(), consumers.end(), s->Consumer()), 1);

    // The order of the traffic: open, clone reloads every slot, mechanisms, listing.
    auto pos = [&](std::string_view prefix) {
        // Matches by prefix since recorded calls carry their arguments. A call that was never made
        // gives the length of the record, which is greater than any real position.
        auto it = std::find_if(st.calls.begin(), st.calls.end(),
                               [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
        return it - st.calls.begin();
    };
    EXPECT_LT(pos("C_OpenSession"), pos("C_GetSlotInfo"));
    EXPECT_LT(pos("C_GetSlotInfo"), pos("C_GetMechanismList"));
    EXPECT_LT(pos("C_GetMechanismList"), pos("C_FindObjectsInit"));

    ReleaseTokenResources(s);
    EXPECT_EQ(CallsOf("C_CloseSession").size(), 1u);
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);
}

TEST_F(CertStorage, BadSlotAndSessionIndexes) {
    AddSlot(1);
    auto s = OpenStorage();
    // The module refuses the slot index, so the error is its own type and not a storage error. The
    // failed attempt must leave no entry in the session list.
    EXPECT_THROW(s->OpenSession(5, false), EPKCS11Error);
    EXPECT_EQ(s->GetSessionCount(), 0);
    s->OpenSession(0, false);
    ExpectStorageError([&] { s->RefreshObjectList(1); }, "Index out of bounds", 0);
    // With `errno` non-zero, the code 0 expected below shows that an index error does not pick up
    // the system's last error.
    errno = EACCES; // a leftover of some earlier call
    try {
        s->CloseSession(3);
        ADD_FAILURE();
    } catch (const ECertStorageError& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds (error code is 0)");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
}

TEST_F(CertStorage, FailedListingStillReturnsTheSession) {
    TwoCertificatesWithKeys(AddSlot(1));
    auto s = OpenStorage();
    // The scripted failure serves one call: the listing inside `OpenSession` uses it up, and the
    // explicit refresh further down succeeds and finds the 5 visible objects.
    st.answers["C_FindObjectsInit"] = {CKR_DEVICE_ERROR};
    TPKCS11SessionInfo* session = s->OpenSession(0, false);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->GetObjectCount(), 0u);
    EXPECT_EQ(s->GetCount(), 0);
    s->RefreshObjectList(0);
    EXPECT_EQ(s->GetObjectCount(), 5);
}

TEST_F(CertStorage, ContextsFollowLoginAndLogout) {
    TwoCertificatesWithKeys(AddSlot(1));
    auto s = OpenStorage();
    TPKCS11SessionInfo* session = s->OpenSession(0, false);
    EXPECT_EQ(s->GetObjectCount(), 5);
    EXPECT_EQ(s->GetCount(), 2);
    // The index runs over certificates alone, so 1 means handle 20 although that object is fourth
    // on the token.
    EXPECT_EQ(s->GetCertificateContext(1).Handle, 20u);
    EXPECT_EQ(s->GetCertificateContext(1).FCtxType, sctCertificate);
    ASSERT_EQ(s->GetKeyCount(), 2) << "the readable public keys";
    EXPECT_EQ(s->GetKeys(0).Handle, 11u);
    EXPECT_EQ(s->GetKeys(0).FCtxType, sctKey);
    const ByteString modulus = s->GetKeys(0).Key->GetKeyProp(KEYPROP_RSA_M, {});
    EXPECT_EQ(modulus, (ByteString{0xC5, 1, 2}));
    EXPECT_EQ(s->GetKeys(0).Key->GetKeyProp(KEYPROP_PKCS11_PUBKEY_HANDLE, {}), HandleProp(11));

    // Nobody calls `RefreshObjectList` here: login itself relists the session, and the two private
    // keys raise the object count from 5 to 7.
    session->Login(utUser, SecureBuffer("1234"));
    EXPECT_EQ(s->GetObjectCount(), 7);
    EXPECT_EQ(s->GetCount(), 2);
    EXPECT_EQ(s->GetKeyCount(), 4) << "the private keys appear";
    EXPECT_EQ(s->GetPKCS11Object(6)->Handle(), 30u);
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider());
    // Relisting makes new keys in the session's provider. Had the two keys from before login
    // stayed, the count would be 6.
    EXPECT_EQ(provider->GetKeyCount(), 4u) << "earlier contexts' keys were given back";

    session->Logout();
    EXPECT_EQ(s->GetKeyCount(), 2);
    EXPECT_EQ(provider->GetKeyCount(), 2u);
}

TEST_F(CertStorage, CloseLogsOutClosesAndGivesTheUseBack) {
    AddSlot(1);
    auto s = OpenStorage();
    TPKCS11SessionInfo* session = s->OpenSession(0, false);
    session->Login(utUser, SecureBuffer("1234"));
    TPKCS11Module* m = s->Module();
    EXPECT_EQ(m->UseCount(), 3);
    // The module outlives `Close` because the default provider still holds it, so `m` can be read
    // afterwards.
    st.calls.clear();
    s->Close();
    // The logout has to reach the token while the session is open, since `C_Logout` takes the
    // session's handle, here 1.
    EXPECT_EQ(CallsOf("C_Logout"), std::vector<std::string>{"C_Logout(1)"});
    EXPECT_EQ(CallsOf("C_CloseSession"), std::vector<std::string>{"C_CloseSession(1)"});
    EXPECT_EQ(m->UseCount(), 1) << "the clone's and the storage's uses are back";
    EXPECT_EQ(m->GetSessionCount(), 0u);
    EXPECT_EQ(s->GetSessionCount(), 0);
    EXPECT_EQ(CallsOf("C_Finalize").size(), 0u);
    ReleaseTokenResources(s);
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);
}

TEST_F(CertStorage, TwoLoggedInSessionsOnOneSlotLogOutOnce) {
    AddSlot(1);
    auto s = OpenStorage();
    TPKCS11SessionInfo* a = s->OpenSession(0, false);
    TPKCS11SessionInfo* b = s->OpenSession(0, false);
    a->Login(utUser, SecureBuffer("1234"));
    b->Login(utUser, SecureBuffer("1234"));
    // In PKCS#11 the login state is shared by all sessions an application has with a token, so the
    // second `Login` needs no call.
    EXPECT_EQ(CallsOf("C_Login").size(), 1u);
    const auto& consumers = a->Slot()->Consumers();
    EXPECT_EQ(std::count(consumers.begin(), consumers.end(), s->Consumer()), 2)
        << "listed once per session";
    st.calls.clear();
    s->Close();
    EXPECT_EQ(CallsOf("C_Logout"), std::vector<std::string>{"C_Logout(2)"})
        << "sent when the second session logs out";
    EXPECT_EQ(CallsOf("C_CloseSession").size(), 2u);
}

TEST_F(CertStorage, CloseSessionDropsOnlyThatSessionsContexts) {
    TwoCertificatesWithKeys(AddSlot(1));
    // Both slots carry the same object handles. Contexts must therefore be matched by session:
    // dropping them by handle would also hit the second session's.
    TwoCertificatesWithKeys(AddSlot(2));
    auto s = OpenStorage();
    s->OpenSession(0, false);
    TPKCS11SessionInfo* second = s->OpenSession(1, false);
    EXPECT_EQ(s->GetCount(), 4);
    s->CloseSession(0);
    EXPECT_EQ(s->GetSessionCount(), 1);
    // Sessions move up when an earlier one is closed, so an index kept from before `CloseSession`
    // may name another session.
    EXPECT_EQ(s->GetSession(0), second);
    EXPECT_EQ(s->GetCount(), 2);
    EXPECT_EQ(s->GetKeyCount(), 2);
    EXPECT_EQ(s->GetCertificateContext(0).Session, second);
    EXPECT_TRUE(s->RebuildChains());
}

TEST_F(CertStorage, NotificationsReachTheHandler) {
    AddSlot(1);
    auto s = OpenStorage();
    TPKCS11SessionInfo* session = s->OpenSession(0, false);
    TPKCS11SessionInfo* seen = nullptr;
    s->SetOnNotification(
        [&](TPKCS11CertStorage&, TPKCS11SessionInfo* si, CK_NOTIFICATION, bool& abort) {
            seen = si;
            abort = true;
        });
    // Calls the consumer directly, as the module's notify callback would. The handle is mapped
    // back to its session object, and `abort` set by the handler becomes `CKR_CANCEL`.
    EXPECT_EQ(s->Consumer()->HandleNotification(session->Handle(), CKN_SURRENDER), CKR_CANCEL);
    EXPECT_EQ(seen, session);
    EXPECT_EQ(s->Consumer()->GetUniqueID(), s->UniqueID());
}

TEST_F(CertStorage, ModuleTornDownUnderneathClosesTheStoragesSessionsFirst) {
    AddSlot(1);
    auto s = OpenStorage();
    s->OpenSession(0, false);
    TPKCS11Module* m = s->Module();
    // Every other use given back: the slots go, and the listener closes the
    // session (whose provider gives back the last use) before its slot is freed.
    PKCS11CryptoProvider().ReleaseModule();
    // The unloads bypass the storage, which is never asked to close and has to learn of the
    // teardown from the module.
    ModuleList().UnloadModule(m);
    ModuleList().UnloadModule(m);
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    EXPECT_EQ(s->GetSessionCount(), 0);
    // One call shows that the storage and the module do not both close the same session.
    EXPECT_EQ(CallsOf("C_CloseSession").size(), 1u);
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);
}

TEST_F(CertStorage, ChangingTheModuleNameClosesTheStorage) {
    AddSlot(1);
    auto s = OpenStorage();
    s->SetDLLName(Name());
    EXPECT_TRUE(s->Opened()) << "the same name changes nothing";
    // The new name is stored but not loaded, so a file that may not exist causes no error here.
    s->SetDLLName(u"other.so");
    EXPECT_FALSE(s->Opened());
    EXPECT_EQ(s->DLLName(), u"other.so");
}

} // namespace
