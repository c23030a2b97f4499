/*
 * Drives PKCS#11 sessions against a scripted mock library: opening, closing, counted logins,
 * object listing and attribute reads. A test puts a slot into the mock state st, loads it as a
 * module, opens a session and checks both what the wrapper reports and the exact text of the calls
 * recorded in st.calls. Codes put in st.answers replace the mock's own reply to that function and
 * are used up as calls come in. Tests that run several cases in a loop must empty st.slots first
 * and unload the module at the end, because both outlive a round.
 */
#include "MockFixture.h"

#include <cerrno>
#include <limits>
#include <optional>

using namespace qr;
using namespace qrtest;
using p11mock::Field;
using p11mock::ULongBytes;

namespace {

// A consumer that records what the token layer tells it.
class RecordingConsumer : public TPKCS11Consumer {
public:
    void CloseAllSessions(TPKCS11SlotInfo*) override { ++closeAll; }
    // Returns a value the test can set, which shows whether the consumer's answer travels all the
    // way back to the library that raised the event.
    CK_RV HandleNotification(CK_SESSION_HANDLE, CK_NOTIFICATION event) override {
        lastEvent = event;
        return answer;
    }
    // Drops the old wrappers before listing, so the count afterwards reflects only what the token
    // shows at that moment. Tests of login use this to see a private key appear without asking for
    // a listing themselves.
    void RescanContents(TPKCS11SessionInfo* s) override {
        ++rescans;
        s->ClearObjectInstances();
        s->RefreshObjectList();
    }
    void UpdateContents(TPKCS11SessionInfo*) override {}
    ByteString GetUniqueID() const override { return {1, 2, 3}; }

