// Signing with a token key on the scriptable test module: the mechanism
// choice, the exact Cryptoki traffic and the failures that reach the caller.
#include "crypto/CryptoProvUtils.h"
#include "crypto/PublicKeyCrypto.h"
#include "formats/RDN.h"
#include "token/StorageFixture.h"

#ifdef _WIN32
#include "crypto/RSAPublic.h"
#else
#include <openssl/bn.h>
#endif

using namespace qr;
using namespace qrtest;

namespace {

// SHA-1("abc") and SHA-256("abc"), FIPS 180-2 appendices A.1 and B.1, behind
// their DigestInfo prefixes.
const std::string kDigestInfoOfAbc =
    "3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d";
// A 19-byte prefix and the 32-byte digest make 51 bytes, or 102 hex digits; the SHA-1 constant
// above has 15 + 20 = 35 bytes, or 70 digits. The expected padding length is computed from these
// string lengths, so both must stay plain hex without separators.
const std::string kSha256DigestInfoOfAbc =
    "3031300d060960864801650304020105000420"
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Start builds the chain module, session, provider, key material and engine, and TearDown takes it
// apart from the other end. Tests that loop over cases run this pair once per case, so TearDown
// has to cope with being called again after the last case.
class TokenSigning : public GlobalMockTest {
protected:
    // The mechanism list is what the slot offers, and it decides how the engine signs. The lists
    // in these tests begin with kGen because the key pair is generated on the same module.
    void Start(std::vector<p11mock::Mechanism> mechanisms) {
        AddSlot(1).mechanisms = std::move(mechanisms);
        st.loggedIn[1] = true;
        module = ModuleList().LoadModule(Name(), true, false);
        session = module->OpenSession(0, false, nullptr);
        provider = MakeCryptoProvider<TPKCS11CryptoProvider>();
        provider->SetProviderProp(PROVPROP_DLL_PATH, Utf16ToUtf8Bytes(Name()));
        // The provider works on the session opened here, so the handle in the recorded calls can
        // be compared with session->Handle().
        provider->SetProviderProp(PROVPROP_SESSION_HANDLE, HandleProp(session->Handle()));
        material = std::make_unique<TRSAKeyMaterial>(provider.get());
        material->SetKeyID(ToBytes("ab"));
        // 3072 bits give a 384-byte modulus, and so the 384-byte signatures that the tests below
        // count on.
        material->Generate(3072);
        engine = std::make_unique<TRSAPublicKeyCrypto>(3);
        engine->SetKeyMaterial(material.get());
        // The data handed over is the message itself, so somebody has to hash it: the software or
        // the token, depending on the mechanism found.
        engine->SetInputIsHash(false);
        engine->SetHashAlgorithm(ALGORITHM_SHA1);
        engine->SetUseAlgorithmPrefix(true);
        // Drops the traffic of set-up and key generation. Sign also relies on an empty list when
        // it checks that its size query stays off the token.
        st.calls.clear();
    }
    // Users go before what they use: the engine holds a plain pointer to the material, the
    // material one to the provider, and the provider works on the session. Only then can the
    // session be closed and the module unloaded.
    void TearDown() override {
        engine.reset();
        material.reset();
        provider.reset();
        // Null if Start did not run or if a loop has already torn down its last case; without this
        // check the module would be unloaded twice. A null session means that the test closed it
        // itself.
        if (module != nullptr) {
            if (session != nullptr)
                module->CloseSession(session);
            ModuleList().UnloadModule(module);
        }
        GlobalMockTest::TearDown();
    }
    // Both calls of the size protocol, as the request generator makes them.
    ByteString Sign(const std::string& data) {
        // A null output asks for the size alone and the engine puts it in this variable; the
        // second call then passes it back as the room available. Callers must clear st.calls
        // first, or the check between the two calls fails on older entries.
        std::size_t size = 0;
        const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
        engine->SignDetached(in, data.size(), nullptr, size);
        EXPECT_EQ(size, 384u);
        EXPECT_TRUE(st.calls.empty()) << "the size query does not reach the token";
        ByteString out(size);
        engine->SignDetached(in, data.size(), out.data(), size);
        out.resize(size);
        return out;
    }
    // Compares only the start of each entry, so C_SignInit, C_Sign, C_SignUpdate and C_SignFinal
    // are kept in order, while logins and other calls are left out.
    std::vector<std::string> SigningCalls() const {
        std::vector<std::string> out;
        for (const auto& c : st.calls)
            if (c.rfind("C_Sign", 0) == 0)
                out.push_back(c);
        return out;
    }

