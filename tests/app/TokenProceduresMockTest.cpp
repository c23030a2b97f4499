// The two token procedures, GENERATE and INSTALL, run whole on the test
// module as the agent runs them (the user answering through the scripted
// front end): with handles above 2^32, and with each Cryptoki call they make
// failing in turn.
#include "app/GenerateToken.h"
#include "app/InstallToken.h"
#include "token/StorageFixture.h"
#include "token/TestCertificate.h"
#include "support/ScriptedFrontEnd.h"

#include <functional>
#include <set>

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
        const qr::TRequestOutcome r = qr::GenerateRequestOnToken(
            Name(), ui, u"/C=PL/CN=Jan Kowalski", qr::Utf8ToUtf16(kIdentifier));
        o.code = r.ResultCode;
        o.produced = qr::ToString(r.Pem).rfind("-----BEGIN NEW CERTIFICATE REQUEST-----", 0) == 0;
        // GENERATE shows nothing, whatever failed.
        o.messages = ui.Messages;
        return o;
    }

    Outcome Install() {
        Outcome o;
        qr::ui::TScriptedFrontEnd ui = Answers();
        const std::string& pem = TestCertificate().pem;
        const qr::TInstallOutcome r = qr::InstallCertificateOnToken(
            Name(), ui, ByteString(pem.begin(), pem.end()), qr::Utf8ToUtf16(kIdentifier));
        o.code = r.ResultCode;
        o.produced = r.Linked;
        // What the flow shows: the dialogs' messages, then the failure.
        o.messages = ui.Messages;
        if (r.Failure)
            o.messages.push_back(qr::Utf8ToUtf16(*r.Failure));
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

// ---- Each Cryptoki call failing in turn -------------------------------------

std::string FunctionOf(const std::string& call) {
    return call.substr(0, call.find('('));
}

// The position of the first call of the function, or the record's length.
std::size_t FirstCall(const std::vector<std::string>& calls, const std::string& fn) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (FunctionOf(calls[i]) == fn)
            return i;
    return calls.size();
}

// How the Parts answer the failure of one call of a good run.
enum class Answer {
    Ends,     // the procedure stops with the failure's code; INSTALL shows its message
    AddFails, // INSTALL's Add fails after a good read: its message is shown, its code reported
    Absorbed, // swallowed where it happens (an absent token, an empty attribute or
              // mechanism list, a clean-up call); the run goes on
};

Answer AnswerTo(bool install, const std::vector<std::string>& good, std::size_t i) {
    static const std::set<std::string> ending = {
        "C_Initialize", "C_GetInfo",         "C_GetSlotList", "C_OpenSession", "C_GetSessionInfo",
        "C_Login",      "C_GenerateKeyPair", "C_SignInit",    "C_Sign"};
    const std::string fn = FunctionOf(good[i]);
    if (ending.count(fn) != 0)
        return Answer::Ends;
    if (fn == "C_CreateObject")
        return Answer::AddFails;
    // Between the certificate's creation and the clean-up, Add reads the new
    // object's CKA_ID and CKA_SUBJECT and the linked key's CKA_KEY_TYPE: their
    // failures fail Add. The new certificate is object 100, the key 0x20.
    const std::size_t created = FirstCall(good, "C_CreateObject");
    if (install && fn == "C_GetAttributeValue" && i > created && i < FirstCall(good, "C_Logout")) {
        for (const std::string& read :
             {"(1,100,type=" + std::to_string(CKA_ID), "(1,100,type=" + std::to_string(CKA_SUBJECT),
              "(1,32,type=" + std::to_string(CKA_KEY_TYPE)})
            if (good[i].find(read + ",") != std::string::npos)
                return Answer::AddFails;
    }
    return Answer::Absorbed;
}

