// The system's narrow ("ANSI") character set: the locale's codeset, reached
// through iconv. Callers pass the code page so that tests can pin one.
#pragma once

#include "platform/Text.h"

#include <stdexcept>
#include <string>

namespace qr {

// The codeset of the user's locale (LC_ALL / LC_CTYPE / LANG), e.g. "UTF-8",
// "CP1250" or "ANSI_X3.4-1968". Does not change the process's global locale.
std::string SystemAnsiCodePage();

// The code page is unknown to iconv.
class ECodePageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text to bytes; a character the code page cannot represent becomes "?".
// No byte-order mark is written.
ByteString ToAnsi(std::u16string_view text, const std::string& codePage = SystemAnsiCodePage());
// Bytes to text, every byte of them; a byte sequence the code page does not
// define becomes U+FFFD.
UString FromAnsi(const ByteString& bytes, const std::string& codePage = SystemAnsiCodePage());
UString FromAnsi(std::string_view bytes, const std::string& codePage = SystemAnsiCodePage());

// Upper-cases each character with the case rules of the user's locale (a
// plain C/POSIX locale counts as C.UTF-8, so letters beyond ASCII still map).
UString AnsiUpperCase(std::u16string_view text);

} // namespace qr
