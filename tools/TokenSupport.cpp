#include "tools/TokenSupport.h"

namespace qr::tool {

std::string DefaultModuleName() {
    return "libcmp11.so";
}

std::string ModuleName(const Args& args) {
    if (auto m = args.Value("--module"); m && !m->empty())
        return *m;
    return DefaultModuleName();
}

TokenScope::TokenScope(const std::string& module)
    : storage_(std::make_unique<TPKCS11CertStorage>()) {
    storage_->SetDLLName(Utf8ToUtf16(module));
    try {
        storage_->Open();
    } catch (...) {
        Release();
        throw;
    }
}

TokenScope::~TokenScope() {
    if (released_)
        return;
    try {
        Release();
    } catch (...) {
        // Already leaving with another failure.
    }
}

void TokenScope::Release() {
    released_ = true;
    ReleaseTokenResources(storage_);
}

} // namespace qr::tool