    TPKCS11Module* module = nullptr;
    TPKCS11SessionInfo* session = nullptr;
    TProviderPtr<TPKCS11CryptoProvider> provider;
    std::unique_ptr<TRSAKeyMaterial> material;
    std::unique_ptr<TRSAPublicKeyCrypto> engine;
};

// The PKCS #1 block inside a signature by the test module's key, opened
// with OpenSSL: 00 01 FF...FF 00 DigestInfo for a good signature. The
// Windows build has no OpenSSL; there our own public operation opens it,
// which the Linux build checks against OpenSSL.
std::string OpenedBlock(const ByteString& signature) {
    const p11mock::Bytes n = p11mock::MockModulus();
#ifdef _WIN32
    const std::optional<ByteString> opened = RSAPublicOperation(signature, n, {0x01, 0x00, 0x01});
    EXPECT_TRUE(opened.has_value());
    // The opened value may come back without its leading zero bytes, so the front is filled up to
    // the modulus length: 383 bytes get one zero before them. std::min keeps the unsigned
    // subtraction from wrapping, and a failed operation gives a block of zeros.
    ByteString block(n.size() - std::min(n.size(), opened.value_or(ByteString{}).size()), 0);
    if (opened)
        block.insert(block.end(), opened->begin(), opened->end());
#else
    BIGNUM* bs = BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr);
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_new();
    BN_set_word(be, 65537);
    BN_CTX* ctx = BN_CTX_new();
    ByteString block(n.size());
    EXPECT_EQ(BN_mod_exp(bs, bs, be, bn, ctx), 1);
    // A good block begins with 00, so the number itself needs at most 383 bytes. The padding
    // conversion restores that zero; a plain one would shift the whole block.
    EXPECT_GT(BN_bn2binpad(bs, block.data(), static_cast<int>(block.size())), 0);
    BN_CTX_free(ctx);
    for (BIGNUM* b : {bs, bn, be})
        BN_free(b);
#endif
    return ToHex(block);
}

// The 3072-bit key of Start lies between the limits 512 and 4096 of all these entries, so the
// choice between them rests on the mechanism and its flag, not on the key size.
const p11mock::Mechanism kGen{CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, CKF_GENERATE_KEY_PAIR};
const p11mock::Mechanism kRaw{CKM_RSA_PKCS, 512, 4096, CKF_SIGN};
const p11mock::Mechanism kSha1{CKM_SHA1_RSA_PKCS, 512, 4096, CKF_SIGN};
const p11mock::Mechanism kSha256{CKM_SHA256_RSA_PKCS, 512, 4096, CKF_SIGN};
// Same mechanism number as kSha256 but without CKF_SIGN. It shows that being listed is not enough
// and that the flag is looked at too.
const p11mock::Mechanism kSha256VerifyOnly{CKM_SHA256_RSA_PKCS, 512, 4096, CKF_VERIFY};

