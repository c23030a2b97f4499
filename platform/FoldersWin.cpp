/*
 * Asks the shell for the shared application-data folder and the loader for the executable's own
 * path, works on both as wide text, and returns UTF-8.
 */
#include "platform/Folders.h"
#include "platform/WinText.h"

#include <filesystem>
#include <windows.h>
// Needs the types of <windows.h> first.
#include <shlobj.h>

namespace qr {

std::string CommonAppDataFolder() {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return {};
    return Utf8FromWide(path);
}

std::string SettingsFilePath() {
    return CommonAppDataFolder() + "\\VELDANORIX\\veldan.ini";
}

std::string ProgramRelativePath(const std::string& Relative) {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0)
            return Relative;
        // A path that does not fit returns the whole buffer size, so a smaller n means a complete
        // path. Otherwise the buffer doubles, 260 to 520 units, and the call is repeated.
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    const std::filesystem::path folder = std::filesystem::path(self).parent_path();
    return Utf8FromWide(
        (folder / std::filesystem::path(WideFromUtf8(Relative))).lexically_normal().wstring());
}

} // namespace qr
