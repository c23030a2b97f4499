// The scriptable test module reached through the global module list, as the
// storage and the token provider reach it. Every test ends with the token
// clean-up and checks that it left nothing loaded.
#pragma once

#include "pkcs11/MockFixture.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"
#include "token/TokenResources.h"

namespace qrtest {

inline p11mock::Bytes Bytes(std::initializer_list<std::uint8_t> b) {
    return p11mock::Bytes(b);
}

// A key object of the given class holding an RSA public key.
inline p11mock::Object MakeRSAKey(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS cls, p11mock::Bytes id,
                                  bool isPrivate) {
    p11mock::Object o = MakeObject(h, cls, isPrivate);
    o.attrs[CKA_KEY_TYPE] = p11mock::ULongBytes(CKK_RSA);
    o.attrs[CKA_ID] = std::move(id);
    o.attrs[CKA_MODULUS] = Bytes({0x00, 0xC5, 0x01, 0x02});
    o.attrs[CKA_PUBLIC_EXPONENT] = Bytes({0x01, 0x00, 0x01});
    return o;
}

inline p11mock::Object MakeCertificate(CK_OBJECT_HANDLE h, p11mock::Bytes id) {
    p11mock::Object o = MakeObject(h, CKO_CERTIFICATE);
    o.attrs[CKA_CERTIFICATE_TYPE] = p11mock::ULongBytes(CKC_X_509);
    o.attrs[CKA_ID] = std::move(id);
    return o;
}

inline std::vector<p11mock::Mechanism> RSAMechanisms() {
    return {{CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, CKF_GENERATE_KEY_PAIR},
            {CKM_RSA_PKCS, 512, 4096, CKF_SIGN}};
}

class GlobalMockTest : public ::testing::Test {
protected:
    GlobalMockTest() : lib_(QR_P11MOCK), st(lib_.State()) {}
    ~GlobalMockTest() override {
        std::unique_ptr<qr::TPKCS11CertStorage> none;
        qr::ReleaseTokenResources(none);
    }
    void TearDown() override {
        std::unique_ptr<qr::TPKCS11CertStorage> none;
        qr::ReleaseTokenResources(none);
        EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
    }
    static qr::UString Name() { return qr::Utf8ToUtf16(QR_P11MOCK); }
    std::vector<std::string> CallsOf(std::string_view fn) const { return st.CallsOf(fn); }
    p11mock::Slot& AddSlot(CK_SLOT_ID id, std::string_view label = "mock token") {
        st.slots.push_back(MakeSlot(id, label));
        st.slots.back().mechanisms = RSAMechanisms();
        return st.slots.back();
    }

private:
    MockLibrary lib_;

protected:
    p11mock::State& st;
};

} // namespace qrtest
