// The token procedure skeleton on the test module, the user answering through
// the scripted front end.
#include "app/TokenProcedure.h"

#include "support/ScriptedFrontEnd.h"
#include "token/StorageFixture.h"
#include "ui/ConsoleFrontEnd.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using qr::TTokenPolicy;
using qr::ui::mrCancel;
using qr::ui::mrOk;
using qr::ui::TScriptedFrontEnd;

// Two readers: list index 0 is slot 11 holding the token "alpha", index 1 is slot 12 with no
// token. Dialog answers use the index while recorded calls and SlotID() use the ID, so the two
// cannot be mixed up unnoticed.
class TokenProcedure : public qrtest::GlobalMockTest {
protected:
    TokenProcedure() {
        AddSlot(11, "alpha");
        p11mock::Slot& empty = AddSlot(12);
        empty.tokenPresent = false;
        // Cryptoki's slotDescription is a fixed field of 64 characters, hence the width.
        empty.slotDescription = p11mock::Field("Empty reader", 64);
    }

    // Runs the procedure; the steps record the session's slot and may throw.
    std::optional<std::string> Run(const TTokenPolicy& policy, TScriptedFrontEnd& ui,
                                   std::function<void()> fail = {}) {
        // One test calls Run many times on the same fixture, so the mark of the previous run has
        // to go first.
        stepsRan = false;
        const qr::TTokenOutcome outcome = qr::RunTokenProcedure(
            policy, Name(), ui, [&](qr::TPKCS11CertStorage&, qr::TPKCS11SessionInfo& s) {
                // Set before fail may throw, so a step that fails still counts as having run.
                stepsRan = true;
                stepSlot = s.Slot()->SlotID();
                if (fail)
                    fail();
                return qr::TTokenOutcome{};
            });
        // The result code is left in a member so that Run can return the failure text alone,
        // nullopt meaning there was none.
        code = outcome.ResultCode;
        return outcome.Failure;
    }

    // Pairs a policy with the name shown in failure traces, so the same expectations can be run
    // for both operations.
    struct Operation {
        const char* name;
        TTokenPolicy policy;
    };
    static constexpr Operation kOperations[] = {{"GENERATE", qr::kGeneratePolicy},
                                                {"INSTALL", qr::kInstallPolicy}};

    // Starts at a value that no test expects, so a code that was never assigned cannot pass for a
    // result.
    std::int32_t code = 12345;
    bool stepsRan = false;
    CK_SLOT_ID stepSlot = 0;
};

