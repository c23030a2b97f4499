/*
 * Checks how ReadSecretLine takes one line from a descriptor into a SecureBuffer: first from pipes
 * filled beforehand, then from a pseudo-terminal where a forked child plays the typing user. The
 * terminal test also compares the mode flags before and after the call and looks through the
 * echoed output for the PIN.
 */
#include "platform/Console.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace qr {
namespace {

TEST(ReadSecretLine, FromAPipe) {
    struct Case {
        std::string input;
        bool got;
        std::string line;
    };
    const Case cases[] = {
        {"4711\nrest\n", true, "4711"},
        {"4711\r\n", true, "4711"},
        {"last line without end", true, "last line without end"},
        {"\n", true, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        int fds[2];
#ifdef _WIN32
        ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
        ASSERT_EQ(_write(fds[1], c.input.data(), unsigned(c.input.size())), int(c.input.size()));
        _close(fds[1]);
#else
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
        // The reader must meet the end of input: with the write end open, the cases without a line
        // end would wait for ever.
        close(fds[1]);
#endif
        // Filled beforehand, so the empty cases prove that old content is dropped even when
        // nothing was read.
        SecureBuffer out("stale");
        EXPECT_EQ(ReadSecretLine(fds[0], "PIN: ", out), c.got) << c.input;
        EXPECT_EQ(out.view(), c.line);
#ifdef _WIN32
        _close(fds[0]);
#else
        close(fds[0]);
#endif
    }
}

#ifndef _WIN32
TEST(ReadSecretLine, TerminalEchoIsOffWhileTypingAndRestoredAfter) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);

    // The user types once the prompt has appeared.
    const pid_t child = fork();
    if (child == 0) {
        char c;
        // The blank is the prompt's last character, so typing starts once all of "PIN: " has been
        // shown.
        while (read(master, &c, 1) == 1 && c != ' ') {
        }
        (void)!write(master, "4711\n", 5);
        _exit(0);
    }
    SecureBuffer pin;
    EXPECT_TRUE(ReadSecretLine(slave, "PIN: ", pin));
    EXPECT_EQ(pin.view(), "4711");
    int status = 0;
    waitpid(child, &status, 0);

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal mode restored";
    // What the terminal showed after the prompt: the line end, never the PIN.
    std::string shown;
    // The slave is still open, so a blocking read would hang once the output is drained.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[64];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        shown.append(buf, n);
    EXPECT_EQ(shown.find("4711"), std::string::npos) << shown;
    close(slave);
    close(master);
}
#endif

} // namespace
} // namespace qr
