// Crypto providers: the objects that create keys and run signing and hashing
// on them, the shared property keys and algorithm constants, and the provider
// manager that finds a provider for an operation.
//
// Life cycle. A provider is made only by MakeCryptoProvider<T>(...), which
// constructs it and then runs the virtual construction steps (CreateOptions,
// Enabled, Init) on the finished object, where virtual calls reach the
// most-derived class. It lives in a TProviderPtr whose deleter runs the virtual
// Deinit before the destructor, for the same reason. Constructors take a
// TCryptoProviderConstructKey that only the factory can make, so a provider can
// never be built around these steps (on the stack, or with make_unique).
//
// Ownership. A provider owns the keys and contexts it hands out: callers hold
// them in a TCryptoKeyPtr / TCryptoContextPtr, whose deleter gives them back
// with ReleaseKey / ReleaseCryptoContext; whatever is still listed is freed
// by Deinit.
#pragma once

#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qr {

// Parameter lists handed to operations: an ordered list of (key, value) pairs
// (type = key, value = value). Defined in formats/RDN.h.
class TRelativeDistinguishedName;

// ---- Property keys (compared byte for byte) --------------------------------

// Provider: UTF-8 file name of the Cryptoki module.
inline const ByteString PROVPROP_DLL_PATH = ToBytes("qr.prov.dll-path");
// Provider: integer, the session handle the provider is bound to.
inline const ByteString PROVPROP_SESSION_HANDLE = ToBytes("qr.prov.session-handle");

inline const ByteString KEYPROP_PKCS11_ID = ToBytes("qr.key.pkcs11.id");
inline const ByteString KEYPROP_PKCS11_SUBJECT = ToBytes("qr.key.pkcs11.subject");
inline const ByteString KEYPROP_PKCS11_KEY_HANDLE = ToBytes("qr.key.pkcs11.key-handle");
inline const ByteString KEYPROP_PKCS11_SESSION_HANDLE = ToBytes("qr.key.pkcs11.session-handle");
inline const ByteString KEYPROP_PKCS11_PUBKEY_HANDLE = ToBytes("qr.key.pkcs11.pubkey-handle");
inline const ByteString KEYPROP_RSA_RAWKEY = ToBytes("qr.key.rsa.raw-key");
inline const ByteString KEYPROP_RSA_M = ToBytes("qr.key.rsa.m");
inline const ByteString KEYPROP_RSA_E = ToBytes("qr.key.rsa.e");
inline const ByteString KEYPROP_DSA_P = ToBytes("qr.key.dsa.p");
inline const ByteString KEYPROP_DSA_Q = ToBytes("qr.key.dsa.q");
inline const ByteString KEYPROP_DSA_G = ToBytes("qr.key.dsa.g");
inline const ByteString KEYPROP_DSA_Y = ToBytes("qr.key.dsa.y");
inline const ByteString KEYPROP_EC_CURVE = ToBytes("qr.key.ec.curve");
inline const ByteString KEYPROP_EC_Q = ToBytes("qr.key.ec.q");
inline const ByteString KEYPROP_EC_D = ToBytes("qr.key.ec.d");
// Container name of platform key stores; token keys ignore it.
inline const ByteString KEYPROP_WIN32_CONTAINERNAME = ToBytes("qr.key.container-name");

inline const ByteString CTXPROP_INPUT_IS_HASH = ToBytes("qr.ctx.input-is-hash");
inline const ByteString CTXPROP_USE_ALGORITHM_PREFIX = ToBytes("qr.ctx.use-algorithm-prefix");
inline const ByteString CTXPROP_HASH_FUNC_OID = ToBytes("qr.ctx.hash-func-oid");
inline const ByteString CTXPROP_HASH_ALGORITHM = ToBytes("qr.ctx.hash-algorithm");
inline const ByteString CTXPROP_ALGORITHM_SCHEME = ToBytes("qr.ctx.algorithm-scheme");

// ---- Algorithm constants ---------------------------------------------------

