// The token procedure skeleton on the test module, the user answering through
// the scripted front end.
#include "app/TokenProcedure.h"

#include "support/ScriptedFrontEnd.h"
#include "token/StorageFixture.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using qr::TTokenPolicy;
using qr::ui::mrCancel;
using qr::ui::mrOk;
using qr::ui::TScriptedFrontEnd;

class TokenProcedure : public qrtest::GlobalMockTest {
protected:
    TokenProcedure() {
        AddSlot(11, "alpha");
        p11mock::Slot& empty = AddSlot(12);
        empty.tokenPresent = false;
        empty.slotDescription = p11mock::Field("Empty reader", 64);
    }

    // Runs the procedure; the steps record the session's slot and may throw.
    std::optional<std::string> Run(const TTokenPolicy& policy, TScriptedFrontEnd& ui,
                                   std::function<void()> fail = {}) {
        stepsRan = false;
        const qr::TTokenOutcome outcome = qr::RunTokenProcedure(
            policy, Name(), ui, [&](qr::TPKCS11CertStorage&, qr::TPKCS11SessionInfo& s) {
                stepsRan = true;
                stepSlot = s.Slot()->SlotID();
                if (fail)
                    fail();
                return qr::TTokenOutcome{};
            });
        code = outcome.ResultCode;
        return outcome.Failure;
    }

    struct Operation {
        const char* name;
        TTokenPolicy policy;
    };
    static constexpr Operation kOperations[] = {{"GENERATE", qr::kGeneratePolicy},
                                                {"INSTALL", qr::kInstallPolicy}};

    std::int32_t code = 12345;
    bool stepsRan = false;
    CK_SLOT_ID stepSlot = 0;
};

TEST_F(TokenProcedure, ListsReadersChoosesLogsInAndGivesEverythingBack) {
    std::map<std::string, int> slotInfos;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        st.calls.clear();
        TScriptedFrontEnd ui;
        ui.ReaderAnswers.push_back({mrOk, 0});
        ui.PinAnswers.push_back({mrOk, "1234"});
        EXPECT_EQ(Run(op.policy, ui), std::nullopt);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(stepsRan);
        EXPECT_EQ(stepSlot, 11u);
        ASSERT_EQ(ui.ReaderDialogs.size(), 1u);
        EXPECT_EQ(ui.ReaderDialogs[0].Caption, u"Wybierz czytnik kart");
        ASSERT_EQ(ui.ReaderDialogs[0].Items.size(), 2u);
        EXPECT_EQ(ui.ReaderDialogs[0].Items[0].Caption, u"Mock reader Mock maker Token:alpha");
        EXPECT_TRUE(ui.ReaderDialogs[0].Items[0].TokenPresent);
        EXPECT_EQ(ui.ReaderDialogs[0].Items[1].Caption, u"Empty reader Mock maker Token:");
        EXPECT_FALSE(ui.ReaderDialogs[0].Items[1].TokenPresent);
        EXPECT_EQ(ui.PinDialogsShown, 1);
        EXPECT_EQ(ui.MessagesProcessed, op.policy.ProcessMessagesAfterDialog ? 1 : 0);
        EXPECT_EQ(CallsOf("C_Login").size(), 1u);
        EXPECT_EQ(st.Count("C_Logout"), 1) << "the storage logs out when it closes";
        EXPECT_EQ(st.Count("C_Finalize"), 1);
        EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
        slotInfos[op.name] = st.Count("C_GetSlotInfo");
    }
    // GENERATE refreshes each listed slot; INSTALL lists them as loaded.
    EXPECT_EQ(slotInfos["GENERATE"], slotInfos["INSTALL"] + 2);
}

