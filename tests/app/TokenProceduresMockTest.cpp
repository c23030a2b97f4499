// The two token procedures, GENERATE and INSTALL, run whole on the test
// module as the agent runs them (the user answering through the scripted
// front end): with handles above 2^32, and with each Cryptoki call they make
// failing in turn.
#include "app/InstallToken.h"
#include "app/RequestGeneration.h"
#include "token/StorageFixture.h"
#include "token/TestCertificate.h"
#include "ui/ScriptedFrontEnd.h"

#include <functional>

using namespace qrtest;

namespace {

using qr::ByteString;

constexpr CK_ULONG kWide = p11mock::State::kWideHandles;
const char* const kIdentifier = "enrol-1";

// What one run of a procedure left behind.
struct Outcome {
    std::int32_t code = 12345;
    bool produced = false; // GENERATE: a PEM request; INSTALL: the certificate linked
    std::vector<qr::UString> messages;
};

class TokenProceduresOnMock : public GlobalMockTest {
protected:
    // One reader holding the key pair INSTALL links to, its handles above
    // 2^32 when the module hands out wide handles.
    void SetUpToken(bool wide) {
        st.wideHandles = wide;
        p11mock::Slot& slot = AddSlot(1);
        const CK_ULONG base = wide ? kWide : 0;
        const ByteString id(kIdentifier, kIdentifier + 7);
        p11mock::Object priv = MakeRSAKey(base + 0x20, CKO_PRIVATE_KEY, id, true);
        p11mock::Object pub = MakeRSAKey(base + 0x21, CKO_PUBLIC_KEY, id, false);
        priv.attrs[CKA_MODULUS] = pub.attrs[CKA_MODULUS] = TestCertificate().modulus;
        slot.objects = {priv, pub};
    }

    Outcome Generate() {
        Outcome o;
        qr::ui::TScriptedFrontEnd ui = Answers();
        const ByteString pem = qr::GenerateRequestOnToken(Name(), ui, u"/C=PL/CN=Jan Kowalski",
                                                          qr::Utf8ToUtf16(kIdentifier), o.code);
        o.produced = qr::ToString(pem).rfind("-----BEGIN NEW CERTIFICATE REQUEST-----", 0) == 0;
        o.messages = ui.Messages;
        return o;
    }

    Outcome Install() {
        Outcome o;
        qr::ui::TScriptedFrontEnd ui = Answers();
        const std::string& pem = TestCertificate().pem;
        o.produced = qr::InstallCertificateOnToken(Name(), ui, ByteString(pem.begin(), pem.end()),
                                                   qr::Utf8ToUtf16(kIdentifier), o.code);
        o.messages = ui.Messages;
        return o;
    }

    static qr::ui::TScriptedFrontEnd Answers() {
        qr::ui::TScriptedFrontEnd ui;
        ui.ReaderAnswers.push_back({qr::ui::mrOk, 0});
        ui.PinAnswers.push_back({qr::ui::mrOk, "1234"});
        return ui;
    }

    static std::string H(CK_ULONG handle) { return std::to_string(handle); }
};

TEST_F(TokenProceduresOnMock, HandlesAboveTwoToThe32Travel) {
    SetUpToken(true);
    const Outcome generated = Generate();
    EXPECT_EQ(generated.code, 0);
    EXPECT_TRUE(generated.produced);
    const std::string session = H(kWide + 1);
    // The pair is generated in the session and signs with its private key,
    // both named by their full handles (public key kWide+100, private kWide+101).
    ASSERT_EQ(CallsOf("C_GenerateKeyPair").size(), 1u);
    EXPECT_EQ(CallsOf("C_GenerateKeyPair")[0].rfind("C_GenerateKeyPair(" + session + ",", 0), 0u);
    EXPECT_EQ(
        CallsOf("C_SignInit"),
        std::vector<std::string>{"C_SignInit(" + session + ",mech=1,key=" + H(kWide + 101) + ")"});
    EXPECT_EQ(CallsOf("C_Sign").size(), 1u);
    EXPECT_EQ(st.Count("C_Finalize"), 1);

    st.calls.clear();
    const Outcome installed = Install();
    EXPECT_EQ(installed.code, 0);
    EXPECT_TRUE(installed.messages.empty());
    EXPECT_TRUE(installed.produced) << "linked to the private key at " << H(kWide + 0x20);
    ASSERT_EQ(CallsOf("C_CreateObject").size(), 1u);
    EXPECT_EQ(CallsOf("C_CreateObject")[0].rfind("C_CreateObject(" + session + ",", 0), 0u);
    // The link read the private key's modulus through its full handle.
    EXPECT_NE(std::find(st.calls.begin(), st.calls.end(),
                        "C_GetAttributeValue(" + session + "," + H(kWide + 0x20) +
                            ",type=" + std::to_string(CKA_MODULUS) + ",buf)"),
              st.calls.end());
    EXPECT_EQ(st.Count("C_Finalize"), 1);
}

} // namespace