inline constexpr std::int32_t ALGORITHM_RSA = 0x7401;
inline constexpr std::int32_t ALGORITHM_DSA = 0x7402;
inline constexpr std::int32_t ALGORITHM_EC = 0x7405;
inline constexpr std::int32_t ALGORITHM_ECDSA = 0x7406;
inline constexpr std::int32_t ALGORITHM_SHA1 = 0x7101;
inline constexpr std::int32_t ALGORITHM_MD5 = 0x7102;
inline constexpr std::int32_t ALGORITHM_MD2 = 0x7103;
inline constexpr std::int32_t ALGORITHM_SHA256 = 0x7104;
inline constexpr std::int32_t ALGORITHM_SHA384 = 0x7105;
inline constexpr std::int32_t ALGORITHM_SHA512 = 0x7106;
inline constexpr std::int32_t ALGORITHM_RIPEMD160 = 0x7109;
inline constexpr std::int32_t ALGORITHM_NONE = 0x7FFF;

// Maps certificate algorithm numbers onto the constants above; every other
// number comes back unchanged.
std::int32_t NormalizeAlgorithmConstant(std::int32_t algorithm);

// Hash algorithm constants and the content bytes of their OBJECT IDENTIFIERs,
// as a parameter list names the hash (CTXPROP_HASH_ALGORITHM) and a DigestInfo
// carries it. Unknown OIDs give ALGORITHM_NONE, unknown constants no bytes.
std::int32_t HashAlgorithmFromOID(const ByteString& oid);
ByteString HashAlgorithmOID(std::int32_t hashAlgorithm);

// The classes a provider's options switch on and off. Only the hash and
// public-key ranges hold constants here; everything else is acUnknown.
enum class TAlgorithmClass { acUnknown, acSymmetric, acHash, acMAC, acPublicKey };
TAlgorithmClass GetAlgorithmClass(std::int32_t algorithm);

// ---- Operation codes -------------------------------------------------------

inline constexpr std::int32_t OPERATION_ENCRYPT = 1;
inline constexpr std::int32_t OPERATION_DECRYPT = 2;
inline constexpr std::int32_t OPERATION_SIGN = 3;
inline constexpr std::int32_t OPERATION_SIGN_DETACHED = 4;
inline constexpr std::int32_t OPERATION_VERIFY = 5;
inline constexpr std::int32_t OPERATION_VERIFY_DETACHED = 6;
inline constexpr std::int32_t OPERATION_HASH = 7;

// ---- Failures (all carry code 0) -------------------------------------------

class ECryptoProviderError : public ESecurityError {
public:
    using ESecurityError::ESecurityError;
};

class EPKCS11CryptoProviderError : public ECryptoProviderError {
public:
    using ECryptoProviderError::ECryptoProviderError;
};

class ECryptoProviderManagerError : public ESecurityError {
public:
    using ESecurityError::ESecurityError;
};

// ---- Owned object lists ----------------------------------------------------

// The list a provider keeps of the keys or contexts it handed out. Not
// synchronised: the provider guards it with its own lock.
template <class T> class TOwnedObjectList {
public:
    T* Add(std::unique_ptr<T> item) {
        T* raw = item.get();
        FItems.push_back(std::move(item));
        return raw;
    }
    bool Contains(const T* item) const { return Find(item) != FItems.end(); }
    // Hands the object back to the caller (null when it is not listed).
    std::unique_ptr<T> Extract(const T* item) {
        auto it = Find(item);
        if (it == FItems.end())
            return nullptr;
        std::unique_ptr<T> out = std::move(*it);
        FItems.erase(it);
        return out;
    }
    // Frees the newest objects first, so that anything made later from an
    // earlier object goes before it.
    void Clear() {
        while (!FItems.empty())
            FItems.pop_back();
    }
    std::size_t Count() const { return FItems.size(); }
    T* operator[](std::size_t i) const { return FItems[i].get(); }

private:
    auto Find(const T* item) const {
        return std::find_if(FItems.begin(), FItems.end(),
                            [item](const std::unique_ptr<T>& p) { return p.get() == item; });
    }
    auto Find(const T* item) {
        return std::find_if(FItems.begin(), FItems.end(),
                            [item](const std::unique_ptr<T>& p) { return p.get() == item; });
    }

    std::vector<std::unique_ptr<T>> FItems;
};

