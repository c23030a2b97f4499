// The token crypto provider and the token key: a provider bound to one
// Cryptoki session of a loaded module, and keys that name private- and
// public-key objects inside the token by their handles. Private key values
// never leave the token.
#pragma once

#include "crypto/CryptoProv.h"
#include "pkcs11/PKCS11AttributeList.h"
#include "pkcs11/PKCS11Base.h"
#include "pkcs11/PKCS11Session.h"
#include "pkcs11/SharedResource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qr {

class TPKCS11CryptoProvider;
class TPKCS11CryptoKey;

// Session and object handles travel in properties (PROVPROP_SESSION_HANDLE,
// the KEYPROP_PKCS11_*_HANDLE keys) as one CK_ULONG at its full width, most
// significant byte first like every property integer: modules hand out
// handles above 2^32 (heap addresses). A value of any other length reads as 0.
ByteString HandleProp(CK_ULONG handle);
CK_ULONG HandleFromProp(const ByteString& value);

// Token operations whose templates a provider's OnAttributesPrepared handler
// may adjust before they are sent.
enum TPKCS11CryptoProviderOperation { pcooGenerateKeyPair };

// (key, operation, public-key template, private-key template).
using TPKCS11CryptoProviderAttributesPreparedEvent =
    std::function<void(TPKCS11CryptoKey&, TPKCS11CryptoProviderOperation, TPKCS11AttributeList&,
                       TPKCS11AttributeList&)>;

// ---- Options ---------------------------------------------------------------

// Settings of a token provider; a plain record, copied by Assign.
class TPKCS11CryptoProviderOptions : public TCustomCryptoProviderOptions {
public:
    TPKCS11CryptoProviderOptions() = default;
    void Assign(const TCustomCryptoProviderOptions& Source) override;

    const ByteString& GetDefaultRSAPublicExponent() const { return FDefRSAPublicExponent; }
    void SetDefaultRSAPublicExponent(const ByteString& value) { FDefRSAPublicExponent = value; }

    bool FUseForPublicKeyOperations = true;
    bool FUseForSymmetricKeyOperations = false;
    bool FUseForHashingOperations = false;
    bool FUseForNonPrivateOperations = false;
    bool FForceUseForIndirectHashingOperations = false;
    bool FDelayedPublicKeyImport = true;
    // Serialise every token call of the provider on FTokenLock.
    bool FThreadSafe = false;
    // Do not consult the slot's mechanism list.
    bool FIgnoreReportedSupportedAlgorithms = false;
    bool FNormalizeSourceLength = true;
    // PIN for keys that demand re-authentication on every use, as the UTF-8
    // bytes C_Login takes, in wiped memory.
    SecureBuffer FOperationPIN;
    void SetOperationPIN(std::u16string_view pin) { FOperationPIN = Utf16ToUtf8Secure(pin); }
    // Exponent assumed when the token reports none.
    ByteString FDefRSAPublicExponent{0x01, 0x00, 0x01};
};

// ---- Keys ------------------------------------------------------------------

// A key whose material lives in the token. Created, cloned and freed only by
// its TPKCS11CryptoProvider, which owns it. Freeing it never deletes a
// generated key pair from the token.
class TPKCS11CryptoKey : public TCustomCryptoKey {
public:
    // Handles 0, then Reset.
    explicit TPKCS11CryptoKey(TCustomCryptoProvider* CryptoProvider);
    ~TPKCS11CryptoKey() override;

    bool GetIsPublic() override;
    bool GetIsSecret() override;
    bool GetIsExportable() override { return !FPrivateKeyBlob.empty(); }
    bool GetIsPersistent() override { return true; }
    bool GetIsValid() override { return true; }
    std::int32_t GetBits() override;
    std::int32_t GetAlgorithm() override { return FAlgorithm; }
    // Back to Empty: handles 0, values cleared, algorithm none. Keeps the key
    // identifier and subject and the RSA and DSA values.
    void Reset() override;
    // Checks the size limit, resets, then dispatches on the algorithm.
    void Generate(std::int32_t Bits, const TRelativeDistinguishedName* Params) override;
    void ExportPublic(std::uint8_t* Buffer, std::size_t& Size,
                      const TRelativeDistinguishedName* Params) override;
    // A new key listed on the same provider naming the same token objects; a
    // clone with handles reads the public values from the token again.
    TCustomCryptoKey* Clone(const TRelativeDistinguishedName* Params) override;
    ByteString GetKeyProp(const ByteString& PropID, const ByteString& Default) override;
    void SetKeyProp(const ByteString& PropID, const ByteString& Value) override;

