// Key materials on the software provider (against keys made by the OpenSSL
// command line) and on a token-like test provider that records its calls.
#include "crypto/KeyMaterial.h"

#include "crypto/CryptoProvUtils.h"
#include "crypto/SoftwareCryptoProvider.h"
#include "formats/AlgorithmIdentifier.h"
#include "formats/StrUtils.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

// Catches the common base class, so provider and manager failures are both reported by their
// message. If nothing is raised the result is empty, which matches none of the messages expected
// below.
template <class F> std::string FailureOf(F&& f) {
    try {
        f();
    } catch (const ESecurityError& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        return e.what();
    }
    return "";
}

// ---- Software provider, keys from OpenSSL ----

struct OpenSSLKey {
    // Three views of one key: the SubjectPublicKeyInfo and the bare RSAPublicKey, both in DER, and
    // the modulus as plain bytes.
    ByteString spki, rsaPublicKey, modulus;
};

const OpenSSLKey& TestKey() {
    // The static local runs the lambda once per process, so the tests share one key and the cost
    // of generating it. All outputs are read into memory before the temporary directory goes out
    // of scope.
    static const OpenSSLKey key = [] {
        const test::TempDir dir;
        const std::string pem = dir.File("k.pem");
        EXPECT_EQ(test::RunShell("openssl genrsa -out " + pem + " 1536 2>/dev/null").exitCode, 0);
        auto run = [](const std::string& cmd) {
            const auto r = test::RunShell(cmd);
            EXPECT_EQ(r.exitCode, 0) << cmd;
            return ByteString(r.out.begin(), r.out.end());
        };
        OpenSSLKey k;
        // Error output is dropped so that only the DER bytes are captured.
        k.spki = run("openssl rsa -in " + pem + " -pubout -outform DER 2>/dev/null");
        k.rsaPublicKey =
            run("openssl rsa -in " + pem + " -RSAPublicKey_out -outform DER 2>/dev/null");
        const auto text = test::RunShell("openssl rsa -in " + pem + " -noout -modulus").out;
        // Cuts the hex out of a line such as "Modulus=ABCD" with its newline. The equals sign is
        // at 7, so the text starts at 8; the last character that is no newline is at 11, and 11 -
        // 7 gives the length 4.
        FromHex(text.substr(text.find('=') + 1, text.find_last_not_of("\n") - text.find('=')),
                k.modulus);
        return k;
    }();
    return key;
}

TEST(RSAKeyMaterialSoftware, ImportsAndExportsPublicKeys) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    const OpenSSLKey& k = TestKey();
    // 1536 bits are 192 bytes. DER puts a zero byte before a modulus whose top bit is set, so the
    // GetM comparison below also shows that this byte is not part of the value handed out.
    ASSERT_EQ(k.modulus.size(), 192u);
    // Both encodings are accepted on input, and the form used for export does not depend on which
    // one was loaded.
    for (const ByteString& input : {k.spki, k.rsaPublicKey}) {
        TRSAKeyMaterial m(p.get());
        m.LoadPublic(input.data(), input.size());
        EXPECT_TRUE(m.GetValid());
        EXPECT_EQ(m.GetBits(), 1536);
        EXPECT_EQ(m.GetM(), k.modulus);
        EXPECT_EQ(m.GetE(), (ByteString{0x01, 0x00, 0x01}));
        EXPECT_FALSE(m.GetIsSecretKey());
        EXPECT_TRUE(m.GetIsPublicKey());
        EXPECT_EQ(m.GetAlgorithm(), ALGORITHM_RSA);
        EXPECT_EQ(m.SavePublicBytes(), k.spki);
        // Switches export from SubjectPublicKeyInfo, the form given until now, to the bare
        // RSAPublicKey.
        m.SetRawPublicKey(true);
        EXPECT_TRUE(m.GetRawPublicKey());
        EXPECT_EQ(m.SavePublicBytes(), k.rsaPublicKey);

        std::size_t size = 0;
        // A null buffer asks for the size only.
        m.SavePublic(nullptr, size);
        EXPECT_EQ(size, k.rsaPublicKey.size());
        // One byte too few, filled with a marker. The marker must survive intact, so the size is
        // checked before anything is written.
        ByteString shortBuf(size - 1, 0xEE);
        std::size_t shortSize = shortBuf.size();
        EXPECT_EQ(FailureOf([&] { m.SavePublic(shortBuf.data(), shortSize); }),
                  "Output buffer is too small");
        EXPECT_EQ(shortBuf, ByteString(size - 1, 0xEE));
    }
    // Each material went out of scope at the end of its loop pass while the provider was still
    // alive, which it must be to take the keys back.
    EXPECT_EQ(p->GetKeyCount(), 0u) << "every material released its key";
}

