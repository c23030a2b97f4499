#include "ui/ConsoleFrontEnd.h"

#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qr::ui {

bool TConsoleFrontEnd::InputWithin(int Milliseconds) const {
    pollfd in{inFd_, POLLIN, 0};
    const int n = poll(&in, 1, Milliseconds);
    // A failed wait reads at once: the read then tells what is wrong.
    return n != 0 && !(n < 0 && errno == EINTR);
}

void TConsoleFrontEnd::Write(std::string_view Text) const {
    // Straight to the descriptor: the process ends with _Exit, which flushes
    // no stream buffer.
    while (!Text.empty()) {
        const ssize_t n = write(outFd_, Text.data(), Text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        Text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool TConsoleFrontEnd::ReadLine(std::string& Line) const {
    return ReadLineOf(Line, [this](char& c) {
        ssize_t n = 0;
        do
            n = read(inFd_, &c, 1);
        while (n < 0 && errno == EINTR);
        return n == 1;
    });
}

bool TConsoleFrontEnd::OnOneTerminal() const {
    if (!isatty(inFd_) || !isatty(outFd_))
        return false;
    struct stat in {};
    struct stat out {};
    return fstat(inFd_, &in) == 0 && fstat(outFd_, &out) == 0 && in.st_rdev == out.st_rdev;
}

} // namespace qr::ui
