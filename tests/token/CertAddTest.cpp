// Adding a certificate to the token through the storage, on the test module:
// the exact template, the retry, the failures and the link to the key pair.
// The certificate is issued by a test CA made with the OpenSSL command line;
// the expected DER pieces come from Python's cryptography package.
#include "StorageFixture.h"
#include "TestCertificate.h"
#include "certs/X509.h"

#include <cerrno>

using namespace qrtest;
using qr::ByteString;

namespace {

ByteString Utf8(const std::string& s) {
    return ByteString(s.begin(), s.end());
}

// Tests work in three steps: Start() builds the token and the storage, the storage is called, and
// the mock's state `st` shows what reached the module: `created` holds the templates, `calls` the
// function calls, and `answers` the results it is told to give. Tests that walk a table pair each
// Start() with a Finish().
class CertAdd : public GlobalMockTest {
protected:
    // A slot holding a key pair with the given ID (the private key only after
    // login), and an opened storage logged in on it.
    void Start(std::string_view model = "Mock model", const ByteString& keyID = Utf8("enrol-1"),
               bool keySubject = false) {
        // The two keys get fixed handles, 0x20 for the private and 0x21 for the public one, which
        // the tests later look for in the certificate's context.
        p11mock::Slot& slot = AddSlot(1);
        slot.model = p11mock::Field(model, 16);
        auto priv = MakeRSAKey(0x20, CKO_PRIVATE_KEY, keyID, true);
        auto pub = MakeRSAKey(0x21, CKO_PUBLIC_KEY, keyID, false);
        // Linking compares moduli as well as IDs, so both keys take the certificate's own modulus;
        // with another one no test here would see a link.
        priv.attrs[CKA_MODULUS] = pub.attrs[CKA_MODULUS] = TestCertificate().modulus;
        if (keySubject)
            priv.attrs[CKA_SUBJECT] = pub.attrs[CKA_SUBJECT] = TestCertificate().subject;
        slot.objects = {priv, pub};
        storage = std::make_unique<qr::TPKCS11CertStorage>();
        storage->SetDLLName(Name());
        storage->Open();
        // This becomes session 0, the index that the tests pass to Add.
        storage->OpenSession(0, false)->Login(qr::utUser, std::u16string_view(u"1234"));
        // With this option off, Add creates the certificate object alone, and tests can count on a
        // single creation. The test of public key objects turns it on again.
        storage->SetPKCS11Options(storage->PKCS11Options() & ~qr::pcsoCreatePublicKeyObjects);
        certificate.LoadFromBuffer(TestCertificate().der.data(), TestCertificate().der.size());
        // From here on, created[0] is the first object the test itself creates.
        st.created.clear();
    }
    void TearDown() override {
        // Runs after Finish() too in the table tests, so the release has to accept a storage that
        // was released before.
        qr::ReleaseTokenResources(storage);
        GlobalMockTest::TearDown();
    }
    // Ends one case of a table: everything released, the token emptied.
    void Finish() {
        qr::ReleaseTokenResources(storage);
        // A module still counted here would mean that the release left it loaded and the next case
        // would not start fresh.
        EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
        // With the old slot gone, the next Start() has its slot at st.slots[0] again.
        st.slots.clear();
        st.calls.clear();
    }
    // Counts what lies on the token itself, apart from the storage's own list, so that tests can
    // check the two against each other. Each object must have a CKA_CLASS, as at() throws without
    // one.
    int CertificateObjects(const p11mock::Slot& slot) const {
        int n = 0;
        for (const auto& o : slot.objects)
            n += o.attrs.at(CKA_CLASS) == p11mock::ULongBytes(CKO_CERTIFICATE);
        return n;
    }