TEST_F(TokenProcedure, ListsReadersChoosesLogsInAndGivesEverythingBack) {
    // The count for each operation is kept until both have run, because only their difference is
    // checked: two slots are listed, so one extra read of each gives 2.
    std::map<std::string, int> slotInfos;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        // Without this the counts of the second operation would include the calls of the first.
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
        // The caption joins the slot description, the manufacturer and the token's label; for a
        // reader without a token it ends right after the colon.
        EXPECT_EQ(ui.ReaderDialogs[0].Items[0].Caption, u"Mock reader Mock maker Token:alpha");
        EXPECT_TRUE(ui.ReaderDialogs[0].Items[0].TokenPresent);
        EXPECT_EQ(ui.ReaderDialogs[0].Items[1].Caption, u"Empty reader Mock maker Token:");
        EXPECT_FALSE(ui.ReaderDialogs[0].Items[1].TokenPresent);
        EXPECT_EQ(ui.PinDialogsShown, 1);
        // Whether pending messages are processed after the dialog is up to the policy, so the
        // expected count is taken from it.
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
    // One row for each way a run can end. 255 means the reader window was closed, -1 that nothing
    // was selected or the PIN dialog was given up, and -2 an exception without a code of its own.
    // Otherwise the code of the error is passed on, such as 7.
    struct Case {
        const char* what;
        std::optional<qr::ui::TReaderChoice> reader; // none: the window is closed
        int pinResult;
        // Thrown from inside the steps, so it takes effect only in rows that get as far as a
        // login.
        std::function<void()> fail;
        std::int32_t code;
        // Also true for the reader without a token: the PIN is asked before the session is opened,
        // and only C_OpenSession then reports that there is no token.
        bool pinAsked;
        bool loggedIn;
        // The text gets "(error code is 7)" added only for a nonzero code; with code 0 the message
        // stands alone.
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
            // With no answer queued the scripted dialog behaves as a closed window.
            if (c.reader)
                ui.ReaderAnswers.push_back(*c.reader);
            // Queued even for rows that never ask for it; the count of dialogs shown tells whether
            // it was wanted.
            ui.PinAnswers.push_back({c.pinResult, "1234"});
            EXPECT_EQ(Run(op.policy, ui, c.fail), c.failure);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(ui.PinDialogsShown, c.pinAsked ? 1 : 0);
            EXPECT_EQ(st.Count("C_Login"), c.loggedIn ? 1 : 0);
            // Limited to runs that end in the reader dialog or before the PIN. The row with the
            // empty reader does call C_OpenSession, and the closed PIN dialog counts as asked.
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
    // The rows also fix which flag wins when several are set: locked comes before everything, and
    // the final try replaces the warning of a low count rather than adding to it.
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
    // The mock records the PIN in hex, so 31323334 is the typed "1234"; user=1 is CKU_USER.
    const std::string typed = "C_Login(1,user=1,pin=31323334,len=4)";
    // The locked row gives 164, which is CKR_PIN_LOCKED, although C_Login is never called: the
    // procedure reads the flag and stops by itself. With a PIN pad no dialog is shown, and a null
    // PIN of length 0 tells the token to take the PIN from its own keys.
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
            // Back to the plain flags first, since the previous row has added its own to the same
            // slot.
            st.slots[0].tokenFlags =
                CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
            TScriptedFrontEnd ui;
            ui.ReaderAnswers.push_back({mrOk, 0});
            ui.PinAnswers.push_back({mrOk, "1234"});
            // The last argument is called once the list is filled. Setting the flags there and not
            // before the run makes a procedure that relied on what it had read for the list fail
            // these rows.
            const qr::TTokenOutcome outcome = qr::RunTokenProcedure(
                op.policy, Name(), ui, [](auto&, auto&) { return qr::TTokenOutcome{}; },
                [&] { st.slots[0].tokenFlags |= c.flags; });
            EXPECT_EQ(outcome.ResultCode, c.code);
            EXPECT_EQ(outcome.Failure, c.failure);
            EXPECT_EQ(ui.PinDialogsShown, c.pinAsked ? 1 : 0);
            // The plain row expects one empty warning rather than none, because the dialog records
            // a warning each time it is shown.
            if (c.pinAsked) {
                EXPECT_EQ(ui.PinWarnings, std::vector<std::u16string>{c.warning});
            }
            const std::vector<std::string> logins = CallsOf("C_Login");
            EXPECT_EQ(logins, c.login.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.login});
            // Among these rows only the locked one has a nonzero code.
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
    // Both operations share the fixture, so the card inserted during the first run has to be taken
    // out again before the second.
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        st.slots[1].tokenPresent = false;
        TScriptedFrontEnd ui;
        ui.ReaderPolls = 3;
        // The polls count from 0. With three of them the card arrives before the middle one, which
        // leaves a poll without news on either side of the change.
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
        // The list the dialog was opened with is kept as it was; the new state appears only in
        // Rebuilt.
        EXPECT_FALSE(ui.ReaderDialogs[0].Items[1].TokenPresent);
        // Only the change is sent: the first and the last poll saw none.
        ASSERT_EQ(ui.ReaderDialogs[0].Rebuilt.size(), 1u);
        const std::vector<qr::ui::TReaderItem>& now = ui.ReaderDialogs[0].Rebuilt[0];
        ASSERT_EQ(now.size(), 2u);
        EXPECT_TRUE(now[0].TokenPresent);
        EXPECT_TRUE(now[1].TokenPresent);
        // The fixture gave slot 12 no label, so the mock's default one shows up here.
        EXPECT_EQ(now[1].Caption, u"Empty reader Mock maker Token:mock token");
    }
}

// The user's side of a run: the scripted double, or the console reading
// `Input` from a pipe, what it wrote kept.
struct TUser {
    // Chooses the front end for the run. Input and Written matter only when it is true, scripted
    // only when it is false; a test fills both sides and compares the one that was used.
    bool console = false;
    TScriptedFrontEnd scripted;
    std::string Input;
    std::string Written;

