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
    static const auto real = reinterpret_cast<Perform>(dlsym(RTLD_NEXT, "curl_easy_perform"));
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
