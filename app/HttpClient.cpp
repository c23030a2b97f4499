/*
 * Sends posts through a transport that is created by the first one and kept for the following
 * ones. Post times each exchange and passes its figures to LogExchange, on success and on failure
 * alike.
 */
#include "app/HttpClient.h"

#include "app/HttpLibrary.h"
#include "platform/DiagnosticLog.h"

#include <chrono>
#include <cstdio>

namespace qr {

THttpClient::THttpClient(const THttpClientOptions& options) : options_(options) {}

// The preloading thread, if any, is joined by its own destructor.
THttpClient::~THttpClient() = default;

namespace {

// One line per exchange: where, what came back, how long it took. Bodies and
// cookies stay out of it.
void LogExchange(const std::string& url, std::size_t sent, const THttpExchange& exchange,
                 std::chrono::steady_clock::duration took, const char* failure) {
    if (!diag::Enabled())
        return;
    char time[32];
    std::snprintf(time, sizeof time, "%.1f ms",
                  std::chrono::duration<double, std::milli>(took).count());
    std::string line = "HTTP POST " + url + ": sent " + std::to_string(sent) + " bytes, ";
    // Status 0 means that no answer arrived, so the line leaves it out.
    if (exchange.Status != 0)
        line += "status " + std::to_string(exchange.Status) + ", ";
    line += "received " + std::to_string(exchange.ReceivedBytes) + " bytes, " +
            std::to_string(exchange.Redirects) + " redirects, " + time;
    if (failure)
        diag::Error(line + "; failed: " + failure);
    else
        diag::Info(line);
}

} // namespace

ByteString THttpClient::Post(const std::string& url, const ByteString& body, TAnswerUse use) {
    const auto start = std::chrono::steady_clock::now();
    // Declared outside the try so that the handler can still log how far a failed exchange got.
    THttpExchange exchange;
    try {
        // If creation throws, transport_ stays null and the next Post tries again. The time logged
        // for the first post includes this creation.
        if (!transport_)
            transport_ = NewHttpTransport(options_);
        ByteString answer = transport_->Post(url, body, use, exchange);
        LogExchange(url, body.size(), exchange, std::chrono::steady_clock::now() - start, nullptr);
        return answer;
    } catch (const std::exception& e) {
        LogExchange(url, body.size(), exchange, std::chrono::steady_clock::now() - start, e.what());
        // Rethrows the same exception, so callers still see its own type, such as EHttpError.
        throw;
    }
}

} // namespace qr
