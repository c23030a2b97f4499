// The agent's HTTP client: one libcurl easy handle for the whole run, with
// cookies kept in memory and redirects followed.
#pragma once

#include "platform/Text.h"

#include <memory>
#include <stdexcept>
#include <string>

typedef void CURL;
struct curl_slist;

namespace qr {

// The user agent every request carries.
inline constexpr char kUserAgent[] = "KOLMERA Quorvel Riza";

// A POST that got no answer (name lookup, connection, time-out, TLS). The
// message is the HTTP library's own error text.
class EHttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CurlEasyDeleter {
    void operator()(CURL* h) const noexcept;
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const noexcept;
};
// A header list, freed as a whole.
class CurlHeaderList {
public:
    void Append(const char* header);
    curl_slist* Get() const noexcept { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

class THttpClient {
public:
    THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // POSTs exactly `body` as "application/json" and returns the whole answer
    // body, whatever the HTTP status. Throws EHttpError when there is no answer.
    ByteString Post(const std::string& url, const ByteString& body);

private:
    CurlEasy easy_;
    CurlHeaderList headers_;
};

} // namespace qr
