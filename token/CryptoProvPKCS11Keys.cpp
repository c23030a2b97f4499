// Token keys: their properties, RSA key-pair generation inside the token and
// the public values read back from it.
#include "formats/ASN1Tree.h"
#include "formats/RDN.h"
#include "token/CryptoProvPKCS11.h"
#include "token/CryptoProvPKCS11Support.h"

namespace qr {

using namespace tokenprov;

// ---- Keys ---------------------------------------------------------------------

TPKCS11CryptoKey::TPKCS11CryptoKey(TCustomCryptoProvider* CryptoProvider)
    : TCustomCryptoKey(CryptoProvider) {
    Reset();
}

TPKCS11CryptoKey::~TPKCS11CryptoKey() = default;

// Returns the key to its unbound state. FKeyID and FKeySubject are deliberately not in the list
// below: Generate calls this first, and GenerateRSA then writes both values into the new
// templates.
void TPKCS11CryptoKey::Reset() {
    // Must come before FSessionHandle is cleared, because destroying the token object needs the
    // session.
    if (FHandle != 0)
        DropObject();
    FHandle = 0;
    // The public object is only forgotten; DropObject acts on FHandle alone.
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

// Looks the module up through the provider on every call, and fails when the provider is of
// another kind or has no module loaded.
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

// Returns null instead of failing, so callers need their own fallback: Generate then applies no
// size limit, and ReloadPublicKeyInfo uses the exponent 65537.
const TPKCS11CryptoProviderOptions* TPKCS11CryptoKey::ProviderOptions() const {
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(FCryptoProvider);
    return provider ? &provider->PKCS11Options() : nullptr;
}

// Lets go of FHandle. The object itself is destroyed on the token only if FDisposeTokenObject is
// set; otherwise just the handle is forgotten and the object stays.
void TPKCS11CryptoKey::DropObject() {
    if (FHandle == 0)
        return;
    if (!FDisposeTokenObject) {
        FHandle = 0;
        return;
    }
    // Handle and flag are copied and cleared before the token is called, so if the call fails the
    // key no longer refers to the object and a second DropObject does nothing.
    const CK_OBJECT_HANDLE handle = FHandle;
    const CK_SESSION_HANDLE session = FSessionHandle;
    FHandle = 0;
    FDisposeTokenObject = false;
    TPKCS11Module* module = GetModule();
    module->CallChecked(&CK_FUNCTION_LIST::C_DestroyObject, session, handle);
}

bool TPKCS11CryptoKey::GetIsSecret() {
    const TPKCS11Object* object = GetSession()->GetObjectByHandle(FHandle);
    return ObjectIs(object, {otPrivateKey, otSecretKey});
}

// An RSA private key object counts as public too, since ReloadPublicKeyInfo reads the modulus and
// exponent from it. In the other cases the separate public object decides.
bool TPKCS11CryptoKey::GetIsPublic() {
    TPKCS11SessionInfo* session = GetSession();
    if (FAlgorithm == ALGORITHM_RSA && FHandle != 0)
        return ObjectIs(session->GetObjectByHandle(FHandle), {otPublicKey, otPrivateKey});
    return ObjectIs(session->GetObjectByHandle(FPubHandle), {otPublicKey});
}

// Counts whole bytes of the modulus (RSA) or of P (DSA), so 256 bytes give 2048. This relies on
// the leading zeros having been trimmed: a 257-byte modulus with a zero in front would give 2056.
// SignPKI sizes its signature buffer from this value.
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
    // Checked before Reset, so a refused size leaves the current key as it was. A limit of 0 or
    // less means no limit; with a limit of 2048, 2048 passes and 4096 fails.
    if (options != nullptr && options->GetMaxPublicKeySize() > 0 &&
        options->GetMaxPublicKeySize() < Bits)
        Fail("Public key is too long");
    // Reset clears both fields, so the algorithm to generate and the session to use are saved
    // first.
    const std::int32_t algorithm = FAlgorithm;
    const CK_SESSION_HANDLE session = FSessionHandle;
    Reset();
    if (algorithm == ALGORITHM_RSA)
        GenerateRSA(Bits, session);
    else
        Fail("Feature not available");
}

// Builds both attribute lists, lets the provider's handler see them, has the token generate the
// pair, then binds this key to the new handles and reads the public values back.
void TPKCS11CryptoKey::GenerateRSA(std::int32_t Bits, CK_SESSION_HANDLE SessionHandle) {
    TPKCS11Module* module = GetModule();
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(FCryptoProvider);

    // The two templates, entry for entry. Everything not named here (class,
    // key type, label) is left to the token. Sensitivity and extractability
    // are not: some tokens (opencryptoki's soft token) default to a private
    // key whose exponent anyone logged in can read, and this key must never
    // leave the token.
    TPKCS11AttributeList pub;
    pub.AddBool(CKA_TOKEN, true);
    pub.AddULong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(Bits));
    // Big-endian bytes of 65537: 1 * 65536 + 0 * 256 + 1.
    pub.Add(CKA_PUBLIC_EXPONENT, ByteString{0x01, 0x00, 0x01});
    pub.AddBool(CKA_ENCRYPT, true);
    pub.AddBool(CKA_VERIFY, true);
    // The same CKA_ID goes into both templates, which is how the two halves of a pair are matched
    // on a token. An empty ID is left out rather than sent as an empty value.
    if (!FKeyID.empty())
        pub.Add(CKA_ID, FKeyID);
    TPKCS11AttributeList priv;
    priv.AddBool(CKA_TOKEN, true);
    priv.AddBool(CKA_PRIVATE, true);
    if (!FKeyID.empty())
        priv.Add(CKA_ID, FKeyID);
    priv.AddBool(CKA_DECRYPT, true);
    priv.AddBool(CKA_SIGN, true);
    priv.AddBool(CKA_SENSITIVE, true);
    priv.AddBool(CKA_EXTRACTABLE, false);
    if (!FKeySubject.empty()) {
        pub.Add(CKA_SUBJECT, FKeySubject);
        priv.Add(CKA_SUBJECT, FKeySubject);
    }
    // Called once the lists are complete and before the templates are built from them.
    if (provider != nullptr && provider->OnAttributesPrepared)
        provider->OnAttributesPrepared(*this, pcooGenerateKeyPair, pub, priv);