TEST(RSAKeyMaterialSoftware, RefusesWhatItCannotHold) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    TRSAKeyMaterial m(p.get());
    EXPECT_FALSE(m.GetValid());
    EXPECT_EQ(m.GetBits(), 0);
    const std::vector<ByteString> bad = {
        {},
        {0x30, 0x00},
        {0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x03},       // negative modulus
        {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x03},       // zero modulus
        {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00}, // trailing byte
    };
    for (const ByteString& b : bad)
        EXPECT_EQ(FailureOf([&] { m.LoadPublic(b.data(), b.size()); }), "Invalid public key");
    // The software provider only holds public keys given to it; the refusal to generate reaches
    // the caller unchanged.
    EXPECT_EQ(FailureOf([&] { m.Generate(1024); }), "Unsupported operation");
    std::size_t size = 0;
    // The same material went through all the refused loads above, so this also shows that none of
    // them left a partial key behind.
    EXPECT_EQ(FailureOf([&] { m.SavePublic(nullptr, size); }), "Public key is not available");

    // Parameters: only the plain RSA identifier fits.
    auto rsaId = TAlgorithmIdentifier::CreateByAlgorithm(0);
    m.SaveParameters(*rsaId);
    // The RSA identifier carries a NULL parameter, encoded as 05 00, so its encoding ends in a
    // zero byte.
    EXPECT_EQ(rsaId->SaveToBytes().back(), 0x00);
    TAlgorithmIdentifier foreign;
    foreign.SetAlgorithmOID(StrToOID("1.2.840.10045.2.1"));
    EXPECT_EQ(FailureOf([&] { m.SaveParameters(foreign); }), "Invalid key parameters");
    EXPECT_EQ(FailureOf([&] { m.LoadParameters(foreign); }), "Invalid key parameters");
}

TEST(RSAKeyMaterialSoftware, DefaultProviderAndClones) {
    const OpenSSLKey& k = TestKey();
    // A null provider selects the default provider of the process-wide manager.
    TRSAKeyMaterial m(nullptr);
    EXPECT_EQ(m.GetProvider(), DefaultCryptoProviderManager().GetDefaultCryptoProvider());
    m.LoadPublic(k.spki.data(), k.spki.size());
    m.SetKeyID({0x41, 0x42});
    auto clone = m.Clone();
    auto* rsa = dynamic_cast<TRSAKeyMaterial*>(clone.get());
    ASSERT_NE(rsa, nullptr);
    // The clone owns a key object of its own. Equality therefore has to rest on what the keys hold
    // and not on their addresses.
    EXPECT_NE(rsa->GetKey(), m.GetKey());
    EXPECT_TRUE(rsa->Equals(m, true));
    EXPECT_EQ(rsa->GetKeyID(), (ByteString{0x41, 0x42}));
    EXPECT_EQ(rsa->SavePublicBytes(), k.spki);
}

// ---- Token-like provider ----

struct TokenLog {
    int tokenCalls = 0; // what would reach a token
    int created = 0, cloned = 0, released = 0;
    bool failCreate = false;
};

