// Runs outside programs from tests (OpenSSL, Python, the built tool) through
// the shell, with files in a private temporary folder.
#pragma once

#include "support/TestEnv.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qr::test {

struct ProcessResult {
    int exitCode = -1; // -1 when the process did not end normally (a signal)
    std::string out;
};

// Runs cmd with /bin/sh; standard output is captured, standard error kept as
// the command line redirects it.
inline ProcessResult RunShell(const std::string& cmd) {
    ProcessResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    const int status = ::pclose(p);
    if (status != -1 && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    return r;
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace qr::test