    qr::TTokenOutcome Run(const TTokenPolicy& policy, const qr::UString& module,
                          const qr::TWhileUserAnswers& whileUserAnswers = {}) {
        // The steps do nothing but succeed, so the outcome depends on the dialogs and the login
        // alone.
        const auto steps = [](auto&, auto&) {
            return qr::TTokenOutcome{};
        };
        if (!console)
            return qr::RunTokenProcedure(policy, module, scripted, steps, whileUserAnswers);
#ifdef _WIN32
        throw std::logic_error("the console's pipes are tested on POSIX");
#else
        int in[2];
        int out[2];
        // The whole input is written before the procedure starts. This works without a second
        // thread because a few short lines fit into the pipe's buffer.
        if (pipe(in) != 0 || pipe(out) != 0 ||
            write(in[1], Input.data(), Input.size()) != ssize_t(Input.size()))
            throw std::runtime_error("pipe");
        // With the write end closed, a console that reads past the last answer meets the end of
        // input instead of waiting forever. The tests use this as the user giving up.
        close(in[1]);
        qr::TTokenOutcome outcome;
        {
            // The inner scope ends the console's life before its descriptors are closed below.
            qr::ui::TConsoleFrontEnd ui(in[0], out[1]);
            outcome = qr::RunTokenProcedure(policy, module, ui, steps, whileUserAnswers);
        }
        close(in[0]);
        // The write end must be closed before the loop: read returns 0 only when no writer is
        // left, and otherwise the loop would wait for ever.
        close(out[1]);
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            Written.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        return outcome;
#endif
    }
};

#ifdef _WIN32
// The console runs need POSIX pipes, so on Windows only the scripted user is tried.
constexpr bool kUsers[] = {false};
#else
constexpr bool kUsers[] = {false, true};
#endif

// What the console writes for the fixture's two readers. The numbers start at 1, unlike the
// dialog's indexes, and "[token]" marks a reader that holds one.
const std::string kConsoleListing = "Wybierz czytnik kart\n"
                                    "1. Mock reader Mock maker Token:alpha [token]\n"
                                    "2. Empty reader Mock maker Token:\n";

