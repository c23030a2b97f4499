/*
 * Turns Cryptoki result codes and function indexes into readable text and raises failures as
 * EPKCS11Error. Two constant tables feed it: one finds a function name by position, the other
 * finds a result name by binary search on its value. A failed call's result reaches
 * PKCS11CheckError, which combines both lookups into one message and throws.
 * PKCS11ImpossibleAnswer throws the same exception type for a value the caller refuses to accept,
 * whatever the call returned. The code changes no shared state, so the calls need no particular
 * order.
 */
#include "pkcs11/PKCS11Errors.h"

#include <algorithm>
#include <utility>

namespace qr {

// A name's position is its function index: C_Initialize is 0 and C_Login is 18. Inserting,
// dropping or swapping an entry makes messages name the wrong function. Too many names fail to
// compile, but too few compile and leave null pointers at the end, which FunctionName would hand
// out as text.
const std::array<const char*, PKCS11_FUNC_COUNT> PKCS11_FuncNames = {
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetFunctionList",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_GetMechanismList",
    "C_GetMechanismInfo",
    "C_InitToken",
    "C_InitPIN",
    "C_SetPIN",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_GetOperationState",
    "C_SetOperationState",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_EncryptInit",
    "C_Encrypt",
    "C_EncryptUpdate",
    "C_EncryptFinal",
    "C_DecryptInit",
    "C_Decrypt",
    "C_DecryptUpdate",
    "C_DecryptFinal",
    "C_DigestInit",
    "C_Digest",
    "C_DigestUpdate",
    "C_DigestKey",
    "C_DigestFinal",
    "C_SignInit",
    "C_Sign",
    "C_SignUpdate",
    "C_SignFinal",
    "C_SignRecoverInit",
    "C_SignRecover",
    "C_VerifyInit",
    "C_Verify",
    "C_VerifyUpdate",
    "C_VerifyFinal",
    "C_VerifyRecoverInit",
    "C_VerifyRecover",
    "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate",
    "C_GenerateKey",
    "C_GenerateKeyPair",
    "C_WrapKey",
    "C_UnwrapKey",
    "C_DeriveKey",
    "C_SeedRandom",
    "C_GenerateRandom",
    "C_GetFunctionStatus",
    "C_CancelFunction",
    "C_WaitForSlotEvent",
};

namespace {

// The return values of Cryptoki version 2.20, sorted by value. CKR_DOMAIN_PARAMS_INVALID
// is left out on purpose: it is reported by number like any unknown value.
constexpr std::pair<unsigned long, const char*> kResultNames[] = {
    {0x000, "CKR_OK"},
    {0x001, "CKR_CANCEL"},
    {0x002, "CKR_HOST_MEMORY"},
    {0x003, "CKR_SLOT_ID_INVALID"},
    {0x005, "CKR_GENERAL_ERROR"},
    {0x006, "CKR_FUNCTION_FAILED"},
    {0x007, "CKR_ARGUMENTS_BAD"},
    {0x008, "CKR_NO_EVENT"},
    {0x009, "CKR_NEED_TO_CREATE_THREADS"},
    {0x00A, "CKR_CANT_LOCK"},
    {0x010, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x011, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x012, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x013, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x020, "CKR_DATA_INVALID"},
    {0x021, "CKR_DATA_LEN_RANGE"},
    {0x030, "CKR_DEVICE_ERROR"},
    {0x031, "CKR_DEVICE_MEMORY"},
    {0x032, "CKR_DEVICE_REMOVED"},
    {0x040, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x050, "CKR_FUNCTION_CANCELED"},
    {0x051, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x054, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x060, "CKR_KEY_HANDLE_INVALID"},
    {0x062, "CKR_KEY_SIZE_RANGE"},
    {0x063, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x064, "CKR_KEY_NOT_NEEDED"},
    {0x065, "CKR_KEY_CHANGED"},
    {0x066, "CKR_KEY_NEEDED"},
    {0x067, "CKR_KEY_INDIGESTIBLE"},
    {0x068, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x069, "CKR_KEY_NOT_WRAPPABLE"},
    {0x06A, "CKR_KEY_UNEXTRACTABLE"},
    {0x070, "CKR_MECHANISM_INVALID"},
    {0x071, "CKR_MECHANISM_PARAM_INVALID"},
    {0x082, "CKR_OBJECT_HANDLE_INVALID"},
    {0x090, "CKR_OPERATION_ACTIVE"},
    {0x091, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x0A0, "CKR_PIN_INCORRECT"},
    {0x0A1, "CKR_PIN_INVALID"},
    {0x0A2, "CKR_PIN_LEN_RANGE"},
    {0x0A3, "CKR_PIN_EXPIRED"},
    {0x0A4, "CKR_PIN_LOCKED"},
    {0x0B0, "CKR_SESSION_CLOSED"},
    {0x0B1, "CKR_SESSION_COUNT"},
    {0x0B3, "CKR_SESSION_HANDLE_INVALID"},
    {0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0x0B5, "CKR_SESSION_READ_ONLY"},
    {0x0B6, "CKR_SESSION_EXISTS"},
    {0x0B7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0x0C0, "CKR_SIGNATURE_INVALID"},
    {0x0C1, "CKR_SIGNATURE_LEN_RANGE"},
    {0x0D0, "CKR_TEMPLATE_INCOMPLETE"},
    {0x0D1, "CKR_TEMPLATE_INCONSISTENT"},
    {0x0E0, "CKR_TOKEN_NOT_PRESENT"},
    {0x0E1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0x0E2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0x0F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x80000001, "CKR_PKCS11PROXY_UNHANDLED_EXCEPTION"},
};

} // namespace

// Never fails for an unknown code: one without a table entry comes back as "#" and its decimal
// value, so 0x130 gives "#304".
std::string GetPKCS11ErrorNameByCode(CK_RV code) {
    const auto* end = std::end(kResultNames);
    // Finds the first entry whose value is not below the code. This relies on the table staying in
    // ascending order; an entry added out of place could hide itself or others from the search.
    const auto* it = std::lower_bound(std::begin(kResultNames), end, code,
                                      [](const auto& e, CK_RV v) { return e.first < v; });
    // The search can stop at a larger neighbour, so equality must be tested: code 0x004 stops at
    // 0x005 and must yield "#4", not CKR_GENERAL_ERROR. A code above the last entry gives end,
    // which has to be ruled out before it is dereferenced.
    if (it != end && it->first == code)
        return it->second;
    // Appended rather than "#" + text: g++ 12 at -O2 sees a false overlap
    // (-Wrestrict) in the operator+ form.
    std::string text = "#";
    // Decimal, unlike the hexadecimal values in the table; convert before comparing a message with
    // it.
    text += std::to_string(code);
    return text;
}

namespace {

// Bounds are tested before the table is read, so a negative index, or one equal to the count or
// above, gives "UNKNOWN". The text is static and needs no freeing.
const char* FunctionName(int funcIndex) {
    return funcIndex >= 0 && funcIndex < PKCS11_FUNC_COUNT ? PKCS11_FuncNames[funcIndex]
                                                           : "UNKNOWN";
}

} // namespace

// Anything but CKR_OK throws, including results a caller may regard as normal, such as
// CKR_BUFFER_TOO_SMALL; those must be handled before coming here. Index 18 with result 0x0A0 reads
// "PKCS#11 error CKR_PIN_INCORRECT in function C_Login".
void PKCS11CheckError(int funcIndex, CK_RV result) {
    if (result == CKR_OK)
        return;
    const char* fn = FunctionName(funcIndex);
    // The numeric result travels in the exception beside the text, so a handler need not parse the
    // message.
    throw EPKCS11Error("PKCS#11 error " + GetPKCS11ErrorNameByCode(result) + " in function " + fn,
                       PKCS11ErrorCode(result), false, kFake);
}

// Always throws, so control does not come back to the caller. The rejected value has no Cryptoki
// result of its own, so the exception carries CKR_GENERAL_ERROR and the number appears only in the
// text. With "slot count", 5000 and index 4 it reads "PKCS#11 module reported slot count 5000 in
// function C_GetSlotList". The description must not be null, as it is appended as a C string.
void PKCS11ImpossibleAnswer(int funcIndex, const char* what, CK_ULONG value) {
    throw EPKCS11Error(std::string("PKCS#11 module reported ") + what + " " +
                           std::to_string(value) + " in function " + FunctionName(funcIndex),
                       PKCS11ErrorCode(CKR_GENERAL_ERROR), false, kFake);
}

} // namespace qr
