#include "platform/DynamicLibrary.h"
#include "platform/WinText.h"

#include <utility>
#include <windows.h>

namespace qr {

DynamicLibrary DynamicLibrary::Open(const std::string& fileName, int& osError) {
    // The agent starts in whatever folder the browser was in: a bare name is
    // looked for only beside the agent and in the system folder, never in the
    // current directory or along PATH. A path names the file itself (made
    // absolute, as the loader requires), and the DLLs it depends on are also
    // looked for in its own folder.
    std::wstring name = WideFromUtf8(fileName);
    DWORD flags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    if (name.find_first_of(L"\\/") != std::wstring::npos) {
        const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
        if (needed > 0) {
            std::wstring full(needed, L'\0');
            const DWORD n = GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
            if (n > 0 && n < needed) {
                full.resize(n);
                name = std::move(full);
            }
        }
        flags |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    }
    // No "cannot find the file" box for a missing disk or DLL.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE h = LoadLibraryExW(name.c_str(), nullptr, flags);
    osError = h ? 0 : static_cast<int>(GetLastError());
    SetErrorMode(previousMode);
    return DynamicLibrary(reinterpret_cast<void*>(h));
}

void* DynamicLibrary::Symbol(const char* name, int& osError) const {
    osError = 0;
    if (!handle_)
        return nullptr;
    FARPROC p = GetProcAddress(static_cast<HMODULE>(handle_), name);
    if (!p) {
        osError = static_cast<int>(GetLastError());
        return nullptr;
    }
    return reinterpret_cast<void*>(p);
}

void DynamicLibrary::Close() {
    if (handle_)
        FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

} // namespace qr
