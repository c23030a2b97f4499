/*
 * Implements key materials by forwarding to the provider key held in FKey. Without a key, queries
 * give neutral values and property setters do nothing, while generating, loading and saving raise
 * an error. The identifier, subject, raw-key flag, modulus and exponent are properties of the
 * provider key, so they travel with it and not with the material. Construction settles on a
 * provider, then creates an empty key there; generation or import fills that key, and Assign or
 * AssignCryptoKey replaces it. FProvider must follow FKey, because Clone creates its new material
 * on FProvider.
 */
#include "crypto/KeyMaterial.h"

#include "crypto/CryptoProvUtils.h"
#include "formats/AlgorithmIdentifier.h"

#include <cstring>
#include <typeinfo>

namespace qr {

// The identifier layer repeats the provider's hash constants; keep them equal.
static_assert(HASH_ALGORITHM_SHA1 == ALGORITHM_SHA1);
static_assert(HASH_ALGORITHM_MD5 == ALGORITHM_MD5);
static_assert(HASH_ALGORITHM_MD2 == ALGORITHM_MD2);
static_assert(HASH_ALGORITHM_SHA256 == ALGORITHM_SHA256);
static_assert(HASH_ALGORITHM_SHA384 == ALGORITHM_SHA384);
static_assert(HASH_ALGORITHM_SHA512 == ALGORITHM_SHA512);
static_assert(HASH_ALGORITHM_RIPEMD160 == ALGORITHM_RIPEMD160);
static_assert(HASH_ALGORITHM_NONE == ALGORITHM_NONE);

// ---- TKeyMaterial ----

std::int32_t TKeyMaterial::GetAlgorithm() {
    return FKey != nullptr ? FKey->GetAlgorithm() : ALGORITHM_NONE;
}

void TKeyMaterial::SetKeyID(const ByteString& Value) {
    if (FKey == nullptr)
        return;
    // The same value goes under both properties, so that a store using either one can find the
    // key.
    FKey->SetKeyProp(KEYPROP_PKCS11_ID, Value);
    FKey->SetKeyProp(KEYPROP_WIN32_CONTAINERNAME, Value);
}

ByteString TKeyMaterial::GetKeyID() {
    if (FKey == nullptr)
        return {};
    ByteString id = FKey->GetKeyProp(KEYPROP_PKCS11_ID, {});
    // An empty identifier counts as absent, and only then is the container name consulted.
    if (id.empty())
        id = FKey->GetKeyProp(KEYPROP_WIN32_CONTAINERNAME, {});
    return id;
}

void TKeyMaterial::SetKeySubject(const ByteString& Value) {
    if (FKey != nullptr)
        FKey->SetKeyProp(KEYPROP_PKCS11_SUBJECT, Value);
}

ByteString TKeyMaterial::GetKeySubject() {
    return FKey != nullptr ? FKey->GetKeyProp(KEYPROP_PKCS11_SUBJECT, {}) : ByteString{};
}

// ---- TPublicKeyMaterial ----

TPublicKeyMaterial::TPublicKeyMaterial(TCustomCryptoProvider* Prov)
    : TPublicKeyMaterial(nullptr, Prov) {}

TPublicKeyMaterial::TPublicKeyMaterial(TCryptoProviderManager* Manager,
                                       TCustomCryptoProvider* Prov) {
    FProviderManager = Manager;
    // An explicit provider wins and the manager is stored as given, possibly null. The manager is
    // needed only to look up a default provider, and construction fails if it has none, so
    // FProvider is non-null once this constructor returns.
    if (Prov == nullptr) {
        if (FProviderManager == nullptr)
            FProviderManager = &DefaultCryptoProviderManager();
        Prov = FProviderManager->GetDefaultCryptoProvider();
        if (Prov == nullptr)
            throw EPublicKeyCryptoError("No crypto provider");
    }
    FProvider = Prov;
}

TPublicKeyMaterial::~TPublicKeyMaterial() {
    try {
        // FKey belongs to the base class. Resetting it here leaves it null, so the base destructor
        // has no key left to release.
        ReleaseOwnKey();
    } catch (...) {
        // Clean-up must not throw; the provider frees what is left.
    }
}

void TPublicKeyMaterial::ReleaseOwnKey() {
    FKey.reset();
}

void TPublicKeyMaterial::Generate(std::int32_t Bits) {
    if (!FBusy)
        InternalGenerate(Bits);
}

// ---- TRSAKeyMaterial ----

TRSAKeyMaterial::TRSAKeyMaterial(TCustomCryptoProvider* Prov) : TRSAKeyMaterial(nullptr, Prov) {}

TRSAKeyMaterial::TRSAKeyMaterial(TCryptoProviderManager* Manager, TCustomCryptoProvider* Prov)
    : TPublicKeyMaterial(Manager, Prov) {
    Reset();
    // The base constructor has already thrown if no provider was found, so FProvider can be used
    // without a check.
    FKey.reset(FProvider->CreateKey(ALGORITHM_RSA, 0, nullptr));
    FPassphrase.clear();
}

void TRSAKeyMaterial::Reset() {
    FPEMEncode = false;
    FKeyFormat = 0;
    FStoreFormat = ksfRaw;
}

bool TRSAKeyMaterial::GetValid() {
    return FKey != nullptr && FKey->GetIsValid();
}

std::int32_t TRSAKeyMaterial::GetBits() {
    return FKey != nullptr ? FKey->GetBits() : 0;
}

void TRSAKeyMaterial::InternalGenerate(std::int32_t Bits) {
    if (FKey == nullptr)
        throw EPublicKeyCryptoError("Key is not available");
    FKey->Generate(Bits, nullptr);
}

std::unique_ptr<TKeyMaterial> TRSAKeyMaterial::Clone() {
    auto copy = std::make_unique<TRSAKeyMaterial>(FProviderManager, FProvider);
    // The constructor has just given the copy an empty key of its own; Assign swaps that for a
    // clone of this key, or for null if this material has none.
    copy->Assign(*this);
    return copy;
}

void TRSAKeyMaterial::Assign(const TKeyMaterial& Source) {
    const auto* src = dynamic_cast<const TRSAKeyMaterial*>(&Source);
    if (src == nullptr)
        throw EPublicKeyCryptoError("Invalid key material type");
    if (src == this)
        return;
    // The copy is made before the own key goes, so that a failing clone
    // leaves this material as it was.
    TCryptoKeyPtr key;
    // The source key's own provider makes the clone, whatever provider this material used before.
    // A source without a key leaves the pointer null, and this material then ends up without a key
    // too.
    if (src->FKey != nullptr)
        key.reset(src->FKey->CryptoProvider()->CloneKey(src->FKey.get()));
    FPassphrase = src->FPassphrase;
    FPEMEncode = src->FPEMEncode;
    FKeyFormat = src->FKeyFormat;
    FStoreFormat = src->FStoreFormat;
    // This releases the previous key, so it comes before FProvider is switched to the provider of
    // the new one.
    FKey = std::move(key);
    FProvider = src->FProvider;
    FProviderManager = src->FProviderManager;
}

bool TRSAKeyMaterial::Equals(TKeyMaterial& Other, bool) {
    auto* other = dynamic_cast<TRSAKeyMaterial*>(&Other);
    if (other == nullptr || FKey == nullptr || other->FKey == nullptr)
        return false;
    const ByteString m = GetM();
    // The emptiness test keeps two keys that have no modulus yet from comparing equal. Only public
    // values are compared, whatever the flag says.
    return !m.empty() && m == other->GetM() && GetE() == other->GetE();
}

void TRSAKeyMaterial::AssignCryptoKey(TCryptoKeyPtr Key) {
    if (Key == FKey)
        return;
    // The provider changes along with the key so that later clones are created where the key
    // lives. A null Key drops the current key but keeps the provider.
    if (Key != nullptr)
        FProvider = Key->CryptoProvider();
    FKey = std::move(Key);
}

void TRSAKeyMaterial::LoadPublic(const std::uint8_t* Buffer, std::size_t Size) {
    if (FKey == nullptr)
        throw EPublicKeyCryptoError("Key is not available");
    FKey->ImportPublic(Buffer, Size, nullptr);
}

void TRSAKeyMaterial::SavePublic(std::uint8_t* Buffer, std::size_t& Size) {
    if (FKey == nullptr)
        throw EPublicKeyCryptoError("Key is not available");
    std::size_t len = 0;
    // The first call, with a null buffer, only obtains the length. The second may report fewer
    // bytes than that, so the blob is trimmed to what was really written.
    FKey->ExportPublic(nullptr, len, nullptr);
    ByteString blob(len);
    if (len > 0) {
        FKey->ExportPublic(blob.data(), len, nullptr);
        blob.resize(len);
    }
    // The size is settled on the finished blob, so it is exact. With a 294-byte blob, Size 0
    // returns 294 without touching Buffer, Size 100 raises, and Size 512 copies 294 bytes and sets
    // Size to 294.
    if (Size == 0) {
        Size = blob.size();
        return;
    }
    if (Size < blob.size())
        throw EPublicKeyCryptoError("Output buffer is too small");
    if (Buffer == nullptr)
        throw EPublicKeyCryptoError("Output buffer is too small");
    if (!blob.empty())
        std::memcpy(Buffer, blob.data(), blob.size());
    Size = blob.size();
}

ByteString TRSAKeyMaterial::SavePublicBytes() {
    std::size_t size = 0;
    SavePublic(nullptr, size);
    ByteString out(size);
    if (size > 0)
        SavePublic(out.data(), size);
    out.resize(size);
    return out;
}

void TRSAKeyMaterial::LoadParameters(const TAlgorithmIdentifier& AlgorithmIdentifier) {
    // A plain RSA identifier carries no key parameters.
    if (typeid(AlgorithmIdentifier) != typeid(TRSAAlgorithmIdentifier))
        throw EPublicKeyCryptoError("Invalid key parameters");
}

void TRSAKeyMaterial::SaveParameters(TAlgorithmIdentifier& AlgorithmIdentifier) {
    // The comparison is on the exact class, so even a class derived from TRSAAlgorithmIdentifier
    // is refused.
    if (typeid(AlgorithmIdentifier) != typeid(TRSAAlgorithmIdentifier))
        throw EPublicKeyCryptoError("Invalid key parameters");
}

void TRSAKeyMaterial::SetRawPublicKey(bool Value) {
    if (!FBusy && FKey != nullptr)
        FKey->SetKeyProp(KEYPROP_RSA_RAWKEY, GetBufferFromBool(Value));
}

bool TRSAKeyMaterial::GetRawPublicKey() {
    // A missing or malformed property reads as false, which means the SubjectPublicKeyInfo form.
    return FKey != nullptr && GetBoolFromBuffer(FKey->GetKeyProp(KEYPROP_RSA_RAWKEY, {}), false);
}

ByteString TRSAKeyMaterial::GetM() {
    return FKey != nullptr ? FKey->GetKeyProp(KEYPROP_RSA_M, {}) : ByteString{};
}

ByteString TRSAKeyMaterial::GetE() {
    return FKey != nullptr ? FKey->GetKeyProp(KEYPROP_RSA_E, {}) : ByteString{};
}

} // namespace qr
