#include "platform/DynamicLibrary.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace qr {

namespace {

// Whether the loader's text ends with the system's wording of `code`: a file
// the loader could not open ends its message with that, as the C library
// words it in the current locale.
bool EndsWithErrorText(const std::string& text, int code) {
    const std::string words = std::strerror(code);
    return text.size() >= words.size() &&
           text.compare(text.size() - words.size(), words.size(), words) == 0;
}

// dlopen sets no errno, so the cause of a failed load is found apart. A name
// with a slash is the file itself: it is missing (ENOENT), cannot be read
// (EACCES), or is there and readable but no library this loader takes
// (ENOEXEC). A bare name goes through the loader's search path, which only
// the loader's own message describes.
int LoadFailureCause(const std::string& fileName, const char* loaderText) {
    if (fileName.find('/') != std::string::npos) {
        const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == EACCES || errno == EPERM ? EACCES : ENOENT;
        ::close(fd);
        return ENOEXEC;
    }
    const std::string text = loaderText != nullptr ? loaderText : "";
    if (EndsWithErrorText(text, ENOENT))
        return ENOENT;
    if (EndsWithErrorText(text, EACCES))
        return EACCES;
    return ENOEXEC;
}

} // namespace

DynamicLibrary DynamicLibrary::Open(const std::string& fileName, int& osError) {
    void* h = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    osError = h ? 0 : LoadFailureCause(fileName, dlerror());
    return DynamicLibrary(h);
}

void* DynamicLibrary::Symbol(const char* name, int& osError) const {
    // dlsym reports no operating-system error: a missing name is code 0.
    osError = 0;
    return handle_ ? dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::Close() {
    if (handle_)
        dlclose(std::exchange(handle_, nullptr));
}

} // namespace qr
