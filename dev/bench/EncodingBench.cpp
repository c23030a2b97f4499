// Base64 encode, Base64 decode and PEM decode, each beside the same work done
// by OpenSSL's libcrypto. The counter "openssl/ours" is OpenSSL's time over
// ours for the same input: above 1 means ours is faster.
#include "certs/PEM.h"
#include "formats/Encoding.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <random>
#include <string>

namespace {

using qr::ByteString;

// The generator is seeded with the size, so a given size yields the same bytes on each call;
// paired benchmarks such as Base64Encode and Base64EncodeOpenSsl therefore work on identical
// input.
ByteString RandomBytes(std::size_t size) {
    std::mt19937 rng(static_cast<unsigned>(size));
    ByteString b(size);
    for (auto& c : b)
        c = static_cast<std::uint8_t>(rng());
    return b;
}

// The call with a null output only asks for the size; the second fills the buffer. The result is
// not trimmed afterwards, so the size query has to give the exact length.
ByteString Base64Of(const ByteString& data, bool wrap) {
    std::size_t size = 0;
    qr::Base64Encode(data.data(), data.size(), nullptr, size, wrap);
    ByteString out(size);
    qr::Base64Encode(data.data(), data.size(), out.data(), size, wrap);
    return out;
}

ByteString PemOf(const ByteString& data) {
    std::size_t size = 0;
    qr::PEM::Encode(data.data(), data.size(), nullptr, size, u"CERTIFICATE", false, u"");
    ByteString out(size);
    qr::PEM::Encode(data.data(), data.size(), out.data(), size, u"CERTIFICATE", false, u"");
    return out;
}

// Times n runs of f in nanoseconds.
template <typename F> double Time(int n, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        f();
    // This is the total for all n runs, not a mean, so two results compare only when n was the
    // same.
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

// Runs ours in the benchmark loop, then both side by side for the ratio.
template <typename Ours, typename Theirs>
void Compare(benchmark::State& state, std::size_t bytes, Ours&& ours, Theirs&& theirs) {
    for (auto _ : state)
        ours();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // At least 50 runs, so a slow case still gives a usable ratio: 12 iterations become 50, while
    // 200000 stay as they are.
    const int n = static_cast<int>(std::max<benchmark::IterationCount>(state.iterations(), 50));
    double tOurs = 0, tTheirs = 0;
    // The sides alternate over three rounds, so a drift in machine speed falls on both. This
    // happens after the state loop and does not enter the reported time.
    for (int round = 0; round < 3; ++round) {
        tTheirs += Time(n, theirs);
        tOurs += Time(n, ours);
    }
    state.counters["openssl/ours"] = tTheirs / tOurs;
}

// ---- Base64 encode, one run without line breaks ----

void Base64Encode(benchmark::State& state) {
    const ByteString data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    // For 65536 bytes this gives 21845 * 4 + 8 = 87388, enough for the 87384 characters and the
    // NUL that EVP_EncodeBlock appends.
    ByteString out(data.size() / 3 * 4 + 8);
    auto ours = [&] {
        // The call takes size by reference, so each run sets it to the full capacity again.
        std::size_t size = out.size();
        qr::Base64Encode(data.data(), data.size(), out.data(), size, false);
        benchmark::DoNotOptimize(out.data());
    };
    auto theirs = [&] {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size())));
    };
    Compare(state, data.size(), ours, theirs);
}

void Base64EncodeOpenSsl(benchmark::State& state) {
    const ByteString data = RandomBytes(static_cast<std::size_t>(state.range(0)));
    ByteString out(data.size() / 3 * 4 + 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// ---- Base64 decode: strict, size query then decode ----

void Base64Decode(benchmark::State& state) {
    const ByteString text = Base64Of(RandomBytes(static_cast<std::size_t>(state.range(0))), false);
    // EVP_DecodeBlock counts padding as data: 65536 bytes become 87384 characters, which it
    // decodes to 65538 bytes, two more than went in.
    ByteString out(text.size() / 4 * 3 + 3);
    auto ours = [&] {
        // Ours is charged for both calls, while EVP_DecodeBlock needs one because it takes no size
        // query.
        std::size_t size = 0;
        qr::Base64Decode(text.data(), text.size(), nullptr, size);
        qr::Base64Decode(text.data(), text.size(), out.data(), size);
        benchmark::DoNotOptimize(size);
    };
    auto theirs = [&] {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(out.data(), text.data(), static_cast<int>(text.size())));
    };
    Compare(state, text.size(), ours, theirs);
}

void Base64DecodeOpenSsl(benchmark::State& state) {
    const ByteString text = Base64Of(RandomBytes(static_cast<std::size_t>(state.range(0))), false);
    ByteString out(text.size() / 4 * 3 + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(out.data(), text.data(), static_cast<int>(text.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- PEM decode: CR LF lines of 64, as the agent's certificates come ----

void PemReadBio(const ByteString& text) {
    // The BIO reads text in place without copying it, so text must outlive it.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio allocates name, header and data, which the caller must free. It undoes only the
    // PEM armour and parses no certificate, so random bytes serve as content.
    benchmark::DoNotOptimize(PEM_read_bio(bio, &name, &header, &data, &len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
}

void PemDecode(benchmark::State& state) {
    const ByteString text = PemOf(RandomBytes(static_cast<std::size_t>(state.range(0))));
    // Like the loader: ask for the size, allocate once, decode.
    auto ours = [&] {
        std::size_t size = 0;
        qr::UString label;
        qr::PEM::Decode(text.data(), text.size(), nullptr, u"", size, label);
        // The allocation stays inside the timed work, since PEM_read_bio allocates its output too.
        ByteString out(size);
        qr::PEM::Decode(text.data(), text.size(), out.data(), u"", size, label);
        benchmark::DoNotOptimize(out.data());
    };
    auto theirs = [&] {
        PemReadBio(text);
    };
    // Throughput counts the PEM text read, not the bytes decoded from it.
    Compare(state, text.size(), ours, theirs);
}

void PemDecodeOpenSsl(benchmark::State& state) {
    const ByteString text = PemOf(RandomBytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
        PemReadBio(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A certificate's size and a large blob.
BENCHMARK(Base64Encode)->Arg(1500)->Arg(1 << 16);
// 1500 divides by 3 and encodes without padding; 65536 leaves one byte over and ends in two
// padding characters, so both endings are measured.
BENCHMARK(Base64EncodeOpenSsl)->Arg(1500)->Arg(1 << 16);
BENCHMARK(Base64Decode)->Arg(1500)->Arg(1 << 16);
BENCHMARK(Base64DecodeOpenSsl)->Arg(1500)->Arg(1 << 16);
BENCHMARK(PemDecode)->Arg(1500)->Arg(1 << 16);
BENCHMARK(PemDecodeOpenSsl)->Arg(1500)->Arg(1 << 16);

} // namespace

BENCHMARK_MAIN();