    int closeAll = 0;
    int rescans = 0;
    // Starts at a value other than CKN_SURRENDER, which is 0, so a notification that never arrives
    // cannot pass for one that did.
    CK_NOTIFICATION lastEvent = 99;
    CK_RV answer = CKR_OK;
};

// Adds a recording consumer and short ways to load a slot and open a session on it. Tests that
// need no rescans call OpenSession directly with a null consumer instead of using Open.
class Sessions : public MockTest {
protected:
    // The consumer must outlive the slots it is attached to.
    ~Sessions() override { list.ClearList(); }
    // Appends to the mock's slots and does not replace them, so a second call without clearing
    // st.slots would leave the earlier slot at index 0. The slot is taken by value: to change it
    // after loading, a test has to edit st.slots.
    TPKCS11Module* LoadWith(p11mock::Slot slot) {
        st.slots.push_back(std::move(slot));
        return Load();
    }
    // Opens a read-write session and then enters the consumer at the slot, once per call. Two
    // calls therefore give two entries, and a first login then causes two rescans of the same
    // consumer.
    TPKCS11SessionInfo* Open(TPKCS11Module* m, int slot = 0) {
        TPKCS11SessionInfo* s = m->OpenSession(slot, false, &consumer);
        m->GetSlot(slot)->AddConsumer(&consumer);
        return s;
    }
    // Destroyed after the destructor's body has run but before any base class member, so the
    // ClearList in that body is what ends the slots' use of it in time.
    RecordingConsumer consumer;
};

TEST_F(Sessions, OpensReadWriteSerialSessionWithNotifications) {
    TPKCS11Module* m = LoadWith(MakeSlot(3));
    // Loading makes library calls of its own; they are dropped here so that the exact comparison
    // below holds only the calls of the opening.
    st.calls.clear();
    TPKCS11SessionInfo* s = m->OpenSession(0, false, &consumer);
    // The flags are CKF_SERIAL_SESSION (4) plus CKF_RW_SESSION (2), which gives 6. The session is
    // queried right after it is opened, using the new handle 1.
    EXPECT_EQ(st.calls, (std::vector<std::string>{"C_OpenSession(3,flags=6,app=set,notify=set)",
                                                  "C_GetSessionInfo(1)"}));
    EXPECT_EQ(s->Handle(), 1u);
    EXPECT_EQ(m->GetSessionCount(), 1u);
    EXPECT_EQ(m->GetSessionByHandle(1), s);
    EXPECT_EQ(s->Consumer(), &consumer);
    EXPECT_FALSE(m->GetSlot(0)->ReadOnly());

    // The library's notifications reach the consumer through the callback.
    const p11mock::Session& ms = st.sessions.at(1);
    // Differs from the default CKR_OK, so the check proves that the consumer's own answer is
    // returned and not a fixed success.
    consumer.answer = CKR_CANCEL;
    EXPECT_EQ(ms.notify(1, CKN_SURRENDER, ms.application), CKR_CANCEL);
    EXPECT_EQ(consumer.lastEvent, CKN_SURRENDER);

    st.calls.clear();
    // With the last argument false the consumer is not wired to the library: application and
    // callback are both null. A read-only session leaves out CKF_RW_SESSION, so the flags fall
    // from 6 to 4.
    TPKCS11SessionInfo* ro = m->OpenSessionEx(0, true, &consumer, false);
    EXPECT_EQ(st.calls.at(0), "C_OpenSession(3,flags=4,app=null,notify=null)");
    // The slot's flag follows the session opened last: it turns true here although the read-write
    // session is still open.
    EXPECT_TRUE(m->GetSlot(0)->ReadOnly());
    m->CloseSession(ro);
    m->CloseSession(s);
    EXPECT_EQ(m->GetSessionCount(), 0u);
    EXPECT_EQ(st.Count("C_CloseSession"), 2);
}

TEST_F(Sessions, FailuresWhileOpening) {
    TPKCS11Module* m = LoadWith(MakeSlot(3));
    // The module has one slot, so 0 is the only valid index and these are its nearest neighbours
    // on either side.
    for (int bad : {-1, 1}) {
        // The bounds error must report code 0 of its own; if it picked up errno, EACCES would show
        // in the message and in ErrorCode().
        errno = EACCES; // a leftover of some earlier call
        try {
            m->OpenSession(bad, false, nullptr);
            ADD_FAILURE();
        } catch (const EPKCS11Error& e) {
            EXPECT_STREQ(e.what(), "Index out of bounds (error code is 0)");
            EXPECT_EQ(e.ErrorCode(), 0);
        }
    }
    // Makes the mock refuse a read-write session. The refusal is thrown, but it also teaches the
    // slot that it is read-only, which is checked after the catch.
    st.slots[0].writeProtected = true;
    try {
        m->OpenSession(0, false, nullptr);
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_TOKEN_WRITE_PROTECTED in function C_OpenSession");
        EXPECT_EQ(e.ErrorCode(), 0xE2);
    }
    EXPECT_TRUE(m->GetSlot(0)->ReadOnly());
    EXPECT_EQ(m->GetSessionCount(), 0u);

    // A session that opened but cannot be queried is closed again.
    st.slots[0].writeProtected = false;
    // C_OpenSession succeeds and only the query after it fails. The library then holds a handle
    // that no wrapper owns, so the opening code has to close it before the exception leaves; the
    // empty st.sessions shows that nothing leaked.
    st.answers["C_GetSessionInfo"] = {CKR_DEVICE_REMOVED};
    st.calls.clear();
    EXPECT_THROW(m->OpenSession(0, false, nullptr), EPKCS11Error);
    EXPECT_EQ(m->GetSessionCount(), 0u);
    EXPECT_EQ(st.Count("C_CloseSession"), 1);
    EXPECT_TRUE(st.sessions.empty());
}

TEST_F(Sessions, TokenPropertiesFromModelAndManufacturer) {
    struct Case {
        const char* slotMaker;
        p11mock::Bytes model;
        std::array<bool, 5> props;
    } cases[] = {
        {"Mock maker", Field("Certgate microSD", 16), {true, false, false, false, false}},
        {"KOBIL Systems GmbH", Field("4.3B", 16, 0), {true, false, false, false, false}},
        {"Mock maker", Field("4.3B", 16), {false, false, false, false, false}},
        {"Mock maker", Field("eToken CardOS/M4", 16), {false, true, true, true, true}},
        {"Mock maker", Field("etoken cardos", 16), {false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        // Without this the new slot would land at index 1 and OpenSession(0) would test the first
        // case again.
        st.slots.clear();
        auto slot = MakeSlot(1);
        slot.manufacturerID = Field(c.slotMaker, 32);
        slot.model = c.model;
        TPKCS11Module* m = LoadWith(slot);
        TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(s->GetTokenProp(i), c.props[i]) << c.slotMaker << " prop " << i;
        list.ClearList();
    }
}

// Checks the bytes handed to C_Login. An empty PIN is passed as a non-null pointer with length 0,
// unless the token has a protected authentication path; then the pointer is null, which tells the
// library to take the PIN from the device. A PIN given in spite of such a path is still sent.
TEST_F(Sessions, PinIsSentAsUtf8UnlessThePinPadTakesIt) {
    struct Case {
        CK_FLAGS extraFlags;
        std::u16string pin;
        // The UTF-8 form the mock token accepts. The last literal is split because a b or 1
        // directly after a \x escape would be read as another hex digit.
        std::string tokenPin;
        std::string recorded;
    } cases[] = {
        {0, u"1234", "1234", "C_Login(1,user=1,pin=31323334,len=4)"},
        {0, u"", "", "C_Login(1,user=1,pin=,len=0)"},
        {CKF_PROTECTED_AUTHENTICATION_PATH, u"", "", "C_Login(1,user=1,pin=null,len=0)"},
        {CKF_PROTECTED_AUTHENTICATION_PATH, u"1234", "1234",
         "C_Login(1,user=1,pin=31323334,len=4)"},
        {0, u"Ząb€1",
         "Z\xC4\x85"
         "b\xE2\x82\xAC"
         "1",
         "C_Login(1,user=1,pin=5ac48562e282ac31,len=8)"},
    };
    // The length counts bytes, not characters: in the last case five characters take 1 + 2 + 1 + 3
    // + 1 = 8 bytes.
    for (const auto& c : cases) {
        st.slots.clear();
        auto slot = MakeSlot(1);
        slot.tokenFlags |= c.extraFlags;
        slot.userPin = c.tokenPin;
        TPKCS11Module* m = LoadWith(slot);
        TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
        // Cleared after opening, which queries the session too. The single C_GetSessionInfo
        // counted below is thus the refresh that follows a login.
        st.calls.clear();
        s->Login(utUser, c.pin);
        EXPECT_EQ(CallsOf("C_Login"), std::vector<std::string>{c.recorded});
        EXPECT_TRUE(s->LoggedIn());
        EXPECT_EQ(st.Count("C_GetSessionInfo"), 1);
        list.ClearList();
    }
}

TEST_F(Sessions, FailedLoginChangesNothingAndAlreadyLoggedInIsSuccess) {
    TPKCS11Module* m = LoadWith(MakeSlot(1));
    TPKCS11SessionInfo* s = Open(m);
    try {
        // A refused PIN must leave no trace: no session flag, no count on the slot, no rescan.
        // Otherwise a later logout would give back a login that never took place.
        s->Login(utUser, SecureBuffer("9999"));
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
        // CKR_PIN_INCORRECT is 0xA0, which is 160.
        EXPECT_EQ(e.ErrorCode(), 160);
    }
    EXPECT_FALSE(s->LoggedIn());
    EXPECT_EQ(m->GetSlot(0)->LoginCount(), 0);
    EXPECT_EQ(consumer.rescans, 0);
    EXPECT_EQ(m->GetSessionCount(), 1u) << "the session stays open";

    // In PKCS#11 the login state belongs to the token and not to one session, so this code means
    // the goal is already reached. It is counted and announced to the consumer like a fresh login.
    // The scripted reply also means that the PIN given next is not compared.
    st.answers["C_Login"] = {CKR_USER_ALREADY_LOGGED_IN};
    s->Login(utUser, SecureBuffer("whatever"));
    EXPECT_TRUE(s->LoggedIn());
    EXPECT_EQ(m->GetSlot(0)->LoginCount(), 1);
    EXPECT_EQ(consumer.rescans, 1);
}

// The slot keeps one count for its sessions, and the library is called only when it leaves or
// returns to zero. Here it goes 0, 1, 2, 1, 0, with C_Login at the first step and C_Logout at the
// last. Logging out at the library any earlier would end the login for the other session as well.
TEST_F(Sessions, LoginIsCountedPerSlot) {
    TPKCS11Module* m = LoadWith(MakeSlot(1));
    TPKCS11SessionInfo* a = Open(m);
    TPKCS11SessionInfo* b = Open(m);
    a->Login(utUser, SecureBuffer("1234"));
    b->Login(utUser, SecureBuffer("1234"));
    EXPECT_EQ(st.Count("C_Login"), 1);
    EXPECT_EQ(m->GetSlot(0)->LoginCount(), 2);
    EXPECT_EQ(consumer.rescans, 2) << "one rescan per consumer entry, for the first login";
    // Clears only this session's flag and takes the count from 2 to 1; the token stays logged in
    // for session b.
    a->Logout();
    EXPECT_EQ(st.Count("C_Logout"), 0);
    EXPECT_FALSE(a->LoggedIn());
    EXPECT_TRUE(m->GetSlot(0)->LoggedIn());
    b->Logout();
    // The call carries the handle of the session that logs out last, 2, although the login went
    // through session 1.
    EXPECT_EQ(CallsOf("C_Logout"), std::vector<std::string>{"C_Logout(2)"});
    EXPECT_FALSE(m->GetSlot(0)->LoggedIn());

    // A failing C_Logout still gives back the count but keeps the session's flag.
    a->Login(utUser, SecureBuffer("1234"));
    // The count has gone back to 1 with the login above. The failing call takes it to 0, while
    // LoggedIn() on the session stays true, so the two disagree after the exception.
    st.answers["C_Logout"] = {CKR_DEVICE_ERROR};
    EXPECT_THROW(a->Logout(), EPKCS11Error);
    EXPECT_EQ(m->GetSlot(0)->LoginCount(), 0);
    EXPECT_TRUE(a->LoggedIn());
}

// Close() returns true when there was a handle to close, whatever the library answered. The handle
// is given up even on failure, so a second Close() returns false and does not reach the library.
TEST_F(Sessions, CloseReportsWhetherAHandleWasOpen) {
    TPKCS11Module* m = LoadWith(MakeSlot(1));
    TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
    st.answers["C_CloseSession"] = {CKR_DEVICE_ERROR};
    EXPECT_TRUE(s->Close()) << "a failing C_CloseSession is swallowed";
    st.calls.clear();
    EXPECT_FALSE(s->Close());
    EXPECT_TRUE(st.calls.empty());
    // Close() leaves the wrapper object in place; this call is what disposes of it.
    m->CloseSession(s);
    EXPECT_TRUE(st.calls.empty()) << "destroying a closed session makes no call";
}

TEST_F(Sessions, LoginGuardAndSessionDestructionGiveTheLoginBack) {
    TPKCS11Module* m = LoadWith(MakeSlot(1));
    TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
    {
        // The guard logs in when it is built and out when its scope ends, so code between cannot
        // leave the session logged in by returning early or throwing.
        TPKCS11LoginGuard login(*s, utUser, SecureBuffer("1234"));
        EXPECT_TRUE(s->LoggedIn());
    }
    EXPECT_FALSE(s->LoggedIn());
    EXPECT_EQ(st.Count("C_Logout"), 1);

    s->Login(utUser, SecureBuffer("1234"));
    // C_Finalize runs before the session wrapper could log out, and calls into a finalised library
    // are not allowed. The C_Logout count therefore stays at 1, the one made by the guard.
    list.ClearList(); // unloading with a session still open and logged in
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    EXPECT_EQ(st.Count("C_Logout"), 1) << "the library was already finalised";
}

// ------------------------------------------------------------------ objects

TEST_F(Sessions, ListsObjectsInBatchesOfSixteen) {
    // The sizes sit around the batch limit. A batch with fewer than 16 handles ends the search, so
    // 15 needs one call, while 16 needs a second one that returns 0. For 33 the batches are 16, 16
    // and 1, and an empty token still costs one call.
    for (int n : {0, 15, 16, 17, 33}) {
        st.slots.clear();
        auto slot = MakeSlot(1);
        for (int i = 0; i < n; ++i)
            slot.objects.push_back(MakeObject(100 + i, CKO_DATA));
        TPKCS11Module* m = LoadWith(slot);
        TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
        st.calls.clear();
        s->RefreshObjectList();
        std::vector<std::string> expected;
        for (int left = n;; left -= 16) {
            const int got = std::min(left, 16);
            expected.push_back("C_FindObjects(1,max=16)->" + std::to_string(got));
            if (got < 16)
                break;
        }
        EXPECT_EQ(CallsOf("C_FindObjects"), expected) << n;
        EXPECT_EQ(CallsOf("C_FindObjectsInit"),
                  std::vector<std::string>{"C_FindObjectsInit(1,null,0)"});
        EXPECT_EQ(st.Count("C_FindObjectsFinal"), 1);
        // Must stop the test on a mismatch, because the index n - 1 used below would otherwise be
        // out of range.
        ASSERT_EQ(s->GetObjectCount(), static_cast<std::size_t>(n));
        if (n > 0) {
            // The last handle also shows that the order of the search is kept across batches.
            EXPECT_EQ(s->GetObjects(n - 1)->Handle(), static_cast<CK_OBJECT_HANDLE>(100 + n - 1));
        }
        list.ClearList();
    }
}

// The object class picks the wrapper, and for certificates the certificate type refines it. The
// unknown type 77 falls back to otCertificate, and classes without a wrapper of their own become
// otUnknown but keep their class number. An object with no class attribute reports -1.
TEST_F(Sessions, WrapperClassFollowsClassAndCertificateType) {
    auto slot = MakeSlot(1);
    // Adds the certificate type to a plain certificate object; CKA_CERTIFICATE_TYPE holds a
    // CK_ULONG, hence ULongBytes.
    auto cert = [](CK_OBJECT_HANDLE h, CK_CERTIFICATE_TYPE t) {
        auto o = MakeObject(h, CKO_CERTIFICATE);
        o.attrs[CKA_CERTIFICATE_TYPE] = ULongBytes(t);
        return o;
    };
    slot.objects = {MakeObject(1, CKO_DATA),
                    cert(2, CKC_X_509),
                    cert(3, CKC_X_509_ATTR_CERT),
                    cert(4, CKC_WTLS),
                    cert(5, 77),
                    MakeObject(6, CKO_PUBLIC_KEY),
                    MakeObject(7, CKO_PRIVATE_KEY, true),
                    MakeObject(8, CKO_SECRET_KEY),
                    MakeObject(9, CKO_DOMAIN_PARAMETERS),
                    MakeObject(10, CKO_VENDOR_DEFINED),
                    p11mock::Object{11, {}, false}};
    TPKCS11Module* m = LoadWith(slot);
    TPKCS11SessionInfo* s = Open(m);
    s->RefreshObjectList();
    // In listing order, without handle 7, which is private. From index 6 on, the index and the
    // handle are therefore two apart: index 6 is handle 8. The cast turns the vendor class, whose
    // top bit is set, into a negative number.
    const std::pair<TPKCS11ObjectType, std::int32_t> expected[] = {
        {otData, 0},
        {otX509Certificate, 1},
        {otX509AttributeCertificate, 1},
        {otWTLSCertificate, 1},
        {otCertificate, 1},
        {otPublicKey, 2},
        {otSecretKey, 4},
        {otUnknown, 6},
        {otUnknown, static_cast<std::int32_t>(CKO_VENDOR_DEFINED)},
        {otUnknown, -1}};
    // Stops the test on a mismatch, since the loop indexes ten entries.
    ASSERT_EQ(s->GetObjectCount(), 10u) << "the private key is hidden before login";
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(s->GetObjects(i)->ObjectType(), expected[i].first) << i;
        EXPECT_EQ(s->GetObjects(i)->ObjectClass(), expected[i].second) << i;
    }
    EXPECT_NE(dynamic_cast<TPKCS11KeyObject*>(s->GetObjectByHandle(8)), nullptr);
    EXPECT_EQ(s->GetObjectByHandle(7), nullptr);

    // Login makes the consumer list again; the private key appears.
    s->Login(utUser, SecureBuffer("1234"));
    ASSERT_EQ(s->GetObjectCount(), 11u);
    EXPECT_EQ(s->GetObjectByHandle(7)->ObjectType(), otPrivateKey);
    s->Logout();
    EXPECT_EQ(s->GetObjectCount(), 10u);
}

TEST_F(Sessions, ListingFailures) {
    auto slot = MakeSlot(1);
    for (int i = 0; i < 20; ++i)
        slot.objects.push_back(MakeObject(i + 1, CKO_DATA));
    TPKCS11Module* m = LoadWith(slot);
    TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
    // These two codes from C_FindObjectsInit count as an empty token and do not throw. Any session
    // error, such as the one scripted after the loop, has to reach the caller.
    for (CK_RV rv : {CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID}) {
        st.answers["C_FindObjectsInit"] = {rv};
        EXPECT_NO_THROW(s->RefreshObjectList());
        EXPECT_EQ(s->GetObjectCount(), 0u);
    }
    st.answers["C_FindObjectsInit"] = {CKR_SESSION_HANDLE_INVALID};
    try {
        s->RefreshObjectList();
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(),
                     "PKCS#11 error CKR_SESSION_HANDLE_INVALID in function C_FindObjectsInit");
    }
    // C_FindObjectsFinal may only follow a search that was started, and none of the three attempts
    // so far got that far.
    EXPECT_EQ(st.Count("C_FindObjectsFinal"), 0);
    // A failing batch ends the listing quietly with what was found, and still finishes.
    st.answers["C_FindObjects"] = {CKR_OK, CKR_DEVICE_ERROR};
    EXPECT_NO_THROW(s->RefreshObjectList());
    EXPECT_EQ(st.Count("C_FindObjectsFinal"), 1);
    EXPECT_EQ(s->GetObjectCount(), 0u) << "a scripted CKR_OK reports no handles";
}

TEST_F(Sessions, ASearchThatNeverEndsStopsAtTheObjectBound) {
    auto slot = MakeSlot(1);
    slot.objects.push_back(MakeObject(7, CKO_DATA));
    TPKCS11Module* m = LoadWith(slot);
    TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
    // The mock keeps filling batches without end, so only the wrapper's own limit can stop the
    // loop.
    st.endlessFind = true;
    st.calls.clear();
    try {
        s->RefreshObjectList();
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(), "PKCS#11 module reported more objects than 8192 in function "
                               "C_FindObjects");
        EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(CKR_GENERAL_ERROR));
    }
    // Full batches of 16 reach the limit of 8192 objects after 8192 / 16 = 512 calls.
    EXPECT_EQ(static_cast<CK_ULONG>(st.Count("C_FindObjects")), PKCS11_MAX_OBJECTS / 16);
    EXPECT_EQ(st.Count("C_FindObjectsFinal"), 1) << "the search is still finished";
    EXPECT_TRUE(s->ObjectListCut());
    // The next listing that ends says so again.
    st.endlessFind = false;
    // Starts from an empty list, so the count below is that of the new search alone.
    s->ClearObjectInstances();
    s->RefreshObjectList();
    EXPECT_FALSE(s->ObjectListCut());
    EXPECT_EQ(s->GetObjectCount(), 1u);
}