// PIN_RETRY: a wrong PIN asks again, the flags read anew before each try,
// until a right PIN, a lock or the user giving up, which ends with the wrong
// PIN's failure.
TEST_F(TokenProcedure, PinRetryAsksAgainUntilTheTokenLetsInLocksOrTheUserGivesUp) {
    const std::u16string wrong = u"Błędny kod PIN.";
    const std::string incorrect = "PKCS#11 error CKR_PIN_INCORRECT in function C_Login";
    // Takes the PIN as the mock records it: "1111" is 31313131 and "2222" is 32323232.
    const auto login = [](const char* hex) {
        return std::string("C_Login(1,user=1,pin=") + hex + ",len=4)";
    };
    const std::string right = login("31323334"), w1 = login("31313131"), w2 = login("32323232");
    const std::string pad = "C_Login(1,user=1,pin=null,len=0)";
    // Each row is a dialogue: what the user types, what the token replies, and the warnings,
    // logins and code that must follow. There is one warning for each PIN dialog shown, so their
    // number also fixes how often the PIN was asked.
    struct Case {
        const char* what;
        bool retry;
        std::vector<std::optional<std::string>> pins; // none: the dialog closed
        // Used up one per C_Login, so a row can make the token refuse or lock at a chosen try.
        // After that the mock judges the PIN itself.
        std::vector<CK_RV> loginAnswers;              // scripted before the mock's own
        CK_FLAGS flags;
        // Flags the token takes as each PIN is typed, as it counts the tries.
        std::vector<CK_FLAGS> flagsAfter;
        std::vector<std::u16string> warnings;
        std::vector<std::string> logins;
        std::int32_t code;
        std::optional<std::string> failure;
        std::vector<std::u16string> status;
        // False for rows that change flags while the PIN is being typed, since that needs the
        // scripted front end's hook and the console has none.
        bool onConsole;
    };
    // Giving up after a wrong PIN ends with 160 and the failure of the last login, not with the -1
    // of a PIN dialog closed at the first try. In the row locked after the wrong PIN the flag is
    // seen before a second dialog, so there is one warning, one login and code 164, and the queued
    // "1234" is never used.
    const Case cases[] = {
        {"wrong then right",
         true,
         {"1111", "1234"},
         {},
         0,
         {},
         {u"", wrong},
         {w1, right},
         0,
         std::nullopt,
         {},
         true},
        {"wrong, wrong, given up",
         true,
         {"1111", "2222", std::nullopt},
         {},
         0,
         {},
         {u"", wrong, wrong},
         {w1, w2},
         160,
         incorrect,
         {},
         true},
        {"wrong until the token locks",
         true,
         {"1111", "1111", "2222"},
         {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_LOCKED},
         0,
         {},
         {u"", wrong, wrong},
         {w1, w1, w2},
         164,
         "PKCS#11 error CKR_PIN_LOCKED in function C_Login",
         {},
         true},
        {"switch off: the wrong PIN ends it",
         false,
         {"1111", "1234"},
         {},
         0,
         {},
         {u""},
         {w1},
         160,
         incorrect,
         {},
         true},
        {"the counter warnings read anew",
         true,
         {"1111", "2222", "1234"},
         {},
         0,
         {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
         {u"", wrong + u"\nUwaga: wcześniej wprowadzono błędny kod PIN.",
          wrong + u"\nUwaga: to ostatnia próba przed zablokowaniem karty."},
         {w1, w2, right},
         0,
         std::nullopt,
         {},
         false},
        {"locked after the wrong PIN",
         true,
         {"1111", "1234"},
         {},
         0,
         {CKF_USER_PIN_LOCKED},
         {u""},
         {w1},
         164,
         "Kod PIN jest zablokowany.",
         {},
         false},
        {"PIN pad",
         true,
         {},
         {CKR_PIN_INCORRECT},
         CKF_PROTECTED_AUTHENTICATION_PATH,
         {},
         {},
         {pad, pad},
         0,
         std::nullopt,
         {u"Proszę wprowadzić kod PIN na klawiaturze czytnika...",
          u"Błędny kod PIN. Proszę wprowadzić kod PIN na klawiaturze czytnika..."},
         true},
    };
    for (const bool console : kUsers) {
        for (const Operation& op : kOperations) {
            for (const Case& c : cases) {
                if (console && !c.onConsole)
                    continue;
                SCOPED_TRACE(std::string(c.what) + " " + op.name + (console ? " console" : ""));
                st.calls.clear();
                // Drops replies a previous row may have left unused, which would otherwise answer
                // this row's first login.
                st.answers.clear();
                st.answers["C_Login"].assign(c.loginAnswers.begin(), c.loginAnswers.end());
                const CK_FLAGS base =
                    CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
                st.slots[0].tokenFlags = base | c.flags;
                TUser user;
                user.console = console;
                // The console's choice of the first reader, the same one that index 0 picks in the
                // scripted dialog.
                user.Input = "1\n";
                // Both users get the same answers. A closed dialog has no line on the console; the
                // input simply ends there, which works because it comes last in its row.
                for (const std::optional<std::string>& pin : c.pins) {
                    if (pin) {
                        user.scripted.PinAnswers.push_back({mrOk, *pin});
                        user.Input += *pin + "\n";
                    } else {
                        user.scripted.PinAnswers.push_back({mrCancel, ""});
                    }
                }
                user.scripted.ReaderAnswers.push_back({mrOk, 0});
                // The hook gets the index of the dialog, from 0. In the counter row the low-count
                // flag is set as the first PIN is typed and so shows in the second dialog; the
                // third PIN is past the end of the list and leaves the flags alone.
                user.scripted.BeforePinAnswer = [&](int shown) {
                    if (static_cast<std::size_t>(shown) < c.flagsAfter.size())
                        st.slots[0].tokenFlags = base | c.flagsAfter[shown];
                };
                // A copy, because the operations are constant and PinRetry has to vary by row.
                TTokenPolicy policy = op.policy;
                policy.PinRetry = c.retry;
                const qr::TTokenOutcome outcome = user.Run(policy, Name());
                EXPECT_EQ(outcome.ResultCode, c.code);
                EXPECT_EQ(outcome.Failure, c.failure);
                EXPECT_EQ(CallsOf("C_Login"), c.logins);
                // A new try repeats only C_Login; reopening the session each time would be visible
                // here.
                EXPECT_EQ(st.Count("C_OpenSession"), 1) << "one session for every try";
                if (console) {
                    // Rebuilds the console's full output: the listing, the status lines, then a
                    // prompt per PIN dialog with its warning on a line above, or no such line if
                    // the warning is empty. Putting the status lines first is enough because no
                    // row has both kinds.
                    std::string shown = kConsoleListing;
                    for (const std::u16string& line : c.status)
                        shown += qr::Utf16ToUtf8(line) + "\n";
                    for (const std::u16string& warning : c.warnings)
                        shown += (warning.empty() ? "" : qr::Utf16ToUtf8(warning) + "\n") +
                                 "Kod PIN: \n";
                    EXPECT_EQ(user.Written, shown);
                } else {
                    EXPECT_EQ(user.scripted.PinWarnings, c.warnings);
                    EXPECT_EQ(user.scripted.StatusLines, c.status);
                }
                EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
            }
        }
    }
}

// WAIT_FOR_CARD: a reader without a token, as the token says when the button
// is pressed, is refused in the dialog, which stays; nothing is asked for it.
TEST_F(TokenProcedure, WaitForCardRefusesAnEmptyReaderAndTheDialogStays) {
    const std::u16string noCard = u"W wybranym czytniku nie ma karty.";
    // A row gives the readers chosen in turn and what must come of it. When the choices run out
    // without a reader being accepted, the dialog counts as closed and the code is 255.
    struct Case {
        const char* what;
        bool wait;
        std::vector<int> chosen; // 1-based, as the console's answers
        // The token moves after the list is filled: into slot 12 (+1) or out
        // of slot 11 (-1).
        int moved;
        std::vector<std::u16string> refused;
        std::int32_t code;
        CK_SLOT_ID loginSlot; // 0: no login
        bool onConsole;
    };
    // The last two rows show that presence is read at the moment of choosing. A card inserted
    // after listing is accepted and slot 12 is logged in to, while slot 11, listed with a token
    // that has since gone, is refused both times.
    const Case cases[] = {
        {"empty reader, then the token's", true, {2, 1}, 0, {noCard}, 0, 11, true},
        {"empty reader, then closed", true, {2}, 0, {noCard}, 255, 0, true},
        {"switch off: the empty reader is taken",
         false,
         {2},
         0,
         {},
         CKR_TOKEN_NOT_PRESENT,
         0,
         true},
        {"card inserted after the list was filled", true, {2}, +1, {}, 0, 12, false},
        {"card taken out after the list was filled",
         true,
         {1, 1},
         -1,
         {noCard, noCard},
         255,
         0,
         false},
    };
    for (const bool console : kUsers) {
        for (const Operation& op : kOperations) {
            for (const Case& c : cases) {
                if (console && !c.onConsole)
                    continue;
                SCOPED_TRACE(std::string(c.what) + " " + op.name + (console ? " console" : ""));
                st.calls.clear();
                // Both slots go back to their first state, because the rows that move a card
                // change them for whatever runs next.
                st.slots[0].tokenPresent = true;
                st.slots[1].tokenPresent = false;
                TUser user;
                user.console = console;
                for (const int n : c.chosen) {
                    // The row counts readers from 1 as the console does; the scripted dialog wants
                    // the index, so 2 becomes 1.
                    user.scripted.ReaderAnswers.push_back({mrOk, n - 1});
                    user.Input += std::to_string(n) + "\n";
                }
                user.scripted.PinAnswers.push_back({mrOk, "1234"});
                // When the run should end in the reader dialog, the PIN line must be left out: the
                // console would read it as another choice of reader instead of meeting the end of
                // input.
                if (c.code != 255)
                    user.Input += "1234\n";
                TTokenPolicy policy = op.policy;
                policy.WaitForCard = c.wait;
                // Moves the card after the list is filled and before the choice is judged, so the
                // list shown is out of date on purpose.
                const qr::TTokenOutcome outcome = user.Run(policy, Name(), [&] {
                    if (c.moved > 0)
                        st.slots[1].tokenPresent = true;
                    if (c.moved < 0)
                        st.slots[0].tokenPresent = false;
                });
                EXPECT_EQ(outcome.ResultCode, c.code);
                const std::vector<std::string> sessions = CallsOf("C_OpenSession");
                if (c.loginSlot != 0) {
                    ASSERT_EQ(sessions.size(), 1u);
                    // Only the start of the recorded call is compared, up to the slot ID, because
                    // the arguments after it are of no interest here.
                    EXPECT_EQ(sessions[0].rfind("C_OpenSession(" + std::to_string(c.loginSlot), 0),
                              0u);
                    EXPECT_EQ(st.Count("C_Login"), 1);
                } else {
                    // Says nothing about sessions: with the switch off the empty reader is taken
                    // and C_OpenSession is tried, and fails.
                    EXPECT_EQ(st.Count("C_Login"), 0);
                }
                // With the switch on, a PIN is wanted only once a reader with a token has been
                // accepted. With it off, the PIN is asked before the missing token is noticed.
                const bool pinAsked = c.wait ? c.loginSlot != 0 : true;
                if (console) {
                    std::string shown = kConsoleListing;
                    for (const std::u16string& line : c.refused)
                        shown += qr::Utf16ToUtf8(line) + "\n";
                    if (pinAsked)
                        shown += "Kod PIN: \n";
                    EXPECT_EQ(user.Written, shown);
                } else {
                    // One dialog even after several refusals: it stays open and is not shown anew.
                    ASSERT_EQ(user.scripted.ReaderDialogs.size(), 1u);
                    EXPECT_EQ(user.scripted.ReaderDialogs[0].Refused, c.refused);
                    EXPECT_EQ(user.scripted.PinDialogsShown, pinAsked ? 1 : 0);
                }
                EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
            }
        }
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
    // The code comes from the system's failure to load the file and not from Cryptoki, which was
    // never reached.
    EXPECT_EQ(outcome.ResultCode, ENOENT) << "the load failure's code";
#endif
    // Stops the test here if there is no text, since the next line dereferences it.
    ASSERT_TRUE(failure);
    // Only the beginning is compared, so whatever detail follows it is left open.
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
    // The reference run comes first: its calls are copied and later compared, in order, with those
    // of the procedure begun ahead.
    TScriptedFrontEnd direct;
    answers(direct);
    st.calls.clear();
    EXPECT_EQ(qr::RunTokenProcedure(qr::kGeneratePolicy, Name(), direct, steps).ResultCode, 0);
    const std::vector<std::string> directCalls = st.calls;

    TScriptedFrontEnd ui;
    answers(ui);
    st.calls.clear();
    // The reference run has set the mark, and it has to be clear to show that the steps run after
    // Finish.
    stepsRan = false;
    int preloads = 0;
    // The last argument counts how often the work meant for the time of the dialogs is run: not at
    // all before Finish and exactly once after it.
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
    // Equality of the whole lists means that starting early adds no call, drops none and changes
    // no order.
    EXPECT_EQ(st.calls, directCalls);

    st.calls.clear();
    stepsRan = false;
    TScriptedFrontEnd unused;
    // The answers are queued although nobody should ask for them, so that a procedure that wrongly
    // went on would reach the steps and be noticed. The object below is destroyed at the end of
    // its own scope without Finish.
    answers(unused);
    { qr::TTokenProcedureAhead never(qr::kGeneratePolicy, Name(), unused, steps); }
    EXPECT_TRUE(unused.ReaderDialogs.empty());
    EXPECT_FALSE(stepsRan);
    EXPECT_GE(st.Count("C_GetSlotList"), 1) << "the slots were read before it stopped";
    // Shows that abandoning the procedure still shuts the module down, and that this is complete
    // by the time the destructor returns.
    EXPECT_EQ(st.Count("C_Finalize"), 1);
    EXPECT_EQ(qr::ModuleList().GetModuleCount(), 0u);
}

} // namespace
