// libcurl reaches the process only through the HTTP library, and only when a
// post needs it or a preload asks for it. This program does not link libcurl
// itself, so its memory map shows when the library came in.
#include "app/HttpClient.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

bool Mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

TEST(HttpLibrary, LoadsOnlyWhenAskedAndItsFailuresAreTheClients) {
    ASSERT_FALSE(Mapped("libcurl")) << "this test must not link libcurl";
    {
        qr::THttpClient client;
        EXPECT_FALSE(Mapped("libqr_app_http")) << "a client alone loads nothing";
    }
    {
        // A client that goes before its delayed preload's time loads nothing
        // and does not wait for that time.
        const auto start = std::chrono::steady_clock::now();
        {
            qr::THttpClient client;
            client.Preload(std::chrono::hours(1));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(Mapped("libqr_app_http"));
    }
    {
        qr::THttpClient client;
        client.Preload();
        client.Preload(); // at most one load
    }                     // the preloading thread is joined here
    EXPECT_TRUE(Mapped("libqr_app_http.so"));
    EXPECT_TRUE(Mapped("libcurl"));

    // The transport's failure crosses the library boundary as the client's
    // own error class. Nothing listens on port 9.
    qr::THttpClientOptions options;
    options.ConnectTimeoutMs = 2000;
    qr::THttpClient client(options);
    try {
        client.Post("http://127.0.0.1:9/", qr::ToBytes("{}"));
        ADD_FAILURE() << "a post to a closed port succeeded";
    } catch (const qr::EHttpError& e) {
        EXPECT_NE(std::string(e.what()).find("Could"), std::string::npos) << e.what();
    }
}

} // namespace
