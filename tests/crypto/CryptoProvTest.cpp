/*
 * Checks the provider layer from plain lookups up to provider selection: algorithm numbers are
 * normalised and classed, hash constants are matched with OID bytes, and a manager is asked which
 * provider takes an operation. The lifecycle and manager cases run on a test provider that appends
 * its steps to a log vector owned by the test. Several providers can share one vector, so it shows
 * the order of calls across them. The vector has to be declared before the providers, because
 * their teardown still writes to it, and it is cleared before a phase whose entries are compared
 * in full.
 */
#include "crypto/CryptoProv.h"

#include "crypto/SoftwareCryptoProvider.h"
#include "tests/crypto/TestDoubles.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/objects.h>
#endif
#include <string>
#include <type_traits>
#include <vector>

namespace qr {
namespace {

// A handler for ESecurityError therefore catches provider, token and manager failures alike, while
// one for ECryptoProviderError also catches the PKCS#11 kind.
static_assert(std::is_base_of_v<ECryptoProviderError, EPKCS11CryptoProviderError>);
static_assert(std::is_base_of_v<ESecurityError, ECryptoProviderError>);
static_assert(std::is_base_of_v<ESecurityError, ECryptoProviderManagerError>);
// Providers exist only through MakeCryptoProvider.
static_assert(!std::is_constructible_v<TSoftwareCryptoProvider>);

// Runs F and returns the message of the ECryptoProviderError-family failure
// it raises (checking that its code is 0).
template <class E, class F> std::string FailureOf(F&& f) {
    try {
        // An exception outside the E family is not caught here; it leaves the helper and fails the
        // test, so the wrong error type cannot pass as the expected one.
        f();
    } catch (const E& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        return e.what();
    }
    ADD_FAILURE() << "no failure raised";
    // ADD_FAILURE does not stop the test, so a value still has to be returned; the empty string
    // also fails the caller's comparison with the expected message.
    return {};
}

TEST(NormalizeAlgorithmConstant, MapsCertificateAlgorithmNumbers) {
    struct Case {
        std::int32_t in, out;
    };
    // Several small numbers fold onto one constant: 0, 2, 3, 7, 13 and 33 all give 0x7401, which
    // is 29697, the value ALGORITHM_RSA shows in the messages further down. Numbers without a
    // mapping, such as 1, 23 or -1, come back unchanged, and so do 0x7401, 0x7101 and 0x7FFF,
    // which are already in the internal range. 0xFFFF becomes 0x7FFF, but its neighbour 0xFFFE
    // passes through, so the match is on the exact value.
    const Case cases[] = {
        {0, 0x7401},      {1, 1},           {2, 0x7401},      {3, 0x7401},      {4, 0x7402},
        {5, 0x7402},      {6, 6},           {7, 0x7401},      {13, 0x7401},     {14, 14},
        {15, 0x7405},     {22, 0x7405},     {23, 23},         {32, 32},         {33, 0x7401},
        {34, 34},         {0xFFFF, 0x7FFF}, {0xFFFE, 0xFFFE}, {0x7401, 0x7401}, {0x7101, 0x7101},
        {0x7FFF, 0x7FFF}, {-1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeAlgorithmConstant(c.in), c.out) << c.in;
}

TEST(GetAlgorithmClass, HashAndPublicKeyRanges) {
    EXPECT_EQ(GetAlgorithmClass(ALGORITHM_SHA1), TAlgorithmClass::acHash);
    EXPECT_EQ(GetAlgorithmClass(ALGORITHM_SHA512), TAlgorithmClass::acHash);
    EXPECT_EQ(GetAlgorithmClass(ALGORITHM_RSA), TAlgorithmClass::acPublicKey);
    EXPECT_EQ(GetAlgorithmClass(3), TAlgorithmClass::acPublicKey); // normalised first
    EXPECT_EQ(GetAlgorithmClass(ALGORITHM_ECDSA), TAlgorithmClass::acPublicKey);
    EXPECT_EQ(GetAlgorithmClass(ALGORITHM_NONE), TAlgorithmClass::acUnknown);
}

#ifndef _WIN32
// OpenSSL's own OID table, to check the expected bytes below (the Windows
// build has no OpenSSL; it checks against the same bytes).
ByteString OpenSslOidContent(const char* dotted) {
    // The second argument, 1, makes OpenSSL accept only dotted numbers and no names. The call
    // returns a new object that must be freed.
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
    EXPECT_NE(obj, nullptr) << dotted;
    // OBJ_get0_data points into the object, so the bytes are copied before the free below. They
    // are the content octets alone, without the DER tag and length, which is the form the expected
    // bytes use.
    ByteString out(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
    ASN1_OBJECT_free(obj);
    return out;
}
#endif

TEST(HashAlgorithmOID, BothWaysForEveryHashConstant) {
    struct Case {
        std::int32_t algorithm;
        const char* oid;
        const char* content;
    };
    // The dotted text and the hex are two spellings of one OID. The first two arcs share the first
    // byte as 40 * first + second, so 1.3 starts with 43, or 0x2B, and 2.16 starts with 96, or
    // 0x60.
    const Case cases[] = {
        {ALGORITHM_SHA1, "1.3.14.3.2.26", "2B0E03021A"},
        {ALGORITHM_MD5, "1.2.840.113549.2.5", "2A864886F70D0205"},
        {ALGORITHM_MD2, "1.2.840.113549.2.2", "2A864886F70D0202"},
        {ALGORITHM_SHA256, "2.16.840.1.101.3.4.2.1", "608648016503040201"},
        {ALGORITHM_SHA384, "2.16.840.1.101.3.4.2.2", "608648016503040202"},
        {ALGORITHM_SHA512, "2.16.840.1.101.3.4.2.3", "608648016503040203"},
        {ALGORITHM_RIPEMD160, "1.3.36.3.2.1", "2B24030201"},
    };
    for (const Case& c : cases) {
        ByteString oid;
        // Stops the test if the hex does not parse, since the comparisons below would otherwise
        // run on bytes that mean nothing.
        ASSERT_TRUE(FromHex(c.content, oid));
#ifndef _WIN32
        EXPECT_EQ(OpenSslOidContent(c.oid), oid) << c.oid;
#endif
        EXPECT_EQ(HashAlgorithmOID(c.algorithm), oid) << c.oid;
        EXPECT_EQ(HashAlgorithmFromOID(oid), c.algorithm) << c.oid;
    }
    // The lookup needs the whole OID to match: no bytes at all, the SHA-1 OID cut by one byte and
    // the same OID with one byte added each give ALGORITHM_NONE.
    EXPECT_EQ(HashAlgorithmFromOID({}), ALGORITHM_NONE);
    EXPECT_EQ(HashAlgorithmFromOID({0x2B, 0x0E, 0x03, 0x02}), ALGORITHM_NONE); // a prefix
    EXPECT_EQ(HashAlgorithmFromOID({0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x00}), ALGORITHM_NONE);
    // In the other direction, a constant that is not a hash yields an empty OID rather than an
    // exception.
    EXPECT_TRUE(HashAlgorithmOID(ALGORITHM_RSA).empty());
}

TEST(PropertyKeys, AreDistinct) {
    const std::vector<ByteString> keys = {
        PROVPROP_DLL_PATH,
        PROVPROP_SESSION_HANDLE,
        KEYPROP_PKCS11_ID,
        KEYPROP_PKCS11_SUBJECT,
        KEYPROP_PKCS11_KEY_HANDLE,
        KEYPROP_PKCS11_SESSION_HANDLE,
        KEYPROP_PKCS11_PUBKEY_HANDLE,
        KEYPROP_RSA_RAWKEY,
        KEYPROP_RSA_M,
        KEYPROP_RSA_E,
        KEYPROP_DSA_P,
        KEYPROP_DSA_Q,
        KEYPROP_DSA_G,
        KEYPROP_DSA_Y,
        KEYPROP_EC_CURVE,
        KEYPROP_EC_Q,
        KEYPROP_EC_D,
        KEYPROP_WIN32_CONTAINERNAME,
        CTXPROP_INPUT_IS_HASH,
        CTXPROP_USE_ALGORITHM_PREFIX,
        CTXPROP_HASH_FUNC_OID,
        CTXPROP_HASH_ALGORITHM,
        CTXPROP_ALGORITHM_SCHEME,
    };
    // Compares each unordered pair once, as j starts after i. Keys are told apart by their bytes
    // alone, so two equal ones would make a read or write of one property land on the other. A new
    // key needs an entry in the list above to be covered.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_FALSE(keys[i].empty());
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            EXPECT_NE(keys[i], keys[j]) << i << " and " << j;
    }
}

// ---- A provider that records its life and the operations offered to it ----

class TTestOptions final : public TCustomCryptoProviderOptions {
public:
    TTestOptions() = default;
};

// FLog is borrowed, not owned, and is written to as late as Deinit. FName prefixes the entries so
// that providers sharing a log can be told apart.
class TTestProvider final : public TCustomCryptoProvider {
public:
    TTestProvider(TCryptoProviderConstructKey key, std::string name, std::vector<std::string>* log,
                  std::int32_t acceptedOperation = 0, bool failInit = false)
        : TCustomCryptoProvider(key), FName(std::move(name)), FLog(log),
          FAcceptedOperation(acceptedOperation), FFailInit(failInit) {}

    bool IsAlgorithmSupported(std::int32_t, std::int32_t) override { return false; }
    bool IsOperationSupported(std::int32_t Operation, std::int32_t, std::int32_t, TCustomCryptoKey*,
                              const TRelativeDistinguishedName*) override {
        // Logged before the answer is given, so refusals leave a trace too. The answer depends on
        // the operation alone; algorithm, mode and key are ignored.
        FLog->push_back(FName + ".offered");
        return Operation == FAcceptedOperation;
    }

protected:
    std::unique_ptr<TCustomCryptoProviderOptions> CreateOptions() override {
        FLog->push_back(FName + ".CreateOptions");
        return std::make_unique<TTestOptions>();
    }
    void Init() override {
        // Options exist and the provider is enabled before Init runs.
        FLog->push_back(FName + ".Init max=" + std::to_string(Options().GetMaxPublicKeySize()) +
                        (GetEnabled() ? " enabled" : " disabled"));
        // Thrown after the log entry, so a test can see that Init was reached even though it
        // failed.
        if (FFailInit)
            throw ECryptoProviderError("Init failed");
    }
    // Records the call first and then throws, which lets a test prove both that teardown ran and
    // that its exception went no further.
    void Deinit() override {
        FLog->push_back(FName + ".Deinit");
        throw ECryptoProviderError("swallowed by the deleter");
    }

private:
    std::string FName;
    std::vector<std::string>* FLog;
    std::int32_t FAcceptedOperation;
    bool FFailInit;
};

TEST(CryptoProviderLifecycle, VirtualStepsRunOnTheMostDerivedClassInOrder) {
    std::vector<std::string> log;
    {
        // The overrides can only be reached while the TTestProvider part exists. A virtual call
        // made from the base constructor or destructor would not get to them, so the factory runs
        // these steps after construction and the deleter runs Deinit before destruction.
        auto p = MakeCryptoProvider<TTestProvider>("t", &log);
        EXPECT_TRUE(p->GetEnabled());
        EXPECT_EQ(log, (std::vector<std::string>{"t.CreateOptions", "t.Init max=8192 enabled"}));
        // Leaves only what the end of the block adds, when p is destroyed.
        log.clear();
    }
    // Deinit's failure does not escape the deleter.
    EXPECT_EQ(log, std::vector<std::string>{"t.Deinit"});
}

TEST(CryptoProviderLifecycle, FailedInitRaisesAndSkipsDeinit) {
    std::vector<std::string> log;
    EXPECT_EQ(FailureOf<ECryptoProviderError>(
                  [&] { MakeCryptoProvider<TTestProvider>("t", &log, 0, true); }),
              "Init failed");
    // Init is still the last entry, so no Deinit followed: a provider that never finished starting
    // is not shut down.
    EXPECT_EQ(log.back(), "t.Init max=8192 enabled");
}

TEST(CryptoProviderLifecycle, UnimplementedOperationsAreRefusals) {
    std::vector<std::string> log;
    // TTestProvider overrides none of the operations called below, so the answers come from the
    // base class.
    auto p = MakeCryptoProvider<TTestProvider>("t", &log);
    std::size_t size = 0;
    TCustomCryptoContext* none = nullptr;
    EXPECT_EQ(FailureOf<ECryptoProviderError>([&] { p->Clone(); }), "Unsupported operation");
    EXPECT_EQ(FailureOf<ECryptoProviderError>(
                  [&] { p->SignInit(ALGORITHM_RSA, nullptr, true, nullptr); }),
              "Unsupported operation");
    EXPECT_EQ(FailureOf<ECryptoProviderError>([&] { p->HashFinal(none, nullptr, size, nullptr); }),
              "Unsupported operation");
    // The number in the message is the algorithm in decimal: 29697 is 0x7401.
    EXPECT_EQ(FailureOf<ECryptoProviderError>([&] { p->CreateKey(ALGORITHM_RSA, 0, nullptr); }),
              "Unsupported algorithm (29697)");
    EXPECT_EQ(FailureOf<ECryptoProviderError>([&] {
                  p->SetProviderProp(PROVPROP_SESSION_HANDLE, ByteString{0, 0, 0, 1});
              }),
              "Unsupported property (qr.prov.session-handle)");
}

TEST(CryptoProviderManager, OffersDefaultFirstThenEnabledProvidersInOrder) {
    std::vector<std::string> log;
    TCryptoProviderManager manager;
    auto def = MakeCryptoProvider<TTestProvider>("def", &log, OPERATION_HASH);
    auto off = MakeCryptoProvider<TTestProvider>("off", &log, OPERATION_SIGN_DETACHED);
    auto a = MakeCryptoProvider<TTestProvider>("a", &log, OPERATION_ENCRYPT);
    auto b = MakeCryptoProvider<TTestProvider>("b", &log, OPERATION_SIGN_DETACHED);
    auto c = MakeCryptoProvider<TTestProvider>("c", &log, OPERATION_SIGN_DETACHED);
    // The disabled provider is registered first and would accept signing, so picking it would
    // expose a missing enabled check. The default is set after two others are registered, which
    // shows that its place at the front does not come from registration order.
    manager.RegisterCryptoProvider(off.get());
    manager.RegisterCryptoProvider(a.get());
    manager.SetDefaultCryptoProvider(def.get());
    manager.RegisterCryptoProvider(b.get());
    manager.RegisterCryptoProvider(c.get());
    // Switched off after registration, so the enabled state has to be looked at when a provider is
    // searched for.
    off->SetEnabled(false);
    log.clear();

    EXPECT_EQ(
        manager.GetSuitableProvider(OPERATION_SIGN_DETACHED, ALGORITHM_RSA, 0, nullptr, nullptr),
        b.get());
    // The search stops at the first provider that accepts: c would sign as well but is never
    // asked, and the disabled one is not even offered the operation.
    EXPECT_EQ(log, (std::vector<std::string>{"def.offered", "a.offered", "b.offered"}));

    log.clear();
    EXPECT_EQ(manager.GetSuitableProvider(OPERATION_HASH, ALGORITHM_SHA1, 0, nullptr, nullptr),
              def.get());
    EXPECT_EQ(log, std::vector<std::string>{"def.offered"});

    log.clear();
    EXPECT_EQ(FailureOf<ECryptoProviderManagerError>([&] {
                  // None of the providers accepts verification, so the search runs to its end and
                  // raises. The message repeats the three numbers of the request, including mode 2
                  // as passed here.
                  manager.GetSuitableProvider(OPERATION_VERIFY, ALGORITHM_RSA, 2, nullptr, nullptr);
              }),
              "Unsupported cryptographic operation. Operation: 5, Algorithm: 29697, Mode: 2.");
    // Every enabled provider was asked exactly once.
    EXPECT_EQ(log,
              (std::vector<std::string>{"def.offered", "a.offered", "b.offered", "c.offered"}));
}

TEST(CryptoProviderManager, ProvidersAndManagerForgetEachOtherWhenDestroyed) {
    std::vector<std::string> log;
    auto survivor = MakeCryptoProvider<TTestProvider>("s", &log, OPERATION_HASH);
    {
        TCryptoProviderManager manager;
        auto gone = MakeCryptoProvider<TTestProvider>("g", &log, OPERATION_HASH);
        manager.SetDefaultCryptoProvider(gone.get());
        manager.RegisterCryptoProvider(survivor.get());
        EXPECT_EQ(gone->CryptoProviderManager(), &manager);
        // Setting a default also registers it, so the count is two after a single explicit
        // registration.
        EXPECT_EQ(manager.GetCount(), 2u);

        // Destroying a provider takes it off the manager's list and clears the default. No other
        // provider is promoted to default, yet the search still finds the survivor through the
        // list.
        gone.reset();
        EXPECT_EQ(manager.GetCount(), 1u);
        EXPECT_EQ(manager.GetDefaultCryptoProvider(), nullptr);
        EXPECT_EQ(manager.GetSuitableProvider(OPERATION_HASH, ALGORITHM_SHA1, 0, nullptr, nullptr),
                  survivor.get());
    }
    // The manager died first this time and cleared the provider's pointer to it, which would
    // otherwise dangle when the provider is destroyed later.
    EXPECT_EQ(survivor->CryptoProviderManager(), nullptr);
}

TEST(CryptoProviderManager, RegisteringElsewhereMovesTheProvider) {
    std::vector<std::string> log;
    TCryptoProviderManager first, second;
    auto p = MakeCryptoProvider<TTestProvider>("p", &log);
    first.SetDefaultCryptoProvider(p.get());
    // A provider belongs to one manager at a time. Registering it with the second withdraws it
    // from the first, default role included.
    second.RegisterCryptoProvider(p.get());
    EXPECT_EQ(first.GetCount(), 0u);
    EXPECT_EQ(first.GetDefaultCryptoProvider(), nullptr);
    EXPECT_EQ(second.GetCount(), 1u);
    EXPECT_EQ(p->CryptoProviderManager(), &second);
}

TEST(DefaultCryptoProviderManager, HashesInSoftwareAndRefusesTokenKeys) {
    TCryptoProviderManager& manager = DefaultCryptoProviderManager();
    // Repeated calls return the same object, so anything registered there would stay visible to
    // later tests; this test registers nothing.
    EXPECT_EQ(&manager, &DefaultCryptoProviderManager());
    auto* software = dynamic_cast<TSoftwareCryptoProvider*>(manager.GetDefaultCryptoProvider());
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(software->CryptoProviderManager(), &manager);

    EXPECT_EQ(manager.GetSuitableProvider(OPERATION_HASH, ALGORITHM_SHA1, 0, nullptr, nullptr),
              software);

    std::vector<std::string> log;
    auto tokenLike = MakeCryptoProvider<TTestProvider>("token", &log);
    // The key belongs to a provider the manager does not know. RSA signing with it is refused by
    // the search itself, before any operation starts.
    TForeignTestKey key(tokenLike.get());
    EXPECT_EQ(FailureOf<ECryptoProviderManagerError>([&] {
                  manager.GetSuitableProvider(OPERATION_SIGN_DETACHED, ALGORITHM_RSA, 0, &key,
                                              nullptr);
              }),
              "Unsupported cryptographic operation. Operation: 4, Algorithm: 29697, Mode: 0.");
}

} // namespace
} // namespace qr
