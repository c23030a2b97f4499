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

} // namespace qr
