// Run-time loading of shared libraries (the token vendor's Cryptoki module).
#pragma once

#include <string>
#include <utility>

namespace qr {

// A loaded shared library; move-only, unloaded when it goes out of scope.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { Close(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }

    // Loads the file (UTF-8). Returns an empty object on failure; `osError`
    // then tells why.
    //  - POSIX: a bare name goes through the loader's search path, all symbols
    //    bound at once and kept local; ENOENT (not found), EACCES (not
    //    readable) or ENOEXEC (not a library this platform loads).
    //  - Windows: a bare name is looked for in the program's folder and the
    //    system folder only; GetLastError's code (126 not found, 193 not a
    //    valid image).
    static DynamicLibrary Open(const std::string& fileName, int& osError);

    // The address of an exported symbol, or nullptr; `osError` is then 0 on
    // POSIX (the loader names no error for a missing symbol) and
    // GetLastError's code on Windows (127).
    void* Symbol(const char* name, int& osError) const;
    void* Symbol(const char* name) const {
        int ignored = 0;
        return Symbol(name, ignored);
    }

    bool IsLoaded() const { return handle_ != nullptr; }
    void Close();

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

} // namespace qr