TEST_F(TokenProcedure, DialogsAndFailuresGiveTheirResultCodes) {
    struct Case {
        const char* what;
        std::optional<qr::ui::TReaderChoice> reader; // none: the window is closed
        int pinResult;
        std::function<void()> fail;
        std::int32_t code;
        bool pinAsked;
        bool loggedIn;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {.what = "reader dialog closed",
         .reader = std::nullopt,
         .pinResult = mrOk,
         .fail = {},
         .code = 255,
         .pinAsked = false,
         .loggedIn = false,
         .failure = std::nullopt},
        {.what = "button with nothing selected",
         .reader = qr::ui::TReaderChoice{mrOk, -1},
         .pinResult = mrOk,
         .fail = {},
         .code = -1,
         .pinAsked = false,
         .loggedIn = false,
         .failure = std::nullopt},
        {.what = "PIN dialog closed",
         .reader = qr::ui::TReaderChoice{mrOk, 0},
         .pinResult = mrCancel,
         .fail = {},
         .code = -1,
         .pinAsked = true,
         .loggedIn = false,
         .failure = std::nullopt},
        {.what = "reader without a token",
         .reader = qr::ui::TReaderChoice{mrOk, 1},
         .pinResult = mrOk,
         .fail = {},
         .code = CKR_TOKEN_NOT_PRESENT,
         .pinAsked = true,
         .loggedIn = false,
         .failure = "PKCS#11 error CKR_TOKEN_NOT_PRESENT in function C_OpenSession"},
        {.what = "step failure with a code",
         .reader = qr::ui::TReaderChoice{mrOk, 0},
         .pinResult = mrOk,
         .fail = [] { throw qr::ESecurityError("refused", 7, qr::kFake); },
         .code = 7,
         .pinAsked = true,
         .loggedIn = true,
         .failure = "refused (error code is 7)"},
        {.what = "step failure with code 0",
         .reader = qr::ui::TReaderChoice{mrOk, 0},
         .pinResult = mrOk,
         .fail = [] { throw qr::ESecurityError("Private key is not available"); },
         .code = -2,
         .pinAsked = true,
         .loggedIn = true,
         .failure = "Private key is not available"},
        {.what = "failure of no security class",
         .reader = qr::ui::TReaderChoice{mrOk, 0},
         .pinResult = mrOk,
         .fail = [] { throw std::runtime_error("odd"); },
         .code = -2,
         .pinAsked = true,
         .loggedIn = true,
         .failure = "odd"},
    };
    for (const Operation& op : kOperations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + op.name);
            st.calls.clear();
            TScriptedFrontEnd ui;
            if (c.reader)
                ui.ReaderAnswers.push_back(*c.reader);
            ui.PinAnswers.push_back({c.pinResult, "1234"});
            EXPECT_EQ(Run(op.policy, ui, c.fail), c.failure);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(ui.PinDialogsShown, c.pinAsked ? 1 : 0);
            EXPECT_EQ(st.Count("C_Login"), c.loggedIn ? 1 : 0);
            if (!c.pinAsked) {
                EXPECT_EQ(st.Count("C_OpenSession"), 0) << "nothing reaches the token";
            }
            // The failure is returned; the flows decide whether it is shown.
            EXPECT_TRUE(ui.Messages.empty());
            EXPECT_EQ(st.Count("C_Finalize"), 1) << "the clean-up ran";
            EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
        }
    }
}

// The flags are read when the reader is chosen, not when it was listed: the
// mock's token changes them after the list is filled.
TEST_F(TokenProcedure, TokenFlagsDecideHowThePinIsAsked) {
    struct Case {
        const char* what;
        CK_FLAGS flags;
        bool pinAsked;
        std::u16string warning;
        std::string login; // the C_Login recorded, "" for none
        std::int32_t code;
        std::optional<std::string> failure;
        std::vector<std::u16string> status;
    };
    const std::string typed = "C_Login(1,user=1,pin=31323334,len=4)";
    const Case cases[] = {
        {"plain", 0, true, u"", typed, 0, std::nullopt, {}},
        {"count low",
         CKF_USER_PIN_COUNT_LOW,
         true,
         u"Uwaga: wcześniej wprowadzono błędny kod PIN.",
         typed,
         0,
         std::nullopt,
         {}},
        {"final try (and count low)",
         CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW,
         true,
         u"Uwaga: to ostatnia próba przed zablokowaniem karty.",
         typed,
         0,
         std::nullopt,
         {}},
        {"locked",
         CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW,
         false,
         u"",
         "",
         164,
         "Kod PIN jest zablokowany.",
         {}},
        {"PIN pad",
         CKF_PROTECTED_AUTHENTICATION_PATH,
         false,
         u"",
         "C_Login(1,user=1,pin=null,len=0)",
         0,
         std::nullopt,
         {u"Proszę wprowadzić kod PIN na klawiaturze czytnika..."}},
    };
    for (const Operation& op : kOperations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + op.name);
            st.calls.clear();
            st.slots[0].tokenFlags =
                CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
            TScriptedFrontEnd ui;
            ui.ReaderAnswers.push_back({mrOk, 0});
            ui.PinAnswers.push_back({mrOk, "1234"});
            const qr::TTokenOutcome outcome = qr::RunTokenProcedure(
                op.policy, Name(), ui, [](auto&, auto&) { return qr::TTokenOutcome{}; },
                [&] { st.slots[0].tokenFlags |= c.flags; });
            EXPECT_EQ(outcome.ResultCode, c.code);
            EXPECT_EQ(outcome.Failure, c.failure);
            EXPECT_EQ(ui.PinDialogsShown, c.pinAsked ? 1 : 0);
            if (c.pinAsked) {
                EXPECT_EQ(ui.PinWarnings, std::vector<std::u16string>{c.warning});
            }
            const std::vector<std::string> logins = CallsOf("C_Login");
            EXPECT_EQ(logins, c.login.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.login});
            if (c.code != 0) {
                EXPECT_EQ(st.Count("C_OpenSession"), 0) << "a locked token is not touched";
            }
            EXPECT_EQ(ui.StatusLines, c.status);
            EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
        }
    }
}

