// The HTTP library's one entry point and the libcurl transport behind it.
// Only this library links libcurl; the agent loads it when it first needs it.
#include "app/HttpClient.h"

#include <cctype>
#include <curl/curl.h>
#include <string>

namespace qr {

namespace {

struct CurlEasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// A header list, freed as a whole.
class CurlHeaderList {
public:
    void Append(const char* header) {
        curl_slist* grown = curl_slist_append(list_.get(), header);
        if (!grown)
            throw std::bad_alloc();
        (void)list_.release(); // curl_slist_append extended the same list
        list_.reset(grown);
    }
    curl_slist* Get() const noexcept { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

// Where the body callback puts the answer. The callback must not throw: an
// exception would unwind through libcurl's C frames. It stops the transfer
// instead and leaves the reason here.
struct AnswerSink {
    ByteString* out = nullptr; // null: the answer is not kept
    std::size_t received = 0;  // kept or not
    std::size_t limit = 0;
    bool tooLarge = false;
    bool noMemory = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<AnswerSink*>(user);
    const size_t n = size * count;
    sink->received += n;
    if (!sink->out)
        return n;
    if (n > sink->limit - sink->out->size()) {
        sink->tooLarge = true;
        return 0; // any count other than n ends the transfer
    }
    try {
        sink->out->insert(sink->out->end(), data, data + n);
    } catch (...) {
        sink->noMemory = true;
        return 0;
    }
    return n;
}

bool IsHttps(const std::string& url) {
    static constexpr char kScheme[] = "https:";
    if (url.size() < sizeof kScheme - 1)
        return false;
    for (std::size_t i = 0; i + 1 < sizeof kScheme; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
            return false;
    return true;
}

// Wraps the setup calls: a refused option is a fault of this build, not of the RA.
template <typename T> void Set(CURL* h, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK)
        throw EHttpError(curl_easy_strerror(rc));
}

class TCurlTransport final : public THttpTransport {
public:
    explicit TCurlTransport(const THttpClientOptions& options);
    ByteString Post(const std::string& url, const ByteString& body, TAnswerUse use,
                    THttpExchange& exchange) override;

private:
    CurlEasy easy_;
    CurlHeaderList headers_;
    std::size_t maxAnswerBytes_;
};

TCurlTransport::TCurlTransport(const THttpClientOptions& options)
    : maxAnswerBytes_(options.MaxAnswerBytes) {
    easy_.reset(curl_easy_init());
    if (!easy_)
        throw EHttpError("cannot create the HTTP client");
    CURL* h = easy_.get();

    headers_.Append("Content-Type: application/json");
    // curl would otherwise send "Expect: 100-continue" for larger bodies.
    headers_.Append("Expect:");

    Set(h, CURLOPT_HTTPHEADER, headers_.Get());
    Set(h, CURLOPT_USERAGENT, kUserAgent);
    Set(h, CURLOPT_COOKIEFILE, ""); // cookie engine on, in memory only
    Set(h, CURLOPT_FOLLOWLOCATION, 1L);
    Set(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    Set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.CAFile.empty())
        Set(h, CURLOPT_CAINFO, options.CAFile.c_str());
    Set(h, CURLOPT_NOSIGNAL, 1L);
    // Nothing is ever sent twice. On a kept-alive connection that the server
    // closes without answering, libcurl sends the same post again on a new
    // one; each post (and each redirect it follows) gets a connection of its
    // own instead, and a post that goes unanswered fails.
    Set(h, CURLOPT_FORBID_REUSE, 1L);
    Set(h, CURLOPT_CONNECTTIMEOUT_MS, options.ConnectTimeoutMs);
    // A server that holds the connection open without answering, or
    // trickles, fails the transfer rather than freezing the agent.
    Set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Set(h, CURLOPT_LOW_SPEED_TIME, options.StallSeconds);
    Set(h, CURLOPT_WRITEFUNCTION, &CollectBody);
}

ByteString TCurlTransport::Post(const std::string& url, const ByteString& body, TAnswerUse use,
                                THttpExchange& exchange) {
    CURL* h = easy_.get();
    ByteString answer;
    AnswerSink sink;
    sink.out = use == TAnswerUse::auKeep ? &answer : nullptr;
    sink.limit = maxAnswerBytes_;
    char error[CURL_ERROR_SIZE] = {};
    static const char kEmpty[] = "";
    Set(h, CURLOPT_URL, url.c_str());
    // Once on TLS, a redirect must not carry the body, or bring back an
    // answer, in clear.
    Set(h, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url) ? "https" : "http,https");
    Set(h, CURLOPT_POST, 1L);
    Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Set(h, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
    Set(h, CURLOPT_WRITEDATA, &sink);
    Set(h, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(h);
    // The buffers above die with this call: detach them from the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.Status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &exchange.Redirects);
    exchange.ReceivedBytes = sink.received;
    if (sink.tooLarge)
        throw EHttpError("The server's answer is larger than " + std::to_string(maxAnswerBytes_) +
                         " bytes");
    if (sink.noMemory)
        throw EHttpError("Not enough memory for the server's answer");
    if (rc != CURLE_OK) {
        std::string message = error[0] ? error : curl_easy_strerror(rc);
        // curl's own words name only the protocol; say that it was a redirect.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && exchange.Redirects > 0)
            message = "Redirect refused: " + message;
        throw EHttpError(message);
    }
    return answer;
}

} // namespace

} // namespace qr

// Called once, right after loading, by the thread that loads the library:
// libcurl's global set-up (TLS and the other libraries') is part of the
// work a preload hides. Returns libcurl's message, or null when it is ready.
extern "C" const char* QrInitHttp() {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc == CURLE_OK ? nullptr : curl_easy_strerror(rc);
}

// Throws EHttpError when libcurl cannot make a handle with these options.
extern "C" qr::THttpTransport* QrCreateHttpTransport(const qr::THttpClientOptions* options) {
    return std::make_unique<qr::TCurlTransport>(*options).release();
}
