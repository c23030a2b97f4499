/*
 * Produces a detached RSA signature over a whole buffer, leaving the key operation itself to a
 * crypto provider. SignDetached checks the state, answers a size query, then runs SignInit,
 * SignUpdate and SignFinal in that order. SignInit picks the provider and opens FContext, which
 * the two later steps use through FContextProvider. Signature bytes gather in FSpool, move to
 * FOutput in SignFinal and reach the caller's buffer only after their length is checked.
 */
#include "crypto/PublicKeyCrypto.h"

#include "crypto/CryptoProvUtils.h"
#include "formats/AlgorithmIdentifier.h"
#include "formats/RDN.h"

#include <algorithm>

namespace qr {

namespace {

[[noreturn]] void Fail(const std::string& message) {
    throw EPublicKeyCryptoError(message);
}

// The constructor hands the number to GetOIDByAlgorithm and GetHashAlgorithmByRSASignature, so a
// number added here has to be known to both.
bool IsRSASignatureNumber(std::int32_t Algorithm) {
    switch (Algorithm) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 7:
    case 8:
    case 9:
    case 10:
    case 13:
    case 33:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- TPublicKeyCrypto ----

TPublicKeyCrypto::TPublicKeyCrypto(TCryptoProviderManager* Manager, TCustomCryptoProvider* Prov)
    : FCryptoProvider(Prov), FCryptoProviderManager(Manager) {}

TPublicKeyCrypto::~TPublicKeyCrypto() {
    ReleaseContext();
}

// SignFinal calls this on success, SignDetached after an exception, and the destructor for
// whatever is left, so a repeated call has to be harmless.
void TPublicKeyCrypto::ReleaseContext() noexcept {
    FContext.reset();
    FContextProvider = nullptr;
}

// While FBusy is set, the new material is dropped without an error.
void TPublicKeyCrypto::SetKeyMaterial(TPublicKeyMaterial* Value) {
    if (!FBusy)
        FKeyMaterial = Value;
}

void TPublicKeyCrypto::SignDetached(const std::uint8_t* InBuffer, std::size_t InSize,
                                    std::uint8_t* OutBuffer, std::size_t& OutSize) {
    if (FBusy)
        Fail("Async operation pending");
    if (!GetSupportsSigning())
        Fail("Unsupported operation");
    if (FKeyMaterial == nullptr || !FKeyMaterial->GetIsSecretKey())
        Fail("Secret key not found");
    FInputSpool.assign(InBuffer, InBuffer + InSize);
    const std::size_t estimate = EstimateOutputSize();
    // With a 2048-bit key the estimate is 256: OutSize 0 comes back as 256 with nothing signed,
    // 128 throws, and 256 or more goes on to sign.
    if (OutSize < estimate) {
        if (OutSize == 0) {
            OutSize = estimate;
            return;
        }
        Fail("Output buffer is too small");
    }
    FOutput.clear();
    // Stays outside the try block: SignInit stores a context only once the provider has returned
    // one, so a throw here leaves nothing to release.
    SignInit(true);
    try {
        SignUpdate(FInputSpool.data(), FInputSpool.size());
        SignFinal();
    } catch (...) {
        // The context goes back to its provider; nothing is signed over input
        // that did not arrive whole.
        ReleaseContext();
        throw;
    }
    // Tested before the copy, so a signature longer than the caller's room is not written and
    // OutSize keeps its value.
    if (FOutput.size() > OutSize)
        Fail("Internal error");
    OutSize = FOutput.size();
    std::copy(FOutput.begin(), FOutput.end(), OutBuffer);
}

// ---- TRSAPublicKeyCrypto ----

TRSAPublicKeyCrypto::TRSAPublicKeyCrypto(std::int32_t Algorithm, TCryptoProviderManager* Manager,
                                         TCustomCryptoProvider* Prov)
    : TPublicKeyCrypto(Manager, Prov) {
    FOID = GetOIDByAlgorithm(Algorithm);
    const std::int32_t hash = GetHashAlgorithmByRSASignature(Algorithm);
    FHashAlg = hash == HASH_ALGORITHM_NONE ? ALGORITHM_SHA1 : hash;
}

TRSAPublicKeyCrypto::~TRSAPublicKeyCrypto() = default;

void TRSAPublicKeyCrypto::SetKeyMaterial(TPublicKeyMaterial* Value) {
    // Null is let through and detaches the current material; the explicit test is needed because
    // dynamic_cast also yields null for it.
    if (Value != nullptr && dynamic_cast<TRSAKeyMaterial*>(Value) == nullptr)
        Fail("Bad key material");
    TPublicKeyCrypto::SetKeyMaterial(Value);
}

std::size_t TRSAPublicKeyCrypto::EstimateOutputSize() {
    // Rounds up to whole bytes: 2048 bits give 256, 1025 bits give 129.
    return static_cast<std::size_t>((FKeyMaterial->GetBits() + 7) / 8);
}

void TRSAPublicKeyCrypto::SignInit(bool Detached) {
    if (!FSupportsSigning)
        Fail("Unsupported operation");
    auto* material = dynamic_cast<TRSAKeyMaterial*>(FKeyMaterial);
    if (material == nullptr || !material->GetIsSecretKey())
        Fail("Bad key material");
    if (!Detached)
        Fail("Only detached signatures are supported");
    FSpool.clear();

    // The same parameters go into the support checks and into the provider's SignInit, so the
    // provider is chosen for the exact settings it will run with.
    TRelativeDistinguishedName params;
    params.Add(CTXPROP_INPUT_IS_HASH, GetBufferFromBool(FInputIsHash));
    params.Add(CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(FUseAlgorithmPrefix));
    params.Add(CTXPROP_HASH_FUNC_OID, FHashFuncOID);
    params.Add(CTXPROP_HASH_ALGORITHM, HashAlgorithmOID(FHashAlg));
    params.Add(CTXPROP_ALGORITHM_SCHEME, ToBytes("pkcs#1"));

    TCustomCryptoKey* key = material->GetKey();
    TCustomCryptoProvider* provider = nullptr;
    // The engine's own provider comes first. The material's provider is asked only when no manager
    // was given; otherwise, or when it declines, a manager chooses.
    if (FCryptoProvider != nullptr && FCryptoProvider->IsOperationSupported(
                                          OPERATION_SIGN_DETACHED, ALGORITHM_RSA, 0, key, &params))
        provider = FCryptoProvider;
    if (provider == nullptr && FCryptoProviderManager == nullptr) {
        TCustomCryptoProvider* own = material->GetProvider();
        if (own != nullptr &&
            own->IsOperationSupported(OPERATION_SIGN_DETACHED, ALGORITHM_RSA, 0, key, &params))
            provider = own;
    }
    if (provider == nullptr) {
        TCryptoProviderManager& manager =
            FCryptoProviderManager ? *FCryptoProviderManager : DefaultCryptoProviderManager();
        provider =
            manager.GetSuitableProvider(OPERATION_SIGN_DETACHED, ALGORITHM_RSA, 0, key, &params);
    }
    FContext.reset(provider->SignInit(ALGORITHM_RSA, key, true, &params));
    FContextProvider = provider;
}

void TRSAPublicKeyCrypto::SignUpdate(const std::uint8_t* Buffer, std::size_t Size) {
    std::size_t room = 0;
    // The first call passes no buffer and only learns the room needed; the second writes behind
    // the bytes already spooled, and the spool is then cut to what was produced.
    FContextProvider->SignUpdate(FContext.get(), Buffer, Size, nullptr, room, nullptr);
    const std::size_t before = FSpool.size();
    FSpool.resize(before + room);
    std::size_t produced = room;
    // The spool is never empty here (room >= 1), so the provider sees a buffer.
    FContextProvider->SignUpdate(FContext.get(), Buffer, Size, FSpool.data() + before, produced,
                                 nullptr);
    FSpool.resize(before + produced);
}

void TRSAPublicKeyCrypto::SignFinal() {
    std::size_t n = 0;
    FContextProvider->SignFinal(FContext.get(), nullptr, n, nullptr);
    const std::size_t before = FSpool.size();
    FSpool.resize(before + n);
    FContextProvider->SignFinal(FContext.get(), FSpool.data() + before, n, nullptr);
    FSpool.resize(before + n);
    // FOutput gets the spool in one piece, after the last provider call has succeeded.
    FOutput.insert(FOutput.end(), FSpool.begin(), FSpool.end());
    ReleaseContext();
}

// ---- Factory ----

std::unique_ptr<TPublicKeyCrypto> TPublicKeyCryptoFactory::CreateInstance(std::int32_t Algorithm) {
    if (IsRSASignatureNumber(Algorithm))
        return std::make_unique<TRSAPublicKeyCrypto>(Algorithm);
    return nullptr;
}

} // namespace qr