// Each case checks two independent things: the calls the token received and the block inside the
// signature. The block must be the same whether the DigestInfo was made in software or by the
// token.
TEST_F(TokenSigning, MechanismChoiceAndTraffic) {
    struct Case {
        const char* what;
        std::int32_t hash;
        std::vector<p11mock::Mechanism> mechanisms;
        std::vector<std::string> calls; // h is the session handle, key 101
    };
    // With mechanism 1, CKM_RSA_PKCS, the token only pads and signs, so it receives the complete
    // DigestInfo. The token is offered 385 bytes, one more than the signature needs.
    const std::vector<std::string> software = {"C_SignInit(h,mech=1,key=101)",
                                               "C_Sign(h,data=" + kDigestInfoOfAbc + ",buf=385)"};
    const std::vector<std::string> software256 = {
        "C_SignInit(h,mech=1,key=101)", "C_Sign(h,data=" + kSha256DigestInfoOfAbc + ",buf=385)"};
    // Mechanism 64 is CKM_SHA256_RSA_PKCS. The token receives 616263, the plain bytes of "abc",
    // and does the hashing itself.
    const std::vector<std::string> token256 = {
        "C_SignInit(h,mech=64,key=101)", "C_SignUpdate(h,data=616263)", "C_SignFinal(h,buf=385)"};
    // The two hashes have opposite preferences. SHA-1 uses the raw mechanism when there is one and
    // falls back to the token's hash-and-sign; SHA-256 takes hash-and-sign when it is listed for
    // signing and falls back to the raw mechanism.
    const Case cases[] = {
        {"raw PKCS #1 over the DigestInfo made here", ALGORITHM_SHA1, {kGen, kRaw}, software},
        {"both listed: still the software digest", ALGORITHM_SHA1, {kGen, kSha1, kRaw}, software},
        {"hash-and-sign only: the token hashes",
         ALGORITHM_SHA1,
         {kGen, kSha1},
         {"C_SignInit(h,mech=6,key=101)", "C_SignUpdate(h,data=616263)", "C_SignFinal(h,buf=385)"}},
        {"SHA-256, raw only: the DigestInfo made here",
         ALGORITHM_SHA256,
         {kGen, kRaw},
         software256},
        {"SHA-256, the token lists it for signing: the token hashes",
         ALGORITHM_SHA256,
         {kGen, kRaw, kSha256},
         token256},
        {"SHA-256 listed, but not for signing",
         ALGORITHM_SHA256,
         {kGen, kRaw, kSha256VerifyOnly},
         software256},
        {"SHA-256, SHA-1's hash-and-sign is no use",
         ALGORITHM_SHA256,
         {kGen, kSha1, kRaw},
         software256},
        {"SHA-256 hash-and-sign only", ALGORITHM_SHA256, {kGen, kSha256}, token256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start adds a slot to whatever the state holds, so each case needs an empty state, or it
        // would also see the slots and mechanisms of the case before.
        st = p11mock::State();
        Start(c.mechanisms);
        engine->SetHashAlgorithm(c.hash);
        const std::string& digestInfo =
            c.hash == ALGORITHM_SHA256 ? kSha256DigestInfoOfAbc : kDigestInfoOfAbc;
        const ByteString signature = Sign("abc");
        EXPECT_EQ(signature.size(), 384u) << "a signature as long as the modulus";
        // 384 bytes are 768 hex digits. Taking away 6 for 0001 and 00 and 70 for the SHA-1
        // DigestInfo leaves 692 f digits, or 346 bytes FF; with SHA-256 it is 768 - 6 - 102 = 660
        // digits, or 330 bytes.
        EXPECT_EQ(OpenedBlock(signature),
                  "0001" + std::string(384 * 2 - 6 - digestInfo.size(), 'f') + "00" + digestInfo)
            << "the token's signature over the DigestInfo of \"abc\"";
        std::vector<std::string> want;
        // The call is copied so that the table keeps its placeholder. The search finds "(h,",
        // steps over the bracket and replaces the single h with the handle.
        for (std::string call : c.calls)
            want.push_back(
                call.replace(call.find("(h,") + 1, 1, std::to_string(session->Handle())));
        EXPECT_EQ(SigningCalls(), want);

        // Sign expects an empty list. This padding has no random part, so the same data and key
        // must give the same bytes again.
        st.calls.clear();
        EXPECT_EQ(Sign("abc"), signature) << "a second signature starts a fresh context";
        EXPECT_EQ(SigningCalls(), want);
        TearDown();
        engine.reset();
        material.reset();
        provider.reset();
        // The fixture's own TearDown still runs after the last case; the null pointer tells it
        // that this module is already unloaded.
        module = nullptr;
    }
}

// With key generation as the only mechanism, the engine has to refuse before it sends any signing
// call, with an error of the library's own and code 0 in place of a token's return value.
TEST_F(TokenSigning, NoFittingMechanismRefusesWithoutSigningCalls) {
    Start({kGen});
    std::size_t size = 384;
    ByteString out(size);
    try {
        // The zeroed buffer serves as input and output at once, as its content does not matter
        // here. The size is sufficient, so the missing mechanism is the only reason to fail.
        engine->SignDetached(out.data(), 3, out.data(), size);
        ADD_FAILURE();
    } catch (const ECryptoProviderManagerError& e) {
        EXPECT_STREQ(
            e.what(),
            "Unsupported cryptographic operation. Operation: 4, Algorithm: 29697, Mode: 0.");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    EXPECT_TRUE(SigningCalls().empty());
    // The provider called directly, with no parameters at all, refuses too, but with its own
    // exception type.
    EXPECT_THROW(provider->SignInit(ALGORITHM_RSA, material->GetKey(), true, nullptr),
                 EPKCS11CryptoProviderError);
}

TEST_F(TokenSigning, TokenFailuresReachTheCallerWithTheirCode) {
    struct Case {
        std::vector<p11mock::Mechanism> mechanisms;
        const char* function;
        CK_RV rv;
        const char* message;
    };
    // C_Sign belongs to the raw path, C_SignUpdate and C_SignFinal to hash-and-sign, so the
    // mechanism list of each case must lead to the function that is meant to fail.
    const Case cases[] = {
        {{kGen, kRaw},
         "C_SignInit",
         CKR_KEY_FUNCTION_NOT_PERMITTED,
         "PKCS#11 error CKR_KEY_FUNCTION_NOT_PERMITTED in function C_SignInit"},
        {{kGen, kRaw},
         "C_Sign",
         CKR_DEVICE_ERROR,
         "PKCS#11 error CKR_DEVICE_ERROR in function C_Sign"},
        {{kGen, kSha1},
         "C_SignUpdate",
         CKR_DEVICE_MEMORY,
         "PKCS#11 error CKR_DEVICE_MEMORY in function C_SignUpdate"},
        {{kGen, kSha1},
         "C_SignFinal",
         CKR_USER_NOT_LOGGED_IN,
         "PKCS#11 error CKR_USER_NOT_LOGGED_IN in function C_SignFinal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        st = p11mock::State();
        Start(c.mechanisms);
        // Set after Start so that the failure meets the signature and not the set-up.
        st.answers[c.function] = {c.rv};
        std::size_t size = 384;
        ByteString out(size);
        try {
            engine->SignDetached(out.data(), 3, out.data(), size);
            ADD_FAILURE();
        } catch (const EPKCS11Error& e) {
            EXPECT_STREQ(e.what(), c.message);
            // CK_RV is an unsigned long while the exception carries a signed 32-bit code, hence
            // the cast.
            EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(c.rv));
        }
        TearDown();
        engine.reset();
        material.reset();
        provider.reset();
        module = nullptr;
    }
}

// A context knows whether the token operation it started is still open, so
// that releasing it can end what it began.
TEST_F(TokenSigning, ContextTracksTheTokenOperationItStarted) {
    struct Case {
        const char* what;
        std::vector<p11mock::Mechanism> mechanisms;
        const char* failing; // a call answered CKR_DEVICE_ERROR, or null
        // True for hash-and-sign, where SignInit already starts the token's operation. On the raw
        // path the context collects the data first, and no token operation is open until
        // SignFinal.
        bool openAfterInit;
    };
    const Case cases[] = {
        {"hash-and-sign: open from SignInit to SignFinal", {kGen, kSha1}, nullptr, true},
        {"hash-and-sign: a failed update ends it", {kGen, kSha1}, "C_SignUpdate", true},
        {"hash-and-sign: a failed final ends it", {kGen, kSha1}, "C_SignFinal", true},
        {"software digest: the token signs in one go", {kGen, kRaw}, nullptr, false},
        {"software digest: a failed C_Sign ends it", {kGen, kRaw}, "C_Sign", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st = p11mock::State();
        Start(c.mechanisms);
        if (c.failing != nullptr)
            st.answers[c.failing] = {CKR_DEVICE_ERROR};
        // These tests call the provider without the engine, so they must pass the context the
        // settings that the engine would otherwise supply.
        TRelativeDistinguishedName params;
        params.Add(CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false));
        params.Add(CTXPROP_HASH_ALGORITHM, HashAlgorithmOID(ALGORITHM_SHA1));
        TCryptoContextPtr context(
            provider->SignInit(ALGORITHM_RSA, material->GetKey(), true, &params));
        auto& ctx = dynamic_cast<TPKCS11CryptoContext&>(*context);
        EXPECT_EQ(ctx.TokenOperationActive(), c.openAfterInit);
        const std::uint8_t data[] = {'a', 'b', 'c'};
        std::size_t size = 1;
        std::uint8_t room[1];
        try {
            provider->SignUpdate(&ctx, data, sizeof data, room, size, nullptr);
            // Reached only if the update succeeded; it must leave the operation as SignInit left
            // it. A failed update goes straight to the handler.
            EXPECT_EQ(ctx.TokenOperationActive(), c.openAfterInit);
            ByteString signature(385);
            size = signature.size();
            provider->SignFinal(&ctx, signature.data(), size, nullptr);
            // Getting here means that nothing was thrown, which is right only for the cases
            // without a planned failure.
            EXPECT_EQ(c.failing, nullptr);
        } catch (const EPKCS11Error& e) {
            EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(CKR_DEVICE_ERROR));
        }
        // Holds on both ways out, after a finished signature and after a token error, so releasing
        // the context has nothing more to send.
        EXPECT_FALSE(ctx.TokenOperationActive());
        context.reset();
        EXPECT_EQ(provider->GetKeyCount(), 1u) << "the context went back; the key stays";
        TearDown();
        engine.reset();
        material.reset();
        provider.reset();
        module = nullptr;
    }
}

TEST_F(TokenSigning, RefusedSignInitListsNoContext) {
    Start({kGen, kSha1});
    // The list holds one answer, which the first SignInit uses up; the second one below therefore
    // succeeds with the same parameters.
    st.answers["C_SignInit"] = {CKR_KEY_FUNCTION_NOT_PERMITTED};
    TRelativeDistinguishedName params;
    params.Add(CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false));
    params.Add(CTXPROP_HASH_ALGORITHM, HashAlgorithmOID(ALGORITHM_SHA1));
    EXPECT_THROW(provider->SignInit(ALGORITHM_RSA, material->GetKey(), true, &params),
                 EPKCS11Error);
    // A context must not be counted before the token has accepted it, or the failed attempt would
    // leave an entry that nobody releases.
    EXPECT_EQ(provider->GetContextCount(), 0u);
    TCryptoContextPtr context(provider->SignInit(ALGORITHM_RSA, material->GetKey(), true, &params));
    EXPECT_EQ(provider->GetContextCount(), 1u);
}

