// The GENERATE token steps against SoftHSMv2: the key objects carry the
// template's attributes, and OpenSSL verifies and reads the request.
#include "app/GenerateToken.h"
#include "pkcs11/SoftHSMToken.h"
#include "token/PKCS11CertStorage.h"
#include "token/TokenResources.h"
#include "support/ScriptedFrontEnd.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

using namespace qr;
using namespace qrtest;

namespace {

// Standard error is merged in, so a verdict is found whichever stream openssl prints it on. The
// exit status is not passed on; callers judge by the text or by the file the command wrote.
std::string Output(const std::string& command) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    pclose(p);
    return out;
}

// Malformed hex marks the test as failed but does not stop it, since EXPECT_TRUE only records the
// failure.
ByteString Hex(std::string_view hex) {
    ByteString out;
    EXPECT_TRUE(FromHex(hex, out)) << hex;
    return out;
}

// Cryptoki hands over a CK_ULONG attribute as the raw bytes of the host's own type, so the
// expected value is copied with the same width and byte order.
ByteString ULong(CK_ULONG v) {
    ByteString b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

class RequestOnSoftHSM : public SoftHSMToken {
protected:
    // Finds the token's place in the slot list, which serves both as the reader dialog's item and
    // as the index for OpenSession. The storage is released before returning, so that the module
    // count checked later covers only the procedure under test.
    int TokenSlot() {
        auto storage = std::make_unique<TPKCS11CertStorage>();
        storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
        storage->Open();
        const int index = TokenSlotIndex(*storage->Module());
        ReleaseTokenResources(storage);
        return index;
    }
    // The reader dialog answered with the slot's item, the PIN dialog with pin.
    static ui::TScriptedFrontEnd Answers(int slot, const char* pin) {
        ui::TScriptedFrontEnd frontEnd;
        frontEnd.ReaderAnswers.push_back({ui::mrOk, slot});
        frontEnd.PinAnswers.push_back({ui::mrOk, pin});
        return frontEnd;
    }
};

TEST_F(RequestOnSoftHSM, KeyPairAndSignedRequest) {
    const int slot = TokenSlot();
    ASSERT_GE(slot, 0);
    ui::TScriptedFrontEnd frontEnd = Answers(slot, kTokenPin);
    const TRequestOutcome outcome = GenerateRequestOnToken(Utf8ToUtf16(kSoftHSM), frontEnd,
                                                           u"/C=PL/O=Firma/CN=\u0141ukasz", u"ab");
    const ByteString& pem = outcome.Pem;
    EXPECT_EQ(outcome.ResultCode, 0);
    // Checked before this test opens the module again for itself further down, which would raise
    // the count.
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u) << "every module use given back";
    const std::string text = ToString(pem);
    ASSERT_EQ(text.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n", 0), 0u) << text;
    const auto file = (dir / "req.pem").string();
    // The temporary stream is closed at the end of the statement, so openssl finds the complete
    // file. Binary mode keeps the CR LF line ends as they were produced.
    std::ofstream(file, std::ios::binary) << text;

    EXPECT_NE(Output("openssl req -verify -noout -in " + file).find("verify OK"),
              std::string::npos);
    EXPECT_NE(Output("openssl req -text -noout -in " + file).find("Public-Key: (3072 bit)"),
              std::string::npos)
        << "the slot reports 16384 bits for CKM_RSA_PKCS: capped at 3072";

    // The DER, as OpenSSL reads it out of the armour.
    const auto der = (dir / "req.der").string();
    Output("openssl req -in " + file + " -outform DER -out " + der);
    std::ifstream in(der, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const ByteString d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 3 + subject 49 + key info 422 + 2 = 476 (0x1DC) for the request info,
    // then 15 + 389 for the signature: 0x374 in all.
    const ByteString head = Hex("30820374"
                                "308201dc"
                                "020100"
                                "302f"
                                "310b3009"
                                "0603550406"
                                "0c02504c"
                                "310e300c"
                                "060355040a"
                                "0c054669726d61"
                                "3110300e"
                                "0603550403"
                                "0c07c581756b61737a"
                                "308201a2"
                                "300d06092a864886f70d0101010500"
                                "0382018f00"
                                "3082018a"
                                "0282018100");
    ASSERT_GT(d.size(), head.size());
    EXPECT_EQ(ToHex(ByteString(d.begin(), d.begin() + head.size())), ToHex(head));
    // Exponent 65537, an empty attribute set, the sha1WithRSAEncryption identifier, and a bit
    // string of 385 bytes: the count of unused bits, then the 384-byte signature.
    const ByteString tail = Hex("0203010001"
                                "a000"
                                "300d06092a864886f70d0101050500"
                                "0382018100");
    ASSERT_EQ(d.size(), 4u + 0x374u);
    // The signature fills the last 384 bytes and the 27 bytes of tail stand before it: 888 - 384 -
    // 27 = 477. The modulus and the signature differ on each run, so only the bytes around them
    // are compared.
    const std::size_t tailAt = d.size() - 384 - tail.size();
    EXPECT_EQ(ByteString(d.begin() + tailAt, d.end() - 384), tail);

    // The key objects: exactly the template's values, and the request's key is theirs.
    auto storage = std::make_unique<TPKCS11CertStorage>();
    storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
    storage->Open();
    TPKCS11SessionInfo* session = storage->OpenSession(slot, false);
    // Private objects are visible only after the user has logged in, so without this the search
    // for the private key would find nothing.
    session->Login(utUser, SecureBuffer(kTokenPin));
    const TPKCS11Object* pub =
        session->GetObjectBySubjectOrID(otPublicKey, {}, ToBytes("ab"), false, true);
    const TPKCS11Object* priv =
        session->GetObjectBySubjectOrID(otPrivateKey, {}, ToBytes("ab"), false, true);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(priv, nullptr);
    const ByteString yes{CK_TRUE};
    EXPECT_EQ(pub->ReadAttribute(CKA_TOKEN), yes);
    EXPECT_EQ(pub->ReadAttribute(CKA_MODULUS_BITS), ULong(3072));
    EXPECT_EQ(pub->ReadAttribute(CKA_PUBLIC_EXPONENT), Hex("010001"));
    EXPECT_EQ(pub->ReadAttribute(CKA_ENCRYPT), yes);
    EXPECT_EQ(pub->ReadAttribute(CKA_VERIFY), yes);
    EXPECT_EQ(pub->ReadAttribute(CKA_LABEL), ByteString{}) << "no label is written";
    EXPECT_EQ(priv->ReadAttribute(CKA_TOKEN), yes);
    EXPECT_EQ(priv->ReadAttribute(CKA_PRIVATE), yes);
    EXPECT_EQ(priv->ReadAttribute(CKA_DECRYPT), yes);
    EXPECT_EQ(priv->ReadAttribute(CKA_SIGN), yes);
    // Read while the session is still there, because pub is a plain pointer obtained from it and
    // must not be used after the release.
    const std::string modulus = ToHex(pub->ReadAttribute(CKA_MODULUS));
    ReleaseTokenResources(storage);
    std::string fromRequest = Output("openssl req -noout -modulus -in " + file);
    // openssl prints the name capitalised and the digits in uppercase; ToHex gives lowercase, so
    // the whole line is lowered before comparing.
    for (char& c : fromRequest)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(fromRequest, "modulus=" + modulus + "\n");
}

TEST_F(RequestOnSoftHSM, WrongPinReportsItsCode) {
    const int slot = TokenSlot();
    ASSERT_GE(slot, 0);
    ui::TScriptedFrontEnd frontEnd = Answers(slot, "0000");
    const TRequestOutcome outcome =
        GenerateRequestOnToken(Utf8ToUtf16(kSoftHSM), frontEnd, u"/CN=x", u"ab");
    // 160 is 0xA0, CKR_PIN_INCORRECT: the Cryptoki code itself becomes the result code.
    EXPECT_EQ(outcome.ResultCode, 160);
    EXPECT_EQ(outcome.Failure, "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
    EXPECT_TRUE(outcome.Pem.empty());
    EXPECT_TRUE(frontEnd.Messages.empty()) << "GENERATE shows no token failure";
    EXPECT_EQ(ModuleList().GetModuleCount(), 0u);
}

} // namespace