// Imitates a key whose material lives on a token. A nonzero FHandle means the token objects exist,
// and only then does the key count as public and secret. The fields are public so that tests can
// inspect them through a cast.
class TTokenTestKey final : public TCustomCryptoKey {
public:
    TTokenTestKey(TCustomCryptoProvider* p, TokenLog& log) : TCustomCryptoKey(p), FLog(log) {}
    bool GetIsPublic() override { return FHandle != 0; }
    bool GetIsSecret() override { return FHandle != 0; }
    bool GetIsExportable() override { return false; }
    bool GetIsPersistent() override { return true; }
    bool GetIsValid() override { return true; }
    std::int32_t GetBits() override { return static_cast<std::int32_t>(8 * FM.size()); }
    std::int32_t GetAlgorithm() override { return ALGORITHM_RSA; }
    void Reset() override { FHandle = FPubHandle = 0; }
    void Generate(std::int32_t Bits, const TRelativeDistinguishedName*) override {
        // Counts as one trip to the token. The two handles are fixed and differ, so a clone that
        // mixed them up would be noticed.
        ++FLog.tokenCalls;
        FHandle = 7;
        FPubHandle = 8;
        // One byte for every 8 bits, so 2048 bits give 256 bytes and GetBits computes 2048 again.
        FM.assign(static_cast<std::size_t>(Bits / 8), 0xC1);
        FE = {0x01, 0x00, 0x01};
        // Keeps the identifier as it was at this moment, which lets a test tell whether it was set
        // before generation or only afterwards.
        FIDAtGenerate = FID;
    }
    void ExportPublic(std::uint8_t* Buffer, std::size_t& Size,
                      const TRelativeDistinguishedName*) override {
        const ByteString blob = FM;
        if (Buffer != nullptr && Size != 0)
            std::copy(blob.begin(), blob.end(), Buffer);
        Size = blob.size();
    }
    TCustomCryptoKey* Clone(const TRelativeDistinguishedName*) override;
    ByteString GetKeyProp(const ByteString& id, const ByteString& d) override {
        if (id == KEYPROP_PKCS11_ID)
            return FID;
        if (id == KEYPROP_PKCS11_KEY_HANDLE)
            return GetBufferFromInteger(static_cast<std::int32_t>(FHandle));
        if (id == KEYPROP_RSA_M)
            return FM;
        if (id == KEYPROP_RSA_E)
            return FE;
        // An unknown property gives back the caller's default instead of failing.
        return d;
    }
    void SetKeyProp(const ByteString& id, const ByteString& v) override {
        if (id == KEYPROP_PKCS11_ID)
            FID = v; // the container name is ignored, as on a token
        if (id == KEYPROP_RSA_RAWKEY)
            FRaw = GetBoolFromBuffer(v, false);
    }

    TokenLog& FLog;
    unsigned FHandle = 0, FPubHandle = 0;
    ByteString FID, FIDAtGenerate, FM, FE;
    bool FRaw = false;
};

class TTokenTestProvider final : public TCustomCryptoProvider {
public:
    TTokenTestProvider(TCryptoProviderConstructKey k, TokenLog& log)
        : TCustomCryptoProvider(k), FLog(log) {}
    bool IsAlgorithmSupported(std::int32_t, std::int32_t) override { return true; }
    bool IsOperationSupported(std::int32_t, std::int32_t, std::int32_t, TCustomCryptoKey*,
                              const TRelativeDistinguishedName*) override {
        return false;
    }
    TCustomCryptoKey* CreateKey(std::int32_t, std::int32_t,
                                const TRelativeDistinguishedName*) override {
        // Thrown before the counter and the list are touched, so a failed creation leaves nothing
        // to release.
        if (FLog.failCreate)
            throw EPKCS11CryptoProviderError("PKCS#11 session not found");
        ++FLog.created;
        // The list owns the key and the caller gets a plain pointer, which it has to give back
        // through ReleaseKey.
        return FKeys.Add(std::make_unique<TTokenTestKey>(this, FLog));
    }
    TCustomCryptoKey* CloneKey(TCustomCryptoKey* Key) override {
        // Only keys from this provider's own list can be cloned.
        if (!FKeys.Contains(Key))
            throw EPKCS11CryptoProviderError("Invalid key material");
        ++FLog.cloned;
        return Key->Clone(nullptr);
    }
    void ReleaseKey(TCustomCryptoKey*& Key) override {
        // Only a key found in the list is counted and has the caller's pointer cleared; otherwise
        // the pointer stays as it was.
        if (FKeys.Extract(Key)) {
            ++FLog.released;
            Key = nullptr;
        }
    }
    std::size_t Count() const { return FKeys.Count(); }

protected:
    std::unique_ptr<TCustomCryptoProviderOptions> CreateOptions() override {
        struct Options : TCustomCryptoProviderOptions {};
        return std::make_unique<Options>();
    }

private:
    TokenLog& FLog;
    TOwnedObjectList<TCustomCryptoKey> FKeys;
};

TCustomCryptoKey* TTokenTestKey::Clone(const TRelativeDistinguishedName* Params) {
    // The copy is created through the provider, so it is counted and owned like any other key. It
    // receives the same handles and so refers to the same token objects; FIDAtGenerate is not
    // carried over.
    auto* k = static_cast<TTokenTestKey*>(FCryptoProvider->CreateKey(ALGORITHM_RSA, 0, Params));
    k->FID = FID;
    k->FRaw = FRaw;
    k->FHandle = FHandle;
    k->FPubHandle = FPubHandle;
    if (FHandle != 0) {
        ++FLog.tokenCalls; // a token key reads modulus and exponent again
        k->FM = FM;
        k->FE = FE;
    }
    return k;
}

