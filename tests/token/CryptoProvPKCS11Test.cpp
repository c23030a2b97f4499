// The token crypto provider and token keys on the scriptable test module.
#include "crypto/CryptoProvUtils.h"
#include "token/StorageFixture.h"

#include <cctype>

using namespace qr;
using namespace qrtest;

namespace {

// Checks `TPKCS11CryptoProvider` and its `TPKCS11CryptoKey` objects by comparing recorded token
// calls, templates and property values with exact expectations. `Bind` loads the module, opens a
// session and hands the provider the path and then the session handle; slots must be scripted
// before that. Keys are made through the provider, which owns them, and take their values from
// token objects named by handle. Tests that loop over cases reset the script, bind, and call
// `TearDown` themselves at the end of each round.
class TokenProvider : public GlobalMockTest {
protected:
    // A provider on the mock module bound to a session of its first slot, as a
    // storage leaves one.
    void Bind() {
        // This use belongs to the fixture, and the provider takes a second one through its path
        // property.
        module = ModuleList().LoadModule(Name(), true, false);
        session = module->OpenSession(0, false, nullptr);
        provider = MakeCryptoProvider<TPKCS11CryptoProvider>();
        // The path goes first: the session handle is looked up in the module that the path loads.
        provider->SetProviderProp(PROVPROP_DLL_PATH, Utf16ToUtf8Bytes(Name()));
        provider->SetProviderProp(PROVPROP_SESSION_HANDLE, HandleProp(session->Handle()));
    }
    void TearDown() override {
        // The provider goes before the session and the module, so its keys and its module use are
        // given back while both still exist.
        provider.reset();
        // Null in tests that never bound, and in those that have already torn down by hand.
        if (module != nullptr) {
            module->CloseSession(session);
            ModuleList().UnloadModule(module);
        }
        GlobalMockTest::TearDown();
    }
    // The provider owns the key. The pointer holds until `ReleaseKey` or until the provider is
    // destroyed, so tests never delete it.
    TPKCS11CryptoKey* NewRSAKey() {
        return static_cast<TPKCS11CryptoKey*>(provider->CreateKey(ALGORITHM_RSA, 0, nullptr));
    }

