// The base of the test modules that sit over a real Cryptoki module (the
// forwarding, lying and timing modules): it loads the real module named by
// an environment variable, hands out a copy of its function list, and lets
// each module replace the entries it changes. An entry left alone calls the
// real module directly; a replaced one forwards through Real().
//
// A module built on it defines kModule and exports nothing itself: the base
// exports C_GetFunctionList.
#pragma once

#include <p11-kit/pkcs11.h>
#include <utility>

namespace qr::p11forward {

struct TModule {
    // The environment variable that names the real module's file.
    const char* RealModuleVariable;
    // Changes the entries of the list handed out, once, right after the real
    // module has loaded; null when nothing changes.
    void (*Override)(CK_FUNCTION_LIST& List);
};

// Defined by each module.
extern const TModule kModule;

// The real module's own entries, for the replaced ones to forward to; set
// before Override runs.
const CK_FUNCTION_LIST& Real();

// How long loading the real module took, in nanoseconds.
long long LoadNanoseconds();

// Hook::Around(name, forward) for one entry: `forward()` calls the real
// module with the caller's arguments and returns its CK_RV.
template <class Hook, auto Member> struct TAround;
template <class Hook, class... A, CK_RV (*CK_FUNCTION_LIST::*Member)(A...)>
struct TAround<Hook, Member> {
    static inline const char* Name = "";
    static CK_RV Call(A... args) {
        return Hook::Around(Name, [&] { return (Real().*Member)(args...); });
    }
};

// Replaces every entry the real module has (all but C_GetFunctionList) with
// one that goes through Hook::Around.
template <class Hook> void AroundEveryCall(CK_FUNCTION_LIST& List) {
    // clang-format off
#define QR_AROUND(fn)                                                                              \
    if (Real().fn != nullptr) {                                                                    \
        TAround<Hook, &CK_FUNCTION_LIST::fn>::Name = #fn;                                          \
        List.fn = &TAround<Hook, &CK_FUNCTION_LIST::fn>::Call;                                     \
    }
    QR_AROUND(C_Initialize) QR_AROUND(C_Finalize) QR_AROUND(C_GetInfo)
    QR_AROUND(C_GetSlotList) QR_AROUND(C_GetSlotInfo) QR_AROUND(C_GetTokenInfo)
    QR_AROUND(C_GetMechanismList) QR_AROUND(C_GetMechanismInfo) QR_AROUND(C_InitToken)
    QR_AROUND(C_InitPIN) QR_AROUND(C_SetPIN) QR_AROUND(C_OpenSession)
    QR_AROUND(C_CloseSession) QR_AROUND(C_CloseAllSessions) QR_AROUND(C_GetSessionInfo)
    QR_AROUND(C_GetOperationState) QR_AROUND(C_SetOperationState) QR_AROUND(C_Login)
    QR_AROUND(C_Logout) QR_AROUND(C_CreateObject) QR_AROUND(C_CopyObject)
    QR_AROUND(C_DestroyObject) QR_AROUND(C_GetObjectSize) QR_AROUND(C_GetAttributeValue)
    QR_AROUND(C_SetAttributeValue) QR_AROUND(C_FindObjectsInit) QR_AROUND(C_FindObjects)
    QR_AROUND(C_FindObjectsFinal) QR_AROUND(C_EncryptInit) QR_AROUND(C_Encrypt)
    QR_AROUND(C_EncryptUpdate) QR_AROUND(C_EncryptFinal) QR_AROUND(C_DecryptInit)
    QR_AROUND(C_Decrypt) QR_AROUND(C_DecryptUpdate) QR_AROUND(C_DecryptFinal)
    QR_AROUND(C_DigestInit) QR_AROUND(C_Digest) QR_AROUND(C_DigestUpdate)
    QR_AROUND(C_DigestKey) QR_AROUND(C_DigestFinal) QR_AROUND(C_SignInit)
    QR_AROUND(C_Sign) QR_AROUND(C_SignUpdate) QR_AROUND(C_SignFinal)
    QR_AROUND(C_SignRecoverInit) QR_AROUND(C_SignRecover) QR_AROUND(C_VerifyInit)
    QR_AROUND(C_Verify) QR_AROUND(C_VerifyUpdate) QR_AROUND(C_VerifyFinal)
    QR_AROUND(C_VerifyRecoverInit) QR_AROUND(C_VerifyRecover) QR_AROUND(C_DigestEncryptUpdate)
    QR_AROUND(C_DecryptDigestUpdate) QR_AROUND(C_SignEncryptUpdate)
    QR_AROUND(C_DecryptVerifyUpdate) QR_AROUND(C_GenerateKey) QR_AROUND(C_GenerateKeyPair)
    QR_AROUND(C_WrapKey) QR_AROUND(C_UnwrapKey) QR_AROUND(C_DeriveKey)
    QR_AROUND(C_SeedRandom) QR_AROUND(C_GenerateRandom) QR_AROUND(C_GetFunctionStatus)
    QR_AROUND(C_CancelFunction) QR_AROUND(C_WaitForSlotEvent)
#undef QR_AROUND
    // clang-format on
}

} // namespace qr::p11forward
