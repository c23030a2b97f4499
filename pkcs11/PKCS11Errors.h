// Failure classes and the one checked-call path of the token layer.
#pragma once

#include "pkcs11/Cryptoki.h"
#include "platform/SecurityError.h"

#include <array>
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

// Positions in PKCS11_FuncNames of the calls this layer and its users check.
enum TPKCS11FuncIndex : int {
    fiC_Initialize = 0,
    fiC_Finalize = 1,
    fiC_GetInfo = 2,
    fiC_GetFunctionList = 3,
    fiC_GetSlotList = 4,
    fiC_GetSlotInfo = 5,
    fiC_GetTokenInfo = 6,
    fiC_GetMechanismList = 7,
    fiC_GetMechanismInfo = 8,
    fiC_OpenSession = 12,
    fiC_CloseSession = 13,
    fiC_GetSessionInfo = 15,
    fiC_Login = 18,
    fiC_Logout = 19,
    fiC_CreateObject = 20,
    fiC_DestroyObject = 22,
    fiC_GetObjectSize = 23,
    fiC_GetAttributeValue = 24,
    fiC_FindObjectsInit = 26,
    fiC_FindObjects = 27,
    fiC_FindObjectsFinal = 28,
    fiC_SignInit = 42,
    fiC_Sign = 43,
    fiC_SignUpdate = 44,
    fiC_SignFinal = 45,
    fiC_GenerateKeyPair = 59,
};

// The symbolic name of a result ("CKR_PIN_INCORRECT"), or "#" and the decimal value.
std::string GetPKCS11ErrorNameByCode(CK_RV code);

// The code a failure carries for a CK_RV: its low 32 bits as a signed number.
inline std::int32_t PKCS11ErrorCode(CK_RV rv) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rv));
}

// Does nothing for CKR_OK; otherwise throws EPKCS11Error
// "PKCS#11 error <name> in function <function>" with the result as its code.
void PKCS11CheckError(int funcIndex, CK_RV result);

} // namespace qr
