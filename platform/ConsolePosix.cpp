/*
 * Turns terminal echo off, prompts, reads one line byte by byte and puts the terminal back.
 * ReadSecretLine drives it: EchoOff spans the prompt and the read, and shares the saved mode with
 * the signal handler through two globals, so only one EchoOff may exist at a time. Input that is
 * not a terminal goes directly to ReadLine.
 */
#include "platform/Console.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace qr {

namespace {

// The terminal mode to restore if a signal ends the process while echo is off.
struct termios gSavedMode;
// -1 means no mode is saved, and the handler then leaves the terminal alone.
volatile std::sig_atomic_t gSavedFd = -1;

extern "C" void RestoreAndReraise(int sig) {
    if (gSavedFd >= 0)
        tcsetattr(gSavedFd, TCSANOW, &gSavedMode);
    // With the default action back, the re-raised signal ends the process as it would have without
    // this handler.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Echo off for its lifetime.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (tcgetattr(fd, &saved_) != 0)
            throw std::runtime_error("cannot read the terminal mode");
        gSavedMode = saved_;
        // Set after the mode and before the handlers, so a handler that sees a descriptor also
        // finds the mode to restore.
        gSavedFd = fd;
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction sa {};
            sa.sa_handler = RestoreAndReraise;
            sigemptyset(&sa.sa_mask);
            sigaction(kSignals[i], &sa, &previous_[i]);
        }
        struct termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            // The destructor does not run when a constructor throws, so the signal handlers are
            // put back here.
            Restore();
            throw std::runtime_error("cannot switch the terminal echo off");
        }
    }
    ~EchoOff() { Restore(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

    void Restore() {
        tcsetattr(fd_, TCSANOW, &saved_);
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &previous_[i], nullptr);
        gSavedFd = -1;
    }

    int fd_;
    struct termios saved_ {};
    std::array<struct sigaction, 4> previous_{};
};

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads up to the line end; false when nothing at all came before the end.
bool ReadLine(int fd, SecureBuffer& out) {
    bool any = false;
    for (;;) {
        std::uint8_t b = 0;
        const ssize_t n = read(fd, &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input or an error: a line cut short still gives true, but keeps a trailing
        // carriage return.
        if (n <= 0)
            return any;
        any = true;
        if (b == '\n')
            break;
        out.PushBack(b);
        b = 0;
    }
    if (!out.empty() && out.data()[out.size() - 1] == '\r')
        out.PopBack();
    return true;
}

} // namespace

bool ReadSecretLine(int fd, std::string_view prompt, SecureBuffer& Out) {
    Out.Clear();
    if (!isatty(fd))
        return ReadLine(fd, Out);
    // The prompt comes once echo is off, so nothing typed after it is flushed.
    bool got;
    {
        EchoOff quiet(fd);
        WriteAll(fd, prompt);
        got = ReadLine(fd, Out);
    }
    WriteAll(fd, "\n");
    return got;
}

} // namespace qr