// The card goes into the empty reader while the dialog is open: the list is
// read again, shows it, and the login goes to it.
TEST_F(TokenProcedure, ATokenArrivingWhileTheDialogIsOpenIsListedAndUsable) {
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        st.slots[1].tokenPresent = false;
        TScriptedFrontEnd ui;
        ui.ReaderPolls = 3;
        ui.BeforeReaderPoll = [&](int i) {
            if (i == 1)
                st.slots[1].tokenPresent = true;
        };
        ui.ReaderAnswers.push_back({mrOk, 1});
        ui.PinAnswers.push_back({mrOk, "1234"});
        EXPECT_EQ(Run(op.policy, ui), std::nullopt);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(stepSlot, 12u);
        ASSERT_EQ(ui.ReaderDialogs.size(), 1u);
        EXPECT_FALSE(ui.ReaderDialogs[0].Items[1].TokenPresent);
        // Only the change is sent: the first and the last poll saw none.
        ASSERT_EQ(ui.ReaderDialogs[0].Rebuilt.size(), 1u);
        const std::vector<qr::ui::TReaderItem>& now = ui.ReaderDialogs[0].Rebuilt[0];
        ASSERT_EQ(now.size(), 2u);
        EXPECT_TRUE(now[0].TokenPresent);
        EXPECT_TRUE(now[1].TokenPresent);
        EXPECT_EQ(now[1].Caption, u"Empty reader Mock maker Token:mock token");
    }
}

TEST_F(TokenProcedure, ModuleThatCannotLoadShowsNoReaderDialog) {
    TScriptedFrontEnd ui;
    const qr::TTokenOutcome outcome =
        qr::RunTokenProcedure(qr::kInstallPolicy, u"/nonexistent/libx.so", ui,
                              [](auto&, auto&) { return qr::TTokenOutcome{}; });
    const std::optional<std::string>& failure = outcome.Failure;
#ifdef _WIN32
    EXPECT_EQ(outcome.ResultCode, 126) << "the load failure's code: ERROR_MOD_NOT_FOUND";
#else
    EXPECT_EQ(outcome.ResultCode, ENOENT) << "the load failure's code";
#endif
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("PKCS#11 provider DLL could not be found or loaded", 0), 0u);
    EXPECT_TRUE(ui.ReaderDialogs.empty());
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
}

// Begun ahead, the procedure loads the module and reads the slots at once but
// shows nothing until it is finished, then makes the same Cryptoki calls in
// the same order as RunTokenProcedure; never finished, it shows nothing and
// gives the module back.
TEST_F(TokenProcedure, BegunAheadItWaitsForFinishAndMakesTheSameCalls) {
    const auto steps = [this](qr::TPKCS11CertStorage&, qr::TPKCS11SessionInfo&) {
        stepsRan = true;
        return qr::TTokenOutcome{};
    };
    const auto answers = [](TScriptedFrontEnd& ui) {
        ui.ReaderAnswers.push_back({mrOk, 0});
        ui.PinAnswers.push_back({mrOk, "1234"});
    };
    TScriptedFrontEnd direct;
    answers(direct);
    st.calls.clear();
    EXPECT_EQ(qr::RunTokenProcedure(qr::kGeneratePolicy, Name(), direct, steps).ResultCode, 0);
    const std::vector<std::string> directCalls = st.calls;

    TScriptedFrontEnd ui;
    answers(ui);
    st.calls.clear();
    stepsRan = false;
    int preloads = 0;
    qr::TTokenProcedureAhead ahead(qr::kGeneratePolicy, Name(), ui, steps, [&] { ++preloads; });
    // Time enough for a procedure that did not wait to reach its dialogs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ui.ReaderDialogs.empty());
    EXPECT_EQ(preloads, 0);
    const qr::TTokenOutcome outcome = ahead.Finish();
    EXPECT_EQ(outcome.ResultCode, 0);
    EXPECT_TRUE(stepsRan);
    EXPECT_EQ(preloads, 1);
    EXPECT_EQ(ui.ReaderDialogs.size(), 1u);
    EXPECT_EQ(ui.PinDialogsShown, 1);
    EXPECT_EQ(st.calls, directCalls);

    st.calls.clear();
    stepsRan = false;
    TScriptedFrontEnd unused;
    answers(unused);
    { qr::TTokenProcedureAhead never(qr::kGeneratePolicy, Name(), unused, steps); }
    EXPECT_TRUE(unused.ReaderDialogs.empty());
    EXPECT_FALSE(stepsRan);
    EXPECT_GE(st.Count("C_GetSlotList"), 1) << "the slots were read before it stopped";
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
}

} // namespace