    // The module of the key's provider; EPKCS11CryptoProviderError
    // "PKCS#11 module not found" when there is none.
    TPKCS11Module* GetModule() const;
    // The module's session with FSessionHandle; EPKCS11CryptoProviderError
    // "PKCS#11 session not found" when there is none.
    TPKCS11SessionInfo* GetSession() const;
    // Lets go of the private-key object: destroys it on the token only when
    // the key created it temporarily (FDisposeTokenObject), else forgets it.
    void DropObject();

    CK_OBJECT_HANDLE Handle() const { return FHandle; }
    CK_OBJECT_HANDLE PubHandle() const { return FPubHandle; }
    CK_SESSION_HANDLE SessionHandle() const { return FSessionHandle; }
    const ByteString& KeyID() const { return FKeyID; }
    const ByteString& RSAModulus() const { return FRSAM; }
    const ByteString& RSAPublicExponent() const { return FRSAE; }
    const ByteString& PublicKeyBlob() const { return FPublicKeyBlob; }

protected:
    friend class TPKCS11CryptoProvider;

    // Generates an RSA key pair inside the token in the given session
    // (C_GenerateKeyPair with the fixed public- and private-key templates, the
    // key identifier as CKA_ID), binds the key to the two new objects, lists
    // them with the session (public key first) and reads the public values.
    virtual void GenerateRSA(std::int32_t Bits, CK_SESSION_HANDLE SessionHandle);
    // Reads the public values of the bound key from the token. Reads the RSA
    // modulus and exponent of FHandle (empty on any failure), falls back to the
    // provider's default exponent, trims leading zero bytes, then encodes the
    // public key (RecalculatePublicKeyBlob).
    virtual void ReloadPublicKeyInfo();
    // Encodes FRSAM / FRSAE into FPublicKeyBlob as a bare RSAPublicKey (raw
    // flag) or a SubjectPublicKeyInfo (rsaEncryption, NULL parameters).
    virtual void RecalculatePublicKeyBlob();

    // The options of the key's provider when it is a token provider, else null.
    const TPKCS11CryptoProviderOptions* ProviderOptions() const;

    CK_OBJECT_HANDLE FHandle = 0;
    CK_OBJECT_HANDLE FPubHandle = 0;
    CK_SESSION_HANDLE FSessionHandle = 0;
    ByteString FPrivateKeyBlob;
    ByteString FPublicKeyBlob;
    bool FRawPublicKey = false;
    ByteString FRSAM;
    ByteString FRSAE;
    ByteString FDSAP;
    ByteString FDSAQ;
    ByteString FDSAG;
    ByteString FDSAY;
    std::int32_t FAlgorithm = ALGORITHM_NONE;
    ByteString FIV;
    bool FDisposeTokenObject = false;
    bool FInMemoryPublicKey = false;
    ByteString FKeyID;
    ByteString FKeySubject;
    ByteString FCurveOID;
    ByteString FECQ;
    ByteString FECD;
};

// ---- Crypto contexts -------------------------------------------------------

enum TPKCS11CryptoContextType { cctSymmetricCrypto, cctPKICrypto, cctHash };
enum TPKCS11CryptoContextOperation { ccoNone, ccoSignDetached };

// The state of one signing operation with a token key, from SignInit to
// ReleaseCryptoContext. The provider that made it owns it. Either the digest
// is computed in software (FHashContext) and the token signs the DigestInfo
// with CKM_RSA_PKCS, or the token hashes and signs (FSpecSignMechanism).
class TPKCS11CryptoContext : public TCustomCryptoContext {
public:
    TPKCS11CryptoContext(TPKCS11CryptoProvider* Provider, TPKCS11CryptoKey* Key,
                         TPKCS11CryptoContextOperation Operation);
    // Gives back a software hash context still held and ends a token
    // operation still open (see EndTokenOperation).
    ~TPKCS11CryptoContext() override;

    // CTXPROP_HASH_ALGORITHM (hash OID), CTXPROP_INPUT_IS_HASH,
    // CTXPROP_HASH_FUNC_OID, CTXPROP_USE_ALGORITHM_PREFIX and
    // CTXPROP_ALGORITHM_SCHEME ("pkcs#1", "oaep", "pss"); others are ignored.
    void SetContextProp(const ByteString& PropID, const ByteString& Value) override;

