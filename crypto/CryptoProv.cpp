/*
 * Supplies the base behaviour that providers, keys and contexts inherit, much of it refusals,
 * together with the lookups for algorithm numbers and hash OIDs and the manager that picks a
 * provider for an operation. Construct brings a provider up, and Destruct takes it out of its
 * manager before running Deinit. Manager and provider hold plain pointers to each other, so
 * whichever goes first clears the other's pointer. The process-wide manager and its software
 * provider are built together on first use.
 */
#include "crypto/CryptoProv.h"

#include "crypto/SoftwareCryptoProvider.h"

#include <initializer_list>
#include <new>

namespace qr {

// Applying this twice changes nothing more, because its results pass through the default branch
// unchanged. 18 becomes ALGORITHM_EC, while 1 comes back as 1. The 0xFFFF case means 65535, so -1
// does not match it.
std::int32_t NormalizeAlgorithmConstant(std::int32_t algorithm) {
    switch (algorithm) {
    case 0:
    case 2:
    case 3:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 33:
        return ALGORITHM_RSA;
    case 4:
    case 5:
        return ALGORITHM_DSA;
    case 0xFFFF:
        return ALGORITHM_NONE;
    default:
        if (algorithm >= 15 && algorithm <= 22)
            return ALGORITHM_EC;
        return algorithm;
    }
}

// Normalises first, so certificate number 4 becomes 0x7402 and counts as a public-key algorithm.
// ALGORITHM_NONE, 0x7FFF, lies outside both ranges and gives acUnknown.
TAlgorithmClass GetAlgorithmClass(std::int32_t algorithm) {
    const std::int32_t a = NormalizeAlgorithmConstant(algorithm);
    if (a >= 0x7100 && a <= 0x71FF)
        return TAlgorithmClass::acHash;
    if (a >= 0x7400 && a <= 0x74FF)
        return TAlgorithmClass::acPublicKey;
    return TAlgorithmClass::acUnknown;
}

namespace {

// oid refers to its bytes without owning them. They live as long as the static table below, so a
// copied entry must not outlast it.
struct THashOID {
    std::int32_t algorithm;
    std::initializer_list<std::uint8_t> oid;
};

// PKCS #1 (RFC 8017) appendix A.2.4 and the RIPEMD-160 arc 1.3.36.3.2.1.
const THashOID kHashOIDs[] = {
    {ALGORITHM_SHA1, {0x2B, 0x0E, 0x03, 0x02, 0x1A}},
    {ALGORITHM_MD5, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}},
    {ALGORITHM_MD2, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02}},
    {ALGORITHM_SHA256, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {ALGORITHM_SHA384, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {ALGORITHM_SHA512, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
    {ALGORITHM_RIPEMD160, {0x2B, 0x24, 0x03, 0x02, 0x01}},
};

} // namespace

std::int32_t HashAlgorithmFromOID(const ByteString& oid) {
    for (const THashOID& h : kHashOIDs) {
        // This form of std::equal compares lengths as well, so an empty OID or a mere prefix
        // matches nothing. The SHA-2 entries differ only in their last byte.
        if (std::equal(oid.begin(), oid.end(), h.oid.begin(), h.oid.end()))
            return h.algorithm;
    }
    return ALGORITHM_NONE;
}

// The constant is compared as given, without NormalizeAlgorithmConstant, so certificate algorithm
// numbers find nothing here.
ByteString HashAlgorithmOID(std::int32_t hashAlgorithm) {
    for (const THashOID& h : kHashOIDs) {
        if (h.algorithm == hashAlgorithm)
            return ByteString(h.oid);
    }
    return {};
}

// ---- Options, keys, contexts ------------------------------------------------

void TCustomCryptoProviderOptions::Assign(const TCustomCryptoProviderOptions& Source) {
    FMaxPublicKeySize = Source.FMaxPublicKeySize;
}

void TCustomCryptoKey::ImportPublic(const std::uint8_t*, std::size_t,
                                    const TRelativeDistinguishedName*) {
    throw ECryptoProviderError("Unsupported operation");
}

void TCustomCryptoContext::SetContextProp(const ByteString&, const ByteString&) {}

ByteString TCustomCryptoContext::GetContextProp(const ByteString&, const ByteString& Default) {
    return Default;
}

// ---- Providers ---------------------------------------------------------------

TCustomCryptoProvider::~TCustomCryptoProvider() = default;

// The options exist before Init, so Init can read them. FInitialized is set last: if CreateOptions
// or Init throws, the deleter still runs Destruct, which then skips Deinit.
void TCustomCryptoProvider::Construct() {
    FOptions = CreateOptions();
    FEnabled = true;
    Init();
    FInitialized = true;
}

void TCustomCryptoProvider::Destruct() noexcept {
    // Leaving the manager first keeps GetSuitableProvider from handing out a provider that is
    // already shutting down.
    if (FCryptoProviderManager != nullptr)
        FCryptoProviderManager->UnregisterCryptoProvider(this);
    if (FInitialized) {
        // Cleared before the call, so a Deinit that throws is not run again.
        FInitialized = false;
        try {
            Deinit();
        } catch (...) {
            // Clean-up swallows failures (module unloading, session closing).
        }
    }
}

void TCryptoKeyReleaser::operator()(TCustomCryptoKey* Key) const noexcept {
    if (Key == nullptr || Key->CryptoProvider() == nullptr)
        return;
    try {
        // ReleaseKey nulls only this operator's own copy of the pointer. The provider is reached
        // through the key, so both must still be alive when the handle lets go.
        Key->CryptoProvider()->ReleaseKey(Key);
    } catch (...) {
        // A key the provider still lists is freed by its Deinit.
    }
}

void TCryptoContextReleaser::operator()(TCustomCryptoContext* Context) const noexcept {
    if (Context == nullptr || Context->Provider() == nullptr)
        return;
    try {
        Context->Provider()->ReleaseCryptoContext(Context);
    } catch (...) {
        // A context the provider still lists is freed by its Deinit.
    }
}

void TCryptoProviderDeleter::operator()(TCustomCryptoProvider* provider) const noexcept {
    if (provider == nullptr)
        return;
    // Destruct must come before delete, while the object is still of its derived class and Deinit
    // reaches the override.
    provider->Destruct();
    delete provider;
}

void TCustomCryptoProvider::Refuse() {
    throw ECryptoProviderError("Unsupported operation");
}

TCryptoProviderPtr TCustomCryptoProvider::Clone() {
    // Refuse never returns, so no return statement is needed.
    Refuse();
}

// The default value is ignored: an unknown property throws, whereas GetContextProp falls back to
// its default.
ByteString TCustomCryptoProvider::GetProviderProp(const ByteString& PropID, const ByteString&) {
    throw ECryptoProviderError("Unsupported property (" + ToString(PropID) + ")");
}

void TCustomCryptoProvider::SetProviderProp(const ByteString& PropID, const ByteString&) {
    throw ECryptoProviderError("Unsupported property (" + ToString(PropID) + ")");
}

TCustomCryptoKey* TCustomCryptoProvider::CreateKey(std::int32_t Algorithm, std::int32_t,
                                                   const TRelativeDistinguishedName*) {
    throw ECryptoProviderError("Unsupported algorithm (" + std::to_string(Algorithm) + ")");
}

TCustomCryptoKey* TCustomCryptoProvider::CloneKey(TCustomCryptoKey*) {
    throw ECryptoProviderError("Invalid key material");
}

// The base class lists no keys, so there is nothing to free and the reference stays as it was.
void TCustomCryptoProvider::ReleaseKey(TCustomCryptoKey*&) {}

TCustomCryptoContext* TCustomCryptoProvider::SignInit(std::int32_t, TCustomCryptoKey*, bool,
                                                      const TRelativeDistinguishedName*) {
    Refuse();
}

void TCustomCryptoProvider::SignUpdate(TCustomCryptoContext*, const std::uint8_t*, std::size_t,
                                       std::uint8_t*, std::size_t&,
                                       const TRelativeDistinguishedName*) {
    Refuse();
}

void TCustomCryptoProvider::SignFinal(TCustomCryptoContext*, std::uint8_t*, std::size_t&,
                                      const TRelativeDistinguishedName*) {
    Refuse();
}

TCustomCryptoContext* TCustomCryptoProvider::HashInit(std::int32_t,
                                                      const TRelativeDistinguishedName*) {
    Refuse();
}

void TCustomCryptoProvider::HashUpdate(TCustomCryptoContext*, const std::uint8_t*, std::size_t,
                                       const TRelativeDistinguishedName*) {
    Refuse();
}

void TCustomCryptoProvider::HashFinal(TCustomCryptoContext*, std::uint8_t*, std::size_t&,
                                      const TRelativeDistinguishedName*) {
    Refuse();
}

// Null passes as already released. The base class makes no contexts, so any other pointer is
// refused; TCryptoContextReleaser swallows that exception.
void TCustomCryptoProvider::ReleaseCryptoContext(TCustomCryptoContext*& Context) {
    if (Context != nullptr)
        throw ECryptoProviderError("Invalid context");
}

// ---- Provider manager --------------------------------------------------------

TCryptoProviderManager::~TCryptoProviderManager() {
    // The providers are not destroyed, only detached; one that is destroyed later finds null and
    // skips unregistering.
    std::lock_guard lock(FLock);
    for (TCustomCryptoProvider* p : FProviders)
        p->FCryptoProviderManager = nullptr;
}

void TCryptoProviderManager::RegisterCryptoProvider(TCustomCryptoProvider* Provider) {
    if (Provider == nullptr)
        return;
    // Leaves the other manager before FLock is taken here, so this method never holds both locks
    // and two opposite moves cannot deadlock on them.
    if (Provider->FCryptoProviderManager != nullptr && Provider->FCryptoProviderManager != this)
        Provider->FCryptoProviderManager->UnregisterCryptoProvider(Provider);
    std::lock_guard lock(FLock);
    // Registering again keeps the original position, which decides the search order.
    if (std::find(FProviders.begin(), FProviders.end(), Provider) == FProviders.end())
        FProviders.push_back(Provider);
    Provider->FCryptoProviderManager = this;
}

// The caller must hold FLock and pass a non-null provider. One registered with another manager
// keeps its pointer to that manager.
void TCryptoProviderManager::Remove(TCustomCryptoProvider* Provider) {
    FProviders.erase(std::remove(FProviders.begin(), FProviders.end(), Provider), FProviders.end());
    // Without this, GetSuitableProvider would go on calling a default provider that has left.
    if (FDefaultProvider == Provider)
        FDefaultProvider = nullptr;
    if (Provider->FCryptoProviderManager == this)
        Provider->FCryptoProviderManager = nullptr;
}

void TCryptoProviderManager::UnregisterCryptoProvider(TCustomCryptoProvider* Provider) {
    if (Provider == nullptr)
        return;
    std::lock_guard lock(FLock);
    Remove(Provider);
}

void TCryptoProviderManager::SetDefaultCryptoProvider(TCustomCryptoProvider* Provider) {
    // Takes and releases the lock itself. Null is ignored there and then clears the default below,
    // while the former default stays registered.
    RegisterCryptoProvider(Provider);
    std::lock_guard lock(FLock);
    FDefaultProvider = Provider;
}

TCustomCryptoProvider* TCryptoProviderManager::GetDefaultCryptoProvider() const {
    std::lock_guard lock(FLock);
    return FDefaultProvider;
}

std::size_t TCryptoProviderManager::GetCount() const {
    std::lock_guard lock(FLock);
    return FProviders.size();
}

TCustomCryptoProvider*
TCryptoProviderManager::GetSuitableProvider(std::int32_t Operation, std::int32_t Algorithm,
                                            std::int32_t Mode, TCustomCryptoKey* Key,
                                            const TRelativeDistinguishedName* Params) {
    // The lock is held while providers answer; being recursive, it lets IsOperationSupported call
    // back into this manager on the same thread. It is released on return, so the caller must see
    // that the returned provider stays alive.
    std::lock_guard lock(FLock);
    if (FDefaultProvider != nullptr && FDefaultProvider->GetEnabled() &&
        FDefaultProvider->IsOperationSupported(Operation, Algorithm, Mode, Key, Params))
        return FDefaultProvider;
    for (TCustomCryptoProvider* p : FProviders) {
        // The default provider was already considered above, so it is not asked twice.
        if (p == FDefaultProvider || !p->GetEnabled())
            continue;
        if (p->IsOperationSupported(Operation, Algorithm, Mode, Key, Params))
            return p;
    }
    // The numbers are printed in decimal: ALGORITHM_SHA1, 0x7101, appears as 28929.
    throw ECryptoProviderManagerError(
        "Unsupported cryptographic operation. Operation: " + std::to_string(Operation) +
        ", Algorithm: " + std::to_string(Algorithm) + ", Mode: " + std::to_string(Mode) + ".");
}

namespace {

// The default manager and the software provider it serves, built in static
// storage and never destroyed (see DefaultCryptoProviderManager).
struct TDefaultManagerHolder {
    // Both members are complete before the body runs, so the manager starts with one registered
    // provider, its default.
    TDefaultManagerHolder() : Software(MakeCryptoProvider<TSoftwareCryptoProvider>()) {
        Manager.SetDefaultCryptoProvider(Software.get());
    }
    TCryptoProviderManager Manager;
    TProviderPtr<TSoftwareCryptoProvider> Software;
};

} // namespace

TCryptoProviderManager& DefaultCryptoProviderManager() {
    // A raw byte array has no destructor to run at exit, unlike a static TDefaultManagerHolder.
    // The static pointer below is initialised once even if several threads call first, and if the
    // constructor throws, the next call tries again.
    alignas(TDefaultManagerHolder) static unsigned char storage[sizeof(TDefaultManagerHolder)];
    static TDefaultManagerHolder* holder = new (storage) TDefaultManagerHolder();
    return holder->Manager;
}

} // namespace qr
