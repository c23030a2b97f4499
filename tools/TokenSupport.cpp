#include "tools/TokenSupport.h"

#include "app/Settings.h"
#include "app/TokenProcedure.h"

namespace qr::tool {

std::string DefaultModuleName() {
    // The settings reader already falls back to the default for an absent or
    // empty key, exactly as the agent does.
    return Utf16ToUtf8(ReadSettings().ModuleName);
}

std::string ModuleName(const Args& args) {
    if (auto m = args.Value("--module"); m && !m->empty())
        return *m;
    return DefaultModuleName();
}

int SlotIndexOption(const Args& args) {
    const auto slot = args.Number("--slot");
    if (!slot)
        throw UsageError("--slot is required");
    if (*slot < 0 || *slot > 0x7FFFFFFF)
        throw UsageError("--slot must be a slot index");
    return static_cast<int>(*slot);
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
