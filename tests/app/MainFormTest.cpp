// The main form's two operations in process: the test module as the token,
// the scripted front end as the user, the test RA over HTTP on loopback. For
// what a real token cannot be made to do on demand.
#include "app/MainForm.h"

#include "formats/Encoding.h"
#include "support/Process.h"
#include "support/RAServer.h"
#include "support/ScriptedFrontEnd.h"
#include "token/StorageFixture.h"
#include "token/TestCertificate.h"

#include <filesystem>

namespace {

using qr::ui::mrOk;
using qr::ui::TScriptedFrontEnd;
using namespace qr::test;

// The path belongs to the system's CA bundle, so a test that reads it has to check that the file
// exists first and skip when it does not.
const char* const kRealCert = "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt";

// A real certificate, as the RA would send it: Base64 of its PEM text.
std::string CertAnswerBase64() {
    // `-w0` turns off line wrapping. The result is pasted into a JSON string, where a raw newline
    // would not be allowed.
    std::string b64 = RunShell(std::string("base64 -w0 ") + kRealCert).out;
    while (!b64.empty() && b64.back() == '\n')
        b64.pop_back();
    return b64;
}

class MainForm : public qrtest::GlobalMockTest {
protected:
    // Tests that configure the server again repeat this default route, so the status report still
    // gets an answer when only /install has a route of its own.
    MainForm() : ra(dir) {
        AddSlot(11, "alpha");
        ra.Configure(R"({"default": {"body": "OK"}})");
    }

    // Builds the start-up outcome by hand, so the form can be run without parsing a link or
    // reading a configuration file. Identifier and RawIdentifier get the same text, which means
    // these tests cannot tell which of the two a request was built from.
    qr::StartUpOutcome Link(qr::Dispatch decision, const std::u16string& id) {
        qr::StartUpOutcome s;
        s.Outcome = qr::StartUpOutcome::Run;
        s.Decision = decision;
        // Any decision other than Generate gets the word INSTALL, Dispatch::None included. A test
        // that needs another word must overwrite it afterwards.
        s.Link.Operation = decision == qr::Dispatch::Generate ? u"GENERATE" : u"INSTALL";
        s.Link.SubjectDN = u"/CN=A";
        s.Link.Identifier = s.Link.RawIdentifier = id;
        s.Settings.RequestURL = qr::Utf8ToUtf16(ra.Url("/request"));
        s.Settings.InstallURL = qr::Utf8ToUtf16(ra.Url("/install"));
        s.Settings.InstallStatusURL = qr::Utf8ToUtf16(ra.Url("/status"));
        s.Settings.ModuleName = Name();
        return s;
    }
    // Returns the body of the i-th recorded request, counted from 0. An index past the end gives
    // an empty string, so a request that was never sent shows up as a failed comparison and not as
    // a read outside the vector.
    std::string Body(std::size_t i) const {
        const auto r = ra.Requests();
        return i < r.size() ? std::string(r[i].body.begin(), r[i].body.end()) : std::string();
    }

    // Must stay declared before `ra`, which is constructed from it: members are initialised in
    // declaration order and destroyed in reverse.
    TempDir dir;
    RAServer ra;
};

TEST_F(MainForm, ACertificateReadButNotStoredIsNotReportedAsInstalled) {
    if (!std::filesystem::exists(kRealCert))
        GTEST_SKIP() << "ca-certificates is not installed";
    // The backslashes belong to the configuration's own JSON, where the body is a string. What the
    // server sends is {"Status":"0","Cert":"..."}. Base64 text holds no quotes or backslashes, so
    // it can be inserted without escaping.
    ra.Configure(R"({"routes": {"/install": {"body": "{\"Status\":\"0\",\"Cert\":\")" +
                 CertAnswerBase64() + R"(\"}"}}, "default": {"body": "OK"}})");
    // The token holds the certificate's key under the identifier, and refuses
    // the object twice (a retry follows the first refusal).
    std::string modulus =
        RunShell(std::string("openssl x509 -noout -modulus -in ") + kRealCert).out;
    // Cuts the hex digits out of openssl's "Modulus=<hex>" line. For "Modulus=AB\n" the equals
    // sign is at 7 and the last character that is no newline at 9, so two characters are taken
    // from position 8: "AB".
    modulus =
        modulus.substr(modulus.find('=') + 1, modulus.find_last_not_of('\n') - modulus.find('='));
    // The ID bytes '7','7' are the text of the link's identifier u"77". The modulus is then
    // replaced by the certificate's, which must happen before push_back because that stores a
    // copy.
    auto key = qrtest::MakeRSAKey(0x40, CKO_PRIVATE_KEY, {'7', '7'}, true);
    ASSERT_TRUE(qr::FromHex(modulus, key.attrs[CKA_MODULUS])) << modulus;
    st.slots[0].objects.push_back(key);
    st.answers["C_CreateObject"] = {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED};
    TScriptedFrontEnd ui;
    ui.ReaderAnswers.push_back({mrOk, 0});
    ui.PinAnswers.push_back({mrOk, "1234"});

    qr::TForm6 form(ui, Link(qr::Dispatch::Install, u"77"));
    // FormShow runs the whole operation before it returns, so the scripted answers have to be
    // queued beforehand and the results can be checked straight after it.
    form.FormShow();

    // The token refuses twice but the user sees a single message.
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0], u"PKCS#11 error CKR_FUNCTION_FAILED in function C_CreateObject");
    // Request 0 is the certificate fetch and request 1 the status report. The error is the return
    // value in decimal: CKR_FUNCTION_FAILED is 6.
    EXPECT_EQ(Body(1), "{\n\t\t\t\t \"id\":\"77\",\n\t\t\t\t \"error\":\"6\"\n\t\t\t\t }");
    EXPECT_EQ(ui.StatusWindowsShown, 1);
    // The last line shows that the status step is still reached after the store has failed.
    EXPECT_EQ(ui.StatusLines,
              (std::vector<qr::UString>{u"Wybór dostawcy kryptograficznego...",
                                        u"Pobranie certyfikatu...", u"Zapis certyfikatu...",
                                        u"Zapisanie statusu certyfikatu..."}));
}

