#include "app/HttpClient.h"

#include "app/HttpLibrary.h"

namespace qr {

THttpClient::THttpClient(const THttpClientOptions& options) : options_(options) {}

// The preloading thread, if any, is joined by its own destructor.
THttpClient::~THttpClient() = default;

ByteString THttpClient::Post(const std::string& url, const ByteString& body, TAnswerUse use) {
    if (!transport_)
        transport_ = NewHttpTransport(options_);
    return transport_->Post(url, body, use);
}

} // namespace qr
