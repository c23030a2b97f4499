// The agent's HTTP client: one connection state for the whole run, with
// cookies kept in memory and redirects followed, held to limits that keep a
// silent, slow or hostile server from freezing or exhausting the agent.
//
// On Linux the transport is libcurl, in a library of our own
// (libqr_app_http.so, beside the program as the build installs it), loaded on
// the first post or by Preload: libcurl brings some thirty libraries whose
// loading would double the time before the reader list appears, and a run
// that ends before speaking to the RA never needs them. On Windows it is
// WinHTTP, part of the system.
#pragma once

#include "platform/Text.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace qr {

// The user agent every request carries.
inline constexpr char kUserAgent[] = "KOLMERA Quorvel Riza";

// A POST that got no usable answer (name lookup, connection, time-out, stall,
// TLS, refused redirect, answer over the size limit). The message is the HTTP
// library's own error text, or ours for the size limit.
class EHttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the agent ships with. No overall time limit: a transfer that keeps
// making progress is never cut off.
inline constexpr long kConnectTimeoutMs = 30000;        // connection and TLS handshake
inline constexpr long kStallSeconds = 60;               // under 1 byte per second this long fails
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20; // the most of a kept answer
inline constexpr long kMaxRedirects = 10;

// The client's limits and trust. The product uses the defaults; tests set
// smaller limits so that a silent server fails them in seconds, and a test
// CA for their loopback TLS server.
struct THttpClientOptions {
    long ConnectTimeoutMs = kConnectTimeoutMs;
    long StallSeconds = kStallSeconds;
    std::size_t MaxAnswerBytes = kMaxAnswerBytes;
    // A PEM file of CAs used as the CA bundle (curl's CA folder stays as
    // configured); empty: the system's certificate store. Linux only: on
    // Windows the store alone is used, and a CA file is refused.
    std::string CAFile;
};

// Whether the caller reads the answer. An unread one is not kept at all.
enum class TAnswerUse { auKeep, auDiscard };

// What one exchange came to, as far as it got: the last answer's HTTP status
// (0 before any), the redirects followed and the answer's size.
struct THttpExchange {
    long Status = 0;
    long Redirects = 0;
    std::size_t ReceivedBytes = 0;
};

// What the HTTP library implements; created by its one entry point,
// QrCreateHttpTransport.
class THttpTransport {
public:
    virtual ~THttpTransport() = default;
    // As THttpClient::Post; `exchange` is filled on every way out.
    virtual ByteString Post(const std::string& url, const ByteString& body, TAnswerUse use,
                            THttpExchange& exchange) = 0;
};

class THttpClient {
public:
    THttpClient() : THttpClient(THttpClientOptions{}) {}
    explicit THttpClient(const THttpClientOptions& options);
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Starts loading the HTTP library on a thread of its own, for a caller
    // about to wait for something else (the user's answer, the token), once
    // `After` has passed: a window just asked for is then on screen and does
    // not share the processor with the load. At most once; a client that
    // goes before then loads nothing; a failure is reported by the next
    // Post. Nothing to do on Windows.
    void Preload(std::chrono::milliseconds After = {});

    // POSTs exactly `body` as "application/json" and returns the whole answer
    // body, whatever the HTTP status (empty with auDiscard). From an https
    // address, redirects lead only to https. Throws EHttpError when there is
    // no answer, the transfer stalls, a kept answer is over the size limit,
    // or the HTTP library cannot be loaded.
    ByteString Post(const std::string& url, const ByteString& body,
                    TAnswerUse use = TAnswerUse::auKeep);

private:
    THttpClientOptions options_;
    std::jthread preload_;
    std::unique_ptr<THttpTransport> transport_;
};

} // namespace qr
