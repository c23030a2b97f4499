// The token provider: its options, its module and session, its keys' lifetimes.
#include "token/CryptoProvPKCS11.h"

#include "token/CryptoProvPKCS11Support.h"
#include "token/PKCS11AlgorithmConverter.h"

#include <mutex>
#include <shared_mutex>

namespace qr {

using namespace tokenprov;

// Fills the buffer from its last byte backwards, taking the low eight bits of the handle each
// round: with an eight-byte CK_ULONG, 0x0102 becomes six zero bytes, then 01, 02. The loop test
// reads i before lowering it, so the unsigned index ends cleanly after byte 0.
ByteString HandleProp(CK_ULONG handle) {
    ByteString out(sizeof(CK_ULONG));
    for (std::size_t i = out.size(); i-- > 0; handle >>= 8)
        out[i] = static_cast<std::uint8_t>(handle & 0xFF);
    return out;
}

// Inverse of HandleProp. The length must match this platform's CK_ULONG, so a value written with a
// different width is not converted. A caller cannot tell a malformed value from a stored 0.
CK_ULONG HandleFromProp(const ByteString& value) {
    if (value.size() != sizeof(CK_ULONG))
        return 0;
    CK_ULONG handle = 0;
    for (std::uint8_t b : value)
        handle = (handle << 8) | b;
    return handle;
}

// ---- Options ------------------------------------------------------------------

void TPKCS11CryptoProviderOptions::Assign(const TCustomCryptoProviderOptions& Source) {
    TCustomCryptoProviderOptions::Assign(Source);
    // A source of another options type hands over just the base settings; the token settings here
    // then keep their values.
    const auto* s = dynamic_cast<const TPKCS11CryptoProviderOptions*>(&Source);
    if (s == nullptr)
        return;
    FUseForPublicKeyOperations = s->FUseForPublicKeyOperations;
    FUseForSymmetricKeyOperations = s->FUseForSymmetricKeyOperations;
    FUseForHashingOperations = s->FUseForHashingOperations;
    FUseForNonPrivateOperations = s->FUseForNonPrivateOperations;
    FForceUseForIndirectHashingOperations = s->FForceUseForIndirectHashingOperations;
    FDelayedPublicKeyImport = s->FDelayedPublicKeyImport;
    FThreadSafe = s->FThreadSafe;
    FIgnoreReportedSupportedAlgorithms = s->FIgnoreReportedSupportedAlgorithms;
    FNormalizeSourceLength = s->FNormalizeSourceLength;
    FOperationPIN.Clear();
    FOperationPIN.Append(s->FOperationPIN.data(), s->FOperationPIN.size());
    FDefRSAPublicExponent = s->FDefRSAPublicExponent;
}

// ---- Provider -----------------------------------------------------------------

std::unique_ptr<TCustomCryptoProviderOptions> TPKCS11CryptoProvider::CreateOptions() {
    return std::make_unique<TPKCS11CryptoProviderOptions>();
}

// The key and context methods dereference FLock untested, so this must run before any of them.
void TPKCS11CryptoProvider::Init() {
    FModule = TPKCS11ModuleUse();
    FLock = std::make_unique<TSharedResource>();
    FTokenLock = std::make_unique<TSharedResource>();
    FSessionHandle = 0;
}

void TPKCS11CryptoProvider::Deinit() {
    if (FDeinitialized)
        return;
    FDeinitialized = true;
    // The order matters: a context points at its key and may still have a token operation to end
    // through the module, so contexts go before keys and keys before the module use. The locks go
    // last.
    FContexts.Clear();
    FKeys.Clear();
    ReleaseModule();
    FLock.reset();
    FTokenLock.reset();
}

// FSessionHandle keeps its value, but without a module FindSession answers null whatever the
// handle is.
void TPKCS11CryptoProvider::ReleaseModule() {
    FDLLPath.clear();
    FModule.Release();
}

TPKCS11SessionInfo* TPKCS11CryptoProvider::FindSession() const {
    return FModule ? FModule->GetSessionByHandle(FSessionHandle) : nullptr;
}

TPKCS11SessionInfo* TPKCS11CryptoProvider::RequireSession() const {
    TPKCS11SessionInfo* session = FindSession();
    // A session without a slot counts as missing too, which lets the support checks dereference
    // Slot() without testing it.
    if (session == nullptr || session->Slot() == nullptr)
        Fail("PKCS#11 session not found");
    return session;
}

// LeaveCS reads FThreadSafe again, so the option must not change between the two calls: the unlock
// would be skipped, or would run without a lock.
void TPKCS11CryptoProvider::EnterCS() {
    if (PKCS11Options().FThreadSafe && FTokenLock)
        FTokenLock->lock();
}

void TPKCS11CryptoProvider::LeaveCS() {
    if (PKCS11Options().FThreadSafe && FTokenLock)
        FTokenLock->unlock();
}

TCryptoProviderPtr TPKCS11CryptoProvider::Clone() {
    return TCryptoProviderPtr(ClonePKCS11().release());
}

// Keys and contexts stay behind with the original. The fields are set directly, not through
// SetProviderProp, so no mechanism list is refreshed here. A provider without a module name gives
// a clone without a module.
TProviderPtr<TPKCS11CryptoProvider> TPKCS11CryptoProvider::ClonePKCS11() {
    auto clone = MakeCryptoProvider<TPKCS11CryptoProvider>();
    clone->Options().Assign(Options());
    clone->FDLLPath = FDLLPath;
    if (!FDLLPath.empty())
        clone->FModule = TPKCS11ModuleUse::Load(FDLLPath, true, false, true);
    clone->FSessionHandle = FSessionHandle;
    return clone;
}

// The default value is ignored: an unknown property fails instead of answering it.
ByteString TPKCS11CryptoProvider::GetProviderProp(const ByteString& PropID, const ByteString&) {
    if (PropID == PROVPROP_DLL_PATH)
        return Utf16ToUtf8Bytes(FDLLPath);
    if (PropID == PROVPROP_SESSION_HANDLE)
        return HandleProp(FSessionHandle);
    Fail("Unsupported property (" + ToString(PropID) + ")");
}

// Set the module path before the session handle: the handle is looked up in the module loaded at
// that moment, and setting the same handle again returns early without another lookup.
void TPKCS11CryptoProvider::SetProviderProp(const ByteString& PropID, const ByteString& Value) {
    if (PropID == PROVPROP_DLL_PATH) {
        const UString path = Utf8BytesToUtf16(Value);
        if (SameModuleName(path, FDLLPath))
            return;
        FDLLPath = path;
        FModule.Release();
        FModule = TPKCS11ModuleUse::Load(FDLLPath, true, false, true);
    } else if (PropID == PROVPROP_SESSION_HANDLE) {
        const CK_SESSION_HANDLE handle = HandleFromProp(Value);
        if (handle == FSessionHandle)
            return;
        FSessionHandle = handle;
        TPKCS11SessionInfo* session = FindSession();
        // An empty mechanism list would make the support checks refuse every algorithm, so it is
        // read now; a filled one is kept. A handle that matches no session is stored without an
        // error, which comes later from RequireSession.
        if (session != nullptr && session->Slot() != nullptr &&
            session->Slot()->GetSupportedPKCS11MechanismCount() == 0)
            session->Slot()->RefreshSupportedAlgorithms();
    } else {
        Fail("Unsupported property (" + ToString(PropID) + ")");
    }
}

bool TPKCS11CryptoProvider::OptionsAllow(std::int32_t Algorithm) const {
    const TPKCS11CryptoProviderOptions& o = PKCS11Options();
    switch (GetAlgorithmClass(Algorithm)) {
    case TAlgorithmClass::acSymmetric:
        return o.FUseForSymmetricKeyOperations;
    case TAlgorithmClass::acHash:
    case TAlgorithmClass::acMAC:
        return o.FUseForHashingOperations;
    case TAlgorithmClass::acPublicKey:
        return o.FUseForPublicKeyOperations;
    // Classes without a switch of their own pass. With the default options public-key algorithms
    // pass too, while symmetric, hash and MAC algorithms are refused.
    default:
        return true;
    }
}

bool TPKCS11CryptoProvider::SlotHasMechanism(const TPKCS11SlotInfo& Slot,
                                             CK_MECHANISM_TYPE Mechanism) {
    for (std::size_t i = 0; i < Slot.GetSupportedPKCS11MechanismCount(); ++i)
        if (Slot.GetSupportedPKCS11Mechanism(i) == Mechanism)
            return true;
    return false;
}

bool TPKCS11CryptoProvider::SlotSignsWithMechanism(const TPKCS11SlotInfo& Slot,
                                                   CK_MECHANISM_TYPE Mechanism) {
    // The first entry for the mechanism decides; one listed without CKF_SIGN answers false, just
    // like an unlisted one.
    for (std::size_t i = 0; i < Slot.GetSupportedPKCS11MechanismCount(); ++i)
        if (Slot.GetSupportedPKCS11Mechanism(i) == Mechanism)
            return (Slot.GetSupportedPKCS11MechanismInfo(i).flags & CKF_SIGN) != 0;
    return false;
}

bool TPKCS11CryptoProvider::IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t) {
    Algorithm = NormalizeAlgorithmConstant(Algorithm);
    if (!OptionsAllow(Algorithm))
        return false;
    // Answered before the session is needed, so with this option set the call works without one.
    // Otherwise a missing session throws rather than answering false.
    if (PKCS11Options().FIgnoreReportedSupportedAlgorithms)
        return true;
    const TPKCS11SlotInfo& slot = *RequireSession()->Slot();
    // One listed mechanism is enough, whatever operation it serves; IsOperationSupported makes the
    // narrower test.
    for (CK_MECHANISM_TYPE m : PKCS11AlgorithmConverter().MechanismsOf(Algorithm))
        if (SlotHasMechanism(slot, m))
            return true;
    return false;
}