    TPKCS11Template pubTemplate(pub);
    TPKCS11Template privTemplate(priv);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicHandle = 0;
    CK_OBJECT_HANDLE privateHandle = 0;
    CK_RV rv;
    {
        // The guard covers only the token call; the result is checked after it has been released.
        TTokenCallGuard guard(provider);
        rv = module->Call(&CK_FUNCTION_LIST::C_GenerateKeyPair, SessionHandle, &mechanism,
                          pubTemplate.Attributes(), pubTemplate.Count(), privTemplate.Attributes(),
                          privTemplate.Count(), &publicHandle, &privateHandle);
    }
    PKCS11CheckError(&CK_FUNCTION_LIST::C_GenerateKeyPair, rv);

    // Fields are set only after the result check, so a failed generation leaves the key unbound,
    // as Reset made it.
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
    // Runs last because it needs the algorithm, session and handle set above.
    ReloadPublicKeyInfo();
}

// Reads the modulus and exponent from the object behind FHandle and rebuilds the public key blob.
// For algorithms other than RSA nothing is read, and the stored values stay.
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
    // A private key object need not carry the public exponent. A missing value or a single zero
    // byte is replaced by the configured default, or by 65537 when there are no options.
    if (FRSAE.empty() || FRSAE == ByteString{0}) {
        const TPKCS11CryptoProviderOptions* options = ProviderOptions();
        FRSAE = options ? options->FDefRSAPublicExponent : ByteString{0x01, 0x00, 0x01};
    }
    // GetBits multiplies the stored length by 8, so padding bytes from the token must go.
    TrimLeadingZeros(FRSAM);
    TrimLeadingZeros(FRSAE);
    RecalculatePublicKeyBlob();
}

// Encodes FRSAM and FRSAE as DER, either as the bare RSAPublicKey or wrapped in
// SubjectPublicKeyInfo, depending on FRawPublicKey. For other algorithms the blob ends up empty,
// which makes GetBits return 0.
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
    // A BIT STRING starts with the number of unused bits in its last byte. The key is whole bytes,
    // so this is 0; a 270-byte raw key gives 271 content bytes.
    bits.push_back(0x00);
    bits.insert(bits.end(), raw.begin(), raw.end());
    spki.AddSimple(0x03, std::move(bits));
    FPublicKeyBlob = spki.SaveToBytes();
}

