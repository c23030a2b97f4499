/*
 * Loads the real Cryptoki module on the first request for the function list and hands out a copy
 * of its list, which the override may change. Later requests reuse that copy. After a failed load
 * g_real stays null, so the next request tries again.
 */
#include "ForwardingBase.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>

namespace qr::p11forward {

namespace {

CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_list;
long long g_loadNs = 0;

bool Load() {
    if (g_real != nullptr)
        return true;
    const char* path = std::getenv(kModule.RealModuleVariable);
    const auto t0 = std::chrono::steady_clock::now();
    // The module is kept until the process ends, as a loader of modules
    // would keep it while any use remains.
    void* lib = path != nullptr && *path != '\0' ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    g_loadNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    if (lib == nullptr)
        return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* real = nullptr;
    if (get == nullptr || get(&real) != CKR_OK || real == nullptr)
        return false;
    // Must come before the override runs, because an override such as AroundEveryCall reads the
    // real entries through Real().
    g_real = real;
    g_list = *real;
    if (kModule.Override != nullptr)
        kModule.Override(g_list);
    return true;
}

} // namespace

const CK_FUNCTION_LIST& Real() {
    return *g_real;
}

long long LoadNanoseconds() {
    return g_loadNs;
}

} // namespace qr::p11forward

extern "C" __attribute__((visibility("default"))) CK_RV
C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!qr::p11forward::Load())
        return CKR_GENERAL_ERROR;
    // The entry copied from the real module would give callers its own list, without the replaced
    // entries.
    qr::p11forward::g_list.C_GetFunctionList = C_GetFunctionList;
    *list = &qr::p11forward::g_list;
    return CKR_OK;
}