// A context released between C_SignInit and the signature finishes the
// operation it started, so the session takes the next C_SignInit.
TEST_F(TokenSigning, ContextEndedEarlyFinishesItsTokenOperation) {
    Start({kGen, kSha1});
    TRelativeDistinguishedName params;
    params.Add(CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false));
    params.Add(CTXPROP_HASH_ALGORITHM, HashAlgorithmOID(ALGORITHM_SHA1));
    TCryptoContextPtr context(provider->SignInit(ALGORITHM_RSA, material->GetKey(), true, &params));
    const std::uint8_t data[] = {'a', 'b', 'c'};
    std::size_t size = 1;
    std::uint8_t room[1];
    // The operation is now open on the token with data in it but no signature fetched, which is
    // the state the release has to clean up.
    provider->SignUpdate(context.get(), data, sizeof data, room, size, nullptr);
    st.calls.clear();
    context.reset();
    const std::string h = std::to_string(session->Handle());
    // The release asks for the length with a null buffer and then fetches 384 bytes that are
    // thrown away. The length query alone does not end an operation in Cryptoki; the second call
    // does.
    EXPECT_EQ(SigningCalls(), (std::vector<std::string>{"C_SignFinal(" + h + ",buf=null)",
                                                        "C_SignFinal(" + h + ",buf=384)"}));
    EXPECT_EQ(provider->GetContextCount(), 0u);
    st.calls.clear();
    EXPECT_EQ(Sign("abc").size(), 384u) << "no CKR_OPERATION_ACTIVE";

    // Once the session is closed there is nothing left to end.
    context.reset(provider->SignInit(ALGORITHM_RSA, material->GetKey(), true, &params));
    // Closing the session ends its operations, so the release that follows must stay silent rather
    // than use a dead handle. The pointer is then cleared to keep TearDown from closing the
    // session again.
    module->CloseSession(session);
    session = nullptr;
    st.calls.clear();
    context.reset();
    EXPECT_TRUE(SigningCalls().empty());
}

