// Well-known folders of the operating system.
#pragma once

#include <string>

namespace qr {

// The folder for configuration shared by all users (UTF-8). POSIX: the first
// directory of $XDG_CONFIG_DIRS, or "/etc/xdg" when the variable is unset or
// empty; an empty first entry (":/x") gives "", so callers build a path from
// the root. Windows: the common application-data folder (C:\ProgramData).
std::string CommonAppDataFolder();

// The system settings file of the agent: VELDANORIX/veldan.ini in the common
// application-data folder, with the system's separators.
std::string SettingsFilePath();

// A path relative to the folder of the running program: the build tree and an
// installation keep the same layout, so a program finds its own libraries
// from where it sits.
std::string ProgramRelativePath(const std::string& Relative);

} // namespace qr