    TPKCS11CryptoKey* Key() const { return FKey; }
    // A token signing operation was started for this context (C_SignInit)
    // and not yet ended by C_Sign or C_SignFinal.
    bool TokenOperationActive() const { return FTokenOperationActive; }
    // The token's hash-and-sign mechanism, or none when the digest is made here.
    std::optional<CK_MECHANISM_TYPE> SpecSignMechanism() const { return FSpecSignMechanism; }
    std::int32_t HashAlgorithm() const { return FHashAlgorithm; }

private:
    friend class TPKCS11CryptoProvider;

    // Run when the context goes: finishes a token signing operation it
    // started and did not end (a failure between C_SignInit and C_Sign or
    // C_SignFinal), so that the session takes the next C_SignInit. Nothing is
    // sent once the session is closed.
    void EndTokenOperation() noexcept;

    std::int32_t FAlgorithm = ALGORITHM_RSA;
    TPKCS11CryptoKey* FKey;
    ByteString FSpool;
    // The bytes the token signs (the DigestInfo); computed once.
    ByteString FSignSource;
    TPKCS11CryptoContextType FContextType = cctPKICrypto;
    std::int32_t FHashAlgorithm = ALGORITHM_NONE;
    bool FInputIsHash = false;
    ByteString FHashFuncOID;
    TCryptoContextPtr FHashContext;
    TPKCS11CryptoContextOperation FOperation;
    bool FUseAlgorithmPrefix = true;
    bool FUseOAEP = false;
    bool FUsePSS = false;
    CK_SESSION_HANDLE FSessionHandle = 0;
    std::optional<CK_MECHANISM_TYPE> FSpecSignMechanism;
    bool FTokenOperationActive = false;
};

// ---- Provider --------------------------------------------------------------

// A crypto provider bound to a Cryptoki module (PROVPROP_DLL_PATH, one use of
// the module held in the global module list) and to one session of it
// (PROVPROP_SESSION_HANDLE). A session owns its provider through
// TSessionCryptoProvider and gives it back through the provider's deleter,
// like every other owner.
class TPKCS11CryptoProvider : public TCustomCryptoProvider, public TSessionCryptoProvider {
public:
    TPKCS11CryptoProvider(TCryptoProviderConstructKey key) : TCustomCryptoProvider(key) {}

    // Deinit, then destruction, as TCryptoProviderDeleter does for every provider.
    void ReleaseFromSession() noexcept override { TCryptoProviderDeleter{}(this); }

    TPKCS11CryptoProviderOptions& PKCS11Options() const {
        return static_cast<TPKCS11CryptoProviderOptions&>(Options());
    }

    // Same options, module name and session handle; its own module use.
    TCryptoProviderPtr Clone() override;
    // Clone, typed for handing to a session.
    TProviderPtr<TPKCS11CryptoProvider> ClonePKCS11();