TEST_F(TokenSigning, OperationPINLogsInAgainForKeysThatDemandIt) {
    Start({kGen, kRaw});
    // CKA_ALWAYS_AUTHENTICATE marks a key that wants the PIN before each use, even though the slot
    // already counts as logged in since Start.
    st.slots[0].objects.back().attrs[CKA_ALWAYS_AUTHENTICATE] = {CK_TRUE};
    provider->PKCS11Options().SetOperationPIN(u"1234");
    // The PIN is set as UTF-16 and kept as bytes, and a cloned provider must carry it as well.
    EXPECT_EQ(provider->ClonePKCS11()->PKCS11Options().FOperationPIN.view(), "1234");
    st.answers["C_Login"] = {CKR_OK};
    st.calls.clear();
    Sign("abc");
    const std::string h = std::to_string(session->Handle());
    // User type 2 is CKU_CONTEXT_SPECIFIC, the login for a single operation, and 31323334 is
    // "1234" in hex. One entry is expected although Sign calls the engine twice, as the size query
    // needs no login.
    EXPECT_EQ(CallsOf("C_Login"),
              std::vector<std::string>{"C_Login(" + h + ",user=2,pin=31323334,len=4)"});
}

TEST_F(TokenSigning, EngineRefusals) {
    Start({kGen, kRaw});
    // Far below the 384 bytes of a signature, so the engine must refuse before it writes or calls
    // the token.
    std::size_t size = 10;
    ByteString out(size);
    try {
        engine->SignDetached(out.data(), 3, out.data(), size);
        ADD_FAILURE();
    } catch (const EPublicKeyCryptoError& e) {
        EXPECT_STREQ(e.what(), "Output buffer is too small");
    }
    // This material has neither a key ID nor a generated key. Even the size query fails on it,
    // since the size comes from the key.
    TRSAKeyMaterial unbound(provider.get());
    engine->SetKeyMaterial(&unbound);
    size = 0;
    try {
        engine->SignDetached(out.data(), 3, nullptr, size);
        ADD_FAILURE();
    } catch (const EPublicKeyCryptoError& e) {
        EXPECT_STREQ(e.what(), "Secret key not found");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    EXPECT_TRUE(SigningCalls().empty());
    EXPECT_EQ(TPublicKeyCryptoFactory::CreateInstance(4), nullptr) << "no DSA engine";
    EXPECT_NE(dynamic_cast<TRSAPublicKeyCrypto*>(TPublicKeyCryptoFactory::CreateInstance(3).get()),
              nullptr);
}

} // namespace