TEST(RSAKeyMaterialToken, IdentifierGenerationAndClones) {
    TokenLog log;
    auto p = MakeCryptoProvider<TTokenTestProvider>(log);
    {
        TRSAKeyMaterial m(p.get());
        EXPECT_EQ(log.created, 1);
        EXPECT_FALSE(m.GetIsSecretKey());
        m.SetKeyID({});
        EXPECT_TRUE(m.GetKeyID().empty());

        // Cloning before generation names no token objects and calls nothing.
        auto empty = m.Clone();
        EXPECT_EQ(log.tokenCalls, 0);
        EXPECT_EQ(static_cast<TTokenTestKey*>(empty->GetKey())->FHandle, 0u);

        // The identifier has to be in the key before Generate runs, as the snapshot checked below
        // proves.
        m.SetKeyID(ToBytes("id-1"));
        m.Generate(2048);
        auto* key = static_cast<TTokenTestKey*>(m.GetKey());
        EXPECT_EQ(key->FIDAtGenerate, ToBytes("id-1"));
        EXPECT_EQ(m.GetKeyID(), ToBytes("id-1"));
        EXPECT_TRUE(m.GetIsSecretKey());
        EXPECT_EQ(m.GetBits(), 2048);
        m.SetRawPublicKey(true);
        EXPECT_TRUE(key->FRaw);

        auto bound = m.Clone();
        auto* copy = static_cast<TTokenTestKey*>(bound->GetKey());
        EXPECT_NE(copy, key);
        EXPECT_EQ(copy->FHandle, key->FHandle);
        EXPECT_EQ(copy->FPubHandle, key->FPubHandle);
        EXPECT_TRUE(bound->Equals(m, true));
        // One key per material: the spare key each clone made went back.
        EXPECT_EQ(p->Count(), 3u);
    }
    // The log and the provider are declared outside the block, so both are still there when the
    // materials release their keys.
    EXPECT_EQ(log.released, log.created) << "every key went back to its provider";
    EXPECT_EQ(p->Count(), 0u);
}

// Exists only to be a public key material that is not an RSA one, so its overrides do nothing.
class TOtherMaterial final : public TPublicKeyMaterial {
public:
    using TPublicKeyMaterial::TPublicKeyMaterial;
    void Assign(const TKeyMaterial&) override {}
    bool Equals(TKeyMaterial&, bool) override { return false; }
    std::unique_ptr<TKeyMaterial> Clone() override { return nullptr; }
    void AssignCryptoKey(TCryptoKeyPtr) override {}
    void LoadPublic(const std::uint8_t*, std::size_t) override {}
    void SavePublic(std::uint8_t*, std::size_t&) override {}
    void LoadParameters(const TAlgorithmIdentifier&) override {}
    void SaveParameters(TAlgorithmIdentifier&) override {}

protected:
    void InternalGenerate(std::int32_t) override {}
};

TEST(RSAKeyMaterialToken, FailuresAndMissingKeys) {
    TokenLog log;
    auto p = MakeCryptoProvider<TTokenTestProvider>(log);
    log.failCreate = true;
    // The material asks for its key while it is being constructed, so the provider's failure comes
    // out of the constructor and no object exists.
    EXPECT_EQ(FailureOf([&] { TRSAKeyMaterial m(p.get()); }), "PKCS#11 session not found");
    EXPECT_EQ(p->Count(), 0u);
    log.failCreate = false;

    TRSAKeyMaterial m(p.get());
    TOtherMaterial other(p.get());
    // The type is checked before the current key is given up.
    EXPECT_EQ(FailureOf([&] { m.Assign(other); }), "Invalid key material type");
    EXPECT_NE(m.GetKey(), nullptr) << "a refused assignment keeps the key";

    // Without a key: identifiers are ignored and the algorithm is none.
    m.AssignCryptoKey(TCryptoKeyPtr());
    // Replacing the key hands the old one back to its provider at once, not when the material is
    // destroyed.
    EXPECT_EQ(log.released, 1);
    m.SetKeyID(ToBytes("x"));
    EXPECT_TRUE(m.GetKeyID().empty());
    EXPECT_EQ(m.GetAlgorithm(), ALGORITHM_NONE);
    EXPECT_FALSE(m.GetIsSecretKey());
    // Assigning from a material without a key leaves none either.
    TRSAKeyMaterial target(p.get());
    target.Assign(m);
    EXPECT_EQ(target.GetKey(), nullptr);
}

} // namespace
} // namespace qr
