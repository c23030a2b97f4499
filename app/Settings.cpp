#include "app/Settings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"

#ifndef QR_RA_BASE_URL
#error "QR_RA_BASE_URL must be defined by the build"
#endif

namespace qr {

UString DefaultRABaseURL() {
    return Utf8ToUtf16(QR_RA_BASE_URL);
}

std::string SettingsPath() {
    return SettingsFilePath();
}

AppSettings ReadSettings(const std::string& path) {
    const UString base = DefaultRABaseURL();
    AppSettings s;
    s.Path = path;
    s.RequestURL = ReadProfileString(path, u"CONFIG", u"URL_REQUEST", base);
    s.InstallURL = ReadProfileString(path, u"CONFIG", u"URL_INSTALL", base);
    s.InstallStatusURL = ReadProfileString(path, u"CONFIG", u"URL_INSTALL_STATUS", base);
    s.ModuleName = ReadProfileString(path, u"CONFIG", u"PKCS11_MODULE", u"");
    if (s.ModuleName.empty())
        s.ModuleName = kDefaultModuleName;
    return s;
}

} // namespace qr
