// The exchanges with the registration authority, over one HTTP client.
#pragma once

#include "app/HttpClient.h"
#include "app/RAMessages.h"
#include "app/Settings.h"
#include "platform/AnsiCodePage.h"

#include <cstdint>
#include <string>

namespace qr {

// Encodes the JSON text with the code page (characters it lacks become "?"),
// POSTs exactly those bytes to `url` and returns the whole answer body (none
// when `use` says it is not read). Throws EHttpError when no answer arrives.
ByteString PostJson(THttpClient& http, std::u16string_view url, std::u16string_view json,
                    const std::string& codePage = SystemAnsiCodePage(),
                    TAnswerUse use = TAnswerUse::auKeep);

// The two exchanges of an installation and the one of a request, with the
// settings' addresses.
class TRAExchange {
public:
    TRAExchange(THttpClient& http, const AppSettings& settings,
                std::string codePage = SystemAnsiCodePage())
        : http_(http), settings_(settings), codePage_(std::move(codePage)) {}

    // Posts the certificate fetch and checks the answer. ResponseText() then
    // holds the answer as text (or, when usable, the "Cert" text).
    // Throws EHttpError when no answer arrives.
    CertificateAnswer FetchCertificate(std::u16string_view identifier);
    // Reports an installation's result code; the answer is not read.
    void ReportInstallStatus(std::u16string_view identifier, std::int32_t code);
    // Posts a certificate request (PEM text, empty after a failure); the
    // answer is not read.
    void PostRequest(std::u16string_view rawIdentifier, std::u16string_view pem, std::int32_t code);

    const UString& ResponseText() const { return responseText_; }

private:
    THttpClient& http_;
    const AppSettings& settings_;
    std::string codePage_;
    UString responseText_;
};

} // namespace qr
