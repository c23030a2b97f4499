/*
 * Builds the settings path on the first XDG configuration directory, and finds program-relative
 * paths through the /proc link to the running executable.
 */
#include "platform/Folders.h"

#include <cstdlib>
#include <filesystem>

namespace qr {

std::string CommonAppDataFolder() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (!dirs || !*dirs)
        return "/etc/xdg";
    const std::string all(dirs);
    std::string first = all.substr(0, all.find(':'));
    // Stops at one character, so "/etc/xdg//" becomes "/etc/xdg" while "/" is left for the test
    // below.
    while (first.size() > 1 && first.back() == '/')
        first.pop_back();
    if (first == "/")
        first.clear(); // the caller appends "/…"
    return first;
}

std::string SettingsFilePath() {
    return CommonAppDataFolder() + "/VELDANORIX/veldan.ini";
}

std::string ProgramRelativePath(const std::string& Relative) {
    std::error_code ec;
    // If the link cannot be read, self is empty and the result is just the normalised relative
    // path.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / Relative).lexically_normal().string();
}

} // namespace qr