bool TPKCS11CryptoProvider::IsOperationSupported(std::int32_t Operation, std::int32_t Algorithm,
                                                 std::int32_t, TCustomCryptoKey* Key,
                                                 const TRelativeDistinguishedName* Params) {
    Algorithm = NormalizeAlgorithmConstant(Algorithm);
    if (!OptionsAllow(Algorithm))
        return false;
    const bool nonPrivate = Operation == OPERATION_ENCRYPT || Operation == OPERATION_VERIFY ||
                            Operation == OPERATION_VERIFY_DETACHED;
    // Encryption and verification need just the public key, so they have their own switch. By
    // default it is off, and an RSA verify is refused here even when the token lists the
    // mechanism.
    if (GetAlgorithmClass(Algorithm) == TAlgorithmClass::acPublicKey && nonPrivate &&
        !PKCS11Options().FUseForNonPrivateOperations)
        return false;
    // No key means a question about the algorithm alone; a key of another provider's type never
    // fits.
    const bool keyFits = Key == nullptr || dynamic_cast<TPKCS11CryptoKey*>(Key) != nullptr;
    if (PKCS11Options().FIgnoreReportedSupportedAlgorithms)
        return keyFits;
    const TPKCS11SlotInfo& slot = *RequireSession()->Slot();
    bool supported = false;
    if (auto capability = CapabilityForOperation(Operation)) {
        const TPKCS11AlgorithmInfo* row =
            PKCS11AlgorithmConverter().FindFirst(Algorithm, *capability);
        supported = row != nullptr && SlotHasMechanism(slot, row->FMechanism);
    }
    // Second chance for signing on a slot without the plain mechanism: the parameters may name a
    // hash, such as SHA-1, whose combined mechanism the slot lists.
    if (!supported && Params != nullptr &&
        (Operation == OPERATION_SIGN || Operation == OPERATION_SIGN_DETACHED))
        supported = IsHashAndSignSupported(Algorithm, Params, slot);
    return supported && keyFits;
}

