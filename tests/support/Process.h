// Runs outside programs from tests (OpenSSL, Python, the built tool, the
// agent): given arguments, environment changes and standard input; captures
// standard output and standard error apart, and kills a program that
// outlives its time. Files for them go in a private temporary folder.
//
// On Windows the shell commands (OpenSSL, Python) run on the Linux side of
// wine: tests/support/host_shell.py starts the test program and runs what it
// asks for. Paths in commands are therefore written with forward slashes and
// without a drive letter, which both sides read the same way.
#pragma once

#include "platform/Text.h"
#include "support/TestEnv.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <thread>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#endif

namespace qr::test {

struct ProcessResult {
    int exitCode = -1; // -1 when it did not end normally (a signal, or killed)
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

#ifdef _WIN32
// Runs a command line built by the test itself (no outside text) with the
// Linux side's /bin/sh, through the folder host_shell.py watches.
inline ProcessResult RunShell(const std::string& cmd,
                              std::chrono::seconds limit = std::chrono::seconds(600)) {
    ProcessResult run;
    const char* folder = std::getenv("QR_HOST_SHELL");
    if (folder == nullptr) {
        run.err = "no Linux side to run the command on: start the test program with "
                  "tests/support/host_shell.py";
        return run;
    }
    static int counter = 0;
    const std::string base = std::string(folder) + "/" + std::to_string(counter++);
    {
        std::ofstream f(base + ".tmp", std::ios::binary);
        f << "#limit " << limit.count() << "\n" << cmd;
    }
    std::filesystem::rename(base + ".tmp", base + ".cmd");
    // The Linux side enforces the limit; this one only outlasts it.
    const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::seconds(30);
    while (!std::filesystem::exists(base + ".done")) {
        if (std::chrono::steady_clock::now() > deadline) {
            run.timedOut = true;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        in.close();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return text;
    };
    run.out = read(base + ".out");
    run.err = read(base + ".err");
    const std::string code = read(base + ".done");
    run.timedOut = code == "timeout";
    run.exitCode = run.timedOut ? -1 : std::stoi(code);
    return run;
}
#else
// `whileRunning` is called with the program's process ID, on a thread of its
// own, while the program runs; the program is not reaped (so the ID still
// names it) before that call returns.
using WhileRunning = std::function<void(pid_t)>;

inline ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const EnvChanges& env, const std::string& input,
                                std::chrono::seconds limit = std::chrono::seconds(60),
                                const WhileRunning& whileRunning = {}) {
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
    std::thread watcher;
    if (whileRunning)
        watcher = std::thread(whileRunning, pid);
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
    if (watcher.joinable())
        watcher.join();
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
        static const unsigned long long process = std::random_device{}();
        path_ =
            TempRoot() / ("qr-test-" + std::to_string(process) + "-" + std::to_string(counter++));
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
    std::string Path() const { return path_.generic_string(); }

private:
    std::filesystem::path path_;
};

#ifdef _WIN32
// Runs a program of the Linux side (for a Windows program, a wrapper there
// that starts it under wine) through the host shell.
inline ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const EnvChanges& env, const std::string& input,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string cmd = "env";
    for (const auto& [name, value] : env)
        if (!value)
            cmd += " -u " + Quote(name);
    for (const auto& [name, value] : env)
        if (value)
            cmd += " " + Quote(name + "=" + *value);
    cmd += " " + Quote(path);
    for (const auto& a : args)
        cmd += " " + Quote(a);
    const TempFile in(ByteString(input.begin(), input.end()));
    return RunShell(cmd + " < " + Quote(in.Path()), limit);
}
#endif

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

} // namespace qr::test
