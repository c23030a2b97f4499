// The certificate storage and its token clean-up against SoftHSMv2.
#include "crypto/CryptoProvUtils.h"
#include "formats/RDN.h"
#include "pkcs11/SoftHSMToken.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"
#include "token/TokenResources.h"

#include <dlfcn.h>

using namespace qr;
using namespace qrtest;

namespace {

using StorageOnSoftHSM = SoftHSMToken;

// Follows one session from opening to unloading, on a token that already holds a key pair. The
// object count shows what the session may see: 1 before login, still 1 after a wrong PIN, and 2
// after the right one.
TEST_F(StorageOnSoftHSM, SessionLoginObjectsAndCleanUp) {
    auto storage = std::make_unique<TPKCS11CertStorage>();
    storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
    storage->Open();
    TPKCS11Module* m = storage->Module();
    ASSERT_GE(m->GetSlotCount(), 2u) << "the token and the spare uninitialised slot";
    const int index = TokenSlotIndex(*m);
    // Index 0 is a valid slot; only a negative result means that the token was not found.
    ASSERT_GE(index, 0);
    EXPECT_EQ(m->GetSlot(index)->SlotManufacturerID(), u"SoftHSM project");

    TPKCS11SessionInfo* session = storage->OpenSession(index, false);
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider());
    ASSERT_NE(provider, nullptr);
    // The provider must work on this very session and not on one of its own, since the test logs
    // in through the session.
    EXPECT_EQ(provider->SessionHandle(), session->Handle());
    EXPECT_TRUE(provider->IsAlgorithmSupported(ALGORITHM_RSA, 0)) << "mechanisms read on binding";
    EXPECT_EQ(m->GetSlot(index)->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), 16384);

    ASSERT_EQ(storage->GetObjectCount(), 1) << "only the public key before login";
    EXPECT_EQ(storage->GetPKCS11Object(0)->ObjectType(), otPublicKey);
    ASSERT_EQ(storage->GetKeyCount(), 1);
    EXPECT_EQ(storage->GetKeys(0).Key->GetBits(), 1024);
    // 1024 bits are 128 bytes, so the modulus must come without a leading zero byte.
    EXPECT_EQ(storage->GetKeys(0).Key->GetKeyProp(KEYPROP_RSA_M, {}).size(), 128u)
        << "the 1024-bit modulus read from the token";
    EXPECT_EQ(storage->GetKeys(0).Key->GetKeyProp(KEYPROP_PKCS11_ID, {}), (ByteString{1, 2}));

    try {
        session->Login(utUser, SecureBuffer("0000"));
        ADD_FAILURE() << "wrong PIN accepted";
    } catch (const EPKCS11Error& e) {
        EXPECT_EQ(e.ErrorCode(), 160);
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
    }
    // The failed login must not change the list that was read before it.
    EXPECT_EQ(storage->GetObjectCount(), 1);

    session->Login(utUser, SecureBuffer(kTokenPin));
    EXPECT_EQ(storage->GetObjectCount(), 2) << "the private key after login";
    EXPECT_EQ(storage->GetKeyCount(), 2);
    // The public key keeps index 0 and the private key follows it. The pointer is borrowed from
    // the list entry, so it is used only while the storage is open.
    TCustomCryptoKey* priv = storage->GetKeys(1).Key.get();
    EXPECT_TRUE(priv->GetIsSecret());
    // The bytes 1, 0, 1 are 65537 in big-endian order, the public exponent, which is readable from
    // the private key object too.
    EXPECT_EQ(priv->GetKeyProp(KEYPROP_RSA_E, {}), (ByteString{1, 0, 1}));

    storage->Close();
    EXPECT_FALSE(storage->Opened());
    EXPECT_EQ(ModuleList().GetModuleCount(), 1u) << "the default provider's use is still held";
    // Closing the storage gave up only its own use of the module. This call also drops the default
    // provider's, which brings the module count from 1 to 0.
    ReleaseTokenResources(storage);
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    // RTLD_NOLOAD returns a handle only for a library that is already in the process, so null
    // shows that it was really unloaded and the check itself loads nothing.
    EXPECT_EQ(dlopen(kSoftHSM, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library still loaded";
}

TEST_F(StorageOnSoftHSM, SecondRunInOneProcessLoadsAgain) {
    // The second pass repeats every step in the same process, so anything the first leaves behind,
    // such as a module still in the list, shows up here.
    for (int run = 0; run < 2; ++run) {
        auto storage = std::make_unique<TPKCS11CertStorage>();
        storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
        storage->Open();
        EXPECT_EQ(PKCS11CryptoProvider().Module(), storage->Module()) << "run " << run;
        // One module with two uses, the storage's and the default provider's. The release has to
        // give back both before the module can leave the list.
        EXPECT_EQ(storage->Module()->UseCount(), 2);
        ReleaseTokenResources(storage);
        EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    }
}

// A context given back between C_SignInit and the signature ends the
// operation it started, so SoftHSM takes the next C_SignInit on the session.
TEST_F(StorageOnSoftHSM, SigningContextEndedEarlyLeavesTheSessionUsable) {
    auto storage = std::make_unique<TPKCS11CertStorage>();
    storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
    storage->Open();
    const int index = TokenSlotIndex(*storage->Module());
    ASSERT_GE(index, 0);
    TPKCS11SessionInfo* session = storage->OpenSession(index, false);
    session->Login(utUser, SecureBuffer(kTokenPin));
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider());
    ASSERT_NE(provider, nullptr);
    // The token hashes (CKM_SHA1_RSA_PKCS), so its operation spans the calls.
    provider->PKCS11Options().FForceUseForIndirectHashingOperations = true;
    // Remains null if the list shows no private key, as it would without the login above; the
    // assertion then stops the test.
    TCustomCryptoKey* key = nullptr;
    for (int i = 0; i < storage->GetKeyCount(); ++i)
        if (storage->GetKeys(i).FKeyObject->ObjectType() == otPrivateKey)
            key = storage->GetKeys(i).Key.get();
    ASSERT_NE(key, nullptr);
    TRelativeDistinguishedName params;
    // The input is the plain text and not a digest, so it still has to be hashed with SHA-1 as
    // part of signing.
    params.Add(CTXPROP_INPUT_IS_HASH, GetBufferFromBool(false));
    params.Add(CTXPROP_HASH_ALGORITHM, HashAlgorithmOID(ALGORITHM_SHA1));
    const std::uint8_t data[] = {'a', 'b', 'c'};
    std::uint8_t room[1];

    // The abandoned pass comes first on purpose. The second pass then starts on the same session
    // and signs to the end, which works only if the first operation was really ended. In the
    // reverse order nothing would follow the abandoned one.
    for (const bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "signed to the end" : "given back after the update");
        TCustomCryptoContext* context = provider->SignInit(ALGORITHM_RSA, key, true, &params);
        // The update takes the size by reference, so it is set to the length of the one-byte
        // buffer again in each pass.
        std::size_t size = 1;
        provider->SignUpdate(context, data, sizeof data, room, size, nullptr);
        if (finish) {
            // With no buffer, the first call only reports the length and leaves the operation
            // open; the second writes the signature.
            size = 0;
            provider->SignFinal(context, nullptr, size, nullptr);
            ByteString signature(size);
            provider->SignFinal(context, signature.data(), size, nullptr);
            EXPECT_EQ(size, 128u) << "a signature of the 1024-bit key";
        }
        // Runs in both passes. In the first one this call is what has to end the token's
        // unfinished operation.
        provider->ReleaseCryptoContext(context);
    }
    ReleaseTokenResources(storage);
}

} // namespace
