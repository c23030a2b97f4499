// Tag tree load and save over DER inputs of 1 KB to 1 MB, in time per byte,
// with OpenSSL's generic SEQUENCE codec on the same bytes for comparison.
#include "formats/ASN1Tree.h"

#include <benchmark/benchmark.h>
#include <ctime>
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <stdexcept>
#include <string>

namespace {

using qr::ByteString;
using qr::TASN1ConstrainedTag;

// SEQUENCE OF records shaped like certificate fragments (~110 bytes each):
// SEQUENCE { INTEGER, OID, SET { SEQUENCE { OID, UTF8String } },
//            OCTET STRING, BIT STRING }
ByteString MakeInput(std::size_t target) {
    TASN1ConstrainedTag outer;
    outer.SetTagId(0x30);
    std::size_t approx = 4;
    for (std::uint32_t i = 0; approx < target; ++i) {
        auto& rec = outer.AddConstrained(0x30);
        rec.AddSimple(0x02, {0x01, static_cast<std::uint8_t>(i >> 24),
                             static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i), 0x11, 0x22, 0x33});
        rec.AddSimple(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B});
        auto& name = rec.AddConstrained(0x31).AddConstrained(0x30);
        name.AddSimple(0x06, {0x55, 0x04, 0x03});
        const std::string cn = "record " + std::to_string(i);
        name.AddSimple(0x0C, ByteString(cn.begin(), cn.end()));
        rec.AddSimple(0x04, ByteString(32, static_cast<std::uint8_t>(i)));
        ByteString bits(17, 0xA5);
        bits[0] = 0;
        rec.AddSimple(0x03, bits);
        approx += static_cast<std::size_t>(rec.GetEncodedLen());
    }
    return outer.SaveToBytes();
}

struct OpenSslSequence {
    STACK_OF(ASN1_TYPE) * items = nullptr;
    explicit OpenSslSequence(const ByteString& der) {
        const unsigned char* p = der.data();
        items = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
        if (items == nullptr)
            throw std::runtime_error("OpenSSL could not read the benchmark input");
    }
    ~OpenSslSequence() { sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free); }
    OpenSslSequence(const OpenSslSequence&) = delete;
    OpenSslSequence& operator=(const OpenSslSequence&) = delete;
};

void OpenSslLoad(const ByteString& der) {
    const unsigned char* p = der.data();
    STACK_OF(ASN1_TYPE)* s = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(s);
    sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
}

void OpenSslSave(const OpenSslSequence& seq) {
    unsigned char* out = nullptr;
    const int n = i2d_ASN1_SEQUENCE_ANY(seq.items, &out);
    benchmark::DoNotOptimize(n);
    OPENSSL_free(out);
}

// This thread's CPU time: the machine is shared, and wall time would count
// other processes against whichever side happened to run beside them.
double CpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <class Ours, class Theirs>
void Measure(benchmark::State& state, std::size_t bytes, Ours ours, Theirs theirs) {
    const double start = CpuNs();
    for (auto _ : state)
        ours();
    const double oursNs = CpuNs() - start;
    // The same number of rounds through OpenSSL, outside the measured loop.
    const auto iterations = state.iterations();
    const double t0 = CpuNs();
    for (benchmark::IterationCount i = 0; i < iterations; ++i)
        theirs();
    const double theirNs = CpuNs() - t0;

    const double total = static_cast<double>(bytes) * static_cast<double>(iterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["ns_per_byte"] = oursNs / total;
    state.counters["openssl_ns_per_byte"] = theirNs / total;
    // OpenSSL's time over ours, as in the other benchmarks: above 1, we are faster.
    state.counters["openssl/ours"] = oursNs > 0 ? theirNs / oursNs : 0;
    state.counters["input_bytes"] = static_cast<double>(bytes);
}

void BM_TreeLoad(benchmark::State& state) {
    const ByteString der = MakeInput(static_cast<std::size_t>(state.range(0)));
    Measure(
        state, der.size(),
        [&] {
            TASN1ConstrainedTag root;
            if (!root.LoadFromBytes(der))
                state.SkipWithError("load failed");
            benchmark::DoNotOptimize(root);
        },
        [&] { OpenSslLoad(der); });
}

void BM_TreeSave(benchmark::State& state) {
    const ByteString der = MakeInput(static_cast<std::size_t>(state.range(0)));
    TASN1ConstrainedTag root;
    if (!root.LoadFromBytes(der)) {
        state.SkipWithError("load failed");
        return;
    }
    const OpenSslSequence seq(der);
    Measure(
        state, der.size(),
        [&] {
            ByteString out = root.SaveContentToBytes();
            benchmark::DoNotOptimize(out.data());
        },
        [&] { OpenSslSave(seq); });
}

BENCHMARK(BM_TreeLoad)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_TreeSave)->RangeMultiplier(4)->Range(1 << 10, 1 << 20);

} // namespace

BENCHMARK_MAIN();