// A length comes from the library and decides how much memory is allocated, so it is checked
// between the size query and the read.
TEST_F(Sessions, AnAttributeLengthNoTokenHasIsRefusedBeforeAnyAllocation) {
    auto slot = MakeSlot(1);
    auto o = MakeObject(5, CKO_DATA);
    o.attrs[CKA_LABEL] = {'l', 'b', 'l'};
    slot.objects.push_back(o);
    TPKCS11Module* m = LoadWith(slot);
    TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
    const CK_SESSION_HANDLE h = s->Handle();
    // The largest length of either width short of CK_UNAVAILABLE_INFORMATION.
    for (CK_ULONG lie :
         {PKCS11_MAX_ATTRIBUTE_LENGTH + 1, std::numeric_limits<CK_ULONG>::max() - 1}) {
        SCOPED_TRACE(lie);
        st.attributeLengthLie = lie;
        st.calls.clear();
        try {
            TPKCS11Utils::GetObjectAttribute(m, h, CKA_LABEL, 5);
            ADD_FAILURE();
        } catch (const EPKCS11Error& e) {
            EXPECT_EQ(std::string(e.what()), "PKCS#11 module reported an attribute length of " +
                                                 std::to_string(lie) +
                                                 " in function C_GetAttributeValue");
            EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(CKR_GENERAL_ERROR));
        }
        EXPECT_EQ(st.Count("C_GetAttributeValue"), 1) << "no buffer is asked for";
        // The same refusal is turned into the caller's default here: GetBufferTypeAttribute does
        // not throw where GetObjectAttribute does.
        EXPECT_EQ(TPKCS11Utils::GetBufferTypeAttribute(m, h, CKA_LABEL, 5, {9}), ByteString{9});
    }
    // Exactly the limit is still accepted, so the check is "greater than". The result has the
    // three real bytes and not the announced length.
    st.attributeLengthLie = PKCS11_MAX_ATTRIBUTE_LENGTH;
    EXPECT_EQ(TPKCS11Utils::GetObjectAttribute(m, h, CKA_LABEL, 5), (ByteString{'l', 'b', 'l'}))
        << "the bound itself is read";
}

