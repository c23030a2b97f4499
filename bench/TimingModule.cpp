// A Cryptoki module of our own for the request benchmark: it loads the real
// module named by QR_BENCH_REAL_MODULE, hands out a copy of its function list
// whose entries on the request path are timed, and accumulates the time spent
// inside them. QR_BENCH_MAX_RSA_BITS, when set, caps the CKM_RSA_PKCS key
// size the module reports, so the request flow asks for that size.
//
// A program that ends with _exit takes the totals with it, so with
// QR_BENCH_CRYPTOKI_FILE set every C_Finalize appends one line to that file:
// the nanoseconds inside the module since it was loaded, the number of timed
// calls, and the nanoseconds it took to load the real module.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

namespace {

std::atomic<long long> g_insideNs{0};
std::atomic<long long> g_calls{0};
long long g_loadNs = 0;
CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_list;

template <auto Member> struct Timed;
template <class... A, CK_RV (*CK_FUNCTION_LIST::*Member)(A...)> struct Timed<Member> {
    static CK_RV Call(A... args) {
        const auto t0 = std::chrono::steady_clock::now();
        const CK_RV rv = (g_real->*Member)(args...);
        g_insideNs += std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
        ++g_calls;
        return rv;
    }
};

CK_RV CappedMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    const CK_RV rv = Timed<&CK_FUNCTION_LIST::C_GetMechanismInfo>::Call(slot, type, info);
    if (rv == CKR_OK && type == CKM_RSA_PKCS)
        if (const char* cap = std::getenv("QR_BENCH_MAX_RSA_BITS"))
            info->ulMaxKeySize = std::strtoul(cap, nullptr, 10);
    return rv;
}

CK_RV FinalizeAndReport(CK_VOID_PTR reserved) {
    const CK_RV rv = Timed<&CK_FUNCTION_LIST::C_Finalize>::Call(reserved);
    if (const char* name = std::getenv("QR_BENCH_CRYPTOKI_FILE"))
        if (FILE* f = std::fopen(name, "a")) {
            std::fprintf(f, "%lld %lld %lld\n", g_insideNs.load(), g_calls.load(), g_loadNs);
            std::fclose(f);
        }
    return rv;
}

bool Load() {
    if (g_real != nullptr)
        return true;
    const char* path = std::getenv("QR_BENCH_REAL_MODULE");
    const auto t0 = std::chrono::steady_clock::now();
    void* lib = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    g_loadNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (lib == nullptr)
        return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (get == nullptr || get(&g_real) != CKR_OK)
        return false;
    g_list = *g_real;
#define TIME(name) g_list.name = &Timed<&CK_FUNCTION_LIST::name>::Call;
    TIME(C_Initialize)
    TIME(C_Finalize)
    TIME(C_GetInfo)
    TIME(C_GetSlotList)
    TIME(C_GetSlotInfo)
    TIME(C_GetTokenInfo)
    TIME(C_GetMechanismList)
    TIME(C_OpenSession)
    TIME(C_CloseSession)
    TIME(C_GetSessionInfo)
    TIME(C_Login)
    TIME(C_Logout)
    TIME(C_GetAttributeValue)
    TIME(C_FindObjectsInit)
    TIME(C_FindObjects)
    TIME(C_FindObjectsFinal)
    TIME(C_GenerateKeyPair)
    TIME(C_SignInit)
    TIME(C_Sign)
    TIME(C_SignUpdate)
    TIME(C_SignFinal)
#undef TIME
    g_list.C_GetMechanismInfo = CappedMechanismInfo;
    g_list.C_Finalize = FinalizeAndReport;
    return true;
}

} // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!Load())
        return CKR_GENERAL_ERROR;
    g_list.C_GetFunctionList = C_GetFunctionList;
    *list = &g_list;
    return CKR_OK;
}

// Time spent inside the real module's timed entries, and their count.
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