// The record after a failure that ends the procedure holds the clean-up and
// nothing else: a logout (and the rescan the storage makes on it) when the
// login went through, the session's closing, the library's finalisation.
void ExpectOnlyCleanUp(const std::vector<std::string>& tail, bool loggedIn, bool sessionOpen,
                       bool initialised) {
    std::size_t k = 0;
    auto next = [&](const char* fn) {
        if (k < tail.size() && FunctionOf(tail[k]) == fn) {
            ++k;
            return true;
        }
        return false;
    };
    if (loggedIn) {
        EXPECT_TRUE(next("C_Logout"));
        while (next("C_FindObjectsInit") || next("C_FindObjects") || next("C_GetAttributeValue") ||
               next("C_FindObjectsFinal")) {
        }
    }
    if (sessionOpen) {
        EXPECT_TRUE(next("C_CloseSession"));
    }
    if (initialised) {
        EXPECT_TRUE(next("C_Finalize"));
    }
    EXPECT_EQ(k, tail.size()) << "not asked for: " << (k < tail.size() ? tail[k] : "");
}

TEST_F(TokenProceduresOnMock, EveryCallFailingInTurn) {
    for (const bool install : {false, true}) {
        st = p11mock::State();
        SetUpToken(false);
        const Outcome good = install ? Install() : Generate();
        ASSERT_EQ(good.code, 0);
        ASSERT_TRUE(good.produced);
        const std::vector<std::string> calls = st.calls;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            for (const CK_RV rv : {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT}) {
                SCOPED_TRACE(std::string(install ? "INSTALL " : "GENERATE ") + std::to_string(i) +
                             " " + calls[i] + " " + qr::GetPKCS11ErrorNameByCode(rv));
                st = p11mock::State();
                SetUpToken(false);
                st.failAt = static_cast<long>(i);
                st.failWith = rv;
                const Outcome o = install ? Install() : Generate();
                ASSERT_GT(st.calls.size(), i);
                ASSERT_EQ(st.calls[i], calls[i]) << "the same run up to the failure";

                // What went through in this run: the call at i failed, every
                // other one answered as in the good run. Login counts once its
                // own C_GetSessionInfo check went through.
                auto wentThrough = [&](const std::string& fn, std::size_t after = 0) {
                    const std::size_t at = FirstCall(st.calls, fn);
                    return at < st.calls.size() && at != i && at + after != i;
                };
                const bool initialised = wentThrough("C_Initialize");
                const bool opened = wentThrough("C_OpenSession");
                const bool loggedIn = wentThrough("C_Login") && wentThrough("C_Login", 1);

                // Whatever failed: the storage closed its session, the library
                // was finalised once (if it was ever initialised) and unloaded.
                EXPECT_EQ(st.Count("C_Finalize"), initialised ? 1 : 0);
                if (initialised) {
                    EXPECT_EQ(FunctionOf(st.calls.back()), "C_Finalize") << "nothing after it";
                }
                EXPECT_EQ(st.Count("C_CloseSession"), opened ? 1 : 0);
                EXPECT_EQ(st.Count("C_Logout"), loggedIn ? 1 : 0);
                EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);

                const std::string fn = FunctionOf(calls[i]);
                const std::string message =
                    fn == "C_Initialize" || fn == "C_GetInfo"
                        ? "PKCS#11 provider DLL function returned fatal error (error code is " +
                              std::to_string(rv) + ")"
                        : "PKCS#11 error " + qr::GetPKCS11ErrorNameByCode(rv) + " in function " +
                              fn;
                const std::vector<std::string> tail(st.calls.begin() + i + 1, st.calls.end());
                switch (AnswerTo(install, calls, i)) {
                case Answer::Ends:
                    EXPECT_EQ(o.code, static_cast<std::int32_t>(rv));
                    EXPECT_FALSE(o.produced);
                    EXPECT_EQ(o.messages, install
                                              ? std::vector<qr::UString>{qr::Utf8ToUtf16(message)}
                                              : std::vector<qr::UString>{});
                    ExpectOnlyCleanUp(tail, loggedIn, opened, initialised);
                    break;
                case Answer::AddFails:
                    // Read but not stored: the RA hears the token's code.
                    EXPECT_EQ(o.code, static_cast<std::int32_t>(rv));
                    EXPECT_FALSE(o.produced);
                    EXPECT_EQ(o.messages, std::vector<qr::UString>{qr::Utf8ToUtf16(message)});
                    ExpectOnlyCleanUp(tail, true, true, true);
                    break;
                case Answer::Absorbed:
                    // What follows may still fail (a slot without its mechanism
                    // list has no RSA), but never with this call's failure.
                    EXPECT_NE(o.code, static_cast<std::int32_t>(rv));
                    for (const qr::UString& shown : o.messages)
                        EXPECT_NE(qr::Utf16ToUtf8(shown), message);
                    // INSTALL: the loader's 0, unless the add then failed
                    // for a reason of its own, which is shown and reported.
                    if (install) {
                        EXPECT_EQ(o.code == 0, o.messages.empty()) << o.code;
                    }
                    break;
                }
            }
        }
    }
}

