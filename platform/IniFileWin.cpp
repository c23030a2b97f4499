/*
 * Passes one lookup to the system's profile call, turning the path and names into null-terminated
 * wide strings and the answer back into the program's text type.
 */
#include "platform/IniFile.h"
#include "platform/WinText.h"

#include <windows.h>

namespace qr {

UString ReadProfileString(const std::string& path, std::u16string_view section,
                          std::u16string_view key, std::u16string_view defaultValue) {
    // The system's own private-profile reader: the rules the settings follow
    // are this function's.
    const std::wstring file = WideFromUtf8(path);
    const std::wstring sectionName = WideFromText(section);
    const std::wstring keyName = WideFromText(key);
    const std::wstring fallback = WideFromText(defaultValue);
    wchar_t value[kMaxProfileValue + 1] = {};
    // The count leaves out the terminator, so a longer value comes back as the first 2047 units of
    // the 2048-unit buffer.
    const DWORD n =
        GetPrivateProfileStringW(sectionName.c_str(), keyName.c_str(), fallback.c_str(), value,
                                 static_cast<DWORD>(std::size(value)), file.c_str());
    return TextFromWide(std::wstring_view(value, n));
}

} // namespace qr