    bool IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t Mode) override;
    bool IsOperationSupported(std::int32_t Operation, std::int32_t Algorithm, std::int32_t Mode,
                              TCustomCryptoKey* Key,
                              const TRelativeDistinguishedName* Params) override;

    ByteString GetProviderProp(const ByteString& PropID, const ByteString& Default) override;
    void SetProviderProp(const ByteString& PropID, const ByteString& Value) override;

    TCustomCryptoKey* CreateKey(std::int32_t Algorithm, std::int32_t Mode,
                                const TRelativeDistinguishedName* Params) override;
    TCustomCryptoKey* CloneKey(TCustomCryptoKey* Key) override;
    void ReleaseKey(TCustomCryptoKey*& Key) override;
    bool OwnsKey(const TCustomCryptoKey* Key) const;
    std::size_t GetKeyCount() const;
    // Contexts made by SignInit and not yet released.
    std::size_t GetContextCount() const;

    // Detached RSA signing with a token key. SignInit refuses what
    // IsOperationSupported refuses ("Unsupported operation") and non-detached
    // signing ("Feature not available"); on a token with only a hash-and-sign
    // mechanism it starts the token operation at once. SignUpdate with no
    // OutBuffer answers 1 in OutSize and consumes nothing. SignFinal with no
    // Buffer answers the modulus length plus one; with a Buffer the token signs.
    TCustomCryptoContext* SignInit(std::int32_t Algorithm, TCustomCryptoKey* Key, bool Detached,
                                   const TRelativeDistinguishedName* Params) override;
    void SignUpdate(TCustomCryptoContext* Context, const std::uint8_t* InBuffer, std::size_t InSize,
                    std::uint8_t* OutBuffer, std::size_t& OutSize,
                    const TRelativeDistinguishedName* Params) override;
    void SignFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer, std::size_t& Size,
                   const TRelativeDistinguishedName* Params) override;
    // Frees a context listed in FContexts; "Invalid context" for any other.
    void ReleaseCryptoContext(TCustomCryptoContext*& Context) override;

    // Gives back the module use and forgets the module name, so that the next
    // PROVPROP_DLL_PATH loads the module again. Run by the token clean-up
    // before it unloads the module list, so no stale module stays referenced.
    void ReleaseModule();

    // Called before a generation template is sent; may change both lists.
    TPKCS11CryptoProviderAttributesPreparedEvent OnAttributesPrepared;

    TPKCS11Module* Module() const { return FModule.get(); }
    const UString& DLLPath() const { return FDLLPath; }
    CK_SESSION_HANDLE SessionHandle() const { return FSessionHandle; }
    // The module's session with FSessionHandle, or null.
    TPKCS11SessionInfo* FindSession() const;

    // Token calls take FTokenLock exclusively when FThreadSafe is set.
    void EnterCS();
    void LeaveCS();

protected:
    ~TPKCS11CryptoProvider() override = default;
    std::unique_ptr<TCustomCryptoProviderOptions> CreateOptions() override;
    void Init() override;
    void Deinit() override;

    // Signing with a hash-and-sign mechanism named by the parameter list
    // (CTXPROP_INPUT_IS_HASH false, CTXPROP_HASH_ALGORITHM set): whether the
    // slot lists that mechanism (RSA with SHA-1: CKM_SHA1_RSA_PKCS).
    virtual bool IsHashAndSignSupported(std::int32_t Algorithm,
                                        const TRelativeDistinguishedName* Params,
                                        const TPKCS11SlotInfo& Slot);

    // Re-authenticates for a key that demands it on every use
    // (CKA_ALWAYS_AUTHENTICATE), only when an operation PIN is configured.
    void OptionallyAuthenticateOperation(CK_OBJECT_HANDLE KeyHandle);
    // FModule, or EPKCS11CryptoProviderError "Driver not found".
    TPKCS11Module* RequireModule() const;
    // The session with FSessionHandle or EPKCS11CryptoProviderError
    // "PKCS#11 session not found".
    TPKCS11SessionInfo* RequireSession() const;
    // The raw signature of InBuffer (the software path: C_SignInit with
    // CKM_RSA_PKCS, then C_Sign) or of the data fed so far (the hash-and-sign
    // path: C_SignFinal). With OutSize below the modulus length plus one it
    // only sets OutSize to that and answers false.
    bool SignPKI(TPKCS11CryptoContext& Context, const std::uint8_t* InBuffer, std::size_t InSize,
                 std::uint8_t* OutBuffer, std::size_t& OutSize);
    // Prepares a new detached signature: the mechanism choice and, for the
    // software digest, the hash context of the default provider manager.
    void PrepareOperation(TPKCS11CryptoContext& Context);
    static bool SlotHasMechanism(const TPKCS11SlotInfo& Slot, CK_MECHANISM_TYPE Mechanism);
    // Listed, with CKF_SIGN in its mechanism information.
    static bool SlotSignsWithMechanism(const TPKCS11SlotInfo& Slot, CK_MECHANISM_TYPE Mechanism);
    // The options' test of an algorithm class.
    bool OptionsAllow(std::int32_t Algorithm) const;

private:
    TOwnedObjectList<TCustomCryptoKey> FKeys;
    TOwnedObjectList<TCustomCryptoContext> FContexts;
    std::unique_ptr<TSharedResource> FLock;
    std::unique_ptr<TSharedResource> FTokenLock;
    UString FDLLPath;
    TPKCS11ModuleUse FModule;
    CK_SESSION_HANDLE FSessionHandle = 0;
    bool FDeinitialized = false;
};

// The process-wide token provider, made on first use. A certificate storage
// without a provider of its own hands it the module name; it lives until the
// program ends.
TPKCS11CryptoProvider& PKCS11CryptoProvider();

} // namespace qr
