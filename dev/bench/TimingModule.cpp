// A Cryptoki module of our own for the request benchmark: it loads the real
// module named by QR_BENCH_REAL_MODULE, hands out a copy of its function list
// whose every entry is timed, and accumulates the time spent inside them. QR_BENCH_MAX_RSA_BITS,
// when set, caps the CKM_RSA_PKCS key size the module reports, so the request flow asks for that
// size.
//
// A program that ends with _exit takes the totals with it, so with
// QR_BENCH_CRYPTOKI_FILE set every C_Finalize appends one line to that file:
// the nanoseconds inside the module since it was loaded, the number of timed
// calls, and the nanoseconds it took to load the real module.
#include "ForwardingBase.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long long> g_insideNs{0};
std::atomic<long long> g_calls{0};

struct TTimed {
    template <class F> static CK_RV Around(const char*, F forward) {
        const auto t0 = std::chrono::steady_clock::now();
        const CK_RV rv = forward();
        g_insideNs += std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
        ++g_calls;
        return rv;
    }
};

CK_RV CappedMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    const CK_RV rv = TTimed::Around(
        "", [&] { return qr::p11forward::Real().C_GetMechanismInfo(slot, type, info); });
    if (rv == CKR_OK && type == CKM_RSA_PKCS)
        if (const char* cap = std::getenv("QR_BENCH_MAX_RSA_BITS"))
            info->ulMaxKeySize = std::strtoul(cap, nullptr, 10);
    return rv;
}

CK_RV FinalizeAndReport(CK_VOID_PTR reserved) {
    const CK_RV rv =
        TTimed::Around("", [&] { return qr::p11forward::Real().C_Finalize(reserved); });
    if (const char* name = std::getenv("QR_BENCH_CRYPTOKI_FILE"))
        if (FILE* f = std::fopen(name, "a")) {
            std::fprintf(f, "%lld %lld %lld\n", g_insideNs.load(), g_calls.load(),
                         qr::p11forward::LoadNanoseconds());
            std::fclose(f);
        }
    return rv;
}

void TimeEveryCall(CK_FUNCTION_LIST& list) {
    qr::p11forward::AroundEveryCall<TTimed>(list);
    list.C_GetMechanismInfo = CappedMechanismInfo;
    list.C_Finalize = FinalizeAndReport;
}

} // namespace

const qr::p11forward::TModule qr::p11forward::kModule = {"QR_BENCH_REAL_MODULE", &TimeEveryCall};

extern "C" {

// Time spent inside the real module's entries, and their count.
long long qrbench_inside_ns() {
    return g_insideNs.load();
}
long long qrbench_calls() {
    return g_calls.load();
}
void qrbench_reset() {
    g_insideNs = 0;
    g_calls = 0;
}

} // extern "C"
