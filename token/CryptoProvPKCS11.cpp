#include "token/CryptoProvPKCS11.h"

#include "crypto/CryptoProvUtils.h"
#include "formats/ASN1Tree.h"
#include "formats/RDN.h"
#include "token/PKCS11AlgorithmConverter.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace qr {

namespace {

[[noreturn]] void Fail(const std::string& message) {
    throw EPKCS11CryptoProviderError(message);
}

// Handles travel in properties as 4-byte integers.
ByteString HandleBuffer(CK_ULONG handle) {
    return GetBufferFromInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(handle)));
}

CK_ULONG HandleFromBuffer(const ByteString& value) {
    return static_cast<std::uint32_t>(GetIntegerPropFromBuffer(value, 0));
}

bool ObjectIs(const TPKCS11Object* object, std::initializer_list<TPKCS11ObjectType> types) {
    if (object == nullptr)
        return false;
    return std::find(types.begin(), types.end(), object->ObjectType()) != types.end();
}

// Module names are compared as the module list compares them: ASCII letters
// without regard to case.
bool SameModuleName(const UString& a, const UString& b) {
    auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// INTEGER content of an unsigned big-endian value without leading zeros: a
// 00 in front keeps a set top bit from reading as a sign, and an empty value
// is the number 0.
ByteString UnsignedIntegerContent(const ByteString& value) {
    if (value.empty())
        return ByteString{0x00};
    ByteString out;
    out.reserve(value.size() + 1);
    if (value.front() >= 0x80)
        out.push_back(0x00);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// rsaEncryption, 1.2.840.113549.1.1.1.
const ByteString kRSAEncryptionOID{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Releases the provider's token lock on every way out.
class TTokenCallGuard {
public:
    explicit TTokenCallGuard(TPKCS11CryptoProvider* provider) : FProvider(provider) {
        if (FProvider)
            FProvider->EnterCS();
    }
    ~TTokenCallGuard() {
        if (FProvider)
            FProvider->LeaveCS();
    }
    TTokenCallGuard(const TTokenCallGuard&) = delete;
    TTokenCallGuard& operator=(const TTokenCallGuard&) = delete;

private:
    TPKCS11CryptoProvider* FProvider;
};

// DigestInfo ::= SEQUENCE { SEQUENCE { OID hash, NULL }, OCTET STRING digest }
// (PKCS #1, RFC 8017 9.2). Every length is one byte: hash OIDs and digests
// are short.
ByteString AddAlgorithmPrefix(const ByteString& hashOID, const ByteString& digest) {
    ByteString algorithm{0x06, static_cast<std::uint8_t>(hashOID.size())};
    algorithm.insert(algorithm.end(), hashOID.begin(), hashOID.end());
    algorithm.push_back(0x05);
    algorithm.push_back(0x00);
    ByteString body{0x30, static_cast<std::uint8_t>(algorithm.size())};
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    body.push_back(0x04);
    body.push_back(static_cast<std::uint8_t>(digest.size()));
    body.insert(body.end(), digest.begin(), digest.end());
    ByteString out{0x30, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TPKCS11CryptoContext& OwnContext(TCustomCryptoContext* Context) {
    auto* ctx = dynamic_cast<TPKCS11CryptoContext*>(Context);
    if (ctx == nullptr)
        Fail("Invalid context");
    return *ctx;
}

void TrimLeadingZeros(ByteString& value) {
    auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    value.erase(value.begin(), first);
    if (value.empty())
        value.push_back(0);
}

} // namespace

// ---- Options ------------------------------------------------------------------

void TPKCS11CryptoProviderOptions::Assign(const TCustomCryptoProviderOptions& Source) {
    TCustomCryptoProviderOptions::Assign(Source);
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
    FOperationPIN = s->FOperationPIN;
    FDefRSAPublicExponent = s->FDefRSAPublicExponent;
}

// ---- Keys ---------------------------------------------------------------------

TPKCS11CryptoKey::TPKCS11CryptoKey(TCustomCryptoProvider* CryptoProvider)
    : TCustomCryptoKey(CryptoProvider) {
    Reset();
}

TPKCS11CryptoKey::~TPKCS11CryptoKey() = default;

void TPKCS11CryptoKey::Reset() {
    if (FHandle != 0)
        DropObject();
    FHandle = 0;
    FPubHandle = 0;
    FSessionHandle = 0;
    FPrivateKeyBlob.clear();
    FPublicKeyBlob.clear();
    FIV.clear();
    FCurveOID.clear();
    FECQ.clear();
    FECD.clear();
    FRawPublicKey = false;
    FDisposeTokenObject = false;
    FInMemoryPublicKey = false;
    FAlgorithm = ALGORITHM_NONE;
}

TPKCS11Module* TPKCS11CryptoKey::GetModule() const {
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(FCryptoProvider);
    if (provider == nullptr || provider->Module() == nullptr)
        Fail("PKCS#11 module not found");
    return provider->Module();
}

TPKCS11SessionInfo* TPKCS11CryptoKey::GetSession() const {
    TPKCS11SessionInfo* session = GetModule()->GetSessionByHandle(FSessionHandle);
    if (session == nullptr)
        Fail("PKCS#11 session not found");
    return session;
}

const TPKCS11CryptoProviderOptions* TPKCS11CryptoKey::ProviderOptions() const {
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(FCryptoProvider);
    return provider ? &provider->PKCS11Options() : nullptr;
}

void TPKCS11CryptoKey::DropObject() {
    if (FHandle == 0)
        return;
    if (!FDisposeTokenObject) {
        FHandle = 0;
        return;
    }
    const CK_OBJECT_HANDLE handle = FHandle;
    const CK_SESSION_HANDLE session = FSessionHandle;
    FHandle = 0;
    FDisposeTokenObject = false;
    TPKCS11Module* module = GetModule();
    PKCS11CheckError(fiC_DestroyObject,
                     module->Call(&CK_FUNCTION_LIST::C_DestroyObject, session, handle));
}

bool TPKCS11CryptoKey::GetIsSecret() {
    const TPKCS11Object* object = GetSession()->GetObjectByHandle(FHandle);
    return ObjectIs(object, {otPrivateKey, otSecretKey});
}

bool TPKCS11CryptoKey::GetIsPublic() {
    TPKCS11SessionInfo* session = GetSession();
    if (FAlgorithm == ALGORITHM_RSA && FHandle != 0)
        return ObjectIs(session->GetObjectByHandle(FHandle), {otPublicKey, otPrivateKey});
    return ObjectIs(session->GetObjectByHandle(FPubHandle), {otPublicKey});
}

std::int32_t TPKCS11CryptoKey::GetBits() {
    if (FPublicKeyBlob.empty())
        return 0;
    if (FAlgorithm == ALGORITHM_RSA)
        return static_cast<std::int32_t>(8 * FRSAM.size());
    if (FAlgorithm == ALGORITHM_DSA)
        return static_cast<std::int32_t>(8 * FDSAP.size());
    return 0;
}

void TPKCS11CryptoKey::Generate(std::int32_t Bits, const TRelativeDistinguishedName*) {
    const TPKCS11CryptoProviderOptions* options = ProviderOptions();
    if (options != nullptr && options->GetMaxPublicKeySize() > 0 &&
        options->GetMaxPublicKeySize() < Bits)
        Fail("Public key is too long");
    const std::int32_t algorithm = FAlgorithm;
    const CK_SESSION_HANDLE session = FSessionHandle;
    Reset();
    if (algorithm == ALGORITHM_RSA)
        GenerateRSA(Bits, session);
    else
        Fail("Feature not available");
}

void TPKCS11CryptoKey::GenerateRSA(std::int32_t Bits, CK_SESSION_HANDLE SessionHandle) {
    TPKCS11Module* module = GetModule();
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(FCryptoProvider);

    // The two templates, entry for entry. Everything not named here (class,
    // key type, label, sensitivity, extractability) is left to the token.
    TPKCS11AttributeList pub;
    pub.AddBool(CKA_TOKEN, true);
    pub.AddULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(Bits));
    pub.Add(CKA_PUBLIC_EXPONENT, ByteString{0x01, 0x00, 0x01});
    pub.AddBool(CKA_ENCRYPT, true);
    pub.AddBool(CKA_VERIFY, true);
    if (!FKeyID.empty())
        pub.Add(CKA_ID, FKeyID);
    TPKCS11AttributeList priv;
    priv.AddBool(CKA_TOKEN, true);
    priv.AddBool(CKA_PRIVATE, true);
    if (!FKeyID.empty())
        priv.Add(CKA_ID, FKeyID);
    priv.AddBool(CKA_DECRYPT, true);
    priv.AddBool(CKA_SIGN, true);
    if (!FKeySubject.empty()) {
        pub.Add(CKA_SUBJECT, FKeySubject);
        priv.Add(CKA_SUBJECT, FKeySubject);
    }
    if (provider != nullptr && provider->OnAttributesPrepared)
        provider->OnAttributesPrepared(*this, pcooGenerateKeyPair, pub, priv);

    TPKCS11Template pubTemplate(pub);
    TPKCS11Template privTemplate(priv);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicHandle = 0;
    CK_OBJECT_HANDLE privateHandle = 0;
    CK_RV rv;
    {
        TTokenCallGuard guard(provider);
        rv = module->Call(&CK_FUNCTION_LIST::C_GenerateKeyPair, SessionHandle, &mechanism,
                          pubTemplate.Attributes(), pubTemplate.Count(), privTemplate.Attributes(),
                          privTemplate.Count(), &publicHandle, &privateHandle);
    }
    PKCS11CheckError(fiC_GenerateKeyPair, rv);

    FAlgorithm = ALGORITHM_RSA;
    FHandle = privateHandle;
    FPubHandle = publicHandle;
    FSessionHandle = SessionHandle;
    // Listing the new objects lets GetIsSecret find the private key; public
    // key first, as a listing would meet them.
    if (TPKCS11SessionInfo* session = module->GetSessionByHandle(SessionHandle)) {
        session->AddGeneratedObject(publicHandle);
        session->AddGeneratedObject(privateHandle);
    }
    ReloadPublicKeyInfo();
}

void TPKCS11CryptoKey::ReloadPublicKeyInfo() {
    if (FDisposeTokenObject)
        DropObject();
    FInMemoryPublicKey = false;
    if (FAlgorithm != ALGORITHM_RSA)
        return;
    TPKCS11Module* module = GetModule();
    FRSAM = TPKCS11Utils::GetBufferTypeAttribute(module, FSessionHandle, CKA_MODULUS, FHandle, {});
    FRSAE = TPKCS11Utils::GetBufferTypeAttribute(module, FSessionHandle, CKA_PUBLIC_EXPONENT,
                                                 FHandle, {});
    if (FRSAE.empty() || FRSAE == ByteString{0}) {
        const TPKCS11CryptoProviderOptions* options = ProviderOptions();
        FRSAE = options ? options->FDefRSAPublicExponent : ByteString{0x01, 0x00, 0x01};
    }
    TrimLeadingZeros(FRSAM);
    TrimLeadingZeros(FRSAE);
    RecalculatePublicKeyBlob();
}

void TPKCS11CryptoKey::RecalculatePublicKeyBlob() {
    FPublicKeyBlob.clear();
    if (FAlgorithm != ALGORITHM_RSA)
        return;
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    TASN1ConstrainedTag rsaKey;
    rsaKey.SetTagId(0x30);
    rsaKey.AddSimple(0x02, UnsignedIntegerContent(FRSAM));
    rsaKey.AddSimple(0x02, UnsignedIntegerContent(FRSAE));
    ByteString raw = rsaKey.SaveToBytes();
    if (FRawPublicKey) {
        FPublicKeyBlob = std::move(raw);
        return;
    }
    // SubjectPublicKeyInfo with rsaEncryption and NULL parameters (RFC 3279 2.3.1).
    TASN1ConstrainedTag spki;
    spki.SetTagId(0x30);
    TASN1ConstrainedTag& algorithm = spki.AddConstrained(0x30);
    algorithm.AddSimple(0x06, kRSAEncryptionOID);
    algorithm.AddSimple(0x05);
    ByteString bits;
    bits.reserve(raw.size() + 1);
    bits.push_back(0x00);
    bits.insert(bits.end(), raw.begin(), raw.end());
    spki.AddSimple(0x03, std::move(bits));
    FPublicKeyBlob = spki.SaveToBytes();
}

void TPKCS11CryptoKey::ExportPublic(std::uint8_t* Buffer, std::size_t& Size,
                                    const TRelativeDistinguishedName*) {
    if (FAlgorithm != ALGORITHM_RSA)
        Fail("Feature not available");
    RecalculatePublicKeyBlob();
    if (FPublicKeyBlob.empty())
        Fail("Feature not available");
    if (Size != 0 && Buffer != nullptr) {
        if (Size < FPublicKeyBlob.size())
            Fail("Buffer is too small");
        std::copy(FPublicKeyBlob.begin(), FPublicKeyBlob.end(), Buffer);
    }
    Size = FPublicKeyBlob.size();
}

TCustomCryptoKey* TPKCS11CryptoKey::Clone(const TRelativeDistinguishedName* Params) {
    auto* k = static_cast<TPKCS11CryptoKey*>(FCryptoProvider->CreateKey(FAlgorithm, 0, Params));
    k->FPrivateKeyBlob = FPrivateKeyBlob;
    k->FPublicKeyBlob = FPublicKeyBlob;
    k->FRawPublicKey = FRawPublicKey;
    k->FIV = FIV;
    k->FRSAM = FRSAM;
    k->FRSAE = FRSAE;
    k->FDSAP = FDSAP;
    k->FDSAQ = FDSAQ;
    k->FDSAG = FDSAG;
    k->FDSAY = FDSAY;
    k->FKeyID = FKeyID;
    k->FKeySubject = FKeySubject;
    k->FInMemoryPublicKey = FInMemoryPublicKey;
    k->FCurveOID = FCurveOID;
    k->FECQ = FECQ;
    k->FECD = FECD;
    // Sessions are never acquired on demand here, so the handles always go
    // through the properties: a bound clone reads its public values again.
    k->SetKeyProp(KEYPROP_PKCS11_SESSION_HANDLE, HandleBuffer(FSessionHandle));
    k->SetKeyProp(KEYPROP_PKCS11_KEY_HANDLE, HandleBuffer(FHandle));
    k->SetKeyProp(KEYPROP_PKCS11_PUBKEY_HANDLE, HandleBuffer(FPubHandle));
    return k;
}

void TPKCS11CryptoKey::SetKeyProp(const ByteString& PropID, const ByteString& Value) {
    if (PropID == KEYPROP_PKCS11_KEY_HANDLE) {
        FHandle = HandleFromBuffer(Value);
        if (FSessionHandle != 0 && FHandle != 0)
            ReloadPublicKeyInfo();
    } else if (PropID == KEYPROP_PKCS11_SESSION_HANDLE) {
        FSessionHandle = HandleFromBuffer(Value);
        if (FSessionHandle != 0 && FHandle != 0)
            ReloadPublicKeyInfo();
    } else if (PropID == KEYPROP_PKCS11_PUBKEY_HANDLE) {
        FPubHandle = HandleFromBuffer(Value);
        if (FSessionHandle != 0 && (FHandle != 0 || FPubHandle != 0))
            ReloadPublicKeyInfo();
    } else if (PropID == KEYPROP_RSA_RAWKEY) {
        FRawPublicKey = GetBoolFromBuffer(Value, false);
    } else if (PropID == KEYPROP_DSA_P) {
        FDSAP = Value;
    } else if (PropID == KEYPROP_DSA_Q) {
        FDSAQ = Value;
    } else if (PropID == KEYPROP_DSA_G) {
        FDSAG = Value;
    } else if (PropID == KEYPROP_DSA_Y) {
        FDSAY = Value;
    } else if (PropID == KEYPROP_PKCS11_ID) {
        FKeyID = Value;
    } else if (PropID == KEYPROP_PKCS11_SUBJECT) {
        FKeySubject = Value;
    } else if (PropID == KEYPROP_EC_CURVE) {
        FCurveOID = Value;
    } else if (PropID == KEYPROP_EC_Q) {
        FECQ = Value;
    } else if (PropID == KEYPROP_EC_D) {
        FECD = Value;
    }
    // Anything else (a platform container name, say) does not concern a token key.
}

ByteString TPKCS11CryptoKey::GetKeyProp(const ByteString& PropID, const ByteString& Default) {
    if (PropID == KEYPROP_PKCS11_KEY_HANDLE)
        return HandleBuffer(FHandle);
    if (PropID == KEYPROP_PKCS11_SESSION_HANDLE)
        return HandleBuffer(FSessionHandle);
    if (PropID == KEYPROP_PKCS11_PUBKEY_HANDLE)
        return HandleBuffer(FPubHandle);
    if (PropID == KEYPROP_RSA_RAWKEY)
        return GetBufferFromBool(FRawPublicKey);
    if (PropID == KEYPROP_RSA_M)
        return FRSAM;
    if (PropID == KEYPROP_RSA_E)
        return FRSAE;
    if (PropID == KEYPROP_DSA_P)
        return FDSAP;
    if (PropID == KEYPROP_DSA_Q)
        return FDSAQ;
    if (PropID == KEYPROP_DSA_G)
        return FDSAG;
    if (PropID == KEYPROP_DSA_Y)
        return FDSAY;
    if (PropID == KEYPROP_EC_CURVE)
        return FCurveOID;
    if (PropID == KEYPROP_EC_Q)
        return FECQ;
    if (PropID == KEYPROP_EC_D)
        return FECD;
    const bool id = PropID == KEYPROP_PKCS11_ID;
    if (id || PropID == KEYPROP_PKCS11_SUBJECT) {
        ByteString& cached = id ? FKeyID : FKeySubject;
        const CK_OBJECT_HANDLE object = FHandle != 0 ? FHandle : FPubHandle;
        if (cached.empty() && object != 0) {
            try {
                cached = TPKCS11Utils::GetBufferTypeAttribute(
                    GetModule(), FSessionHandle, id ? CKA_ID : CKA_SUBJECT, object, {});
            } catch (const ESecurityError&) {
                // Not bound to a module: the value stays unknown.
            }
        }
        return cached;
    }
    return Default;
}

// ---- Provider -----------------------------------------------------------------

TPKCS11CryptoProvider::~TPKCS11CryptoProvider() {
    // A session frees its provider as a TSessionCryptoProvider, past the
    // deleter that would have run Deinit.
    if (CryptoProviderManager() != nullptr)
        CryptoProviderManager()->UnregisterCryptoProvider(this);
    try {
        Deinit();
    } catch (...) {
        // Clean-up swallows module unloading failures.
    }
}

std::unique_ptr<TCustomCryptoProviderOptions> TPKCS11CryptoProvider::CreateOptions() {
    return std::make_unique<TPKCS11CryptoProviderOptions>();
}

void TPKCS11CryptoProvider::Init() {
    FModule = nullptr;
    FLock = std::make_unique<TSharedResource>();
    FTokenLock = std::make_unique<TSharedResource>();
    FSessionHandle = 0;
}

void TPKCS11CryptoProvider::Deinit() {
    if (FDeinitialized)
        return;
    FDeinitialized = true;
    FContexts.Clear();
    FKeys.Clear();
    ReleaseModule();
    FLock.reset();
    FTokenLock.reset();
}

void TPKCS11CryptoProvider::ReleaseModule() {
    TPKCS11Module* module = FModule;
    FModule = nullptr;
    FDLLPath.clear();
    if (module != nullptr)
        ModuleList().UnloadModule(module);
}

TPKCS11SessionInfo* TPKCS11CryptoProvider::FindSession() const {
    return FModule ? FModule->GetSessionByHandle(FSessionHandle) : nullptr;
}

TPKCS11SessionInfo* TPKCS11CryptoProvider::RequireSession() const {
    TPKCS11SessionInfo* session = FindSession();
    if (session == nullptr || session->Slot() == nullptr)
        Fail("PKCS#11 session not found");
    return session;
}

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

TProviderPtr<TPKCS11CryptoProvider> TPKCS11CryptoProvider::ClonePKCS11() {
    auto clone = MakeCryptoProvider<TPKCS11CryptoProvider>();
    clone->Options().Assign(Options());
    clone->FDLLPath = FDLLPath;
    if (!FDLLPath.empty())
        clone->FModule = ModuleList().LoadModule(FDLLPath, true, false, true);
    clone->FSessionHandle = FSessionHandle;
    return clone;
}

ByteString TPKCS11CryptoProvider::GetProviderProp(const ByteString& PropID, const ByteString&) {
    if (PropID == PROVPROP_DLL_PATH)
        return Utf16ToUtf8Bytes(FDLLPath);
    if (PropID == PROVPROP_SESSION_HANDLE)
        return HandleBuffer(FSessionHandle);
    Fail("Unsupported property (" + ToString(PropID) + ")");
}

void TPKCS11CryptoProvider::SetProviderProp(const ByteString& PropID, const ByteString& Value) {
    if (PropID == PROVPROP_DLL_PATH) {
        const UString path = Utf8BytesToUtf16(Value);
        if (SameModuleName(path, FDLLPath))
            return;
        FDLLPath = path;
        if (FModule != nullptr) {
            TPKCS11Module* previous = FModule;
            FModule = nullptr;
            ModuleList().UnloadModule(previous);
        }
        FModule = ModuleList().LoadModule(FDLLPath, true, false, true);
    } else if (PropID == PROVPROP_SESSION_HANDLE) {
        const CK_SESSION_HANDLE handle = HandleFromBuffer(Value);
        if (handle == FSessionHandle)
            return;
        FSessionHandle = handle;
        TPKCS11SessionInfo* session = FindSession();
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

bool TPKCS11CryptoProvider::IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t) {
    Algorithm = NormalizeAlgorithmConstant(Algorithm);
    if (!OptionsAllow(Algorithm))
        return false;
    if (PKCS11Options().FIgnoreReportedSupportedAlgorithms)
        return true;
    const TPKCS11SlotInfo& slot = *RequireSession()->Slot();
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
    if (GetAlgorithmClass(Algorithm) == TAlgorithmClass::acPublicKey && nonPrivate &&
        !PKCS11Options().FUseForNonPrivateOperations)
        return false;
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
    key->FSessionHandle = FSessionHandle;
    std::unique_lock<TSharedResource> lock(*FLock);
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

TCustomCryptoKey* TPKCS11CryptoProvider::CloneKey(TCustomCryptoKey* Key) {
    if (!OwnsKey(Key))
        Fail("Invalid key material");
    // The token key clones itself onto this provider, which lists it already.
    TCustomCryptoKey* clone = Key->Clone(nullptr);
    std::unique_lock<TSharedResource> lock(*FLock);
    if (!FKeys.Contains(clone))
        FKeys.Add(std::unique_ptr<TCustomCryptoKey>(clone));
    return clone;
}

void TPKCS11CryptoProvider::ReleaseKey(TCustomCryptoKey*& Key) {
    std::unique_lock<TSharedResource> lock(*FLock);
    std::unique_ptr<TCustomCryptoKey> owned = FKeys.Extract(Key);
    if (!owned)
        return;
    if (auto* token = dynamic_cast<TPKCS11CryptoKey*>(owned.get()))
        token->DropObject();
    owned.reset();
    Key = nullptr;
}

// ---- Signing ------------------------------------------------------------------

TPKCS11CryptoContext::TPKCS11CryptoContext(TPKCS11CryptoProvider* Provider, TPKCS11CryptoKey* Key,
                                           TPKCS11CryptoContextOperation Operation)
    : TCustomCryptoContext(Provider), FKey(Key), FOperation(Operation) {
    FSessionHandle = Provider->SessionHandle();
}

TPKCS11CryptoContext::~TPKCS11CryptoContext() {
    ReleaseHashContext();
}

void TPKCS11CryptoContext::ReleaseHashContext() noexcept {
    if (FHashContext == nullptr)
        return;
    try {
        FHashContext->Provider()->ReleaseCryptoContext(FHashContext);
    } catch (...) {
        // The hash provider frees what is left when it goes.
    }
    FHashContext = nullptr;
}

void TPKCS11CryptoContext::SetContextProp(const ByteString& PropID, const ByteString& Value) {
    if (PropID == CTXPROP_HASH_ALGORITHM) {
        FHashAlgorithm = HashAlgorithmFromOID(Value);
    } else if (PropID == CTXPROP_INPUT_IS_HASH) {
        FInputIsHash = GetBoolFromBuffer(Value, false);
    } else if (PropID == CTXPROP_HASH_FUNC_OID) {
        FHashFuncOID = Value;
    } else if (PropID == CTXPROP_USE_ALGORITHM_PREFIX) {
        FUseAlgorithmPrefix = GetBoolFromBuffer(Value, true);
    } else if (PropID == CTXPROP_ALGORITHM_SCHEME) {
        const std::string scheme = ToString(Value);
        if (scheme == "pkcs#1") {
            FUseOAEP = false;
            FUsePSS = false;
        } else if (scheme == "oaep") {
            FUseOAEP = true;
        } else if (scheme == "pss") {
            FUsePSS = true;
        } else {
            Fail("Unsupported property value (" + scheme + ")");
        }
    }
}

bool TPKCS11CryptoProvider::IsHashAndSignSupported(std::int32_t Algorithm,
                                                   const TRelativeDistinguishedName* Params,
                                                   const TPKCS11SlotInfo& Slot) {
    if (Params == nullptr)
        return false;
    const bool inputIsHash =
        GetBoolFromBuffer(Params->GetFirstValueByOID(CTXPROP_INPUT_IS_HASH), false);
    const std::int32_t hash =
        HashAlgorithmFromOID(Params->GetFirstValueByOID(CTXPROP_HASH_ALGORITHM));
    if (inputIsHash || hash == ALGORITHM_NONE)
        return false;
    const TPKCS11AlgorithmInfo* row = PKCS11AlgorithmConverter().FindSignWithHash(Algorithm, hash);
    return row != nullptr && SlotHasMechanism(Slot, row->FMechanism);
}

void TPKCS11CryptoProvider::PrepareOperation(TPKCS11CryptoContext& Context) {
    if (Context.FInputIsHash)
        return; // the input itself is the digest
    const TPKCS11SlotInfo& slot = *RequireSession()->Slot();
    const TPKCS11AlgorithmConverter& table = PKCS11AlgorithmConverter();
    const TPKCS11AlgorithmInfo* raw =
        table.FindFirst(Context.FAlgorithm, TPKCS11Capability::pcSign);
    if (raw != nullptr && !SlotHasMechanism(slot, raw->FMechanism))
        raw = nullptr;
    const TPKCS11AlgorithmInfo* hashed =
        table.FindSignWithHash(Context.FAlgorithm, Context.FHashAlgorithm);
    if (hashed != nullptr && !SlotHasMechanism(slot, hashed->FMechanism))
        hashed = nullptr;
    // A token that signs raw PKCS #1 blocks is given the DigestInfo made
    // here unless the options ask for the token's own hashing.
    if (hashed != nullptr &&
        (PKCS11Options().FForceUseForIndirectHashingOperations || raw == nullptr))
        Context.FSpecSignMechanism = static_cast<std::int64_t>(hashed->FMechanism);
    if (Context.FSpecSignMechanism != -1)
        return;
    TCryptoProviderManager* manager = CryptoProviderManager();
    if (manager == nullptr)
        manager = &DefaultCryptoProviderManager();
    TCustomCryptoProvider* hasher =
        manager->GetSuitableProvider(OPERATION_HASH, Context.FHashAlgorithm, 0, nullptr, nullptr);
    Context.FHashContext = hasher->HashInit(Context.FHashAlgorithm, nullptr);
}

void TPKCS11CryptoProvider::OptionallyAuthenticateOperation(CK_OBJECT_HANDLE KeyHandle) {
    const UString& pin = PKCS11Options().FOperationPIN;
    if (pin.empty() || FModule == nullptr)
        return;
    const ByteString always = TPKCS11Utils::GetBufferTypeAttribute(
        FModule, FSessionHandle, CKA_ALWAYS_AUTHENTICATE, KeyHandle, {});
    if (always != ByteString{CK_TRUE})
        return;
    SecureBuffer pinUtf8 = Utf16ToUtf8Secure(pin);
    const CK_RV rv = FModule->Call(
        &CK_FUNCTION_LIST::C_Login, FSessionHandle, static_cast<CK_USER_TYPE>(CKU_CONTEXT_SPECIFIC),
        reinterpret_cast<CK_UTF8CHAR_PTR>(pinUtf8.data()), static_cast<CK_ULONG>(pinUtf8.size()));
    if (rv != CKR_OPERATION_NOT_INITIALIZED)
        PKCS11CheckError(fiC_Login, rv);
}

TCustomCryptoContext* TPKCS11CryptoProvider::SignInit(std::int32_t Algorithm, TCustomCryptoKey* Key,
                                                      bool Detached,
                                                      const TRelativeDistinguishedName* Params) {
    Algorithm = NormalizeAlgorithmConstant(Algorithm);
    if (!IsOperationSupported(OPERATION_SIGN_DETACHED, Algorithm, 0, Key, Params))
        Fail("Unsupported operation");
    if (!Detached)
        Fail("Feature not available");
    auto* key = dynamic_cast<TPKCS11CryptoKey*>(Key);
    if (key == nullptr)
        Fail("Unsupported operation");
    auto context = std::make_unique<TPKCS11CryptoContext>(this, key, ccoSignDetached);
    context->FAlgorithm = Algorithm;
    if (Params != nullptr)
        for (int i = 0; i < Params->GetCount(); ++i)
            context->SetContextProp(Params->GetOIDs(i), Params->GetValues(i));
    TPKCS11SessionInfo* session = RequireSession();
    session->AcquireSession();
    context->FSessionHandle = session->Handle();
    PrepareOperation(*context);

    TPKCS11CryptoContext* ctx;
    {
        std::unique_lock<TSharedResource> lock(*FLock);
        ctx = static_cast<TPKCS11CryptoContext*>(FContexts.Add(std::move(context)));
    }
    if (ctx->FSpecSignMechanism != -1) {
        // The token hashes: its operation starts now and takes the data as it comes.
        CK_MECHANISM mechanism{static_cast<CK_MECHANISM_TYPE>(ctx->FSpecSignMechanism), nullptr, 0};
        TTokenCallGuard guard(this);
        PKCS11CheckError(fiC_SignInit,
                         FModule->Call(&CK_FUNCTION_LIST::C_SignInit, key->SessionHandle(),
                                       &mechanism, key->Handle()));
        OptionallyAuthenticateOperation(key->Handle());
    }
    return ctx;
}

void TPKCS11CryptoProvider::SignUpdate(TCustomCryptoContext* Context, const std::uint8_t* InBuffer,
                                       std::size_t InSize, std::uint8_t* OutBuffer,
                                       std::size_t& OutSize, const TRelativeDistinguishedName*) {
    TPKCS11CryptoContext& ctx = OwnContext(Context);
    if (ctx.FContextType != cctPKICrypto)
        return;
    if (OutBuffer == nullptr) {
        OutSize = 1;
        return;
    }
    if (ctx.FInputIsHash) {
        ctx.FSpool.insert(ctx.FSpool.end(), InBuffer, InBuffer + InSize);
    } else if (ctx.FSpecSignMechanism == -1) {
        ctx.FHashContext->Provider()->HashUpdate(ctx.FHashContext, InBuffer, InSize, nullptr);
    } else {
        TTokenCallGuard guard(this);
        PKCS11CheckError(fiC_SignUpdate, RequireModule()->Call(&CK_FUNCTION_LIST::C_SignUpdate,
                                                               ctx.FKey->SessionHandle(),
                                                               const_cast<CK_BYTE_PTR>(InBuffer),
                                                               static_cast<CK_ULONG>(InSize)));
    }
    OutSize = 0;
}

void TPKCS11CryptoProvider::SignFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer,
                                      std::size_t& Size, const TRelativeDistinguishedName*) {
    TPKCS11CryptoContext& ctx = OwnContext(Context);
    if (ctx.FContextType != cctPKICrypto)
        return;
    if (ctx.FSignSource.empty()) {
        // Fixed on the first call, so that the size query and the signature
        // use the same bytes and the digest is finalised once.
        if (ctx.FInputIsHash) {
            ctx.FSignSource = ctx.FSpool;
        } else if (ctx.FHashContext != nullptr) {
            TCustomCryptoProvider* hasher = ctx.FHashContext->Provider();
            std::size_t n = 0;
            hasher->HashFinal(ctx.FHashContext, nullptr, n, nullptr);
            ByteString digest(n);
            hasher->HashFinal(ctx.FHashContext, digest.data(), n, nullptr);
            digest.resize(n);
            ctx.ReleaseHashContext();
            ctx.FSignSource = std::move(digest);
        }
        if (ctx.FUseAlgorithmPrefix && ctx.FAlgorithm != ALGORITHM_DSA &&
            ctx.FAlgorithm != ALGORITHM_EC && ctx.FAlgorithm != ALGORITHM_ECDSA) {
            const ByteString oid =
                ctx.FHashFuncOID.empty() ? HashAlgorithmOID(ctx.FHashAlgorithm) : ctx.FHashFuncOID;
            // The hash-and-sign path has nothing to wrap: the token builds the
            // DigestInfo itself.
            if (ctx.FSpecSignMechanism == -1)
                ctx.FSignSource = AddAlgorithmPrefix(oid, ctx.FSignSource);
        }
    }
    std::size_t needed = 0;
    SignPKI(ctx, nullptr, 0, nullptr, needed);
    if (Buffer == nullptr) {
        Size = needed == 0 ? 1 : needed;
        return;
    }
    if (Size < needed)
        Fail("Buffer is too small");
    if (!SignPKI(ctx, ctx.FSignSource.data(), ctx.FSignSource.size(), Buffer, Size))
        Fail("Signing failed");
}

TPKCS11Module* TPKCS11CryptoProvider::RequireModule() const {
    if (FModule == nullptr)
        Fail("Driver not found");
    return FModule;
}

bool TPKCS11CryptoProvider::SignPKI(TPKCS11CryptoContext& Context, const std::uint8_t* InBuffer,
                                    std::size_t InSize, std::uint8_t* OutBuffer,
                                    std::size_t& OutSize) {
    TPKCS11Module* module = RequireModule();
    if (Context.FUsePSS)
        Fail("Feature not available");
    TPKCS11CryptoKey& key = *Context.FKey;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const std::size_t needed = static_cast<std::size_t>(key.GetBits() / 8) + 1;
    if (OutBuffer == nullptr || OutSize < needed) {
        OutSize = needed;
        return false;
    }
    ByteString signature(needed);
    CK_ULONG length = static_cast<CK_ULONG>(needed);
    {
        TTokenCallGuard guard(this);
        if (Context.FSpecSignMechanism == -1) {
            PKCS11CheckError(fiC_SignInit,
                             module->Call(&CK_FUNCTION_LIST::C_SignInit, key.SessionHandle(),
                                          &mechanism, key.Handle()));
            OptionallyAuthenticateOperation(key.Handle());
            PKCS11CheckError(fiC_Sign, module->Call(&CK_FUNCTION_LIST::C_Sign, key.SessionHandle(),
                                                    const_cast<CK_BYTE_PTR>(InBuffer),
                                                    static_cast<CK_ULONG>(InSize), signature.data(),
                                                    &length));
        } else {
            PKCS11CheckError(fiC_SignFinal,
                             module->Call(&CK_FUNCTION_LIST::C_SignFinal, key.SessionHandle(),
                                          signature.data(), &length));
        }
    }
    const std::size_t produced = std::min<std::size_t>(length, needed);
    std::copy_n(signature.begin(), produced, OutBuffer);
    OutSize = produced;
    return true;
}

void TPKCS11CryptoProvider::ReleaseCryptoContext(TCustomCryptoContext*& Context) {
    if (Context == nullptr)
        return;
    std::unique_lock<TSharedResource> lock(*FLock);
    std::unique_ptr<TCustomCryptoContext> owned = FContexts.Extract(Context);
    if (!owned)
        Fail("Invalid context");
    owned.reset();
    Context = nullptr;
}

TPKCS11CryptoProvider& PKCS11CryptoProvider() {
    // Made after the module list, so destroyed before it: its last module use
    // can still be given back at program end.
    ModuleList();
    static TProviderPtr<TPKCS11CryptoProvider> instance =
        MakeCryptoProvider<TPKCS11CryptoProvider>();
    return *instance;
}

} // namespace qr
