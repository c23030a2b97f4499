// Object identifiers between dotted decimal text and their DER content bytes.
#pragma once

#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <string>
#include <string_view>

namespace qr {

// Text that is not a valid object identifier.
class EOIDError : public ESecurityError {
public:
    explicit EOIDError(const std::string& message) : ESecurityError(message) {}
};

// "1.2.840.113549" -> 2A 86 48 86 F7 0D (content only, no identifier or
// length). Arcs are decimal digits; one trailing "." is ignored. Throws
// EOIDError "Invalid object identifier".
ByteString StrToOID(std::string_view S);
ByteString StrToOID(std::u16string_view S);

// Content bytes to dotted decimal text. Content that is empty, ends inside a
// subidentifier or holds one above 64 bits throws EOIDError.
std::string OIDToStr(const ByteString& Bytes);

} // namespace qr