// The installation's token procedure, the user choosing slot 0 and typing
// the PIN: what the RA is told, the link, and the message the flow shows.
TEST_F(TokenProceduresOnMock, InstallResultCodesLinkAndMessages) {
    struct Case {
        const char* what;
        std::string pem;
        const char* pin = "1234";
        CK_RV createAnswer = CKR_OK;
        std::int32_t result;
        bool linked = false;
        std::optional<std::string> message;
        int creates = 0;
    };
    const std::string good = TestCertificate().pem;
    const Case cases[] = {
        {.what = "stored and linked",
         .pem = good,
         .result = 0,
         .linked = true,
         .message = std::nullopt,
         .creates = 1},
        // Read but not stored: the RA is told the token's code, not 0.
        {.what = "token refuses the object",
         .pem = good,
         .createAnswer = CKR_DEVICE_MEMORY,
         .result = CKR_DEVICE_MEMORY,
         .message = "PKCS#11 error CKR_DEVICE_MEMORY in function C_CreateObject",
         .creates = 1},
        {.what = "no PEM block: the add still runs and fails",
         .pem = "not a certificate\n",
         .result = 7425,
         .message = "Subject fields are empty"},
        {.what = "malformed DER in the block",
         .pem = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n",
         .result = -2,
         .message = "Invalid certificate data"},
        {.what = "wrong PIN",
         .pem = good,
         .pin = "0000",
         .result = 160,
         .message = "PKCS#11 error CKR_PIN_INCORRECT in function C_Login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st = p11mock::State();
        p11mock::Slot& slot = AddSlot(1);
        slot.objects = {MakeRSAKey(0x20, CKO_PRIVATE_KEY, ByteString{'a', ' ', 'b'}, true),
                        MakeRSAKey(0x21, CKO_PUBLIC_KEY, ByteString{'a', ' ', 'b'}, false)};
        for (auto& key : slot.objects)
            key.attrs[CKA_MODULUS] = TestCertificate().modulus;
        if (c.createAnswer != CKR_OK)
            st.answers["C_CreateObject"] = {c.createAnswer};
        qr::ui::TScriptedFrontEnd frontEnd;
        frontEnd.ReaderAnswers.push_back({qr::ui::mrOk, 0});
        frontEnd.PinAnswers.push_back({qr::ui::mrOk, c.pin});
        const qr::TInstallOutcome outcome = qr::InstallCertificateOnToken(
            Name(), frontEnd, ByteString(c.pem.begin(), c.pem.end()), u"a b");
        EXPECT_EQ(outcome.ResultCode, c.result);
        EXPECT_EQ(outcome.Linked, c.linked);
        EXPECT_EQ(outcome.Failure, c.message);
        EXPECT_TRUE(frontEnd.Messages.empty()) << "the flow shows it, not the procedure";
        EXPECT_EQ(st.Count("C_CreateObject"), c.creates) << "no public-key object is created";
        EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u) << "everything given back";
        EXPECT_EQ(st.Count("C_Finalize"), 1);
    }
}

} // namespace
