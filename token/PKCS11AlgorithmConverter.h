// The mechanism table: which Cryptoki mechanisms serve which algorithm
// constant, and for what. Data and lookups only; the token provider asks the
// slot whether a mechanism is actually there.
#pragma once

#include "pkcs11/Cryptoki.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qr {

struct TPKCS11AlgorithmInfo {
    bool FCanGenerate = false;
    bool FCanEncrypt = false;
    bool FCanSign = false;
    bool FCanSignRecover = false;
    bool FCanDigest = false;
    bool FCanWrap = false;
    bool FCanDerive = false;
    std::int32_t FAlgorithm = 0;
    CK_MECHANISM_TYPE FMechanism = 0;
    // The Cryptoki key type; CK_UNAVAILABLE_INFORMATION for keyless rows (digests).
    CK_KEY_TYPE FKeyMechanism = 0;
    std::int32_t FMode = 0;
    std::int32_t FPaddingUsed = 0;
    // Hash constant of a hash-and-sign mechanism, ALGORITHM_NONE otherwise.
    std::int32_t FSignHashAlgorithm = 0;
};

// What an operation needs a row to offer.
enum class TPKCS11Capability {
    pcGenerate,
    pcEncrypt,
    pcSign,
    pcSignRecover,
    pcDigest,
    pcWrap,
    pcDerive
};

// Encryption and decryption need pcEncrypt, the four signing and verification
// operations pcSign, hashing pcDigest; other codes have none.
std::optional<TPKCS11Capability> CapabilityForOperation(std::int32_t Operation);

bool HasCapability(const TPKCS11AlgorithmInfo& Info, TPKCS11Capability Capability);

// Every lookup scans the list from the start and takes the first match.
// Algorithm arguments are compared as given: normalise them first
// (NormalizeAlgorithmConstant).
class TPKCS11AlgorithmConverter {
public:
    TPKCS11AlgorithmConverter();

    const std::vector<TPKCS11AlgorithmInfo>& Items() const { return FItems; }

    // The mechanisms of every row of the algorithm, in list order.
    std::vector<CK_MECHANISM_TYPE> MechanismsOf(std::int32_t Algorithm) const;
    // First row of the algorithm with the capability, or null.
    const TPKCS11AlgorithmInfo* FindFirst(std::int32_t Algorithm,
                                          TPKCS11Capability Capability) const;
    // First signing row of the algorithm whose FSignHashAlgorithm is
    // HashAlgorithm (RSA with SHA-1: CKM_SHA1_RSA_PKCS), or null.
    const TPKCS11AlgorithmInfo* FindSignWithHash(std::int32_t Algorithm,
                                                 std::int32_t HashAlgorithm) const;
    // First row with the mechanism, or null.
    const TPKCS11AlgorithmInfo* FindByMechanism(CK_MECHANISM_TYPE Mechanism) const;

private:
    std::vector<TPKCS11AlgorithmInfo> FItems;
};

// The process-wide table, made on first use; read-only afterwards, so it may
// be read from any thread.
const TPKCS11AlgorithmConverter& PKCS11AlgorithmConverter();

} // namespace qr
