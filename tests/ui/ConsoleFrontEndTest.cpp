/*
 * Drives the console front end through file descriptors and compares its exact output and results.
 * Most tests go through Converse, which supplies the whole input beforehand and collects the
 * output afterwards. The test of changing readers needs a thread that answers late, and the PIN
 * test on a terminal needs a pseudo-terminal with a child process as the user. Exact comparison
 * means that an added prompt or line end breaks these tests.
 */
#include "ui/ConsoleFrontEnd.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace qr::ui {
namespace {

// Runs `use` on a console front end whose input is a pipe holding `input`
// (then closed) and returns what it wrote to its output pipe.
std::string Converse(const std::string& input, const std::function<void(TConsoleFrontEnd&)>& use) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        throw std::runtime_error("pipe");
    // The input is written before anything reads it, and the output is drained after the front end
    // is gone, so both must fit in a pipe's buffer or the test would block.
    if (write(in[1], input.data(), input.size()) != ssize_t(input.size()))
        throw std::runtime_error("write");
    // Closing the write end makes the front end see end of file after the last byte instead of
    // waiting for more.
    close(in[1]);
    {
        TConsoleFrontEnd ui(in[0], out[1]);
        use(ui);
    }
    close(in[0]);
    // The read loop below ends when no write end is left open, so this one has to be closed first.
    close(out[1]);
    std::string written;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        written.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    return written;
}

const std::vector<TReaderItem> kTwoReaders = {
    {u"Virtual Reader 0 SoftHSM project Token:Moja karta", true},
    {u"Virtual Reader 1 SoftHSM project Token:", false},
};
// Matches kTwoReaders: items are numbered from 1, and a true flag adds " [token]". Change the two
// together.
const std::string kListing = "Wybierz czytnik kart\n"
                             "1. Virtual Reader 0 SoftHSM project Token:Moja karta [token]\n"
                             "2. Virtual Reader 1 SoftHSM project Token:\n";

TEST(ConsoleFrontEnd, StatusLinesAndMessagesAreOneLineEachAndDoNotWait) {
    const std::string written = Converse("", [](TConsoleFrontEnd& ui) {
        // This call and ProcessMessages add nothing to the expected output; the CR LF inside a
        // message becomes one space, and an empty status still prints its line end.
        ui.ShowStatusWindow();
        ui.ShowStatus(u"Wybór dostawcy kryptograficznego...");
        ui.ProcessMessages();
        ui.ShowMessage(u"PKCS#11 error CKR_PIN_INCORRECT\r\nin function C_Login");
        ui.ShowStartupError(u"Invalid URL encoded character (%ZZ) at position 4");
        ui.ShowStatus(u"");
    });
    EXPECT_EQ(written, "Wybór dostawcy kryptograficznego...\n"
                       "PKCS#11 error CKR_PIN_INCORRECT in function C_Login\n"
                       "Invalid URL encoded character (%ZZ) at position 4\n"
                       "\n");
}

// The answer comes after a poll found a card inserted: the whole list is
// printed again, and the number counts in the new list.
TEST(ConsoleFrontEnd, ReaderDialogPrintsTheListAgainWhenTheReadersChange) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::thread user([&] {
        // With a poll about once a second, 2.5 seconds leave room for two polls before the answer:
        // one that brings the new list and one that reports no change.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(write(in[1], "2\n", 2), 2);
        close(in[1]);
    });
    int polls = 0;
    TReaderChoice choice;
    {
        TConsoleFrontEnd ui(in[0], out[1]);
        choice = ui.SelectReader(u"Wybierz czytnik kart", {kTwoReaders[0]},
                                 [&]() -> std::optional<std::vector<TReaderItem>> {
                                     // The first poll returns two readers in place of one; an
                                     // empty optional afterwards means no change, so the list must
                                     // not be printed a third time.
                                     if (++polls == 1)
                                         return kTwoReaders;
                                     return std::nullopt;
                                 });
    }
    // Joined before the read end is closed, as the thread's write would otherwise hit a broken
    // pipe.
    user.join();
    close(in[0]);
    close(out[1]);
    std::string written;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        written.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    EXPECT_EQ(written, "Wybierz czytnik kart\n"
                       "1. Virtual Reader 0 SoftHSM project Token:Moja karta [token]\n" +
                           kListing);
    EXPECT_GE(polls, 2) << "asked about once a second";
    EXPECT_EQ(choice.ModalResult, mrOk);
    // "2" was out of range in the list first shown; index 1 proves that the answer was checked
    // against the new one.
    EXPECT_EQ(choice.ItemIndex, 1);
}