    std::unique_ptr<qr::TPKCS11CertStorage> storage;
    qr::TX509Certificate certificate;
};

using Attr = std::pair<CK_ATTRIBUTE_TYPE, ByteString>;

TEST_F(CertAdd, TemplateIsExactWithAndWithoutTokenProperty4) {
    struct Case {
        const char* model;
        std::string identifier;
        bool modifiable;
    };
    const Case cases[] = {
        // 36 ASCII characters give 36 bytes.
        {"Mock model", "6f1c2a9e-0b7d-4c55-9a31-2e8f4d7c1b00", false},
        // Non-ASCII letters give more bytes than characters.
        {"eToken CardOS/M4", "zażółć-gęślą-1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // One value serves as key ID, certificate ID and label. The second identifier has 14
        // characters, 7 of them two bytes long in UTF-8, so it must reach the token as 21 bytes.
        const ByteString id = Utf8(c.identifier);
        Start(c.model, id);
        const Issued& want = TestCertificate();
        // The checks below use the growth of the list and its last entry, not a fixed index.
        const int before = storage->GetCount();
        storage->Add(0, certificate, false, true, id, id);

        // A vector compares in order, so a change in the order of the attributes fails the test as
        // much as a changed value.
        std::vector<Attr> expected = {
            {CKA_CLASS, p11mock::ULongBytes(CKO_CERTIFICATE)},
            {CKA_TOKEN, {0x01}},
            {CKA_LABEL, id},
            {CKA_SUBJECT, want.subject},
            {CKA_ISSUER, want.issuer},
            {CKA_SERIAL_NUMBER, want.serial},
            {CKA_ID, id},
            {CKA_VALUE, want.der},
            {CKA_CERTIFICATE_TYPE, p11mock::ULongBytes(CKC_X_509)},
            {CKA_PRIVATE, {0x00}},
        };
        // Only the second model expects this attribute, and expects it last.
        if (c.modifiable)
            expected.push_back({CKA_MODIFIABLE, {0x01}});
        // Stops the test here if the count is wrong, since the lines below index created[0].
        ASSERT_EQ(st.created.size(), 1u) << "only the certificate object is created";
        EXPECT_EQ(st.created[0].attrs, expected);
        EXPECT_TRUE(st.created[0].oneBlock);
        // The serial is a whole DER INTEGER: byte 0 is the tag, byte 1 the length and byte 2 the
        // first byte of the value. Without the leading zero, a set top bit would make the number
        // negative.
        EXPECT_EQ(want.serial[2], 0x00) << "serial with the top bit set keeps its leading zero";

        // A new context whose certificate is what the token holds, linked to
        // the private key with the same ID.
        ASSERT_EQ(storage->GetCount(), before + 1);
        const qr::TPKCS11StgCtx& ctx = storage->GetCertificateContext(storage->GetCount() - 1);
        EXPECT_EQ(ctx.PrivKeyHandle, 0x20u);
        EXPECT_EQ(ctx.PubKeyHandle, 0x21u);
        EXPECT_EQ(ctx.KeyType, CKK_RSA);
        ASSERT_TRUE(ctx.Cert);
        EXPECT_EQ(ctx.Cert->SaveToBytes(), want.der);
        ASSERT_NE(ctx.Cert->GetKeyMaterial(), nullptr);
        auto* key = dynamic_cast<qr::TPKCS11CryptoKey*>(ctx.Cert->GetKeyMaterial()->GetKey());
        ASSERT_NE(key, nullptr) << "the key material is a token key";
        EXPECT_EQ(key->Handle(), 0x20u);
        // The key object must work through the session that is already logged in, not through one
        // of its own.
        EXPECT_EQ(key->SessionHandle(), storage->GetSession(0)->Handle());
        EXPECT_EQ(key->RSAModulus(), want.modulus) << "read from the token key";
        Finish();
    }
}

TEST_F(CertAdd, FunctionFailedIsTriedOnceMore) {
    Start();
    // The module gives the queued results first and then behaves normally, so this one entry means
    // a failure followed by a success.
    st.answers["C_CreateObject"] = {CKR_FUNCTION_FAILED};
    storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
    EXPECT_EQ(st.Count("C_CreateObject"), 2);
    // `created` records refused attempts too, which is why it has two entries while the token
    // holds one certificate.
    EXPECT_EQ(st.created[0].attrs, st.created[1].attrs) << "the same template again";
    EXPECT_EQ(CertificateObjects(st.slots[0]), 1);
    EXPECT_EQ(storage->GetCount(), 1);

    // A second failure is final.
    st.calls.clear();
    // Two queued failures use up both attempts. The calls were cleared just before, so the count
    // of 2 below covers this Add alone.
    st.answers["C_CreateObject"] = {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED};
    try {
        storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
        FAIL() << "no failure";
    } catch (const qr::EPKCS11Error& e) {
        // CKR_FUNCTION_FAILED is 0x6 in PKCS#11, and the exception carries the number unchanged.
        EXPECT_EQ(e.ErrorCode(), 6);
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_FUNCTION_FAILED in function C_CreateObject");
    }
    EXPECT_EQ(st.Count("C_CreateObject"), 2);
    // Still the one certificate from the first half; the failed Add changed neither the token nor
    // the storage's list.
    EXPECT_EQ(CertificateObjects(st.slots[0]), 1);
    EXPECT_EQ(storage->GetCount(), 1);
}

TEST_F(CertAdd, TokenRefusalsCarryTheirCodeAndLeaveNothing) {
    Start();
    // Each of these codes is final at the first answer, unlike CKR_FUNCTION_FAILED, which gets a
    // second attempt.
    const std::pair<CK_RV, const char*> refusals[] = {
        {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
        {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
        {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
        {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    };
    for (const auto& [rv, name] : refusals) {
        st.calls.clear();
        st.answers["C_CreateObject"] = {rv};
        try {
            storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
            // ADD_FAILURE lets the loop go on to the remaining codes, where FAIL would leave the
            // test.
            ADD_FAILURE() << name << ": no failure";
        } catch (const qr::EPKCS11Error& e) {
            EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(rv));
            EXPECT_EQ(e.what(),
                      std::string("PKCS#11 error ") + name + " in function C_CreateObject");
        }
        EXPECT_EQ(st.Count("C_CreateObject"), 1) << name;
    }
    // Checked once after all four refusals, so anything left by one of them would show. The 2
    // objects of the session are the key pair from Start().
    EXPECT_EQ(CertificateObjects(st.slots[0]), 0);
    EXPECT_EQ(storage->GetCount(), 0);
    EXPECT_EQ(storage->GetSession(0)->GetObjectCount(), 2u) << "no wrapper left behind";
}

TEST_F(CertAdd, StorageStateAndIndexFailures) {
    qr::TPKCS11CertStorage closed;
    // Both the text and the numeric code must match, and the text repeats the code, so the two
    // cannot drift apart unnoticed.
    const auto expectFailure = [](auto&& call, const char* message, int code) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const qr::ECertStorageError& e) {
            EXPECT_STREQ(e.what(), message);
            EXPECT_EQ(e.ErrorCode(), code);
        }
    };
    // Start() is not used here, because the storage has to be caught in its unopened and
    // sessionless states; the certificate is therefore loaded by hand.
    certificate.LoadFromBuffer(TestCertificate().der.data(), TestCertificate().der.size());
    expectFailure([&] { closed.Add(0, certificate, false, true, {1}, {1}); },
                  "PKCS#11 storage is not opened (error code is -1)", -1);
    expectFailure([&] { closed.Add(certificate, false); },
                  "PKCS#11 storage is not opened (error code is -1)", -1);

    AddSlot(1);
    storage = std::make_unique<qr::TPKCS11CertStorage>();
    storage->SetDLLName(Name());
    storage->Open();
    // Opened but without a session: the storage-wide form has nowhere to add.
    expectFailure([&] { storage->Add(certificate, false); },
                  "PKCS#11 storage is not opened (error code is -1)", -1);
    storage->OpenSession(0, false);
    // With a single session, 0 is the only valid index; -1 and 1 are the nearest values on either
    // side.
    for (int bad : {-1, 1}) {
        // The message must still say 0, which shows that the reported code is not picked up from
        // errno.
        errno = ENOENT; // a leftover of some earlier call
        try {
            storage->Add(bad, certificate, false, true, {1}, {1});
            ADD_FAILURE() << bad;
        } catch (const qr::ECertStorageError& e) {
            EXPECT_STREQ(e.what(), "Index out of bounds (error code is 0)");
            EXPECT_EQ(e.ErrorCode(), 0);
        }
    }
    // All these failures happen before the module is asked to create anything.
    EXPECT_EQ(st.Count("C_CreateObject"), 0);
}

TEST_F(CertAdd, PublicKeyObjectFollowsOrPrecedesTheCertificateWhenTheOptionStays) {
    for (const char* model : {"Mock model", "eToken CardOS"}) {
        SCOPED_TRACE(model);
        Start(model);
        // Puts back the option that Start() took away.
        storage->SetPKCS11Options(storage->PKCS11Options() | qr::pcsoCreatePublicKeyObjects);
        storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
        ASSERT_EQ(st.created.size(), 2u);
        // The model decides the order: for "eToken CardOS" the key is created[0] and the
        // certificate created[1], for the other model the reverse.
        const bool keyFirst = std::string(model) == "eToken CardOS";
        const auto& key = st.created[keyFirst ? 0 : 1].attrs;
        const auto& cert = st.created[keyFirst ? 1 : 0].attrs;
        // The class is the first attribute of both templates, so entry 0 tells which object was
        // created.
        EXPECT_EQ(cert[0].second, p11mock::ULongBytes(CKO_CERTIFICATE));
        EXPECT_EQ(key[0].second, p11mock::ULongBytes(CKO_PUBLIC_KEY));
        // A map, because only some values are checked here and not the order of the key's
        // attributes.
        const std::map<CK_ATTRIBUTE_TYPE, ByteString> k(key.begin(), key.end());
        EXPECT_EQ(k.at(CKA_ID), Utf8("enrol-1"));
        // The bytes 01 00 01 are the usual RSA exponent 65537, most significant byte first.
        EXPECT_EQ(k.at(CKA_PUBLIC_EXPONENT), (ByteString{0x01, 0x00, 0x01}));
        // 1024 bits are exactly 128 bytes, so a leading zero byte kept from the DER form would
        // give 129 and fail.
        EXPECT_EQ(k.at(CKA_MODULUS).size(), 128u) << "the certificate's 1024-bit modulus";
        Finish();
    }
}

TEST_F(CertAdd, LinkNeedsMatchingIDAndNoConflictingSubject) {
    struct Case {
        const char* what;
        ByteString keyID;
        ByteString keySubject;
        bool linked;
    };
    const ByteString subject = TestCertificate().subject;
    // The subjects are DER. 30 00 is an empty SEQUENCE and counts as no subject, so it does not
    // prevent the link. 30 02 31 00 is a SEQUENCE holding an empty SET: not empty, and different
    // from the certificate's subject, so it does.
    const Case cases[] = {
        {"same ID, no subject", Utf8("enrol-1"), {}, true},
        {"same ID, same subject", Utf8("enrol-1"), subject, true},
        {"same ID, empty-SEQUENCE subject", Utf8("enrol-1"), {0x30, 0x00}, true},
        {"same ID, other subject", Utf8("enrol-1"), {0x30, 0x02, 0x31, 0x00}, false},
        {"other ID", Utf8("enrol-2"), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("Mock model", c.keyID);
        // Both keys of the pair get the subject. An empty one in the table leaves the attribute
        // out altogether, which is a different case from the empty SEQUENCE.
        for (auto& o : st.slots[0].objects)
            if (!c.keySubject.empty())
                o.attrs[CKA_SUBJECT] = c.keySubject;
        storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
        const qr::TPKCS11StgCtx& ctx = storage->GetCertificateContext(0);
        // A handle of 0 in the context means that no private key was linked.
        EXPECT_EQ(ctx.PrivKeyHandle != 0, c.linked);
        EXPECT_EQ(CertificateObjects(st.slots[0]), 1) << "stored either way";
        Finish();
    }
}

// A GENERATE run twice leaves two key pairs under one ID; the certificate
// goes with the pair whose modulus is its own, wherever it is listed.
TEST_F(CertAdd, LinkGoesToTheKeyWithTheCertificatesModulus) {
    const ByteString& own = TestCertificate().modulus;
    // Flipping the lowest bit of the last byte gives a modulus of equal length that differs only
    // at its end, so comparing lengths or first bytes would not tell the two apart.
    ByteString other = own;
    other.back() ^= 0x01;
    // The same number written with one more byte in front: the comparison has to be by value, not
    // byte by byte.
    ByteString padded{0x00};
    padded.insert(padded.end(), own.begin(), own.end());
    struct Case {
        const char* what;
        std::vector<ByteString> privateModuli; // handles 0x30, 0x31, ...
        CK_OBJECT_HANDLE linkedTo;             // 0: not linked
    };
    const Case cases[] = {
        {"other pair first", {other, own}, 0x31},
        {"own pair first", {own, other}, 0x30},
        {"only another pair's key", {other}, 0},
        {"a leading zero byte in the key's modulus", {padded}, 0x30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        // The pair from Start() is replaced by private keys alone, all under one ID, so that only
        // the modulus can decide between them.
        st.slots[0].objects.clear();
        for (std::size_t i = 0; i < c.privateModuli.size(); ++i) {
            auto key = MakeRSAKey(0x30 + i, CKO_PRIVATE_KEY, Utf8("enrol-1"), false);
            key.attrs[CKA_MODULUS] = c.privateModuli[i];
            st.slots[0].objects.push_back(key);
        }
        // The objects were swapped directly in the mock, so the storage has to read its list again
        // before Add can find the new handles.
        storage->RefreshObjectList(0);
        storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
        EXPECT_EQ(storage->GetCertificateContext(storage->GetCount() - 1).PrivKeyHandle,
                  c.linkedTo);
        Finish();
    }
}

// INSTALL's choice among the certificates the RA sent: the one whose modulus
// is a private key's under the identifier, wherever it stands in the chain.
TEST_F(CertAdd, FindsTheCertificateOfAKeyUnderTheID) {
    // Reads a root certificate from the system's ca-certificates folder, which must be installed.
    // A missing file gives an empty string here, not an exception.
    const auto rootPem = [](const char* file) {
        std::ifstream f(std::string("/usr/share/ca-certificates/mozilla/") + file);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // Two certificates whose keys are not on the token, to stand around the one that should be
    // found.
    qr::TX509Certificate rootA, rootB;
    for (auto [c, file] : {std::pair{&rootA, "ACCVRAIZ1.crt"}, {&rootB, "AC_RAIZ_FNMT-RCM.crt"}}) {
        const std::string pem = rootPem(file);
        ASSERT_EQ(c->LoadFromBufferPEM(reinterpret_cast<const std::uint8_t*>(pem.data()),
                                       pem.size(), u""),
                  0)
            << file;
    }
    struct Case {
        const char* what;
        ByteString keyID;
        int order; // 0: [root, leaf, root], 1: [leaf, roots], 2: roots only
        int index;
    };
    // The result is a position in the chain as passed: 1 for [root, leaf, root], 0 when the leaf
    // leads, -1 when nothing fits. In the last case the leaf is present and its modulus matches,
    // but the key lies under "enrol-2" while "enrol-1" is asked for.
    const Case cases[] = {
        {"the leaf in the middle", Utf8("enrol-1"), 0, 1},
        {"the leaf first", Utf8("enrol-1"), 1, 0},
        {"no certificate of the key", Utf8("enrol-1"), 2, -1},
        {"the key under another identifier", Utf8("enrol-2"), 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("Mock model", c.keyID);
        // The chain holds plain pointers, so the certificates must outlive it.
        std::vector<const qr::TX509Certificate*> chain;
        if (c.order == 0)
            chain = {&rootA, &certificate, &rootB};
        else if (c.order == 1)
            chain = {&certificate, &rootA, &rootB};
        else
            chain = {&rootA, &rootB};
        EXPECT_EQ(storage->IndexOfCertificateOfKey(0, chain, Utf8("enrol-1")), c.index);
        Finish();
    }
}

// Add does not look for an equal certificate first: the second call creates an object with its own
// handle and its own context, even though ID, label and content are the same.
TEST_F(CertAdd, SameCertificateTwiceGivesTwoObjects) {
    Start();
    storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
    storage->Add(0, certificate, false, true, Utf8("enrol-1"), Utf8("enrol-1"));
    EXPECT_EQ(CertificateObjects(st.slots[0]), 2);
    EXPECT_EQ(storage->GetCount(), 2);
    EXPECT_NE(storage->GetCertificateContext(0).Handle, storage->GetCertificateContext(1).Handle);
}

TEST_F(CertAdd, EmptyIDAndLabelAreDerivedFromTheCertificate) {
    Start();
    // No ID and no label are passed, so Add has to make both up.
    storage->Add(0, certificate, false, false);
    const std::map<CK_ATTRIBUTE_TYPE, ByteString> t(st.created[0].attrs.begin(),
                                                    st.created[0].attrs.end());
    // The derived label joins the issuer's and the subject's names with a bar.
    EXPECT_EQ(t.at(CKA_LABEL), Utf8("Test CA | Jan Kowalski"));
    // openssl x509 -req adds a subject key identifier: 20 bytes of SHA-1.
    EXPECT_EQ(t.at(CKA_ID).size(), 20u);
    // Not the ID of any object the storage already sees (pcsoUniqueIDs).
    EXPECT_NE(t.at(CKA_ID), Utf8("enrol-1"));
}

TEST_F(CertAdd, ObjectsOfAnyTypeAndUnsupportedTypes) {
    Start();
    qr::TPKCS11AttributeList data;
    data.Add(CKA_VALUE, {1, 2, 3});
    // The return value is an index into the storage's list of objects, not a token handle. The two
    // keys hold 0 and 1, so the new object gets 2.
    const int index = storage->AddObject(0, qr::otData, true, false, true, data);
    EXPECT_EQ(index, 2) << "after the two key objects of session 0";
    EXPECT_EQ(storage->GetPKCS11Object(index)->ObjectType(), qr::otData);
    // The caller's attributes go between CKA_TOKEN and CKA_PRIVATE, and the class comes from the
    // object type given.
    EXPECT_EQ(st.created.back().attrs,
              (std::vector<Attr>{{CKA_CLASS, p11mock::ULongBytes(CKO_DATA)},
                                 {CKA_TOKEN, {0x01}},
                                 {CKA_VALUE, {1, 2, 3}},
                                 {CKA_PRIVATE, {0x00}}}));
    try {
        // A mechanism is not something a token can store, so the type is refused with the module's
        // own exception class and code 0, not with a PKCS#11 return value.
        storage->AddObject(0, qr::otMechanism, true, false, true, data);
        FAIL() << "no failure";
    } catch (const qr::EPKCS11ModuleError& e) {
        EXPECT_STREQ(e.what(), "Unsupported object type");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
}

} // namespace