class TCustomCryptoProvider;
class TCryptoProviderManager;

// Runs Deinit, leaves the provider's manager, then destroys it. Deinit
// failures are swallowed: clean-up must not throw.
struct TCryptoProviderDeleter {
    void operator()(TCustomCryptoProvider* provider) const noexcept;
};

template <class T> using TProviderPtr = std::unique_ptr<T, TCryptoProviderDeleter>;
using TCryptoProviderPtr = TProviderPtr<TCustomCryptoProvider>;

template <class T, class... A> TProviderPtr<T> MakeCryptoProvider(A&&... args);

// ---- Options ---------------------------------------------------------------

class TCustomCryptoProviderOptions {
public:
    virtual ~TCustomCryptoProviderOptions() = default;
    TCustomCryptoProviderOptions(const TCustomCryptoProviderOptions&) = delete;
    TCustomCryptoProviderOptions& operator=(const TCustomCryptoProviderOptions&) = delete;

    // Copies the settings of Source; derived options copy their own fields
    // when Source is of their class.
    virtual void Assign(const TCustomCryptoProviderOptions& Source);

    std::int32_t GetMaxPublicKeySize() const { return FMaxPublicKeySize; }
    void SetMaxPublicKeySize(std::int32_t bits) { FMaxPublicKeySize = bits; }

protected:
    TCustomCryptoProviderOptions() = default;

    // Largest public key, in bits, the provider generates; 0 or below: no limit.
    std::int32_t FMaxPublicKeySize = 8192;
};

// ---- Keys ------------------------------------------------------------------

// A key object of a provider. The provider that created it owns it.
class TCustomCryptoKey {
public:
    explicit TCustomCryptoKey(TCustomCryptoProvider* CryptoProvider)
        : FCryptoProvider(CryptoProvider) {}
    virtual ~TCustomCryptoKey() = default;
    TCustomCryptoKey(const TCustomCryptoKey&) = delete;
    TCustomCryptoKey& operator=(const TCustomCryptoKey&) = delete;

    TCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider; }

    virtual bool GetIsPublic() = 0;
    virtual bool GetIsSecret() = 0;
    virtual bool GetIsExportable() = 0;
    virtual bool GetIsPersistent() = 0;
    virtual bool GetIsValid() = 0;
    virtual std::int32_t GetBits() = 0;
    virtual std::int32_t GetAlgorithm() = 0;
    virtual void Reset() = 0;
    // Generates a key pair of Bits bits (Params may be null).
    virtual void Generate(std::int32_t Bits, const TRelativeDistinguishedName* Params) = 0;
    // Size-query protocol: with no Buffer (or Size 0) only Size is set.
    virtual void ExportPublic(std::uint8_t* Buffer, std::size_t& Size,
                              const TRelativeDistinguishedName* Params) = 0;
    // Refused unless the key class supports it.
    virtual void ImportPublic(const std::uint8_t* Buffer, std::size_t Size,
                              const TRelativeDistinguishedName* Params);
    // A new key on the same provider (listed there) naming the same material.
    virtual TCustomCryptoKey* Clone(const TRelativeDistinguishedName* Params) = 0;
    virtual ByteString GetKeyProp(const ByteString& PropID, const ByteString& Default) = 0;
    virtual void SetKeyProp(const ByteString& PropID, const ByteString& Value) = 0;

protected:
    TCustomCryptoProvider* FCryptoProvider;
};

// ---- Contexts --------------------------------------------------------------

