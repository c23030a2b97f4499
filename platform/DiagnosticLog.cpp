/*
 * Keeps one log for the process and composes its lines. Write checks a flag, formats the line
 * outside the lock, then appends it under gLock; Open and Close change the file and the flag
 * together under that same lock. Open and Write catch exceptions, so a failed log line does not
 * reach their callers.
 */
#include "platform/DiagnosticLog.h"

#include "platform/Process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace qr::diag {

namespace {

const char* LevelName(TLevel level) {
    switch (level) {
    case TLevel::Warning:
        return "WARN";
    case TLevel::Error:
        return "ERROR";
    case TLevel::Info:
        break;
    }
    return "INFO";
}

// The process's one log. The flag is read without the lock by every caller
// that asks whether to compose a line at all.
std::atomic<bool> gEnabled{false};
std::mutex gLock;
std::unique_ptr<TLogFile> gFile;

} // namespace

std::string FormatLine(std::int64_t UnixMilliseconds, std::uint32_t ProcessId, TLevel Level,
                       std::string_view Text) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(UnixMilliseconds)};
    // floor rounds down before 1970 too, so the time of day is never negative: -1 gives
    // 1969-12-31T23:59:59.999Z, and 1500 gives 1970-01-01T00:00:01.500Z.
    const sys_days day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> time(at - day);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ %u %s ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(time.subseconds().count()), static_cast<unsigned>(ProcessId),
                  LevelName(Level));
    std::string line(stamp);
    line.reserve(line.size() + Text.size() + 1);
    for (const char c : Text) {
        // Unsigned, so UTF-8 bytes from 0x80 up pass unchanged; as negative chars they would count
        // as control characters. A tab becomes \x09: four characters and the terminating null fill
        // the buffer.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            line += escaped;
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

bool Open(const std::string& Path) noexcept {
    try {
        if (Path.empty())
            return false;
        // Opened before the lock is taken; if this fails, a log already open stays in use.
        auto file = std::make_unique<TLogFile>(Path);
        if (!file->IsOpen())
            return false;
        const std::lock_guard<std::mutex> lock(gLock);
        gFile = std::move(file);
        gEnabled = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool Enabled() noexcept {
    // Relaxed order is enough: the flag guards no data, as gFile is only touched under gLock.
    return gEnabled.load(std::memory_order_relaxed);
}

void Write(TLevel Level, std::string_view Text) noexcept {
    if (!Enabled())
        return;
    try {
        const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now());
        const std::string line =
            FormatLine(now.time_since_epoch().count(), CurrentProcessId(), Level, Text);
        const std::lock_guard<std::mutex> lock(gLock);
        // Close may have run since the flag was read.
        if (gFile)
            gFile->Append(line);
    } catch (...) {
        // A line that cannot be composed (no memory) is lost, nothing else.
    }
}

void Close() noexcept {
    const std::lock_guard<std::mutex> lock(gLock);
    gEnabled = false;
    gFile.reset();
}

} // namespace qr::diag