TEST_F(MainForm, GenerateShowsNoTokenFailureAndStillReportsIt) {
    // The reader stays in the list without its card, so the dialog can still be answered and the
    // failure comes from the operation itself.
    st.slots[0].tokenPresent = false;
    TScriptedFrontEnd ui;
    ui.ReaderAnswers.push_back({mrOk, 0});
    ui.PinAnswers.push_back({mrOk, "1234"});

    qr::TForm6 form(ui, Link(qr::Dispatch::Generate, u"g%201"));
    form.FormShow();

    EXPECT_TRUE(ui.Messages.empty());
    ASSERT_EQ(ui.ReaderDialogs.size(), 1u);
    EXPECT_EQ(ui.ReaderDialogs[0].Items[0].Caption, u"Mock reader Mock maker Token:");
    EXPECT_FALSE(ui.ReaderDialogs[0].Items[0].TokenPresent);
    EXPECT_EQ(ui.MessagesProcessed, 1) << "once, after the reader dialog";
    // The report is the first request here, as GENERATE fetches nothing beforehand. 224 is
    // CKR_TOKEN_NOT_PRESENT (0xE0) in decimal, the CSR is empty because none was made, and the
    // "%20" in the identifier goes out undecoded.
    EXPECT_EQ(Body(0), "{  \"id\" : \"g%201\",  \"CSR\" : \"\",  \"Error\" : \"224\" }");
    EXPECT_EQ(ui.StatusLines, (std::vector<qr::UString>{u"Wybór dostawcy kryptograficznego...",
                                                        u"Generowanie wniosku certyfikacyjnego...",
                                                        u"Zapis wniosku..."}));
}

