// The certificate storage and its token clean-up against SoftHSMv2.
#include "app/TokenProcedure.h"
#include "pkcs11/SoftHSMToken.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"

#include <dlfcn.h>

// SoftHSM keeps some allocations until the process ends; only its own are ignored.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsofthsm2.so\n";
}

using namespace qr;
using namespace qrtest;

namespace {

using StorageOnSoftHSM = SoftHSMToken;

TEST_F(StorageOnSoftHSM, SessionLoginObjectsAndCleanUp) {
    auto storage = std::make_unique<TPKCS11CertStorage>();
    storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
    storage->Open();
    TPKCS11Module* m = storage->Module();
    ASSERT_GE(m->GetSlotCount(), 2u) << "the token and the spare uninitialised slot";
    int index = -1;
    for (std::size_t i = 0; i < m->GetSlotCount(); ++i)
        if (m->GetSlot(i)->TokenPresent() &&
            m->GetSlot(i)->TokenLabel() == Utf8ToUtf16(kTokenLabel))
            index = static_cast<int>(i);
    ASSERT_GE(index, 0);
    EXPECT_EQ(m->GetSlot(index)->SlotManufacturerID(), u"SoftHSM project");

    TPKCS11SessionInfo* session = storage->OpenSession(index, false);
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(session->CryptoProvider());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->SessionHandle(), session->Handle());
    EXPECT_TRUE(provider->IsAlgorithmSupported(ALGORITHM_RSA, 0)) << "mechanisms read on binding";
    EXPECT_EQ(m->GetSlot(index)->GetMaxKeySizeForMechanism(CKM_RSA_PKCS), 16384);

    ASSERT_EQ(storage->GetObjectCount(), 1) << "only the public key before login";
    EXPECT_EQ(storage->GetPKCS11Object(0)->ObjectType(), otPublicKey);
    ASSERT_EQ(storage->GetKeyCount(), 1);
    EXPECT_EQ(storage->GetKeys(0).Key->GetBits(), 1024);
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
    EXPECT_EQ(storage->GetObjectCount(), 1);

    session->Login(utUser, SecureBuffer(kTokenPin));
    EXPECT_EQ(storage->GetObjectCount(), 2) << "the private key after login";
    EXPECT_EQ(storage->GetKeyCount(), 2);
    TCustomCryptoKey* priv = storage->GetKeys(1).Key.get();
    EXPECT_TRUE(priv->GetIsSecret());
    EXPECT_EQ(priv->GetKeyProp(KEYPROP_RSA_E, {}), (ByteString{1, 0, 1}));

    storage->Close();
    EXPECT_FALSE(storage->Opened());
    EXPECT_EQ(ModuleList().GetModuleCount(), 1u) << "the default provider's use is still held";
    ReleaseTokenResources(storage);
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    EXPECT_EQ(dlopen(kSoftHSM, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library still loaded";
}

TEST_F(StorageOnSoftHSM, SecondRunInOneProcessLoadsAgain) {
    for (int run = 0; run < 2; ++run) {
        auto storage = std::make_unique<TPKCS11CertStorage>();
        storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
        storage->Open();
        EXPECT_EQ(PKCS11CryptoProvider().Module(), storage->Module()) << "run " << run;
        EXPECT_EQ(storage->Module()->UseCount(), 2);
        ReleaseTokenResources(storage);
        EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
    }
}

} // namespace