// An attribute is read in two calls: the first with a null buffer to learn the length, the second
// with a buffer of that size. A length of 0 ends the read after the first call.
TEST_F(Sessions, ReadingAttributes) {
    auto slot = MakeSlot(1);
    auto o = MakeObject(5, CKO_DATA);
    o.attrs[CKA_LABEL] = {'l', 'b', 'l'};
    o.attrs[CKA_VALUE] = {};
    // Of a width other than CK_ULONG's (4 bytes where it has 8, 8 where 4).
    o.attrs[CKA_ID] = p11mock::Bytes(sizeof(CK_ULONG) == 8 ? 4 : 8, 1);
    slot.objects.push_back(o);
    TPKCS11Module* m = LoadWith(slot);
    TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
    const CK_SESSION_HANDLE h = s->Handle();
    st.calls.clear();
    EXPECT_EQ(TPKCS11Utils::GetObjectAttribute(m, h, CKA_LABEL, 5), (ByteString{'l', 'b', 'l'}));
    EXPECT_EQ(CallsOf("C_GetAttributeValue"),
              (std::vector<std::string>{"C_GetAttributeValue(1,5,type=3,null)",
                                        "C_GetAttributeValue(1,5,type=3,buf)"}));
    st.calls.clear();
    EXPECT_TRUE(TPKCS11Utils::GetObjectAttribute(m, h, CKA_VALUE, 5).empty());
    EXPECT_EQ(st.Count("C_GetAttributeValue"), 1) << "no second call for an empty value";
    try {
        // The object was given no subject. GetObjectAttribute passes the library's error on, while
        // the two readers with a default return that default.
        TPKCS11Utils::GetObjectAttribute(m, h, CKA_SUBJECT, 5);
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(),
                     "PKCS#11 error CKR_ATTRIBUTE_TYPE_INVALID in function C_GetAttributeValue");
        EXPECT_EQ(e.ErrorCode(), 0x12);
    }
    EXPECT_EQ(TPKCS11Utils::GetBufferTypeAttribute(m, h, CKA_SUBJECT, 5, {9}), ByteString{9});
    // CKO_DATA is 0, so the default of 42 makes a silent fallback visible.
    EXPECT_EQ(TPKCS11Utils::GetULongAttribute(m, h, CKA_CLASS, 5, 42), CKO_DATA);
    EXPECT_EQ(TPKCS11Utils::GetULongAttribute(m, h, CKA_ID, 5, 42), 42u)
        << "a value of another width is not a CK_ULONG";
    EXPECT_EQ(TPKCS11Utils::GetULongAttribute(m, h, CKA_SUBJECT, 5, 42), 42u);
}

