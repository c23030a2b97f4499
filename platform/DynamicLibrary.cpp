/*
 * Wraps the dl calls around one owned handle: Open fills it, Symbol looks names up in it, and a
 * move or Close empties it, so each handle is closed once.
 */
#include "platform/DynamicLibrary.h"

#include <cerrno>
#include <dlfcn.h>
#include <utility>

namespace qr {

DynamicLibrary::~DynamicLibrary() {
    Close();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // Without this check, self-assignment would unload the library it should keep.
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynamicLibrary DynamicLibrary::Open(const std::string& fileName, int& osError) {
    errno = 0;
    void* h = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    osError = h ? 0 : errno;
    return DynamicLibrary(h);
}

void* DynamicLibrary::Symbol(const char* name, int& osError) const {
    if (!handle_) {
        osError = 0;
        return nullptr;
    }
    errno = 0;
    // Clears an error text left by an earlier call.
    dlerror();
    void* p = dlsym(handle_, name);
    osError = p ? 0 : errno;
    return p;
}

void DynamicLibrary::Close() {
    if (handle_)
        dlclose(std::exchange(handle_, nullptr));
}

} // namespace qr
