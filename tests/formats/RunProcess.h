// Runs an independent tool (the OpenSSL command line, the inspection tool)
// for cross-checks, with inputs passed through temporary files.
#pragma once

#include "platform/Text.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qr::test {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
};

// Runs a shell command line built by the test itself (no outside text).
inline ProcessResult RunCommand(const std::string& command) {
    ProcessResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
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
