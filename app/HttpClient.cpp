#include "app/HttpClient.h"

#include <curl/curl.h>
#include <mutex>

namespace qr {

void CurlEasyDeleter::operator()(CURL* h) const noexcept {
    curl_easy_cleanup(h);
}

void CurlSlistDeleter::operator()(curl_slist* l) const noexcept {
    curl_slist_free_all(l);
}

void CurlHeaderList::Append(const char* header) {
    curl_slist* grown = curl_slist_append(list_.get(), header);
    if (!grown)
        throw std::bad_alloc();
    (void)list_.release(); // curl_slist_append extended the same list
    list_.reset(grown);
}

namespace {

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<ByteString*>(user);
    const size_t n = size * count;
    out->insert(out->end(), data, data + n);
    return n;
}

// Wraps the setup calls: a refused option is a fault of this build, not of the RA.
template <typename T> void Set(CURL* h, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc != CURLE_OK)
        throw EHttpError(curl_easy_strerror(rc));
}

} // namespace

THttpClient::THttpClient() {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
    Set(h, CURLOPT_MAXREDIRS, 10L);
    Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    Set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    Set(h, CURLOPT_NOSIGNAL, 1L);
    Set(h, CURLOPT_WRITEFUNCTION, &CollectBody);
}

ByteString THttpClient::Post(const std::string& url, const ByteString& body) {
    CURL* h = easy_.get();
    ByteString answer;
    char error[CURL_ERROR_SIZE] = {};
    static const char kEmpty[] = "";
    Set(h, CURLOPT_URL, url.c_str());
    Set(h, CURLOPT_POST, 1L);
    Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Set(h, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
    Set(h, CURLOPT_WRITEDATA, &answer);
    Set(h, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(h);
    // The buffers above die with this call: detach them from the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    if (rc != CURLE_OK)
        throw EHttpError(error[0] ? error : curl_easy_strerror(rc));
    return answer;
}

} // namespace qr
