// bench-request: the time the program itself spends in one `request` (the
// GENERATE token steps) on SoftHSMv2, apart from the time inside Cryptoki,
// beside pkcs11-tool --keypairgen doing the key-pair part of the same job.
// Cryptoki time is measured by our timing module (TimingModule.cpp), loaded
// in place of SoftHSM and forwarding to it. Keys are 2048-bit.
#include "app/GenerateToken.h"
#include "support/ScriptedFrontEnd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr const char* kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";
// PIN of a token that lives only in the benchmark's temporary folder.
constexpr const char* kPin = "4711";
constexpr int kRounds = 10;

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main() {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/qr-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const fs::path dir = tmpl;
    fs::create_directory(dir / "tokens");
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    setenv("QR_BENCH_REAL_MODULE", kSoftHSM, 1);
    setenv("QR_BENCH_MAX_RSA_BITS", "2048", 1);
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system(("softhsm2-util --init-token --free --label qr-bench --pin " +
                     std::string(kPin) + " --so-pin 5678" + quiet)
                        .c_str()) != 0)
        return 1;

    const std::string timing = QR_BENCH_TIMING_MODULE;
    void* lib = dlopen(timing.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto inside = reinterpret_cast<long long (*)()>(dlsym(lib, "qrbench_inside_ns"));
    auto calls = reinterpret_cast<long long (*)()>(dlsym(lib, "qrbench_calls"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(lib, "qrbench_reset"));

    // The initialised token is the first slot SoftHSM lists.
    double totalMs = 0, insideMs = 0;
    long long callCount = 0;
    for (int i = 0; i < kRounds; ++i) {
        reset();
        const auto t0 = std::chrono::steady_clock::now();
        qr::ui::TScriptedFrontEnd frontEnd;
        frontEnd.ReaderAnswers.push_back({qr::ui::mrOk, 0});
        frontEnd.PinAnswers.push_back({qr::ui::mrOk, kPin});
        const qr::ByteString pem =
            qr::GenerateRequestOnToken(qr::Utf8ToUtf16(timing), frontEnd,
                                       u"/C=PL/O=Firma/CN=Jan Nowak",
                                       u"bench-" + qr::Utf8ToUtf16(std::to_string(i)))
                .Pem;
        const auto t1 = std::chrono::steady_clock::now();
        if (pem.empty()) {
            std::fprintf(stderr, "no request\n");
            return 1;
        }
        totalMs += Ms(t1 - t0);
        insideMs += inside() / 1e6;
        callCount += calls();
    }
    std::printf("request (2048-bit RSA, SoftHSMv2), mean of %d runs:\n", kRounds);
    std::printf("  total %.2f ms, inside Cryptoki %.2f ms (%lld calls), our own %.3f ms\n",
                totalMs / kRounds, insideMs / kRounds, callCount / kRounds,
                (totalMs - insideMs) / kRounds);

    // The key-pair part of the same job with OpenSC's pkcs11-tool (a process
    // of its own each time: start-up and module loading included).
    double toolMs = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const int rc =
            std::system(("pkcs11-tool --module " + std::string(kSoftHSM) +
                         " --token-label qr-bench --login --pin " + kPin +
                         " --keypairgen --key-type rsa:2048 --id " + std::to_string(10 + i) + quiet)
                            .c_str());
        toolMs += Ms(std::chrono::steady_clock::now() - t0);
        if (rc != 0) {
            std::fprintf(stderr, "pkcs11-tool --keypairgen failed\n");
            return 1;
        }
    }
    std::printf("pkcs11-tool --keypairgen --key-type rsa:2048: %.2f ms per run\n",
                toolMs / kRounds);
    std::printf("openssl req with the token key needs a PKCS#11 engine or provider package,\n"
                "which this machine does not have: only the key-pair part is compared.\n");
    fs::remove_all(dir);
    return 0;
}
