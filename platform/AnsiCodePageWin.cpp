/*
 * Does the same conversions and upper-casing through the Win32 API. Code page names are first
 * turned into numbers, and an unknown name throws before any text is looked at, even when the text
 * is empty. Each API result is made in two passes, one to measure and one to fill, which must be
 * given the same input and flags.
 */
#include "platform/AnsiCodePage.h"
#include "platform/WinText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <windows.h>

namespace qr {

namespace {

// A code page by the names the POSIX build takes ("CP1250", "ASCII",
// "UTF-8") or by its number ("1250").
UINT CodePageNumber(const std::string& name) {
    std::string n;
    for (char c : name)
        n.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (n == "ASCII" || n == "US-ASCII" || n == "ANSI_X3.4-1968")
        return 20127;
    if (n == "UTF-8" || n == "UTF8")
        return CP_UTF8;
    // A view into n, so prefixes are cut without copying: "cp1250" becomes "CP1250", then "1250",
    // then the number 1250.
    std::string_view digits(n);
    if (digits.rfind("CP", 0) == 0)
        digits.remove_prefix(2);
    else if (digits.rfind("WINDOWS-", 0) == 0)
        digits.remove_prefix(8);
    UINT number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole remainder must be a number that fits and that Windows accepts as a code page. "CP"
    // alone, "1250x" and an overflowing number all throw.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !IsValidCodePage(number))
        throw ECodePageError("unknown code page: " + name);
    return number;
}

// The API takes lengths as int. Clamping keeps a huge size from turning negative, where -1 would
// mean text that ends at a terminator.
int Length(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF));
}

} // namespace

std::string SystemAnsiCodePage() {
    // CodePageNumber reads this form back, so the result works as the default argument of the
    // conversions.
    return "CP" + std::to_string(GetACP());
}

ByteString ToAnsi(std::u16string_view text, const std::string& codePage) {
    const UINT cp = CodePageNumber(codePage);
    // The API treats a length of 0 as an error, so empty text is answered here.
    if (text.empty())
        return {};
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    // No best-fit mapping ("Ł" must not turn into "L"): a character the code
    // page lacks becomes the default character "?". UTF-8 takes neither flag
    // nor default character.
    const DWORD flags = cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* fallback = cp == CP_UTF8 ? nullptr : "?";
    const int n =
        WideCharToMultiByte(cp, flags, wide, Length(text.size()), nullptr, 0, fallback, nullptr);
    // The length was passed explicitly, so n counts no terminator. If measuring failed, n is 0 and
    // the result is empty.
    ByteString out(static_cast<std::size_t>(n));
    if (n > 0)
        WideCharToMultiByte(cp, flags, wide, Length(text.size()),
                            reinterpret_cast<char*>(out.data()), n, fallback, nullptr);
    return out;
}

UString FromAnsi(std::string_view bytes, const std::string& codePage) {
    const UINT cp = CodePageNumber(codePage);
    if (bytes.empty())
        return {};
    // Flags of 0 leave out MB_ERR_INVALID_CHARS, so invalid bytes are replaced and do not fail the
    // call.
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), Length(bytes.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (n > 0)
        MultiByteToWideChar(cp, 0, bytes.data(), Length(bytes.size()), out.data(), n);
    return TextFromWide(out);
}

UString FromAnsi(const ByteString& bytes, const std::string& codePage) {
    return FromAnsi(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    codePage);
}

UString AnsiUpperCase(std::u16string_view text) {
    if (text.empty())
        return {};
    const std::wstring in = WideFromText(text);
    // Linguistic casing follows the user's language: under Turkish rules "i" becomes "İ", not "I".
    const int n = LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING,
                                in.c_str(), Length(in.size()), nullptr, 0, nullptr, nullptr, 0);
    // If the mapping fails, the text comes back unchanged.
    if (n <= 0)
        return UString(text);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, in.c_str(),
                  Length(in.size()), out.data(), n, nullptr, nullptr, 0);
    return TextFromWide(out);
}

} // namespace qr
