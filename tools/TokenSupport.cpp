#include "tools/TokenSupport.h"

#include "app/Settings.h"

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

TokenScope::TokenScope(const std::string& module) : resources_(Utf8ToUtf16(module)) {
    try {
        resources_.Storage().Open();
    } catch (...) {
        Release();
        throw;
    }
}

} // namespace qr::tool