// A key matches by subject or by ID, but a value that is present and differs rules it out even if
// the other one agrees. A missing value is neutral. The first match in listing order wins.
TEST_F(Sessions, FindsKeysAndCertificatesBySubjectOrID) {
    const ByteString subj = {0x30, 0x03, 0x31, 0x01, 0x00};
    const ByteString other = {0x30, 0x03, 0x31, 0x01, 0x01};
    const ByteString id = {0xAA, 0xBB};
    // With nullopt the attribute is left off the object altogether. The objects are not marked
    // private, so they are listed without a login.
    auto key = [](CK_OBJECT_HANDLE h, std::optional<ByteString> s, std::optional<ByteString> i) {
        auto o = MakeObject(h, CKO_PRIVATE_KEY);
        if (s)
            o.attrs[CKA_SUBJECT] = *s;
        if (i)
            o.attrs[CKA_ID] = *i;
        return o;
    };
    auto slot = MakeSlot(1);
    slot.objects = {
        key(1, other, id),                      // subject differs
        key(2, std::nullopt, ByteString{0xAA}), // ID differs, no subject
        key(3, ByteString{0x30, 0x00}, id),     // empty SEQUENCE: no subject; ID equal
        key(4, subj, std::nullopt),             // subject equal, no ID
        MakeObject(5, CKO_DATA),
    };
    // Gives the data object a matching ID, so that the otData query below shows the type is
    // refused and not merely the value.
    slot.objects.back().attrs[CKA_ID] = id;
    TPKCS11Module* m = LoadWith(slot);
    TPKCS11SessionInfo* s = m->OpenSession(0, false, nullptr);
    s->RefreshObjectList();
    // Maps "not found" to 0, which PKCS#11 reserves as the invalid handle, so it cannot be
    // mistaken for one of the keys.
    auto handleOf = [](TPKCS11Object* o) {
        return o ? o->Handle() : CK_OBJECT_HANDLE(0);
    };

    // Key 1 has the ID but another subject and is out, key 2 has another ID, and key 3 has no
    // usable subject and the right ID, so it wins before key 4 is reached.
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otPrivateKey, subj, id)), 3u);
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otPrivateKey, other, id)), 1u);
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otPrivateKey, subj, {0x01})), 4u);
    // Key 1 has this subject but its ID is not 01, and key 4 has another subject, so nothing is
    // left.
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otPrivateKey, other, {0x01})), 0u);
    // Without the subject requirement, a differing subject no longer disqualifies.
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otPrivateKey, subj, id, false, true)), 1u);
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otPublicKey, subj, id)), 0u);
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otData, {}, id)), 0u)
        << "data objects have neither";
    // Empty search values match nothing, not even key 3 with its empty subject or key 4 without an
    // ID.
    EXPECT_EQ(handleOf(s->GetObjectBySubjectOrID(otPrivateKey, {}, {})), 0u);
}

} // namespace