// PLAIN_WORDS: INSTALL's token failures start with a line the user
// understands; the technical text and the code the RA gets stay as they were.
TEST_F(MainForm, PlainWordsLeadTheTokenFailuresInstallShows) {
    // The RA sends the certificate of the key the token holds.
    const qrtest::Issued& issued = qrtest::TestCertificate();
    std::size_t size = 0;
    // The first call has no output buffer and only obtains the size. The second fills the buffer
    // and updates `size`, and the string is then cut to that length.
    qr::Base64Encode(reinterpret_cast<const std::uint8_t*>(issued.pem.data()), issued.pem.size(),
                     nullptr, size, false);
    std::string b64(size, '\0');
    ASSERT_TRUE(qr::Base64Encode(reinterpret_cast<const std::uint8_t*>(issued.pem.data()),
                                 issued.pem.size(), reinterpret_cast<std::uint8_t*>(b64.data()),
                                 size, false));
    b64.resize(size);
    ra.Configure(R"({"routes": {"/install": {"body": "{\"Status\":\"0\",\"Cert\":\")" + b64 +
                 R"(\"}"}}, "default": {"body": "OK"}})");
    auto key = qrtest::MakeRSAKey(0x40, CKO_PRIVATE_KEY, {'7', '7'}, true);
    key.attrs[CKA_MODULUS] = issued.modulus;
    st.slots[0].objects.push_back(key);

    struct Case {
        const char* call; // answers rv twice (the add tries once more)
        CK_RV rv;
        bool pulled;          // the card leaves the reader as the call fails
        const char16_t* line; // nullptr: the technical text alone
    };
    // CKR_SESSION_HANDLE_INVALID from C_CreateObject appears with the card pulled and with it left
    // in. The expected lines differ, so the plain wording depends on whether the card is still
    // there and not on the code alone.
    const Case cases[] = {
        {"C_Login", CKR_PIN_INCORRECT, false, u"Błędny kod PIN."},
        {"C_Login", CKR_PIN_EXPIRED, false, u"Kod PIN wygasł."},
        {"C_Login", CKR_PIN_LOCKED, false, u"Kod PIN jest zablokowany."},
        {"C_Login", CKR_USER_PIN_NOT_INITIALIZED, false, u"Na karcie nie ustawiono kodu PIN."},
        {"C_Login", CKR_FUNCTION_CANCELED, false, u"Operacja została anulowana."},
        {"C_Login", CKR_TOKEN_NOT_RECOGNIZED, false, u"Karta w czytniku nie jest obsługiwana."},
        {"C_Login", CKR_DEVICE_REMOVED, false, u"Karta została wyjęta z czytnika."},
        {"C_OpenSession", CKR_TOKEN_NOT_PRESENT, false, u"Karta została wyjęta z czytnika."},
        {"C_CreateObject", CKR_TOKEN_WRITE_PROTECTED, false,
         u"Karta jest zabezpieczona przed zapisem."},
        {"C_CreateObject", CKR_DEVICE_MEMORY, false, u"Na karcie brakuje miejsca."},
        {"C_CreateObject", CKR_SESSION_HANDLE_INVALID, true, u"Karta została wyjęta z czytnika."},
        {"C_Login", CKR_SESSION_CLOSED, true, u"Karta została wyjęta z czytnika."},
        // A session lost while the card stays: the module's own reason.
        {"C_CreateObject", CKR_SESSION_HANDLE_INVALID, false, nullptr},
        {"C_CreateObject", CKR_FUNCTION_FAILED, false, nullptr},
    };
    // Counts runs across both loops to find each run's report in the server's growing log. A run
    // posts a fetch and then a status, so run 0 reports in request 1 and run 3 in request 7.
    int round = 0;
    for (const Case& c : cases) {
        for (const bool plainWords : {false, true}) {
            const std::string rv = qr::GetPKCS11ErrorNameByCode(c.rv);
            SCOPED_TRACE(std::string(c.call) + " " + rv + (c.pulled ? " pulled" : "") +
                         (plainWords ? " PLAIN_WORDS=1" : ""));
            // A run with `pulled` set takes the token away, so it is put back before each run.
            // Answers left unused by the previous run are cleared for the same reason.
            st.slots[0].tokenPresent = true;
            st.answers.clear();
            st.answers[c.call] = {c.rv, c.rv};
            st.tokensLeaveWith = c.pulled ? c.call : "";
            TScriptedFrontEnd ui;
            ui.ReaderAnswers.push_back({mrOk, 0});
            ui.PinAnswers.push_back({mrOk, "1234"});
            qr::StartUpOutcome link = Link(qr::Dispatch::Install, u"77");
            link.Settings.PlainWords = plainWords;
            qr::TForm6 form(ui, link);
            form.FormShow();

            const qr::UString technical =
                qr::Utf8ToUtf16("PKCS#11 error " + rv + " in function " + c.call);
            ASSERT_EQ(ui.Messages.size(), 1u);
            // The inner parentheses are needed: `c.line + u"\n"` would add two pointers and not
            // compile. With plain words, a wrong PIN gives "Błędny kod PIN.", a newline, then
            // "PKCS#11 error CKR_PIN_INCORRECT in function C_Login".
            EXPECT_EQ(ui.Messages[0],
                      plainWords && c.line ? c.line + (u"\n" + technical) : technical);
            // The expected body does not depend on `plainWords`: CKR_PIN_INCORRECT (0xA0) is
            // reported as 160 in both runs.
            EXPECT_EQ(Body(2 * round + 1), "{\n\t\t\t\t \"id\":\"77\",\n\t\t\t\t \"error\":\"" +
                                               std::to_string(c.rv) + "\"\n\t\t\t\t }");
            ++round;
        }
    }

    // A locked PIN the token's flags show is said once: the line is the text.
    st.answers.clear();
    st.slots[0].tokenPresent = true;
    st.slots[0].tokenFlags |= CKF_USER_PIN_LOCKED;
    TScriptedFrontEnd ui;
    // No PIN answer is queued, since this case has to be settled by the token's flags without a
    // PIN being supplied.
    ui.ReaderAnswers.push_back({mrOk, 0});
    qr::StartUpOutcome link = Link(qr::Dispatch::Install, u"77");
    link.Settings.PlainWords = true;
    qr::TForm6 form(ui, link);
    form.FormShow();
    // Comparing the whole vector also rules out a second message and the technical text.
    EXPECT_EQ(ui.Messages, std::vector<qr::UString>{u"Kod PIN jest zablokowany."});
}

TEST_F(MainForm, AnOperationWordOfNeitherKindRunsNothing) {
    TScriptedFrontEnd ui;
    qr::StartUpOutcome s = Link(qr::Dispatch::None, u"1");
    // Replaces the INSTALL that Link() filled in, so that the word and the decision both name no
    // operation.
    s.Link.Operation = u"DELETE";
    qr::TForm6 form(ui, s);
    form.FormShow();
    EXPECT_EQ(ui.StatusWindowsShown, 0);
    EXPECT_TRUE(ra.Requests().empty());
    // An empty call list means the module was not even initialised, so the decision is taken
    // before any token work starts.
    EXPECT_TRUE(st.calls.empty());
}

} // namespace