// With a null Buffer or a Size of 0 this is a size query: nothing is copied and Size receives the
// length needed. Otherwise Size is the capacity going in and the length written coming out; if it
// is too small the call fails with Size unchanged.
void TPKCS11CryptoKey::ExportPublic(std::uint8_t* Buffer, std::size_t& Size,
                                    const TRelativeDistinguishedName*) {
    if (FAlgorithm != ALGORITHM_RSA)
        Fail("Feature not available");
    // Setting KEYPROP_RSA_RAWKEY changes only the flag, so the blob is rebuilt here to match the
    // format now asked for.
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

// Makes a second key object from the same provider that refers to the same token objects; nothing
// is copied on the token. FDisposeTokenObject is not carried over.
TCustomCryptoKey* TPKCS11CryptoKey::Clone(const TRelativeDistinguishedName* Params) {
    auto* k = static_cast<TPKCS11CryptoKey*>(FCryptoProvider->CreateKey(FAlgorithm, 0, Params));
    // Values are copied before the handles are set, so a clone of an unbound key, whose handles
    // are 0 and cause no reading, still has its public values.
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
    k->SetKeyProp(KEYPROP_PKCS11_SESSION_HANDLE, HandleProp(FSessionHandle));
    k->SetKeyProp(KEYPROP_PKCS11_KEY_HANDLE, HandleProp(FHandle));
    k->SetKeyProp(KEYPROP_PKCS11_PUBKEY_HANDLE, HandleProp(FPubHandle));
    return k;
}

// Session and key handle may arrive in either order: the public values are read when the second of
// them makes both nonzero. Setting a handle to 0 reads nothing and leaves earlier values in place.
void TPKCS11CryptoKey::SetKeyProp(const ByteString& PropID, const ByteString& Value) {
    if (PropID == KEYPROP_PKCS11_KEY_HANDLE) {
        FHandle = HandleFromProp(Value);
        if (FSessionHandle != 0 && FHandle != 0)
            ReloadPublicKeyInfo();
    } else if (PropID == KEYPROP_PKCS11_SESSION_HANDLE) {
        FSessionHandle = HandleFromProp(Value);
        if (FSessionHandle != 0 && FHandle != 0)
            ReloadPublicKeyInfo();
    } else if (PropID == KEYPROP_PKCS11_PUBKEY_HANDLE) {
        FPubHandle = HandleFromProp(Value);
        if (FSessionHandle != 0 && (FHandle != 0 || FPubHandle != 0))
            ReloadPublicKeyInfo();
    } else if (PropID == KEYPROP_RSA_RAWKEY) {
        // Takes effect the next time the blob is built.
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

// Known properties return their stored value even when it is empty; Default is used only for an
// unknown PropID.
ByteString TPKCS11CryptoKey::GetKeyProp(const ByteString& PropID, const ByteString& Default) {
    if (PropID == KEYPROP_PKCS11_KEY_HANDLE)
        return HandleProp(FHandle);
    if (PropID == KEYPROP_PKCS11_SESSION_HANDLE)
        return HandleProp(FSessionHandle);
    if (PropID == KEYPROP_PKCS11_PUBKEY_HANDLE)
        return HandleProp(FPubHandle);
    if (PropID == KEYPROP_RSA_RAWKEY)
        return GetBufferFromBool(FRawPublicKey);
    // Modulus and exponent can be read here, but SetKeyProp has no branch for them and ignores an
    // attempt to set them.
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
    // ID and subject share one path: a value already held is returned as is, and an empty one is
    // fetched from the token on request.
    const bool id = PropID == KEYPROP_PKCS11_ID;
    if (id || PropID == KEYPROP_PKCS11_SUBJECT) {
        // A reference to the member, so a value read from the token is kept for later calls. An
        // empty result is not remembered as such, and the next call asks again.
        ByteString& cached = id ? FKeyID : FKeySubject;
        // The object behind FHandle is preferred; the public one serves when only that is bound.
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

} // namespace qr
