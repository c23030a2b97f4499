/*
 * Takes the shared configuration folder from the first XDG_CONFIG_DIRS entry and strips trailing
 * slashes, so that a caller can append a path starting with one.
 */
#include "platform/Folders.h"

#include <cstdlib>

namespace qr {

std::string CommonAppDataFolder() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (!dirs || !*dirs)
        return "/etc/xdg";
    const std::string all(dirs);
    std::string first = all.substr(0, all.find(':'));
    while (first.size() > 1 && first.back() == '/')
        first.pop_back();
    if (first == "/")
        first.clear(); // the caller appends "/…"
    return first;
}

} // namespace qr
