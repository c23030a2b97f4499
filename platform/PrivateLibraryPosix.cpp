/*
 * Turns the relative path into one beside the program and opens it; the error number stored by the
 * opening is what Reason() later puts into words.
 */
#include "platform/Folders.h"
#include "platform/PrivateLibrary.h"

#include <cstring>

namespace qr {

TPrivateLibrary TPrivateLibrary::Load(const std::string& RelativePath) {
    TPrivateLibrary loaded;
    loaded.path_ = ProgramRelativePath(RelativePath);
    loaded.library_ = DynamicLibrary::Open(loaded.path_, loaded.error_);
    return loaded;
}

std::string TPrivateLibrary::Reason() const {
    return error_ != 0 ? std::strerror(error_) : "no entry point";
}

} // namespace qr
