// Runs outside programs from tests (OpenSSL, Python, the built tool, the
// agent): given arguments, environment changes and standard input; captures
// standard output and standard error apart, and kills a program that
// outlives its time. Files for them go in a private temporary folder.
#pragma once

#include "platform/Text.h"
#include "support/TestEnv.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qr::test {

struct ProcessResult {
    int exitCode = -1; // -1 when it did not end normally (a signal, or killed)
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const EnvChanges& env, const std::string& input,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
    // A program that stops reading must fail our write, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        for (const auto& [name, value] : env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The whole input at once; a program that stops reading early must not
    // block the test, so the write end is non-blocking and closed after it.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    ProcessResult run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int inFd = input.empty() ? -1 : in[1];
    if (inFd < 0)
        close(in[1]);
    int openOut = 2;
    while (openOut > 0 || inFd >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --openOut;
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {out[0], err[0], inFd})
        if (fd >= 0)
            close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = !run.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs a command line built by the test itself (no outside text) with
// /bin/sh.
inline ProcessResult RunShell(const std::string& cmd,
                              std::chrono::seconds limit = std::chrono::seconds(600)) {
    return RunProgram("/bin/sh", {"-c", cmd}, {}, "", limit);
}

#ifdef QR_TOOL_PATH
// Runs the built inspection tool with the given environment additions.
inline ProcessResult RunTool(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    EnvChanges changes;
    for (const auto& [name, value] : env)
        changes[name] = value;
    return RunProgram(QR_TOOL_PATH, args, changes, "");
}
#endif

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file in the temporary folder, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const ByteString& content) {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("qr-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::ofstream f(path_, std::ios::binary);
        f.write(reinterpret_cast<const char*>(content.data()),
                static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string Path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

} // namespace qr::test
