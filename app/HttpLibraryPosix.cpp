#include "app/HttpLibrary.h"
#include "platform/PrivateLibrary.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qr {

namespace {

using InitHttp = const char* (*)();
using CreateTransport = THttpTransport* (*)(const THttpClientOptions*);

// The HTTP library, loaded once and kept for the rest of the process:
// libcurl's own libraries are not made to be unloaded and loaded again.
struct THttpLibrary {
    TPrivateLibrary Library;
    CreateTransport Create = nullptr;
    std::string Failure; // why Create is null
};

const THttpLibrary& HttpLibrary() noexcept {
    // A static's first use is thread-safe: a Post that comes while Preload's
    // thread is loading waits here for the same library.
    static const THttpLibrary library = []() noexcept {
        THttpLibrary loaded;
        try {
            loaded.Library = TPrivateLibrary::Load(QR_HTTP_LIBRARY);
            const auto init = loaded.Library.Resolve<InitHttp>("QrInitHttp");
            const auto create = loaded.Library.Resolve<CreateTransport>("QrCreateHttpTransport");
            if (init == nullptr || create == nullptr)
                loaded.Failure = "The HTTP library cannot be loaded from " + loaded.Library.Path() +
                                 ": " + loaded.Library.Reason();
            else if (const char* failure = init())
                loaded.Failure = std::string("The HTTP library cannot be set up: ") + failure;
            else
                loaded.Create = create;
        } catch (...) {
            loaded.Create = nullptr; // out of memory; Post says it generally
        }
        return loaded;
    }();
    return library;
}

} // namespace

void THttpClient::Preload(std::chrono::milliseconds After) {
    if (transport_ || preload_.joinable())
        return;
    try {
        preload_ = std::jthread([After](std::stop_token Stop) {
            if (After.count() > 0) {
                std::mutex lock;
                std::condition_variable_any never;
                std::unique_lock<std::mutex> held(lock);
                never.wait_for(held, Stop, After, [] { return false; });
                if (Stop.stop_requested())
                    return;
            }
            HttpLibrary();
        });
    } catch (const std::exception&) {
        // No thread to spare: the first post loads the library itself.
    }
}

std::unique_ptr<THttpTransport> NewHttpTransport(const THttpClientOptions& options) {
    const THttpLibrary& library = HttpLibrary();
    if (library.Create == nullptr)
        throw EHttpError(library.Failure.empty() ? "The HTTP library cannot be loaded"
                                                 : library.Failure);
    return std::unique_ptr<THttpTransport>(library.Create(&options));
}

} // namespace qr
