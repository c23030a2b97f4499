// Preloaded into the agent by bench-agent (LD_PRELOAD): times every
// curl_easy_perform, the call in which the agent waits for the RA, and
// appends its nanoseconds as one line to the file QR_BENCH_CURL_FILE names.
// Each call writes its own line because the agent ends with _exit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <dlfcn.h>

extern "C" CURLcode curl_easy_perform(CURL* handle) {
    using Perform = CURLcode (*)(CURL*);
    // The agent loads libcurl privately (RTLD_LOCAL) through its HTTP
    // library, so the real function is found through libcurl's own handle,
    // not the global scope. The shim does not link libcurl: that would load
    // it at the agent's start, which is what is being measured.
    static void* const curl = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    static const auto real =
        curl != nullptr ? reinterpret_cast<Perform>(dlsym(curl, "curl_easy_perform")) : nullptr;
    if (real == nullptr)
        return CURLE_FAILED_INIT;
    const auto t0 = std::chrono::steady_clock::now();
    const CURLcode rc = real(handle);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (const char* name = std::getenv("QR_BENCH_CURL_FILE"))
        if (FILE* f = std::fopen(name, "a")) {
            std::fprintf(f, "%lld\n", static_cast<long long>(ns));
            std::fclose(f);
        }
    return rc;
}
