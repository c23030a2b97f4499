// The HTTP client on Windows: one WinHTTP session for the whole run (its
// cookies kept in memory with it), the system's proxy settings and
// certificate store, and the limits the agent holds on every system.
#include "app/HttpLibrary.h"
#include "platform/WinText.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <memory>
#include <string>
#include <windows.h>
#include <winhttp.h>

namespace qr {

namespace {

struct InternetDeleter {
    void operator()(HINTERNET h) const noexcept { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

struct GlobalDeleter {
    void operator()(wchar_t* p) const noexcept { GlobalFree(p); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalDeleter>;

std::string Trimmed(std::string text) {
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// WinHTTP's own words for an error code (its messages live in winhttp.dll),
// ours for the common ones where the system has none.
std::string Reason(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), code, 0,
                                   reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr)
        text = Trimmed(Utf8FromWide(std::wstring_view(buffer, n)));
    LocalFree(buffer);
    if (text.empty()) {
        switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:
            text = "The operation timed out";
            break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            text = "The server name or address could not be resolved";
            break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            text = "A connection with the server could not be established";
            break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            text = "The connection with the server was reset or terminated";
            break;
        case ERROR_WINHTTP_INVALID_URL:
            text = "The URL is invalid";
            break;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            text = "The URL uses a scheme other than http or https";
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
            text = "The server's certificate is not valid or not trusted";
            break;
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            text = "The server's certificate does not name this host";
            break;
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            text = "The server's certificate has expired or is not yet valid";
            break;
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            text = "The server's certificate comes from an untrusted authority";
            break;
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            text = "The secure channel could not be established";
            break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            text = "The server's response could not be parsed";
            break;
        default:
            text = "WinHTTP failed";
        }
    }
    return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// One parsed address.
struct TUrl {
    std::wstring Scheme; // lower case: http or https
    std::wstring Host;
    INTERNET_PORT Port = 0;
    std::wstring PathAndQuery;
    std::wstring Text;

    bool Secure() const { return Scheme == L"https"; }
    std::string Where() const { return Utf8FromWide(Host) + " port " + std::to_string(Port); }
};

TUrl ParseUrl(const std::wstring& text) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts))
        throw EHttpError("Cannot use the address " + Utf8FromWide(text) + ": " +
                         Reason(GetLastError()));
    TUrl url;
    url.Scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
    std::transform(url.Scheme.begin(), url.Scheme.end(), url.Scheme.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    if (url.Scheme != L"http" && url.Scheme != L"https")
        throw EHttpError("Cannot use the address " + Utf8FromWide(text) + ": " +
                         Reason(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    url.Host.assign(parts.lpszHostName, parts.dwHostNameLength);
    url.Port = parts.nPort;
    url.PathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    url.PathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (url.PathAndQuery.empty())
        url.PathAndQuery = L"/";
    url.Text = text;
    return url;
}

// A Location header's target, relative to the address that answered.
std::wstring Resolve(const TUrl& base, const std::wstring& location) {
    if (location.find(L"://") != std::wstring::npos)
        return location;
    const std::wstring origin =
        base.Scheme + L"://" + base.Host + L":" + std::to_wstring(base.Port);
    if (location.rfind(L"//", 0) == 0)
        return base.Scheme + L":" + location;
    if (location.rfind(L"/", 0) == 0)
        return origin + location;
    std::wstring path = base.PathAndQuery.substr(0, base.PathAndQuery.find(L'?'));
    return origin + path.substr(0, path.rfind(L'/') + 1) + location;
}

class TWinHttpTransport final : public THttpTransport {
public:
    explicit TWinHttpTransport(const THttpClientOptions& options);
    ByteString Post(const std::string& url, const ByteString& body, TAnswerUse use,
                    THttpExchange& exchange) override;

private:
    void UseSystemProxy(HINTERNET request, const TUrl& url) const;
    ByteString Read(HINTERNET request, const TUrl& url, TAnswerUse use) const;
    [[noreturn]] void Fail(DWORD code, const TUrl& url, bool connected) const;

    Internet session_;
    bool automaticProxy_ = true;
    THttpClientOptions options_;
};

TWinHttpTransport::TWinHttpTransport(const THttpClientOptions& options) : options_(options) {
    if (!options.CAFile.empty())
        throw EHttpError("A CA file is not used on Windows: the server's certificate is checked "
                         "against the certificate store");
    const std::wstring agent = WideFromUtf8(kUserAgent);
    // The system's proxy settings as the system itself resolves them; before
    // Windows 8.1 that access type is refused, and the user's settings are
    // applied to each request instead.
    session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
        automaticProxy_ = false;
        session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_)
        throw EHttpError("Cannot create the HTTP client: " + Reason(GetLastError()));
    // Name lookup keeps the resolver's own limit. The connection has the
    // connect limit; sending, receiving and the wait for the answer's headers
    // (an option of its own) wait at most the stall limit for any progress.
    const int stallMs = static_cast<int>(options.StallSeconds * 1000);
    DWORD headersMs = static_cast<DWORD>(stallMs);
    if (!WinHttpSetTimeouts(session_.get(), 0, static_cast<int>(options.ConnectTimeoutMs), stallMs,
                            stallMs) ||
        !WinHttpSetOption(session_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersMs,
                          sizeof headersMs))
        throw EHttpError("Cannot set the HTTP client's time limits: " + Reason(GetLastError()));
}

void TWinHttpTransport::UseSystemProxy(HINTERNET request, const TUrl& url) const {
    if (automaticProxy_)
        return;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&user))
        return; // no settings: a direct connection
    const GlobalText autoConfig(user.lpszAutoConfigUrl), proxy(user.lpszProxy),
        bypass(user.lpszProxyBypass);
    WINHTTP_PROXY_INFO info{};
    if (user.fAutoDetect || autoConfig) {
        WINHTTP_AUTOPROXY_OPTIONS how{};
        how.dwFlags = autoConfig ? WINHTTP_AUTOPROXY_CONFIG_URL : WINHTTP_AUTOPROXY_AUTO_DETECT;
        how.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        how.lpszAutoConfigUrl = autoConfig.get();
        how.fAutoLogonIfChallenged = TRUE;
        if (WinHttpGetProxyForUrl(session_.get(), url.Text.c_str(), &how, &info)) {
            const GlobalText found(info.lpszProxy), foundBypass(info.lpszProxyBypass);
            WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
            return;
        }
    }
    if (proxy) {
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        info.lpszProxy = proxy.get();
        info.lpszProxyBypass = bypass.get();
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    }
}

void TWinHttpTransport::Fail(DWORD code, const TUrl& url, bool connected) const {
    const std::string reason = Reason(code);
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: // the socket's own code, which wine's WinHTTP passes on
        if (connected)
            throw EHttpError("Operation too slow: " + url.Where() + " sent less than 1 byte per " +
                             "second for " + std::to_string(options_.StallSeconds) +
                             " seconds: " + reason);
        throw EHttpError("Timeout was reached connecting to " + url.Where() + ": " + reason);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        throw EHttpError("Could not resolve host " + Utf8FromWide(url.Host) + ": " + reason);
    case ERROR_WINHTTP_CANNOT_CONNECT:
        throw EHttpError("Failed to connect to " + url.Where() + ": " + reason);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        throw EHttpError("TLS with " + url.Where() + " failed: " + reason);
    default:
        throw EHttpError("The exchange with " + url.Where() + " failed: " + reason);
    }
}

ByteString TWinHttpTransport::Read(HINTERNET request, const TUrl& url, TAnswerUse use) const {
    ByteString answer;
    // An answer not kept is not read at all: closing the request drops it.
    if (use == TAnswerUse::auDiscard)
        return answer;
    // The stall limit: besides each read's own time limit, the answer must
    // bring at least 1 byte per second over every stretch of that length.
    using Clock = std::chrono::steady_clock;
    const auto window = std::chrono::seconds(options_.StallSeconds);
    auto windowStart = Clock::now();
    std::size_t windowBytes = 0;
    unsigned char buffer[65536];
    for (;;) {
        // What has come, at most a buffer: a read of more could wait for
        // bytes a trickling server has not sent.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available))
            Fail(GetLastError(), url, true);
        if (available == 0)
            return answer;
        DWORD n = 0;
        if (!WinHttpReadData(request, buffer, std::min<DWORD>(available, sizeof buffer), &n))
            Fail(GetLastError(), url, true);
        if (n == 0)
            return answer;
        if (n > options_.MaxAnswerBytes - answer.size())
            throw EHttpError("The server's answer is larger than " +
                             std::to_string(options_.MaxAnswerBytes) + " bytes");
        answer.insert(answer.end(), buffer, buffer + n);
        windowBytes += n;
        const auto now = Clock::now();
        if (now - windowStart >= window) {
            if (windowBytes < static_cast<std::size_t>(options_.StallSeconds))
                Fail(ERROR_WINHTTP_TIMEOUT, url, true);
            windowStart = now;
            windowBytes = 0;
        }
    }
}

ByteString TWinHttpTransport::Post(const std::string& address, const ByteString& body,
                                   TAnswerUse use, THttpExchange& exchange) {
    TUrl url = ParseUrl(WideFromUtf8(address));
    const bool fromHttps = url.Secure();
    std::wstring verb = L"POST";
    for (long redirects = 0;; exchange.Redirects = ++redirects) {
        const Internet connection(WinHttpConnect(session_.get(), url.Host.c_str(), url.Port, 0));
        if (!connection)
            Fail(GetLastError(), url, false);
        const Internet request(WinHttpOpenRequest(
            connection.get(), verb.c_str(), url.PathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, url.Secure() ? WINHTTP_FLAG_SECURE : 0));
        if (!request)
            Fail(GetLastError(), url, false);
        // Redirects are followed here, where their number and their scheme
        // are checked. Nothing is ever sent twice: a request on a kept-alive
        // connection that the server has closed may be sent again on a new
        // one, so each request gets a connection of its own.
        DWORD feature = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
        UseSystemProxy(request.get(), url);

        const bool post = verb == L"POST";
        static const wchar_t kHeaders[] = L"Content-Type: application/json\r\n";
        void* data = post && !body.empty() ? const_cast<std::uint8_t*>(body.data()) : nullptr;
        const auto size = static_cast<DWORD>(post ? body.size() : 0);
        if (!WinHttpSendRequest(request.get(), kHeaders, static_cast<DWORD>(-1), data, size, size,
                                0))
            Fail(GetLastError(), url, false);
        if (!WinHttpReceiveResponse(request.get(), nullptr))
            Fail(GetLastError(), url, true);

        DWORD status = 0;
        DWORD statusSize = sizeof status;
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                            WINHTTP_NO_HEADER_INDEX);
        exchange.Status = static_cast<long>(status);
        std::wstring location;
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            // The first call tells the size (in bytes) when there is a Location.
            DWORD bytes = 0;
            WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
            location.resize(bytes / sizeof(wchar_t) + 1);
            if (bytes == 0 || !WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION,
                                                   WINHTTP_HEADER_NAME_BY_INDEX, location.data(),
                                                   &bytes, WINHTTP_NO_HEADER_INDEX))
                location.clear();
            else
                location.resize(bytes / sizeof(wchar_t));
        }
        if (location.empty()) {
            ByteString answer = Read(request.get(), url, use);
            exchange.ReceivedBytes = answer.size();
            return answer;
        }

        if (redirects == kMaxRedirects)
            throw EHttpError("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
        const std::wstring next = Resolve(url, location);
        TUrl target = ParseUrl(next);
        // Once on TLS, a redirect must not carry the body, or bring back an
        // answer, in clear.
        if (fromHttps && !target.Secure())
            throw EHttpError("Redirect refused: " + url.Where() + " redirected from https to " +
                             Utf8FromWide(next));
        // As browsers do: 307 and 308 repeat the request, the others continue
        // with a GET.
        if (status != 307 && status != 308)
            verb = L"GET";
        url = std::move(target);
    }
}

} // namespace

// winhttp.dll is a system library, mapped with the program at its start:
// there is nothing to load ahead of the first post.
void THttpClient::Preload(std::chrono::milliseconds) {}

std::unique_ptr<THttpTransport> NewHttpTransport(const THttpClientOptions& options) {
    return std::make_unique<TWinHttpTransport>(options);
}

} // namespace qr