TCustomCryptoKey* TPKCS11CryptoProvider::CreateKey(std::int32_t Algorithm, std::int32_t Mode,
                                                   const TRelativeDistinguishedName*) {
    Algorithm = NormalizeAlgorithmConstant(Algorithm);
    if (!IsAlgorithmSupported(Algorithm, Mode))
        Fail("Unsupported algorithm (" + std::to_string(Algorithm) + ")");
    auto key = std::make_unique<TPKCS11CryptoKey>(this);
    key->FAlgorithm = Algorithm;
    // The key keeps the handle current at its creation; a later change of the provider's session
    // does not reach it.
    key->FSessionHandle = FSessionHandle;
    std::unique_lock<TSharedResource> lock(*FLock);
    // The list owns the key; the caller gets a plain pointer to hand back through ReleaseKey.
    return FKeys.Add(std::move(key));
}

bool TPKCS11CryptoProvider::OwnsKey(const TCustomCryptoKey* Key) const {
    std::shared_lock<TSharedResource> lock(*FLock);
    return FKeys.Contains(Key);
}

std::size_t TPKCS11CryptoProvider::GetKeyCount() const {
    std::shared_lock<TSharedResource> lock(*FLock);
    return FKeys.Count();
}

std::size_t TPKCS11CryptoProvider::GetContextCount() const {
    std::shared_lock<TSharedResource> lock(*FLock);
    return FContexts.Count();
}

TCustomCryptoKey* TPKCS11CryptoProvider::CloneKey(TCustomCryptoKey* Key) {
    if (!OwnsKey(Key))
        Fail("Invalid key material");
    // The token key clones itself onto this provider, which lists it already.
    TCustomCryptoKey* clone = Key->Clone(nullptr);
    // Taken only after Clone, because listing a key on this provider takes FLock itself.
    std::unique_lock<TSharedResource> lock(*FLock);
    // Adding a listed key again would give it two owners and free it twice.
    if (!FKeys.Contains(clone))
        FKeys.Add(std::unique_ptr<TCustomCryptoKey>(clone));
    return clone;
}

void TPKCS11CryptoProvider::ReleaseKey(TCustomCryptoKey*& Key) {
    std::unique_lock<TSharedResource> lock(*FLock);
    // A key not on the list yields null, and the caller's pointer is then left unchanged.
    std::unique_ptr<TCustomCryptoKey> owned = FKeys.Extract(Key);
    if (!owned)
        return;
    // Must come before the key is destroyed, while it can still reach its session to remove a
    // temporary object.
    if (auto* token = dynamic_cast<TPKCS11CryptoKey*>(owned.get()))
        token->DropObject();
    owned.reset();
    Key = nullptr;
}

TPKCS11CryptoProvider& PKCS11CryptoProvider() {
    // Made after the module list, so destroyed before it: its last module use
    // can still be given back at program end.
    ModuleList();
    // Initialised once even when several threads make the first call together; all callers share
    // its options, module and session.
    static TProviderPtr<TPKCS11CryptoProvider> instance =
        MakeCryptoProvider<TPKCS11CryptoProvider>();
    return *instance;
}

} // namespace qr
