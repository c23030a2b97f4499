// Text at the Win32 boundary: wide strings are UTF-16, our narrow strings
// (paths, module names) UTF-8. Windows builds only.
#pragma once

#include "platform/Text.h"

#include <string>
#include <string_view>

namespace qr {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide characters are UTF-16 code units");

inline std::wstring WideFromUtf8(std::string_view utf8) {
    const UString text = Utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

inline std::wstring WideFromText(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

inline UString TextFromWide(std::wstring_view wide) {
    return UString(wide.begin(), wide.end());
}

inline std::string Utf8FromWide(std::wstring_view wide) {
    return Utf16ToUtf8(TextFromWide(wide));
}

} // namespace qr