// The state of one running operation (signing, hashing). The provider that
// made it owns it until ReleaseCryptoContext.
class TCustomCryptoContext {
public:
    explicit TCustomCryptoContext(TCustomCryptoProvider* Provider) : FProvider(Provider) {}
    virtual ~TCustomCryptoContext() = default;
    TCustomCryptoContext(const TCustomCryptoContext&) = delete;
    TCustomCryptoContext& operator=(const TCustomCryptoContext&) = delete;

    TCustomCryptoProvider* Provider() const { return FProvider; }

    // Contexts read their settings from the parameter list through these;
    // unknown keys are ignored / give Default.
    virtual void SetContextProp(const ByteString& PropID, const ByteString& Value);
    virtual ByteString GetContextProp(const ByteString& PropID, const ByteString& Default);

protected:
    TCustomCryptoProvider* FProvider;
};

// ---- Owning handles --------------------------------------------------------

// Hold a key or context that a provider handed out: the deleter gives it back
// to the provider that made it (ReleaseKey / ReleaseCryptoContext), failures
// swallowed, so every way out returns it.
struct TCryptoKeyReleaser {
    void operator()(TCustomCryptoKey* Key) const noexcept;
};
using TCryptoKeyPtr = std::unique_ptr<TCustomCryptoKey, TCryptoKeyReleaser>;
struct TCryptoContextReleaser {
    void operator()(TCustomCryptoContext* Context) const noexcept;
};
using TCryptoContextPtr = std::unique_ptr<TCustomCryptoContext, TCryptoContextReleaser>;

// ---- Providers -------------------------------------------------------------

// Proof that a provider is being built by MakeCryptoProvider.
class TCryptoProviderConstructKey {
    TCryptoProviderConstructKey() = default;
    template <class T, class... A> friend TProviderPtr<T> MakeCryptoProvider(A&&... args);
};

class TCustomCryptoProvider {
public:
    TCustomCryptoProvider(const TCustomCryptoProvider&) = delete;
    TCustomCryptoProvider& operator=(const TCustomCryptoProvider&) = delete;

    TCustomCryptoProviderOptions& Options() const { return *FOptions; }
    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    // The manager this provider is registered with, or null.
    TCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }

    // A new provider of the same class with the same settings and binding.
    virtual TCryptoProviderPtr Clone();

    virtual bool IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t Mode) = 0;
    // Key and Params may be null.
    virtual bool IsOperationSupported(std::int32_t Operation, std::int32_t Algorithm,
                                      std::int32_t Mode, TCustomCryptoKey* Key,
                                      const TRelativeDistinguishedName* Params) = 0;

    // Unknown properties raise ECryptoProviderError "Unsupported property (%s)".
    virtual ByteString GetProviderProp(const ByteString& PropID, const ByteString& Default);
    virtual void SetProviderProp(const ByteString& PropID, const ByteString& Value);

    // Keys: the provider owns what these return.
    virtual TCustomCryptoKey* CreateKey(std::int32_t Algorithm, std::int32_t Mode,
                                        const TRelativeDistinguishedName* Params);
    virtual TCustomCryptoKey* CloneKey(TCustomCryptoKey* Key);
    // Frees a key of this provider and nulls the reference; a key that is not
    // listed here is left alone.
    virtual void ReleaseKey(TCustomCryptoKey*& Key);

    // Signing. SignUpdate with no OutBuffer reports in OutSize how much room
    // it needs; SignFinal with no Buffer reports the signature size in Size.
    virtual TCustomCryptoContext* SignInit(std::int32_t Algorithm, TCustomCryptoKey* Key,
                                           bool Detached, const TRelativeDistinguishedName* Params);
    virtual void SignUpdate(TCustomCryptoContext* Context, const std::uint8_t* InBuffer,
                            std::size_t InSize, std::uint8_t* OutBuffer, std::size_t& OutSize,
                            const TRelativeDistinguishedName* Params);
    virtual void SignFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer, std::size_t& Size,
                           const TRelativeDistinguishedName* Params);

    // Hashing. HashFinal with no Buffer reports the digest size in Size.
    virtual TCustomCryptoContext* HashInit(std::int32_t Algorithm,
                                           const TRelativeDistinguishedName* Params);
    virtual void HashUpdate(TCustomCryptoContext* Context, const std::uint8_t* Buffer,
                            std::size_t Size, const TRelativeDistinguishedName* Params);
    virtual void HashFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer, std::size_t& Size,
                           const TRelativeDistinguishedName* Params);

    // Frees a context this provider made and nulls the reference.
    virtual void ReleaseCryptoContext(TCustomCryptoContext*& Context);

