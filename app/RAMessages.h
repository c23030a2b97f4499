// The JSON texts posted to the registration authority and the checks on the
// one answer that is read.
#pragma once

#include "platform/Text.h"

#include <cstdint>

namespace qr {

// A value as the inside of a JSON string: quote, backslash and control
// characters escaped; everything else, including non-ASCII, as it is.
UString JsonStringContent(std::u16string_view value);

// To InstallURL: {"UID": identifier}.
UString CertificateFetchJson(std::u16string_view identifier);
// To InstallStatusURL: {"id": identifier, "error": code}.
UString InstallStatusJson(std::u16string_view identifier, std::int32_t code);
// To RequestURL: {"id": raw identifier, "CSR": PEM text, "Error": code}, one
// line. The PEM text's line feeds and carriage returns become \n and \r.
UString CertificateRequestJson(std::u16string_view rawIdentifier, std::u16string_view pem,
                               std::int32_t code);

inline constexpr char16_t kJsonObjectNullMessage[] = u"JSON error. Object null!";
inline constexpr char16_t kJsonErrorMessage[] = u"JSON ERROR";

// The certificate fetch's answer, checked.
struct CertificateAnswer {
    bool Usable = false;
    UString Cert;    // when usable: the "Cert" text (Base64 of a PEM certificate)
    UString Message; // otherwise: the message the user sees
};

// `responseText` is the whole answer body as text. It must be one JSON object
// (surrounding blanks allowed) with "Status" written as "0" (a string, or the
// number 0) and "Cert" a string; with a repeated name the first one counts.
CertificateAnswer CheckCertificateAnswer(const UString& responseText);

} // namespace qr