    TPKCS11Module* module = nullptr;
    // The module owns the session. A test that closes it early sets this to null so that
    // `TearDown` does not pass on a stale pointer.
    TPKCS11SessionInfo* session = nullptr;
    TProviderPtr<TPKCS11CryptoProvider> provider;
};

TEST_F(TokenProvider, OptionsStartAsDocumentedAndCloneCopiesThem) {
    auto p = MakeCryptoProvider<TPKCS11CryptoProvider>();
    const TPKCS11CryptoProviderOptions& o = p->PKCS11Options();
    EXPECT_EQ(o.GetMaxPublicKeySize(), 8192);
    EXPECT_TRUE(o.FUseForPublicKeyOperations);
    EXPECT_FALSE(o.FUseForSymmetricKeyOperations);
    EXPECT_FALSE(o.FUseForHashingOperations);
    EXPECT_FALSE(o.FUseForNonPrivateOperations);
    EXPECT_FALSE(o.FForceUseForIndirectHashingOperations);
    EXPECT_TRUE(o.FDelayedPublicKeyImport);
    EXPECT_FALSE(o.FThreadSafe);
    EXPECT_FALSE(o.FIgnoreReportedSupportedAlgorithms);
    EXPECT_TRUE(o.FNormalizeSourceLength);
    EXPECT_TRUE(o.FOperationPIN.empty());
    // The bytes are big-endian: 01 00 01 is 65537.
    EXPECT_EQ(o.FDefRSAPublicExponent, (ByteString{1, 0, 1}));

    // Each value is moved away from its default, so a clone that merely started with fresh options
    // would be noticed.
    p->PKCS11Options().FThreadSafe = true;
    p->PKCS11Options().FDefRSAPublicExponent = {3};
    p->PKCS11Options().SetMaxPublicKeySize(2048);
    auto clone = p->ClonePKCS11();
    EXPECT_TRUE(clone->PKCS11Options().FThreadSafe);
    EXPECT_EQ(clone->PKCS11Options().FDefRSAPublicExponent, ByteString{3});
    EXPECT_EQ(clone->PKCS11Options().GetMaxPublicKeySize(), 2048);
    EXPECT_EQ(clone->Module(), nullptr) << "an unnamed provider loads nothing";
}

TEST_F(TokenProvider, ModuleNameTakesOneUseAndSameNameInOtherCaseChangesNothing) {
    AddSlot(1);
    auto p = MakeCryptoProvider<TPKCS11CryptoProvider>();
    p->SetProviderProp(PROVPROP_DLL_PATH, Utf16ToUtf8Bytes(Name()));
    ASSERT_NE(p->Module(), nullptr);
    // The default provider takes no part here, so the count is this provider's use alone.
    EXPECT_EQ(p->Module()->UseCount(), 1);
    EXPECT_EQ(p->GetProviderProp(PROVPROP_DLL_PATH, {}), Utf16ToUtf8Bytes(Name()));

    // The module file name with its extension in capitals names the same module.
    std::string upper = QR_P11MOCK;
    // Starts at the last dot and leaves the directories and the base name as they are.
    for (std::size_t i = upper.rfind('.'); i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    // If the extension had no letters to raise, the rest would test an identical name and prove
    // nothing.
    ASSERT_NE(upper, QR_P11MOCK);
    st.calls.clear();
    p->SetProviderProp(PROVPROP_DLL_PATH, ToBytes(upper));
    EXPECT_TRUE(st.calls.empty()) << "no reload";
    EXPECT_EQ(p->Module()->UseCount(), 1);

    auto clone = p->ClonePKCS11();
    EXPECT_EQ(clone->Module(), p->Module());
    EXPECT_EQ(p->Module()->UseCount(), 2) << "the clone holds its own use";
    clone.reset();
    EXPECT_EQ(p->Module()->UseCount(), 1) << "given back on Deinit";
    // Last holder gone: the count goes from 1 to 0, which unloads the module and finalizes the
    // library.
    p.reset();
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);
}

TEST_F(TokenProvider, BindingReadsTheSessionSlotsMechanismsOnce) {
    AddSlot(1);
    AddSlot(2);
    // Set up by hand because `Bind` uses the first slot and sets the handle at once, while this
    // test needs the second slot and a cleared record just before the handle is set.
    module = ModuleList().LoadModule(Name(), true, false);
    session = module->OpenSession(1, false, nullptr);
    provider = MakeCryptoProvider<TPKCS11CryptoProvider>();
    provider->SetProviderProp(PROVPROP_DLL_PATH, Utf16ToUtf8Bytes(Name()));
    st.calls.clear();
    const ByteString handle = HandleProp(session->Handle());
    provider->SetProviderProp(PROVPROP_SESSION_HANDLE, handle);
    // The usual two-step read: a call with a null list asks for the length, the next one fetches
    // the entries. Both name slot ID 2, which is the slot at index 1.
    EXPECT_EQ(
        CallsOf("C_GetMechanismList"),
        (std::vector<std::string>{"C_GetMechanismList(2,null)", "C_GetMechanismList(2,list)"}));
    EXPECT_EQ(module->GetSlot(0)->GetSupportedPKCS11MechanismCount(), 0u);
    EXPECT_EQ(provider->GetProviderProp(PROVPROP_SESSION_HANDLE, {}), handle);

    st.calls.clear();
    provider->SetProviderProp(PROVPROP_SESSION_HANDLE, handle);
    EXPECT_TRUE(st.calls.empty()) << "the same handle touches nothing";

    auto clone = provider->ClonePKCS11();
    EXPECT_EQ(clone->SessionHandle(), session->Handle());
    EXPECT_EQ(clone->DLLPath(), Name());

    // A handle is a whole CK_ULONG: an integer of the other width (4 bytes
    // where CK_ULONG has 8, 8 where it has 4) is read as the default 0,
    // which unbinds.
    ByteString otherWidth(sizeof(CK_ULONG) == 8 ? 4 : 8, 0);
    // Makes the value non-zero, so the 0 read back below can come only from the refused width and
    // not from the bytes themselves.
    otherWidth.back() = 1;
    provider->SetProviderProp(PROVPROP_SESSION_HANDLE, otherWidth);
    EXPECT_EQ(provider->SessionHandle(), 0u);
}

TEST_F(TokenProvider, UnknownPropertyIsRefused) {
    auto p = MakeCryptoProvider<TPKCS11CryptoProvider>();
    // Reading and writing refuse the name alike, and do so on a provider that has no module
    // loaded.
    for (bool set : {false, true}) {
        try {
            if (set)
                p->SetProviderProp(ToBytes("nope"), {});
            else
                p->GetProviderProp(ToBytes("nope"), {});
            ADD_FAILURE();
        } catch (const EPKCS11CryptoProviderError& e) {
            EXPECT_STREQ(e.what(), "Unsupported property (nope)");
            EXPECT_EQ(e.ErrorCode(), 0);
        }
    }
}

TEST_F(TokenProvider, CreateKeyFollowsTheSlotsMechanismsAndTheSession) {
    // Replaces the slot's preset mechanisms. Without `CKM_RSA_PKCS` in the list, the test shows
    // that making a key asks for less than signing does.
    AddSlot(1).mechanisms = {{CKM_SHA256_RSA_PKCS, 1024, 2048, CKF_SIGN}};
    Bind();
    // Any RSA row of the mechanism table counts.
    TPKCS11CryptoKey* key = NewRSAKey();
    EXPECT_EQ(key->GetAlgorithm(), ALGORITHM_RSA);
    EXPECT_EQ(key->SessionHandle(), session->Handle());
    EXPECT_TRUE(provider->OwnsKey(key));
    // Certificate algorithm number 3 (SHA-1 with RSA) is an RSA key too.
    EXPECT_NE(provider->CreateKey(3, 0, nullptr), nullptr);
    EXPECT_FALSE(provider->IsAlgorithmSupported(ALGORITHM_DSA, 0));
    try {
        provider->CreateKey(ALGORITHM_DSA, 0, nullptr);
        ADD_FAILURE();
    } catch (const EPKCS11CryptoProviderError& e) {
        // The number in the message is the value of `ALGORITHM_DSA`.
        EXPECT_STREQ(e.what(), "Unsupported algorithm (29698)");
    }
    EXPECT_FALSE(provider->IsAlgorithmSupported(ALGORITHM_SHA1, 0))
        << "hashing stays off the token";

    // The provider still holds the handle of the closed session. Since `CreateKey` looks the
    // session up when called, the stale handle gives an error and not a key that cannot work.
    module->CloseSession(session);
    session = nullptr;
    const std::size_t before = provider->GetKeyCount();
    try {
        NewRSAKey();
        ADD_FAILURE();
    } catch (const EPKCS11CryptoProviderError& e) {
        EXPECT_STREQ(e.what(), "PKCS#11 session not found");
    }
    EXPECT_EQ(provider->GetKeyCount(), before) << "no key made";
}

TEST_F(TokenProvider, SigningSupportFollowsCKM_RSA_PKCS) {
    struct Case {
        std::vector<p11mock::Mechanism> mechanisms;
        std::int32_t operation;
        bool supported;
    };
    // What counts is that the `CKM_RSA_PKCS` row is present, not its flags: the decrypt case lists
    // nothing but `CKF_SIGN` and is still supported. Verifying and encrypting, the public-key
    // operations, give false with the same row.
    const Case cases[] = {
        {{{CKM_RSA_PKCS, 512, 4096, CKF_SIGN}}, OPERATION_SIGN_DETACHED, true},
        // Hash-and-sign alone needs the parameter list naming the hash.
        {{{CKM_SHA1_RSA_PKCS, 512, 4096, CKF_SIGN}}, OPERATION_SIGN_DETACHED, false},
        {{{CKM_RSA_PKCS, 512, 4096, CKF_SIGN}}, OPERATION_VERIFY_DETACHED, false},
        {{{CKM_RSA_PKCS, 512, 4096, CKF_SIGN}}, OPERATION_ENCRYPT, false},
        {{{CKM_RSA_PKCS, 512, 4096, CKF_SIGN}}, OPERATION_DECRYPT, true},
    };
    for (const Case& c : cases) {
        // Starts each round from an empty script, so slots and recorded calls of the previous case
        // do not leak in. The module must be unloaded by then, which the manual `TearDown` sees
        // to.
        st = p11mock::State();
        AddSlot(1).mechanisms = c.mechanisms;
        Bind();
        EXPECT_EQ(provider->IsOperationSupported(c.operation, ALGORITHM_RSA, 0, nullptr, nullptr),
                  c.supported)
            << "operation " << c.operation;
        TearDown();
        provider.reset();
        // The framework runs `TearDown` once more after the test. A null module makes it skip
        // closing and unloading a second time; the stale `session` is then never used.
        module = nullptr;
    }
}

ByteString Hex(std::string_view hex) {
    ByteString out;
    // `ASSERT_TRUE` cannot be used in a function that returns a value, so a bad literal is
    // reported and the test goes on with whatever was decoded.
    EXPECT_TRUE(FromHex(hex, out)) << hex;
    return out;
}

// CK_ULONG values travel in the platform's width and byte order.
std::string ULongHex(CK_ULONG v) {
    // For example 3072 is 0x0C00: the bytes 00 0C followed by six zeros where `CK_ULONG` has 8
    // little-endian bytes, by two where it has 4.
    return ToHex(ByteString(p11mock::ULongBytes(v)));
}

TEST_F(TokenProvider, GenerationSendsTheTwoTemplatesAndBindsTheKey) {
    struct Case {
        const char* what;
        ByteString id;
        std::string pub, priv;
    };
    // Templates are recorded as decimal attribute type, colon, value in hex. 289 is the modulus
    // length, 290 the public exponent and 258 `CKA_ID`. In the private template, 259:01 and 354:00
    // make the key sensitive and not extractable. Order matters, as the whole string is compared.
    const std::string head = "1:01;289:" + ULongHex(3072) + ";290:010001;260:01;266:01";
    const Case cases[] = {
        {"identifier", ToBytes("ab"), head + ";258:6162",
         "1:01;2:01;258:6162;261:01;264:01;259:01;354:00"},
        {"non-ASCII identifier sent as its UTF-8 bytes", Utf16ToUtf8Bytes(u"\u0141"),
         head + ";258:c581", "1:01;2:01;258:c581;261:01;264:01;259:01;354:00"},
        {"no identifier, no CKA_ID", {}, head, "1:01;2:01;261:01;264:01;259:01;354:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st = p11mock::State();
        AddSlot(1);
        // Sets the login state of slot 1 in the script itself, so no `C_Login` is needed for the
        // private key to be visible.
        st.loggedIn[1] = true;
        Bind();
        TPKCS11CryptoKey* key = NewRSAKey();
        key->SetKeyProp(KEYPROP_PKCS11_ID, c.id);
        st.calls.clear();
        key->Generate(3072, nullptr);
        ASSERT_EQ(CallsOf("C_GenerateKeyPair").size(), 1u);
        EXPECT_EQ(CallsOf("C_GenerateKeyPair")[0],
                  "C_GenerateKeyPair(" + std::to_string(session->Handle()) + ",mech=0,pub=[" +
                      c.pub + "],priv=[" + c.priv + "])");
        // 100 and 101 are the handles the module gives the new pair, public first. The key must
        // keep them apart, since each names a different token object.
        EXPECT_EQ(key->PubHandle(), 100u);
        EXPECT_EQ(key->Handle(), 101u);
        EXPECT_EQ(key->SessionHandle(), session->Handle());
        EXPECT_EQ(key->GetAlgorithm(), ALGORITHM_RSA);
        EXPECT_EQ(key->GetBits(), 3072);
        EXPECT_EQ(key->RSAPublicExponent(), (ByteString{1, 0, 1}));
        EXPECT_TRUE(key->GetIsSecret()) << "the private key is listed with the session";
        const std::size_t n = session->GetObjectCount();
        // Guards the unsigned subtraction below: with fewer than two objects, `n - 2` would wrap
        // to a huge index.
        ASSERT_GE(n, 2u);
        EXPECT_EQ(session->GetObjects(n - 2)->Handle(), 100u) << "public key listed first";
        EXPECT_EQ(session->GetObjects(n - 1)->ObjectType(), otPrivateKey);
        TearDown();
        provider.reset();
        module = nullptr;
    }
}

TEST_F(TokenProvider, PublicKeyEncodingsOfAGeneratedKey) {
    AddSlot(1);
    st.loggedIn[1] = true;
    st.generatedModulus = p11mock::Bytes(256, 0x11);
    // The second byte becomes the first significant one. 0xC5 has its top bit set, which matters
    // for the encoding checked below.
    st.generatedModulus[0] = 0x00; // a token may pad: trimmed to 255 bytes
    st.generatedModulus[1] = 0xC5;
    st.generatedExponent = Bytes({0, 0, 1, 0, 1});
    Bind();
    TPKCS11CryptoKey* key = NewRSAKey();
    key->Generate(2048, nullptr);
    const ByteString m(st.generatedModulus.begin() + 1, st.generatedModulus.end());
    EXPECT_EQ(key->RSAModulus(), m);
    EXPECT_EQ(key->RSAPublicExponent(), (ByteString{1, 0, 1}));
    // The length comes from the trimmed modulus, 255 bytes times 8, and not from the 2048 asked
    // for.
    EXPECT_EQ(key->GetBits(), 2040);

    // RSAPublicKey: 30 82 01 09 | 02 82 01 00 00 C5 .. | 02 03 01 00 01
    ByteString raw = Hex("3082010902820100"
                         "00");
    raw.insert(raw.end(), m.begin(), m.end());
    for (std::uint8_t b : Hex("0203010001"))
        raw.push_back(b);
    // The raw key takes 4 + 265 = 269 bytes, and the BIT STRING adds one byte for unused bits:
    // 270, or 01 0e. With its 4-byte header and the 15-byte algorithm identifier for RSA, the
    // outer length is 274 + 15 = 289, or 01 21.
    ByteString spki = Hex("3082012130"
                          "0d06092a864886f70d0101010500"
                          "0382010e00");
    spki.insert(spki.end(), raw.begin(), raw.end());
    EXPECT_EQ(key->PublicKeyBlob(), spki) << "SubjectPublicKeyInfo after generation";

    // Switches the export to the bare `RSAPublicKey`, without the algorithm identifier around it.
    key->SetKeyProp(KEYPROP_RSA_RAWKEY, GetBufferFromBool(true));
    std::size_t size = 0;
    // A null buffer asks for the size alone, 269 bytes here. The second call fills a buffer of
    // that size.
    key->ExportPublic(nullptr, size, nullptr);
    ASSERT_EQ(size, raw.size());
    ByteString out(size);
    key->ExportPublic(out.data(), size, nullptr);
    EXPECT_EQ(out, raw);
}

TEST_F(TokenProvider, GenerationFailuresLeaveTheKeyEmpty) {
    AddSlot(1);
    st.loggedIn[1] = true;
    Bind();
    TPKCS11CryptoKey* key = NewRSAKey();
    key->SetKeyProp(KEYPROP_PKCS11_ID, ToBytes("ab"));
    try {
        // Exceeds the default limit of 8192 bits. The check runs before the key is reset and
        // before any token call, so the caller keeps a usable key object.
        key->Generate(16384, nullptr);
        ADD_FAILURE();
    } catch (const EPKCS11CryptoProviderError& e) {
        EXPECT_STREQ(e.what(), "Public key is too long");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    EXPECT_EQ(key->GetAlgorithm(), ALGORITHM_RSA) << "a refused size leaves the key untouched";
    EXPECT_EQ(CallsOf("C_GenerateKeyPair").size(), 0u);

    // This size passes the check, so the failure comes from the token, after the old state has
    // been dropped. Unlike the refused size above, it leaves the key with no handle and no
    // algorithm.
    st.answers["C_GenerateKeyPair"] = {CKR_ATTRIBUTE_VALUE_INVALID};
    try {
        key->Generate(2048, nullptr);
        ADD_FAILURE();
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(),
                     "PKCS#11 error CKR_ATTRIBUTE_VALUE_INVALID in function C_GenerateKeyPair");
        EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(CKR_ATTRIBUTE_VALUE_INVALID));
    }
    EXPECT_EQ(key->Handle(), 0u);
    EXPECT_EQ(key->GetAlgorithm(), ALGORITHM_NONE);
    EXPECT_EQ(key->KeyID(), ToBytes("ab")) << "the identifier survives the reset";
}

TEST_F(TokenProvider, KeyHandlesReadThePublicValuesFromTheToken) {
    struct Case {
        const char* what;
        p11mock::Bytes modulus;
        std::optional<p11mock::Bytes> exponent;
        ByteString wantM, wantE;
    };
    ByteString m256(256, 0xAB);
    p11mock::Bytes m257(257, 0xAB);
    // A zero followed by 256 bytes of 0xAB: stripping it must give exactly `m256`.
    m257[0] = 0;
    const Case cases[] = {
        {"plain", {0xC5, 1}, Bytes({1, 0, 1}), {0xC5, 1}, {1, 0, 1}},
        {"padded exponent", {0xC5, 1}, Bytes({0, 0, 1, 0, 1}), {0xC5, 1}, {1, 0, 1}},
        {"no exponent", {0xC5, 1}, std::nullopt, {0xC5, 1}, {1, 0, 1}},
        {"zero exponent", {0xC5, 1}, Bytes({0}), {0xC5, 1}, {1, 0, 1}},
        {"modulus with a leading zero", m257, Bytes({3}), m256, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st = p11mock::State();
        AddSlot(1);
        // The last argument makes the object visible without login, so the handle can be read in a
        // session that never logged in.
        p11mock::Object priv = MakeRSAKey(7, CKO_PRIVATE_KEY, Bytes({0xAB}), false);
        priv.attrs[CKA_MODULUS] = c.modulus;
        // Removes the helper's own exponent first, so the case without one really has no such
        // attribute.
        priv.attrs.erase(CKA_PUBLIC_EXPONENT);
        if (c.exponent)
            priv.attrs[CKA_PUBLIC_EXPONENT] = *c.exponent;
        st.slots[0].objects.push_back(priv);
        Bind();
        TPKCS11CryptoKey* key = NewRSAKey();
        st.calls.clear();
        key->SetKeyProp(KEYPROP_PKCS11_KEY_HANDLE, HandleProp(7));
        EXPECT_EQ(key->Handle(), 7u);
        EXPECT_EQ(key->GetKeyProp(KEYPROP_RSA_M, {}), c.wantM);
        EXPECT_EQ(key->GetKeyProp(KEYPROP_RSA_E, {}), c.wantE);
        // With both attributes present, 2 times 2 calls. For a missing exponent the length query
        // already fails and no value is asked for, hence 2 + 1 = 3. The count is taken after both
        // properties were read, so the getters' traffic is included.
        EXPECT_EQ(CallsOf("C_GetAttributeValue").size(), c.exponent ? 4u : 3u)
            << "modulus and exponent of the private-key object, each length first";
        TearDown();
        provider.reset();
        module = nullptr;
    }
}

TEST_F(TokenProvider, KeyIdentifierIsReadOnceAndUnknownPropertiesAreIgnored) {
    AddSlot(1).objects = {MakeRSAKey(5, CKO_PUBLIC_KEY, Bytes({0x61, 0x62}), false)};
    Bind();
    TPKCS11CryptoKey* key = NewRSAKey();
    key->SetKeyProp(KEYPROP_PKCS11_PUBKEY_HANDLE, HandleProp(5));
    // Setting the handle has already read the modulus and exponent. Clearing here leaves just the
    // identifier's traffic to count.
    st.calls.clear();
    EXPECT_EQ(key->GetKeyProp(KEYPROP_PKCS11_ID, {}), (ByteString{0x61, 0x62}));
    EXPECT_EQ(key->GetKeyProp(KEYPROP_PKCS11_ID, {}), (ByteString{0x61, 0x62}));
    EXPECT_EQ(CallsOf("C_GetAttributeValue").size(), 2u) << "length and value, then cached";
    EXPECT_EQ(key->GetKeyProp(KEYPROP_PKCS11_SUBJECT, {}), ByteString{}) << "absent: empty";

    key->SetKeyProp(KEYPROP_WIN32_CONTAINERNAME, ToBytes("container"));
    // The write is dropped without an error and the read hands back the caller's default. The
    // provider's own properties behave differently: an unknown name throws there.
    EXPECT_EQ(key->GetKeyProp(KEYPROP_WIN32_CONTAINERNAME, ToBytes("dflt")), ToBytes("dflt"));

    key->SetKeyProp(KEYPROP_PKCS11_ID, ToBytes("xy"));
    // Clears the handles and the algorithm, so the key needs a new handle or a new generation
    // before it can be used.
    key->Reset();
    EXPECT_EQ(key->PubHandle(), 0u);
    EXPECT_EQ(key->GetAlgorithm(), ALGORITHM_NONE);
    EXPECT_EQ(key->KeyID(), ToBytes("xy")) << "Reset keeps the identifier";
}

TEST_F(TokenProvider, CloningAndReleasingKeys) {
    AddSlot(1).objects = {MakeRSAKey(5, CKO_PUBLIC_KEY, Bytes({1}), false),
                          MakeRSAKey(6, CKO_PRIVATE_KEY, Bytes({1}), false)};
    Bind();
    // Has the session list objects 5 and 6, which `GetIsSecret` and `GetIsPublic` need for the
    // bound key below.
    session->RefreshObjectList();
    TPKCS11CryptoKey* empty = NewRSAKey();
    empty->SetKeyProp(KEYPROP_PKCS11_ID, ToBytes("id"));
    st.calls.clear();
    auto* emptyClone = static_cast<TPKCS11CryptoKey*>(provider->CloneKey(empty));
    EXPECT_TRUE(st.calls.empty()) << "a key that was never bound clones without token calls";
    EXPECT_EQ(emptyClone->Handle(), 0u);
    EXPECT_EQ(emptyClone->KeyID(), ToBytes("id"));

    TPKCS11CryptoKey* bound = NewRSAKey();
    bound->SetKeyProp(KEYPROP_PKCS11_KEY_HANDLE, HandleProp(6));
    bound->SetKeyProp(KEYPROP_PKCS11_PUBKEY_HANDLE, HandleProp(5));
    EXPECT_TRUE(bound->GetIsSecret());
    EXPECT_TRUE(bound->GetIsPublic());
    st.calls.clear();
    auto* clone = static_cast<TPKCS11CryptoKey*>(provider->CloneKey(bound));
    EXPECT_EQ(clone->Handle(), 6u);
    EXPECT_EQ(clone->PubHandle(), 5u);
    EXPECT_EQ(clone->RSAModulus(), (ByteString{0xC5, 1, 2}));
    // Two handles, two attributes each, and a length and a value call for each attribute: 2 * 2 *
    // 2 = 8.
    EXPECT_EQ(CallsOf("C_GetAttributeValue").size(), 8u)
        << "the clone reads the public values again for each handle it receives";
    // The empty key, its clone, the bound key and its clone; clones are owned by the provider like
    // keys from `CreateKey`.
    EXPECT_EQ(provider->GetKeyCount(), 4u);

    auto other = MakeCryptoProvider<TPKCS11CryptoProvider>();
    try {
        // A provider clones none but its own keys, so the refusal must come even though `bound` is
        // a valid key elsewhere.
        other->CloneKey(bound);
        ADD_FAILURE();
    } catch (const EPKCS11CryptoProviderError& e) {
        EXPECT_STREQ(e.what(), "Invalid key material");
    }
    TCustomCryptoKey* foreign = bound;
    // `ReleaseKey` takes the pointer by reference and nulls it once the key is freed. An unchanged
    // pointer therefore tells the caller that nothing was released.
    other->ReleaseKey(foreign);
    EXPECT_EQ(foreign, bound) << "a key of another provider is left alone";

    TCustomCryptoKey* doomed = clone;
    // Frees the key that `clone` also points to. The call nulls `doomed` but not `clone`, which
    // must not be used any more.
    provider->ReleaseKey(doomed);
    EXPECT_EQ(doomed, nullptr);
    EXPECT_EQ(provider->GetKeyCount(), 3u);
    // Frees the three remaining keys, so `empty`, `emptyClone` and `bound` dangle from here on.
    // Key objects are handles to what lies on the token, and freeing them deletes nothing there.
    provider.reset();
    EXPECT_EQ(CallsOf("C_DestroyObject").size(), 0u) << "token objects stay";
    EXPECT_EQ(st.slots[0].objects.size(), 2u);
}

TEST_F(TokenProvider, SessionOwnedProviderGivesItsModuleUseBackWithTheSession) {
    AddSlot(1);
    Bind();
    auto clone = provider->ClonePKCS11();
    TPKCS11CryptoProvider* raw = clone.get();
    // The fixture, its provider and the clone hold one use each.
    EXPECT_EQ(module->UseCount(), 3);
    // The session takes ownership of the clone. `raw` was fetched before `release()` and remains
    // the way to reach it, valid until the session closes.
    session->SetCryptoProvider(TSessionCryptoProviderPtr(clone.release()));
    // Leaves a live key in the clone, so that closing the session has to free a provider that
    // still owns one.
    raw->CreateKey(ALGORITHM_RSA, 0, nullptr);
    // Destroys the session's provider along with the session, which takes the count from 3 to 2;
    // `raw` is invalid afterwards.
    module->CloseSession(session);
    session = nullptr;
    EXPECT_EQ(module->UseCount(), 2);
}

} // namespace
