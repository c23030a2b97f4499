// The program's own shared libraries, installed beside it and loaded only
// when needed (the windows, the HTTP client): the file found from the
// program's folder and its named entry points resolved.
#pragma once

#include "platform/DynamicLibrary.h"

#include <string>

namespace qr {

class TPrivateLibrary {
public:
    TPrivateLibrary() = default;

    // Loads the library at `RelativePath` from the program's folder (as the
    // build tree and an installation both lay it out). An object that failed
    // to load resolves nothing; Reason() says why.
    static TPrivateLibrary Load(const std::string& RelativePath);

    // The named entry point as a function pointer, or null when the library
    // did not load or does not export it.
    template <class Entry> Entry Resolve(const char* Name) const {
        return reinterpret_cast<Entry>(library_.Symbol(Name));
    }

    // Where the library was looked for.
    const std::string& Path() const { return path_; }
    // Why an entry point is missing: the loader's reason for the file, or
    // "no entry point" for a file that loaded.
    std::string Reason() const;

private:
    DynamicLibrary library_;
    std::string path_;
    int error_ = 0;
};

} // namespace qr