TEST(ConsoleFrontEnd, ReaderDialogListsTheItemsAndReadsTheChoice) {
    // Typed numbers count from 1 and indexes from 0, so "2" gives 1, even without a line end. An
    // empty line accepts with no item (-1), while "q" or end of file cancels. In the long row 0, 3
    // and the number too large for 64 bits are passed over, as is the capital Q, until "1" gives
    // index 0.
    struct Case {
        std::string input;
        TReaderChoice expected;
    } cases[] = {
        {"2\n", {mrOk, 1}},
        {"1\r\n", {mrOk, 0}},
        {" 2 \n", {mrOk, 1}},
        {"2", {mrOk, 1}},
        {"\n", {mrOk, -1}},
        {"q\n", {mrCancel, -1}},
        {"", {mrCancel, -1}},
        // Out of range and garbage are read again.
        {"0\n3\nabc\n-1\n1x\nQ\n99999999999999999999\n1\n", {mrOk, 0}},
        {"3\n", {mrCancel, -1}},
        {"abc\nq\n2\n", {mrCancel, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TReaderChoice choice;
        const std::string written = Converse(c.input, [&](TConsoleFrontEnd& ui) {
            choice = ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders);
        });
        EXPECT_EQ(written, kListing) << "no prompt beyond the listing, none when asking again";
        EXPECT_EQ(choice.ModalResult, c.expected.ModalResult);
        EXPECT_EQ(choice.ItemIndex, c.expected.ItemIndex);
    }
}

TEST(ConsoleFrontEnd, ControlCharactersOfLabelsAndMessagesAreShownNotObeyed) {
    // A token label that would recolour the terminal, set its title and clear it.
    const std::vector<TReaderItem> hostile = {
        {u"Reader Token:\x1b[31mred\x1b]0;pwned\x07\x1b[2J\u009b1m", true}};
    const std::string written = Converse("q\n", [&](TConsoleFrontEnd& ui) {
        ui.SelectReader(u"Wybierz czytnik kart", hostile);
        ui.ShowStatus(u"tab\there\x7f");
        ui.ShowMessage(u"PKCS#11 error in function C_Login\x1b[H");
    });
    EXPECT_EQ(written, "Wybierz czytnik kart\n"
                       "1. Reader Token:\\x1b[31mred\\x1b]0;pwned\\x07\\x1b[2J\\u009b1m [token]\n"
                       "tab\\x09here\\x7f\n"
                       "PKCS#11 error in function C_Login\\x1b[H\n");
}

TEST(ConsoleFrontEnd, ReaderDialogWithoutItems) {
    TReaderChoice choice;
    // With no items "1" is out of range and is read again; the empty line then accepts with no
    // choice.
    const std::string written = Converse("1\n\n", [&](TConsoleFrontEnd& ui) {
        choice = ui.SelectReader(u"Wybierz czytnik kart", {});
    });
    EXPECT_EQ(written, "Wybierz czytnik kart\n");
    EXPECT_EQ(choice.ModalResult, mrOk);
    EXPECT_EQ(choice.ItemIndex, -1);
}

TEST(ConsoleFrontEnd, PinFromAPipe) {
    struct Case {
        std::string input;
        int result;
        std::string pin;
    } cases[] = {
        {"4711\n", mrOk, "4711"},
        {"żółć 1\r\n", mrOk, "żółć 1"},
        {"\n", mrOk, ""},
        {"", mrCancel, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        int result = -1;
        // The buffer starts with old content, so the cancelled case shows that AskPin empties it
        // rather than leaving it as it was.
        SecureBuffer pin("stale");
        const std::string written = Converse(c.input, [&](TConsoleFrontEnd& ui) {
            result = ui.AskPin(pin, {});
            ui.ShowStatus(u"Zapis wniosku...");
        });
        // The prompt's line is ended even on end of file, so the next status starts on its own
        // line. An empty line is an accepted empty PIN, unlike end of file, which cancels.
        EXPECT_EQ(written, "Kod PIN: \nZapis wniosku...\n");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(pin.view(), c.pin);
    }
}

TEST(ConsoleFrontEnd, ThePinIsTheLineAfterTheReaderChoice) {
    TReaderChoice choice;
    int result = -1;
    SecureBuffer pin;
    // "x" is refused and "2" chosen, so "4711" must still be there for AskPin: input read past the
    // end of a line must not be lost between the two dialogs.
    const std::string written = Converse("x\n2\n4711\nrest\n", [&](TConsoleFrontEnd& ui) {
        choice = ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders);
        result = ui.AskPin(pin, {});
    });
    EXPECT_EQ(written, kListing + "Kod PIN: \n");
    EXPECT_EQ(choice.ItemIndex, 1);
    EXPECT_EQ(result, mrOk);
    EXPECT_EQ(pin.view(), "4711");
}

// On a terminal the PIN is not echoed and the prompt's line is ended once,
// whether the output is that terminal or a pipe.
TEST(ConsoleFrontEnd, PinOnATerminal) {
    for (const bool outputToTerminal : {true, false}) {
        SCOPED_TRACE(outputToTerminal ? "output on the terminal" : "output to a pipe");
        // The master side plays keyboard and screen, the slave side is the front end's terminal.
        // O_NOCTTY keeps it from becoming the test's controlling terminal.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        int out[2];
        ASSERT_EQ(pipe(out), 0);

        // The user types once echo is off (the prompt alone would not tell,
        // as it may go to the pipe).
        const pid_t child = fork();
        if (child == 0) {
            termios mode{};
            // Waits at most 500 times 10 ms, about 5 seconds, then types anyway, so a front end
            // that never turns echo off fails the comparison instead of hanging.
            for (int i = 0; i < 500 && tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ECHO); ++i)
                usleep(10000);
            (void)!write(master, "4711\n", 5);
            // Leaves without running the exit handlers or flushing the buffers copied from the
            // parent.
            _exit(0);
        }
        int result = -1;
        SecureBuffer pin;
        {
            TConsoleFrontEnd ui(slave, outputToTerminal ? slave : out[1]);
            result = ui.AskPin(pin, {});
            ui.ShowStatus(u"Zapis wniosku...");
        }
        int status = 0;
        // The child inherited the pipe's write end, so it must have ended before the loop below
        // can reach end of file.
        waitpid(child, &status, 0);
        EXPECT_EQ(result, mrOk);
        EXPECT_EQ(pin.view(), "4711");

        close(out[1]);
        std::string piped;
        char buf[256];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            piped.append(buf, static_cast<std::size_t>(n));
        // The slave is still open, so a blocking read would wait forever once the output is used
        // up; non-blocking, it fails and ends the loop.
        fcntl(master, F_SETFL, O_NONBLOCK);
        std::string shown;
        while ((n = read(master, buf, sizeof buf)) > 0)
            shown.append(buf, static_cast<std::size_t>(n));
        // The terminal turns its line feeds into CR LF.
        if (outputToTerminal) {
            EXPECT_EQ(shown, "Kod PIN: \r\nZapis wniosku...\r\n");
            EXPECT_EQ(piped, "");
        } else {
            // The terminal gets just the line end, since the user's Enter was not echoed, while
            // prompt and status go to the pipe. Typed digits appearing here would mean that echo
            // was still on.
            EXPECT_EQ(shown, "\r\n");
            EXPECT_EQ(piped, "Kod PIN: \nZapis wniosku...\n");
        }
        close(out[0]);
        close(slave);
        close(master);
    }
}

} // namespace
} // namespace qr::ui
