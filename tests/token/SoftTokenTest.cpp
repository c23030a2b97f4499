// The token layer on a real module: the soft token of the tests, on Linux and
// (as qr-soft-token.dll) on Windows, where no other test token exists.
#include "token/TokenResources.h"
#include "crypto/CryptoProvUtils.h"
#include "crypto/KeyMaterial.h"
#include "crypto/PublicKeyCrypto.h"
#include "support/TestEnv.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"

#include <gtest/gtest.h>

using namespace qr;

namespace {

const char* const kLabel = "qr-soft-test";
const char* const kPin = "4711";

// Keeps the storage, key material and engine of one test. The environment members are set before
// the test body runs, so they are in place when Open loads the module.
class SoftToken : public ::testing::Test {
protected:
    // The engine points to the material, and the material was built on the session's provider, so
    // they go in this order before the module is released. A test may have done all this already;
    // resetting an empty pointer does nothing.
    void TearDown() override {
        engine.reset();
        material.reset();
        ReleaseTokenResources(storage);
        EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    }

    // Opens the token in a fresh storage and returns its slot index.
    int Open() {
        storage = std::make_unique<TPKCS11CertStorage>();
        storage->SetDLLName(Utf8ToUtf16(QR_SOFT_TOKEN));
        storage->Open();
        TPKCS11Module* m = storage->Module();
        // The label is only read when a token is present. The result is -1 when no slot matches,
        // so callers check the index before using it.
        for (std::size_t i = 0; i < m->GetSlotCount(); ++i)
            if (m->GetSlot(i)->TokenPresent() && m->GetSlot(i)->TokenLabel() == Utf8ToUtf16(kLabel))
                return static_cast<int>(i);
        return -1;
    }

    // A key pair generated on the token through the request flow's key material.
    void Generate(TPKCS11SessionInfo* session, int bits) {
        auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider());
        // A fatal assertion only leaves this helper, not the test, which is why the caller wraps
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(provider, nullptr);
        material = std::make_unique<TRSAKeyMaterial>(provider);
        // The ID is set before generation so that the new pair carries it. The test reads it back
        // after the module has been reloaded.
        material->SetKeyID(ToBytes("enrol-7"));
        material->Generate(bits);
        engine = std::make_unique<TRSAPublicKeyCrypto>(3);
        // The engine is given a plain pointer, so the material has to outlive it.
        engine->SetKeyMaterial(material.get());
        engine->SetInputIsHash(false);
        engine->SetHashAlgorithm(ALGORITHM_SHA1);
        engine->SetUseAlgorithmPrefix(true);
    }

    ByteString Sign(const std::string& data) {
        const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
        std::size_t size = 0;
        // The first call passes no buffer and only asks for the size. The second fills the buffer,
        // and the resize then cuts it to the length actually reported.
        engine->SignDetached(in, data.size(), nullptr, size);
        ByteString out(size);
        engine->SignDetached(in, data.size(), out.data(), size);
        out.resize(size);
        return out;
    }

    // Declaration order matters. The folder variable takes its value from this directory, and
    // destruction runs in reverse: engine, material, storage, then the variables, and the
    // directory last.
    test::TempDir dir;
    test::ScopedEnv folder{"QR_SOFT_TOKEN_DIR", dir.Path().string()};
    test::ScopedEnv label{"QR_SOFT_TOKEN_LABEL", kLabel};
    test::ScopedEnv pin{"QR_SOFT_TOKEN_PIN", kPin};
    std::unique_ptr<TPKCS11CertStorage> storage;
    std::unique_ptr<TRSAKeyMaterial> material;
    std::unique_ptr<TRSAPublicKeyCrypto> engine;
};

TEST_F(SoftToken, PinKeyGenerationSigningAndPersistence) {
    int index = Open();
    ASSERT_GE(index, 0) << "the token made on first use, with its label";
    TPKCS11SessionInfo* session = storage->OpenSession(index, false);
    EXPECT_EQ(storage->Module()->GetSlot(index)->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), 4096)
        << "mechanisms read on binding";
    try {
        session->Login(utUser, SecureBuffer("0000"));
        ADD_FAILURE() << "wrong PIN accepted";
    } catch (const EPKCS11Error& e) {
        // 160 is 0xA0, the value of CKR_PIN_INCORRECT. The login after this one shows that the
        // session stays usable after the refusal.
        EXPECT_EQ(e.ErrorCode(), 160);
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
    }
    session->Login(utUser, SecureBuffer(kPin));
    ASSERT_NO_FATAL_FAILURE(Generate(session, 1024));

    const ByteString first = Sign("abc");
    // A 1024-bit modulus gives 1024 / 8 = 128 bytes of signature.
    EXPECT_EQ(first.size(), 128u);
    EXPECT_EQ(Sign("abc"), first) << "PKCS #1 v1.5 signatures are deterministic";
    EXPECT_NE(Sign("abd"), first);

    // The private exponent stays on the token.
    storage->RefreshObjectList(0);
    // Stays invalid if the list has no private key, and the assertion after the loop then stops
    // the test before the handle is used.
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    for (int i = 0; i < storage->GetKeyCount(); ++i)
        if (storage->GetKeys(i).FKeyObject->ObjectType() == otPrivateKey)
            priv = storage->GetKeys(i).FKeyObject->Handle();
    ASSERT_NE(priv, CK_INVALID_HANDLE);
    std::uint8_t buffer[512];
    // The private exponent of a 1024-bit key needs at most 128 bytes, so with 512 available a
    // refusal cannot be due to lack of room.
    CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, buffer, sizeof buffer};
    EXPECT_EQ(storage->Module()->Call(&CK_FUNCTION_LIST::C_GetAttributeValue, session->Handle(),
                                      priv, &secret, CK_ULONG(1)),
              CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    engine.reset();
    material.reset();
    ReleaseTokenResources(storage);
    ASSERT_EQ(ModuleList().GetModuleCount(), 0u) << "the module unloaded";

    // Loaded again, the token still holds the pair: the public key before
    // login, both after it.
    index = Open();
    ASSERT_GE(index, 0);
    // The earlier session went away with the module, so the pointer must be replaced before it is
    // used again.
    session = storage->OpenSession(index, false);
    ASSERT_EQ(storage->GetKeyCount(), 1);
    EXPECT_EQ(storage->GetKeys(0).Key->GetBits(), 1024);
    EXPECT_EQ(storage->GetKeys(0).Key->GetKeyProp(KEYPROP_PKCS11_ID, {}), ToBytes("enrol-7"));
    session->Login(utUser, SecureBuffer(kPin));
    // Nothing refreshes the list explicitly here; the login alone has to bring the count from 1 to
    // 2.
    EXPECT_EQ(storage->GetKeyCount(), 2);
}

} // namespace
