// Well-known folders of the operating system.
#pragma once

#include <string>

namespace qr {

// The folder for configuration shared by all users: the first directory of
// $XDG_CONFIG_DIRS, or "/etc/xdg" when the variable is unset or empty. An
// empty first entry (":/x") gives "", so callers build a path from the root.
std::string CommonAppDataFolder();

// A path relative to the folder of the running program: the build tree and an
// installation keep the same layout, so a program finds its own libraries
// from where it sits.
std::string ProgramRelativePath(const std::string& Relative);

} // namespace qr
