#include "platform/DiagnosticLog.h"
#include "platform/WinText.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <windows.h>
// Needs the types of <windows.h> first.
#include <shlobj.h>

namespace qr::diag {

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const noexcept {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
using THandle = std::unique_ptr<void, HandleCloser>;

// An export of a system library, through void* as the casts between function
// types allow.
template <typename Fn> Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool Valid(const THandle& h) {
    return h && h.get() != INVALID_HANDLE_VALUE;
}

// Other processes may read, append to, and rename the file while it is open.
HANDLE OpenForAppending(const std::wstring& path) {
    return CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The folders under the user's profile inherit its access rights, which
// keep them the user's own.
bool MakeFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
}

// Held while one line is appended and the file perhaps rotated; shared by
// every process of the session that writes the same log.
class TNamedLock {
public:
    explicit TNamedLock(HANDLE mutex) : mutex_(mutex) {
        const DWORD rc = mutex_ ? WaitForSingleObject(mutex_, 10000) : WAIT_FAILED;
        held_ = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
    }
    ~TNamedLock() {
        if (held_)
            ReleaseMutex(mutex_);
    }
    TNamedLock(const TNamedLock&) = delete;
    TNamedLock& operator=(const TNamedLock&) = delete;

private:
    HANDLE mutex_;
    bool held_ = false;
};

} // namespace

// The file is opened anew for each line, under a mutex every writer of the
// session shares: a handle kept open would go on writing into the old file
// once another agent has renamed it, and Windows shows no cheap way to see
// that from the handle.
struct TLogFile::TState {
    std::mutex lock; // the threads of this process
    std::wstring path;
    THandle mutex;
    bool usable = false;
};

TLogFile::TLogFile(std::string Path, std::uintmax_t MaxBytes)
    : path_(std::move(Path)), maxBytes_(MaxBytes), state_(std::make_unique<TState>()) {
    state_->path = WideFromUtf8(path_);
    const std::filesystem::path folder = std::filesystem::path(state_->path).parent_path();
    if (folder.empty() || !MakeFolders(folder))
        return;
    std::wstring lower = state_->path;
    CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    const std::wstring name =
        L"Local\\quorvel-riza-log-" + std::to_wstring(std::hash<std::wstring>{}(lower));
    state_->mutex.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
    const THandle probe(OpenForAppending(state_->path));
    state_->usable = Valid(probe);
}

TLogFile::~TLogFile() = default;

bool TLogFile::IsOpen() const noexcept {
    return state_->usable;
}

bool TLogFile::Append(std::string_view Line) noexcept {
    const std::lock_guard<std::mutex> guard(state_->lock);
    if (!IsOpen())
        return false;
    const TNamedLock named(state_->mutex.get());
    THandle file(OpenForAppending(state_->path));
    if (!Valid(file))
        return false;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<std::uintmax_t>(size.QuadPart) + Line.size() > maxBytes_) {
        file.reset();
        const std::wstring old = state_->path + L".1";
        MoveFileExW(state_->path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
        file.reset(OpenForAppending(state_->path));
        if (!Valid(file))
            return false;
    }
    // Opened for appending only: the line lands whole at the end of the file.
    DWORD written = 0;
    return WriteFile(file.get(), Line.data(), static_cast<DWORD>(Line.size()), &written, nullptr) &&
           written == Line.size();
}

std::string DefaultLogPath() {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return {};
    return Utf8FromWide(path) + "\\VELDANORIX\\quorvel-riza.log";
}

std::string SystemDescription() {
    // GetVersionEx answers what the program's manifest claims to support;
    // the kernel's own call tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    std::string out = "Windows";
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll) {
        OSVERSIONINFOW v{};
        v.dwOSVersionInfoSize = sizeof v;
        const auto get = Export<RtlGetVersionFn>(ntdll, "RtlGetVersion");
        if (get && get(&v) == 0) {
            // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict for
            // " " + std::string.
            char version[48];
            std::snprintf(version, sizeof version, " %lu.%lu.%lu", v.dwMajorVersion,
                          v.dwMinorVersion, v.dwBuildNumber);
            out += version;
        }
    }
    SYSTEM_INFO si{};
    GetNativeSystemInfo(&si);
    out += si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? " x64"
           : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? " arm64"
                                                                       : " x86";
    // A helpdesk must know when the "Windows" is wine.
    using WineVersionFn = const char*(CDECL*)();
    if (ntdll)
        if (const auto wine = Export<WineVersionFn>(ntdll, "wine_get_version"))
            out.append(" (wine ").append(wine()).append(")");
    return out;
}

} // namespace qr::diag
