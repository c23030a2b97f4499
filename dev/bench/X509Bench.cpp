// Certificate loading from DER: every certificate of Debian's ca-certificates
// package through TX509Certificate::LoadFromBuffer, beside OpenSSL's d2i_X509
// on the same bytes. The counter "openssl/ours" is OpenSSL's time over ours:
// above 1 means ours is faster. Both sides build the public key: ours creates
// key material for RSA keys, d2i_X509 decodes every key through its provider
// decoders (most of OpenSSL 3.0's time goes there).
#include "certs/PEM.h"
#include "certs/X509.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qr::ByteString;

constexpr const char* kCertificateDir = "/usr/share/ca-certificates/mozilla";

// The DER of every *.crt in the directory, decoded with our own PEM reader;
// sorted by file name so that runs see the same order.
std::vector<ByteString> LoadCertificates() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kCertificateDir))
        if (entry.path().extension() == ".crt")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::vector<ByteString> ders;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const ByteString pem((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
        ByteString der(pem.size());
        std::size_t size = der.size();
        qr::UString label;
        if (qr::PEM::Decode(pem.data(), pem.size(), der.data(), u"", size, label) !=
            qr::PEM::PEM_DECODE_RESULT_OK)
            throw std::runtime_error("cannot decode " + file.string());
        der.resize(size);
        ders.push_back(std::move(der));
    }
    if (ders.empty())
        throw std::runtime_error(std::string("no certificates in ") + kCertificateDir +
                                 " (install ca-certificates)");
    return ders;
}

const std::vector<ByteString>& Certificates() {
    static const std::vector<ByteString> ders = LoadCertificates();
    return ders;
}

// This thread's CPU time: the machine is shared, and wall time would count
// other processes against whichever side happened to run beside them.
double CpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void OursLoadAll(const std::vector<ByteString>& ders) {
    for (const ByteString& der : ders) {
        qr::TX509Certificate cert;
        cert.LoadFromBuffer(der.data(), der.size());
        benchmark::DoNotOptimize(cert.GetKeyMaterial());
    }
}

bool OpenSslLoadAll(const std::vector<ByteString>& ders) {
    bool ok = true;
    for (const ByteString& der : ders) {
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        benchmark::DoNotOptimize(x);
        ok = ok && x != nullptr;
        X509_free(x);
    }
    return ok;
}

// One iteration loads the whole set once; OpenSSL runs the same number of
// rounds after ours, both timed in this thread's CPU time.
void BM_X509Load(benchmark::State& state) {
    const std::vector<ByteString>& ders = Certificates();
    std::size_t bytes = 0;
    for (const ByteString& der : ders)
        bytes += der.size();
    // Certificates that come out with key material: loading creates it for
    // RSA keys, so the count shows that step is inside the measured work.
    int withKey = 0;
    try {
        for (const ByteString& der : ders) {
            qr::TX509Certificate cert;
            cert.LoadFromBuffer(der.data(), der.size());
            withKey += cert.GetKeyMaterial() != nullptr ? 1 : 0;
        }
    } catch (const std::exception& e) {
        state.SkipWithError((std::string("our loader failed: ") + e.what()).c_str());
        return;
    }
    if (!OpenSslLoadAll(ders)) {
        state.SkipWithError("d2i_X509 failed");
        return;
    }

    const double start = CpuNs();
    for (auto _ : state)
        OursLoadAll(ders);
    const double oursNs = CpuNs() - start;
    const auto iterations = state.iterations();
    const double t0 = CpuNs();
    for (benchmark::IterationCount i = 0; i < iterations; ++i)
        OpenSslLoadAll(ders);
    const double theirNs = CpuNs() - t0;

    const double loads = static_cast<double>(ders.size()) * static_cast<double>(iterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * iterations);
    state.counters["certificates"] = static_cast<double>(ders.size());
    state.counters["with_key_material"] = withKey;
    state.counters["ns_per_cert"] = oursNs / loads;
    state.counters["openssl_ns_per_cert"] = theirNs / loads;
    state.counters["openssl/ours"] = oursNs > 0 ? theirNs / oursNs : 0;
}

BENCHMARK(BM_X509Load)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
