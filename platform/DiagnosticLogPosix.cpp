#include "platform/DiagnosticLog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace qr::diag {

namespace {

// A descriptor that closes itself.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    void Reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int Get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Makes each missing folder of `folder` with mode 0700; folders that exist
// stay as they are.
bool MakePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenForAppending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Holds the folder's lock: every process that appends to a log in that folder
// takes it for the length of one line and the rotation it may cause.
class TFolderLock {
public:
    explicit TFolderLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) {
                fd_ = -1;
                return;
            }
    }
    ~TFolderLock() {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_UN);
    }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int fd_;
};

} // namespace

struct TLogFile::TState {
    std::mutex lock; // the threads of this process
    TFd file;
    TFd folder;
};

TLogFile::TLogFile(std::string Path, std::uintmax_t MaxBytes)
    : path_(std::move(Path)), maxBytes_(MaxBytes), state_(std::make_unique<TState>()) {
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (folder.empty() || !MakePrivateFolders(folder))
        return;
    state_->folder.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (state_->folder.Get() < 0)
        return;
    state_->file.Reset(OpenForAppending(path_));
}

TLogFile::~TLogFile() = default;

bool TLogFile::IsOpen() const noexcept {
    return state_->file.Get() >= 0;
}

bool TLogFile::Append(std::string_view Line) noexcept {
    const std::lock_guard<std::mutex> guard(state_->lock);
    if (!IsOpen())
        return false;
    const TFolderLock folderLock(state_->folder.Get());
    // Another process may have rotated the file since: follow the name.
    struct stat mine {};
    struct stat named {};
    if (::fstat(state_->file.Get(), &mine) != 0)
        return false;
    if (::stat(path_.c_str(), &named) != 0 || named.st_ino != mine.st_ino ||
        named.st_dev != mine.st_dev) {
        state_->file.Reset(OpenForAppending(path_));
        if (!IsOpen() || ::fstat(state_->file.Get(), &mine) != 0)
            return false;
    }
    if (mine.st_size > 0 && static_cast<std::uintmax_t>(mine.st_size) + Line.size() > maxBytes_) {
        const std::string old = path_ + ".1";
        if (::rename(path_.c_str(), old.c_str()) == 0) {
            state_->file.Reset(OpenForAppending(path_));
            if (!IsOpen())
                return false;
        }
    }
    // One write: with O_APPEND the line lands whole at the end of the file.
    const char* at = Line.data();
    std::size_t left = Line.size();
    while (left > 0) {
        const ssize_t n = ::write(state_->file.Get(), at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string DefaultLogPath() {
    std::string state;
    // Relative values are to be ignored, as the base directory rules say.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
        state = xdg;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h)
            home = h;
        else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
            home = pw->pw_dir;
        if (home.empty())
            return {};
        state = home + "/.local/state";
    }
    return state + "/quorvel-riza/quorvel-riza.log";
}

std::string SystemDescription() {
    std::string out;
    utsname name{};
    if (::uname(&name) == 0)
        out = std::string(name.sysname) + " " + name.release + " " + name.machine;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string pretty = line.substr(12);
        if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"')
            pretty = pretty.substr(1, pretty.size() - 2);
        out += (out.empty() ? "" : ", ") + pretty;
        break;
    }
    return out;
}

} // namespace qr::diag
