// Runs the built inspection tool with extra environment variables and
// captures its standard output and exit code.
#pragma once

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qr::test {

struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// Adds `env` to the inherited environment, in the child only. Standard error is not redirected and
// goes wherever the test's own goes.
inline ToolRun RunTool(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(QR_TOOL_PATH));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QR_TOOL_PATH, argv.data());
        _exit(127);
    }
    // The read loop ends only when no write end is open, this one included.
    close(fds[1]);
    ToolRun run;
    char buf[4096];
    ssize_t n;
    // Output is drained before waiting: a tool that filled the pipe would block and never exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        run.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exec that failed shows as 127, an end by signal as -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace qr::test
