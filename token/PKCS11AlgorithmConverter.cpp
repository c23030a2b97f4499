/*
 * Builds one fixed, ordered table that ties Cryptoki mechanisms to algorithm constants, key types
 * and uses, and answers lookups by linear scan. A caller turns an operation code into a
 * capability, then asks for the first row of an algorithm that offers it; null or an empty list
 * means no row fits. Because the first match wins, row order decides which mechanism is chosen.
 * Lookups return pointers into the table's own vector, which does not change after construction.
 */
#include "token/PKCS11AlgorithmConverter.h"

#include "crypto/CryptoProv.h"

namespace qr {

namespace {

// Distinct bits, so a row can combine uses: E | S | R | W is 2 + 4 + 8 + 32 = 46, and Row tests
// each bit separately.
enum : unsigned {
    G = 1u << 0, // generate
    E = 1u << 1, // encrypt
    S = 1u << 2, // sign
    R = 1u << 3, // sign-recover
    D = 1u << 4, // digest
    W = 1u << 5, // wrap
    V = 1u << 6, // derive
};

// Leaves FMode and FPaddingUsed at their default of 0.
TPKCS11AlgorithmInfo Row(unsigned caps, std::int32_t algorithm, CK_MECHANISM_TYPE mechanism,
                         CK_KEY_TYPE keyType, std::int32_t signHash) {
    TPKCS11AlgorithmInfo info;
    info.FCanGenerate = (caps & G) != 0;
    info.FCanEncrypt = (caps & E) != 0;
    info.FCanSign = (caps & S) != 0;
    info.FCanSignRecover = (caps & R) != 0;
    info.FCanDigest = (caps & D) != 0;
    info.FCanWrap = (caps & W) != 0;
    info.FCanDerive = (caps & V) != 0;
    info.FAlgorithm = algorithm;
    info.FMechanism = mechanism;
    info.FKeyMechanism = keyType;
    info.FSignHashAlgorithm = signHash;
    return info;
}

} // namespace

// Both directions of an operation share one capability, so a row cannot offer signing without
// verification, or encryption without decryption.
std::optional<TPKCS11Capability> CapabilityForOperation(std::int32_t Operation) {
    switch (Operation) {
    case OPERATION_ENCRYPT:
    case OPERATION_DECRYPT:
        return TPKCS11Capability::pcEncrypt;
    case OPERATION_SIGN:
    case OPERATION_SIGN_DETACHED:
    case OPERATION_VERIFY:
    case OPERATION_VERIFY_DETACHED:
        return TPKCS11Capability::pcSign;
    case OPERATION_HASH:
        return TPKCS11Capability::pcDigest;
    default:
        return std::nullopt;
    }
}

bool HasCapability(const TPKCS11AlgorithmInfo& Info, TPKCS11Capability Capability) {
    switch (Capability) {
    case TPKCS11Capability::pcGenerate:
        return Info.FCanGenerate;
    case TPKCS11Capability::pcEncrypt:
        return Info.FCanEncrypt;
    case TPKCS11Capability::pcSign:
        return Info.FCanSign;
    case TPKCS11Capability::pcSignRecover:
        return Info.FCanSignRecover;
    case TPKCS11Capability::pcDigest:
        return Info.FCanDigest;
    case TPKCS11Capability::pcWrap:
        return Info.FCanWrap;
    case TPKCS11Capability::pcDerive:
        return Info.FCanDerive;
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new capability is not handled here.
    return false;
}

TPKCS11AlgorithmConverter::TPKCS11AlgorithmConverter() {
    constexpr std::int32_t RSA = ALGORITHM_RSA;
    constexpr std::int32_t NONE = ALGORITHM_NONE;
    // Zero could not mark a keyless row, because CKK_RSA is itself 0.
    constexpr CK_KEY_TYPE NOKEY = CK_UNAVAILABLE_INFORMATION;
    // The RSA rows come first and in this order: signing takes the first
    // signing row (CKM_RSA_PKCS) as the raw mechanism.
    FItems = {
        Row(G, RSA, CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, NONE),
        Row(E | S | R | W, RSA, CKM_RSA_PKCS, CKK_RSA, NONE),
        Row(E | S | R | W, RSA, CKM_RSA_X_509, CKK_RSA, NONE),
        Row(S, RSA, CKM_MD2_RSA_PKCS, CKK_RSA, ALGORITHM_MD2),
        Row(S, RSA, CKM_MD5_RSA_PKCS, CKK_RSA, ALGORITHM_MD5),
        Row(S, RSA, CKM_SHA1_RSA_PKCS, CKK_RSA, ALGORITHM_SHA1),
        Row(S, RSA, CKM_RIPEMD128_RSA_PKCS, CKK_RSA, NONE),
        Row(S, RSA, CKM_RIPEMD160_RSA_PKCS, CKK_RSA, ALGORITHM_RIPEMD160),
        Row(S, RSA, CKM_SHA256_RSA_PKCS, CKK_RSA, ALGORITHM_SHA256),
        Row(S, RSA, CKM_SHA384_RSA_PKCS, CKK_RSA, ALGORITHM_SHA384),
        Row(S, RSA, CKM_SHA512_RSA_PKCS, CKK_RSA, ALGORITHM_SHA512),
        Row(E | W, RSA, CKM_RSA_PKCS_OAEP, CKK_RSA, NONE),
        Row(S, RSA, CKM_RSA_PKCS_PSS, CKK_RSA, NONE),
        Row(S, RSA, CKM_SHA1_RSA_PKCS_PSS, CKK_RSA, ALGORITHM_SHA1),
        Row(S, RSA, CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, ALGORITHM_SHA256),
        Row(S, RSA, CKM_SHA384_RSA_PKCS_PSS, CKK_RSA, ALGORITHM_SHA384),
        Row(S, RSA, CKM_SHA512_RSA_PKCS_PSS, CKK_RSA, ALGORITHM_SHA512),
        // Digests, for a token asked to hash (never by default options).
        Row(D, ALGORITHM_SHA1, CKM_SHA_1, NOKEY, NONE),
        Row(D, ALGORITHM_MD5, CKM_MD5, NOKEY, NONE),
        Row(D, ALGORITHM_MD2, CKM_MD2, NOKEY, NONE),
        Row(D, ALGORITHM_SHA256, CKM_SHA256, NOKEY, NONE),
        Row(D, ALGORITHM_SHA384, CKM_SHA384, NOKEY, NONE),
        Row(D, ALGORITHM_SHA512, CKM_SHA512, NOKEY, NONE),
        Row(D, ALGORITHM_RIPEMD160, CKM_RIPEMD160, NOKEY, NONE),
    };
}

std::vector<CK_MECHANISM_TYPE>
TPKCS11AlgorithmConverter::MechanismsOf(std::int32_t Algorithm) const {
    // Compares the row's own algorithm, not its signing hash: ALGORITHM_SHA1 yields CKM_SHA_1 but
    // not CKM_SHA1_RSA_PKCS. An unlisted algorithm gives an empty vector.
    std::vector<CK_MECHANISM_TYPE> out;
    for (const auto& info : FItems) {
        if (info.FAlgorithm == Algorithm)
            out.push_back(info.FMechanism);
    }
    return out;
}

const TPKCS11AlgorithmInfo*
TPKCS11AlgorithmConverter::FindFirst(std::int32_t Algorithm, TPKCS11Capability Capability) const {
    // For RSA, pcGenerate stops at the first row, while pcEncrypt passes it and stops at
    // CKM_RSA_PKCS, ahead of CKM_RSA_X_509 and OAEP.
    for (const auto& info : FItems) {
        if (info.FAlgorithm == Algorithm && HasCapability(info, Capability))
            return &info;
    }
    return nullptr;
}

const TPKCS11AlgorithmInfo*
TPKCS11AlgorithmConverter::FindSignWithHash(std::int32_t Algorithm,
                                            std::int32_t HashAlgorithm) const {
    for (const auto& info : FItems) {
        // The FCanSign test matters for ALGORITHM_NONE: without it, RSA would match the key pair
        // generation row instead of CKM_RSA_PKCS. For SHA-256 the PKCS row precedes the PSS row,
        // so this lookup returns CKM_SHA256_RSA_PKCS; the PSS row is found through
        // FindByMechanism.
        if (info.FAlgorithm == Algorithm && info.FCanSign &&
            info.FSignHashAlgorithm == HashAlgorithm)
            return &info;
    }
    return nullptr;
}

const TPKCS11AlgorithmInfo*
TPKCS11AlgorithmConverter::FindByMechanism(CK_MECHANISM_TYPE Mechanism) const {
    // Each mechanism has a single row, so order does not affect this lookup.
    for (const auto& info : FItems) {
        if (info.FMechanism == Mechanism)
            return &info;
    }
    return nullptr;
}

const TPKCS11AlgorithmConverter& PKCS11AlgorithmConverter() {
    // Initialisation of a local static is thread-safe, and row pointers taken from this table stay
    // valid until static destruction at program exit.
    static const TPKCS11AlgorithmConverter converter;
    return converter;
}

} // namespace qr
