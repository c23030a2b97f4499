// The agent's settings: the RA's three addresses and the token's module,
// read once at start from the shared settings file and never written.
#pragma once

#include "platform/Text.h"

#include <string>

namespace qr {

// The build's RA base address, default of the three address keys.
UString DefaultRABaseURL();
// The module loaded when the settings name none.
#ifdef _WIN32
inline constexpr char16_t kDefaultModuleName[] = u"cmp11.dll";
#else
inline constexpr char16_t kDefaultModuleName[] = u"libcmp11.so";
#endif

struct AppSettings {
    std::string Path; // the settings file that was read
    UString RequestURL;
    UString InstallURL;
    UString InstallStatusURL;
    UString ModuleName;
};

// The common application-data folder followed by "/VELDANORIX/veldan.ini".
std::string SettingsPath();

// Reads section "CONFIG": "URL_REQUEST", "URL_INSTALL", "URL_INSTALL_STATUS"
// (each defaulting to the RA base address) and "PKCS11_MODULE" (which, when
// present and not empty, replaces the default module name).
AppSettings ReadSettings(const std::string& path = SettingsPath());

} // namespace qr