protected:
    explicit TCustomCryptoProvider(TCryptoProviderConstructKey) {}
    virtual ~TCustomCryptoProvider();

    // The construction steps, run by MakeCryptoProvider on the finished
    // object: CreateOptions, then Enabled, then Init.
    virtual std::unique_ptr<TCustomCryptoProviderOptions> CreateOptions() = 0;
    virtual void Init() {}
    // Run by the deleter before destruction, only when Init completed.
    virtual void Deinit() {}

    // Raises ECryptoProviderError "Unsupported operation": the answer of every
    // operation a provider class does not implement.
    [[noreturn]] static void Refuse();

private:
    void Construct();
    void Destruct() noexcept;

    template <class T, class... A> friend TProviderPtr<T> MakeCryptoProvider(A&&... args);
    friend struct TCryptoProviderDeleter;
    friend class TCryptoProviderManager;

    TCryptoProviderManager* FCryptoProviderManager = nullptr;
    std::unique_ptr<TCustomCryptoProviderOptions> FOptions;
    bool FEnabled = false;
    bool FInitialized = false;
};

// The only way to make a provider: T's constructor takes the construct key
// first, then Args.
template <class T, class... A> TProviderPtr<T> MakeCryptoProvider(A&&... args) {
    static_assert(std::is_base_of_v<TCustomCryptoProvider, T>);
    TProviderPtr<T> provider(new T(TCryptoProviderConstructKey{}, std::forward<A>(args)...));
    provider->Construct();
    return provider;
}

// ---- Provider manager ------------------------------------------------------

// Finds a provider for an operation among a default provider and a list of
// registered ones. It does not own them; a provider leaves its manager when it
// is destroyed.
class TCryptoProviderManager {
public:
    TCryptoProviderManager() = default;
    ~TCryptoProviderManager();
    TCryptoProviderManager(const TCryptoProviderManager&) = delete;
    TCryptoProviderManager& operator=(const TCryptoProviderManager&) = delete;

    // A provider belongs to at most one manager; registering it here takes it
    // out of any other.
    void RegisterCryptoProvider(TCustomCryptoProvider* Provider);
    void UnregisterCryptoProvider(TCustomCryptoProvider* Provider);
    // Registers the provider too. Null clears the default.
    void SetDefaultCryptoProvider(TCustomCryptoProvider* Provider);
    TCustomCryptoProvider* GetDefaultCryptoProvider() const;
    std::size_t GetCount() const;

    // The default provider if it accepts the operation, else the first enabled
    // registered provider that does, in registration order. Raises
    // ECryptoProviderManagerError when none does.
    TCustomCryptoProvider* GetSuitableProvider(std::int32_t Operation, std::int32_t Algorithm,
                                               std::int32_t Mode, TCustomCryptoKey* Key,
                                               const TRelativeDistinguishedName* Params);

private:
    void Remove(TCustomCryptoProvider* Provider);

    mutable std::recursive_mutex FLock;
    TCustomCryptoProvider* FDefaultProvider = nullptr;
    std::vector<TCustomCryptoProvider*> FProviders;
};

// The process-wide manager, made on first use, with the software provider
// (SHA-1 hashing) registered as its default. It is never destroyed, so that
// providers and contexts freed during program exit can still reach it.
TCryptoProviderManager& DefaultCryptoProviderManager();

} // namespace qr
