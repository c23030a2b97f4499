// The diagnostics log that an administrator turns on for the helpdesk: one
// line per event, appended to a file of the user's. Library code reports
// into it through Write; nothing is written unless the program opened it,
// and a log that cannot be written never stops or changes what the program
// does. It never holds a PIN, a request, a certificate or a cookie: callers
// pass only names, codes, sizes and times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qr::diag {

enum class TLevel { Info, Warning, Error };

// The file grows to this size, then starts anew beside its one old copy.
inline constexpr std::uintmax_t kMaxLogBytes = 1024 * 1024;

// One log file, shared with other processes that append to it at the same
// time: each line is written whole, under a lock that also covers the
// rotation (the file renamed to PATH.1 once a line would take it past
// MaxBytes). Every method swallows its failures.
class TLogFile {
public:
    // Makes the missing folders of `Path` (private to the user) and opens
    // the file for appending; IsOpen() tells whether that worked.
    explicit TLogFile(std::string Path, std::uintmax_t MaxBytes = kMaxLogBytes);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    bool IsOpen() const noexcept;
    // Appends `Line`, which ends with a line feed. False when it could not.
    bool Append(std::string_view Line) noexcept;

    const std::string& Path() const noexcept { return path_; }

private:
    struct TState; // the system's handles
    std::string path_;
    std::uintmax_t maxBytes_;
    std::unique_ptr<TState> state_;
};

// A log line: UTC time with milliseconds, process id, level, text; control
// characters of the text (a line break inside a token's label) are shown as
// "\xNN" so that one event stays one line.
std::string FormatLine(std::int64_t UnixMilliseconds, std::uint32_t ProcessId, TLevel Level,
                       std::string_view Text);

// Where the agent keeps its log: $XDG_STATE_HOME/quorvel-riza/quorvel-riza.log
// (~/.local/state when unset) on POSIX, %LOCALAPPDATA%\VELDANORIX\quorvel-riza.log
// on Windows. Empty when the system names no such folder.
std::string DefaultLogPath();

// The operating system in a few words ("Linux 6.1.0-18-amd64 x86_64, Debian
// GNU/Linux 12 (bookworm)"; "Windows 10.0.19045 x64").
std::string SystemDescription();

// The process's log. Open starts it (false, and no log, when the file cannot
// be opened); Enabled is what callers ask before they compose a line.
bool Open(const std::string& Path) noexcept;
bool Enabled() noexcept;
void Write(TLevel Level, std::string_view Text) noexcept;
inline void Info(std::string_view Text) noexcept {
    Write(TLevel::Info, Text);
}
inline void Warning(std::string_view Text) noexcept {
    Write(TLevel::Warning, Text);
}
inline void Error(std::string_view Text) noexcept {
    Write(TLevel::Error, Text);
}
// Stops logging and closes the file (for tests; a run keeps its log open
// until the process ends).
void Close() noexcept;

} // namespace qr::diag
