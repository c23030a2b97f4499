// Failure classes and the one checked-call path of the token layer.
#pragma once

#include "pkcs11/Cryptoki.h"
#include "platform/SecurityError.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qr {

// A Cryptoki call answered something other than CKR_OK; ErrorCode() is the CK_RV.
class EPKCS11Error : public ESecurityError {
public:
    using ESecurityError::ESecurityError;
};

// The module could not be loaded, lacks entry points or refused to initialise.
class EPKCS11ModuleError : public ESecurityError {
public:
    using ESecurityError::ESecurityError;
};

// The 68 entry points in the order of the function list after its version.
inline constexpr int PKCS11_FUNC_COUNT = 68;
extern const std::array<const char*, PKCS11_FUNC_COUNT> PKCS11_FuncNames;

// The position of an entry point in the function list after its version,
// taken from the entry itself, so a function and its position cannot be
// paired wrongly: PKCS11FuncIndex(&CK_FUNCTION_LIST::C_Login) is 18.
template <typename Fn> int PKCS11FuncIndex(Fn CK_FUNCTION_LIST::*Entry) {
    static const CK_FUNCTION_LIST probe{};
    const auto* base = reinterpret_cast<const unsigned char*>(&probe.C_Initialize);
    const auto* at = reinterpret_cast<const unsigned char*>(&(probe.*Entry));
    return static_cast<int>((at - base) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// The symbolic name of a result ("CKR_PIN_INCORRECT"), or "#" and the decimal value.
std::string GetPKCS11ErrorNameByCode(CK_RV code);

// The code a failure carries for a CK_RV: its low 32 bits as a signed number.
inline std::int32_t PKCS11ErrorCode(CK_RV rv) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rv));
}

// Does nothing for CKR_OK; otherwise throws EPKCS11Error
// "PKCS#11 error <name> in function <function>" with the result as its code.
// Every Cryptoki result is checked through here; TPKCS11Module::CallChecked
// is the usual way in.
void PKCS11CheckError(int funcIndex, CK_RV result);
template <typename Fn> void PKCS11CheckError(Fn CK_FUNCTION_LIST::*Entry, CK_RV result) {
    if (result != CKR_OK)
        PKCS11CheckError(PKCS11FuncIndex(Entry), result);
}

// Bounds on what a module may report. A count or length beyond them is not a
// real token's answer but a broken or hostile module's, and is refused before
// anything is allocated for it.
// Slots: a machine's readers, or every slot p11-kit's proxy gathers, number
// in the tens; HSMs with partitions in the hundreds.
inline constexpr CK_ULONG PKCS11_MAX_SLOTS = 4096;
// Mechanisms: the standard defines a few hundred; a token lists fewer.
inline constexpr CK_ULONG PKCS11_MAX_MECHANISMS = 4096;
// Objects one session sees: a smart card or USB token holds tens, the
// largest a few hundred. Every object listed costs several calls, so the
// bound is also what keeps a search that never ends from taking minutes.
inline constexpr CK_ULONG PKCS11_MAX_OBJECTS = 8192;
// One attribute's value: the largest real ones are certificates of a few
// kilobytes; a smart card's whole memory is far below this.
inline constexpr CK_ULONG PKCS11_MAX_ATTRIBUTE_LENGTH = 16UL * 1024 * 1024;
// One signature: RSA keys end at 16384 bits, a 2048-byte signature.
inline constexpr CK_ULONG PKCS11_MAX_SIGNATURE_LENGTH = 65536;

// Throws EPKCS11Error "PKCS#11 module reported <what> <value> in function
// <function>" with CKR_GENERAL_ERROR as its code: a module answer no token
// gives.
[[noreturn]] void PKCS11ImpossibleAnswer(int funcIndex, const char* what, CK_ULONG value);
template <typename Fn>
[[noreturn]] void PKCS11ImpossibleAnswer(Fn CK_FUNCTION_LIST::*Entry, const char* what,
                                         CK_ULONG value) {
    PKCS11ImpossibleAnswer(PKCS11FuncIndex(Entry), what, value);
}

} // namespace qr
