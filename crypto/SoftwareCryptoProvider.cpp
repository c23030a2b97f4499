/*
 * Computes SHA-1 and SHA-256 digests and keeps RSA public keys in memory, handing out raw pointers
 * to objects that stay listed in the provider until they are released. A digest runs through
 * HashInit, HashUpdate and HashFinal, and its context must then go to ReleaseCryptoContext, since
 * HashFinal leaves it listed. A key starts empty from CreateKey, is filled by ImportPublic or
 * SetKeyProp, and is read back by ExportPublic or GetKeyProp. One non-recursive mutex guards both
 * lists and the hashing itself; the key's own methods do not take it for their fields.
 */
#include "crypto/SoftwareCryptoProvider.h"

#include "crypto/CryptoProvUtils.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "formats/ASN1.h"
#include "formats/ASN1Tree.h"
#include "formats/AlgorithmIdentifier.h"

#include <cstring>
#include <variant>

namespace qr {

// One running hash. It has no lock of its own: the provider calls it with FLock held.
class TSoftwareCryptoProvider::THashContext final : public TCustomCryptoContext {
public:
    THashContext(TCustomCryptoProvider* Provider, std::int32_t Algorithm)
        : TCustomCryptoContext(Provider) {
        // The variant starts out holding its first alternative, TSHA1, so only SHA-256 needs a
        // switch. Algorithm must already be normalised and checked, as HashInit does, because any
        // other value would leave SHA-1 in place.
        if (Algorithm == ALGORITHM_SHA256)
            FHash.emplace<TSHA256>();
    }

    // Depends on the algorithm alone, so it can answer before any input has arrived.
    std::size_t DigestSize() const {
        return std::holds_alternative<TSHA1>(FHash) ? SHA1_DIGEST_SIZE : SHA256_DIGEST_SIZE;
    }
    void Update(const std::uint8_t* Buffer, std::size_t Size) {
        std::visit([&](auto& h) { h.Update(Buffer, Size); }, FHash);
    }
    // Fixed by the first call.
    const ByteString& Digest() {
        // A stored digest is never empty, so emptiness serves as the "not finished" mark. Final
        // runs once and later calls return the stored bytes.
        if (FDigest.empty())
            std::visit(
                [&](auto& h) {
                    const auto d = h.Final();
                    FDigest.assign(d.begin(), d.end());
                },
                FHash);
        return FDigest;
    }
    bool Finalized() const { return !FDigest.empty(); }

private:
    // The order matters: the first type is the one the constructor gets by default.
    std::variant<TSHA1, TSHA256> FHash;
    ByteString FDigest;
};

TCryptoProviderPtr TSoftwareCryptoProvider::Clone() {
    // Only the options are carried over; keys and running hashes stay with this provider.
    auto clone = MakeCryptoProvider<TSoftwareCryptoProvider>();
    clone->Options().Assign(Options());
    return clone;
}

std::unique_ptr<TCustomCryptoProviderOptions> TSoftwareCryptoProvider::CreateOptions() {
    return std::make_unique<TSoftwareCryptoProviderOptions>();
}

void TSoftwareCryptoProvider::Deinit() {
    std::lock_guard lock(FLock);
    FContexts.Clear();
    FKeys.Clear();
}

bool TSoftwareCryptoProvider::IsAlgorithmSupported(std::int32_t Algorithm, std::int32_t) {
    // RSA counts as supported because CreateKey accepts it, although IsOperationSupported offers
    // no operation for it.
    const std::int32_t a = NormalizeAlgorithmConstant(Algorithm);
    return a == ALGORITHM_SHA1 || a == ALGORITHM_SHA256 || a == ALGORITHM_RSA;
}

bool TSoftwareCryptoProvider::IsOperationSupported(std::int32_t Operation, std::int32_t Algorithm,
                                                   std::int32_t, TCustomCryptoKey* Key,
                                                   const TRelativeDistinguishedName*) {
    // Keys here are public only and no key operation is offered, so any
    // operation with a key (ours or a token's) belongs elsewhere.
    const std::int32_t a = NormalizeAlgorithmConstant(Algorithm);
    return Operation == OPERATION_HASH && Key == nullptr &&
           (a == ALGORITHM_SHA1 || a == ALGORITHM_SHA256);
}

TCustomCryptoKey* TSoftwareCryptoProvider::CreateKey(std::int32_t Algorithm, std::int32_t,
                                                     const TRelativeDistinguishedName*) {
    // The message shows the caller's constant, not the normalised one.
    if (NormalizeAlgorithmConstant(Algorithm) != ALGORITHM_RSA)
        throw ECryptoProviderError("Unsupported algorithm (" + std::to_string(Algorithm) + ")");
    std::lock_guard lock(FLock);
    return FKeys.Add(std::make_unique<TSoftwareRSAKey>(this));
}

TCustomCryptoKey* TSoftwareCryptoProvider::CloneKey(TCustomCryptoKey* Key) {
    {
        // The lock covers only the ownership check and must be gone before Key->Clone, which comes
        // back through CreateKey and locks the same mutex; holding it here would deadlock.
        std::lock_guard lock(FLock);
        if (Key == nullptr || !FKeys.Contains(Key))
            throw ECryptoProviderError("Invalid key material");
    }
    // The key's Clone lists the copy through CreateKey.
    return Key->Clone(nullptr);
}

void TSoftwareCryptoProvider::ReleaseKey(TCustomCryptoKey*& Key) {
    // Declared outside the locked block so that the key is destroyed after the mutex is free.
    std::unique_ptr<TCustomCryptoKey> owned;
    {
        std::lock_guard lock(FLock);
        owned = FKeys.Extract(Key);
    }
    // A key that is not listed here is left alone without an error, and the caller's pointer keeps
    // its value.
    if (owned)
        Key = nullptr;
}

std::size_t TSoftwareCryptoProvider::GetKeyCount() const {
    std::lock_guard lock(FLock);
    return FKeys.Count();
}

TCustomCryptoContext* TSoftwareCryptoProvider::HashInit(std::int32_t Algorithm,
                                                        const TRelativeDistinguishedName*) {
    if (!IsOperationSupported(OPERATION_HASH, Algorithm, 0, nullptr, nullptr))
        throw ECryptoProviderError("Unsupported algorithm (" + std::to_string(Algorithm) + ")");
    std::lock_guard lock(FLock);
    // The context compares against ALGORITHM_SHA256 directly, so it must receive the normalised
    // constant.
    return FContexts.Add(
        std::make_unique<THashContext>(this, NormalizeAlgorithmConstant(Algorithm)));
}

// Call with FLock held, and use the reference only while it is held. The list lookup comes before
// the pointer is used as a hash context.
TSoftwareCryptoProvider::THashContext&
TSoftwareCryptoProvider::OwnContext(TCustomCryptoContext* Context) const {
    // Every listed context is a hash context: nothing else is ever listed.
    if (Context == nullptr || !FContexts.Contains(Context))
        throw ECryptoProviderError("Invalid context");
    return static_cast<THashContext&>(*Context);
}

void TSoftwareCryptoProvider::HashUpdate(TCustomCryptoContext* Context, const std::uint8_t* Buffer,
                                         std::size_t Size, const TRelativeDistinguishedName*) {
    std::lock_guard lock(FLock);
    THashContext& ctx = OwnContext(Context);
    // Checked before the size, so even an empty update is refused once the digest is fixed.
    if (ctx.Finalized())
        throw ECryptoProviderError("Hash already finalized");
    // A null buffer is accepted with Size 0, as empty input.
    if (Size > 0 && Buffer == nullptr)
        throw ECryptoProviderError("Invalid input buffer");
    ctx.Update(Buffer, Size);
}

void TSoftwareCryptoProvider::HashFinal(TCustomCryptoContext* Context, std::uint8_t* Buffer,
                                        std::size_t& Size, const TRelativeDistinguishedName*) {
    std::lock_guard lock(FLock);
    THashContext& ctx = OwnContext(Context);
    const std::size_t digestSize = ctx.DigestSize();
    if (Buffer == nullptr) {
        // A size query consumes nothing: more input may still follow.
        Size = digestSize;
        return;
    }
    // Size is the room on entry and the digest length on return. For SHA-256, a Size of 20 throws
    // before Digest is called, so the hash stays open and the caller can retry; a Size of 64
    // writes 32 bytes and returns 32.
    if (Size < digestSize)
        throw ECryptoProviderError("Buffer is too small");
    std::memcpy(Buffer, ctx.Digest().data(), digestSize);
    Size = digestSize;
}

void TSoftwareCryptoProvider::ReleaseCryptoContext(TCustomCryptoContext*& Context) {
    if (Context == nullptr)
        return;
    std::unique_ptr<TCustomCryptoContext> owned;
    {
        std::lock_guard lock(FLock);
        owned = FContexts.Extract(Context);
    }
    // Unlike ReleaseKey, an unlisted context is an error here; only null passes silently.
    if (!owned)
        throw ECryptoProviderError("Invalid context");
    Context = nullptr;
}

std::size_t TSoftwareCryptoProvider::GetContextCount() const {
    std::lock_guard lock(FLock);
    return FContexts.Count();
}

// ---- TSoftwareRSAKey ----

namespace {

// A positive INTEGER's value without leading zeros; empty when the node is
// not an INTEGER or the number is zero or negative.
ByteString PositiveInteger(const TASN1CustomTag* node) {
    if (node == nullptr || !node->CheckType(0x02, false))
        return {};
    const ByteString& c = node->AsSimple()->Content();
    // The top bit of the first byte is the sign. Content 00 80 is 128 and gives 80, while 80 alone
    // is -128 and gives an empty result.
    if (c.empty() || (c[0] & 0x80) != 0)
        return {};
    return StripLeadingZeros(c);
}

struct TRSAPublicValues {
    ByteString Modulus;
    ByteString Exponent;
};

// Exactly one element filling the buffer; false otherwise.
bool LoadOne(TASN1ConstrainedTag& root, const std::uint8_t* Buffer, std::size_t Size) {
    return Buffer != nullptr && Size > 0 &&
           root.LoadFromBufferSingle(Buffer, static_cast<std::int64_t>(Size)) ==
               static_cast<std::int64_t>(Size) &&
           root.GetCount() == 1;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
// (RFC 8017 A.1.1), or a SubjectPublicKeyInfo (RFC 5280 4.1) holding one
// under rsaEncryption.
bool ParseRSAPublicKey(const std::uint8_t* Buffer, std::size_t Size, TRSAPublicValues& out,
                       bool allowInfo) {
    TASN1ConstrainedTag root;
    if (!LoadOne(root, Buffer, Size))
        return false;
    const TASN1ConstrainedTag* seq = root.GetField(0)->AsConstrained();
    if (seq == nullptr || !seq->CheckType(0x30, true) || seq->GetCount() != 2)
        return false;
    const TASN1CustomTag* first = seq->GetField(0);
    const TASN1CustomTag* second = seq->GetField(1);
    // The first child tells the two forms apart: an INTEGER means a bare RSAPublicKey, a SEQUENCE
    // the algorithm part of a SubjectPublicKeyInfo.
    if (first->CheckType(0x02, false)) {
        out.Modulus = PositiveInteger(first);
        out.Exponent = PositiveInteger(second);
        return !out.Modulus.empty() && !out.Exponent.empty();
    }
    if (!allowInfo || !first->CheckType(0x30, true) || !second->CheckType(0x03, false))
        return false;
    const TASN1ConstrainedTag* alg = first->AsConstrained();
    // Only the OID decides; parameters after it may be present or absent.
    if (alg->GetCount() < 1 || !alg->GetField(0)->CheckType(0x06, false) ||
        alg->GetField(0)->AsSimple()->Content() != GetOIDByAlgorithm(CERT_ALGORITHM_RSA))
        return false;
    // The BIT STRING's own bytes: its unused-bits count must be 0.
    const std::uint8_t* bits = Buffer + second->TagOffset() + second->TagHeaderSize();
    const auto bitsSize = static_cast<std::size_t>(second->TagContentSize());
    // At least two bytes are needed: the unused-bits count and one byte of key.
    if (bitsSize < 2 || bits[0] != 0)
        return false;
    // Skips the count byte and parses the rest as a bare key. Passing false refuses a further
    // SubjectPublicKeyInfo inside, so the recursion goes one level deep.
    return ParseRSAPublicKey(bits + 1, bitsSize - 1, out, false);
}

} // namespace

std::int32_t TSoftwareRSAKey::GetBits() {
    if (FModulus.empty())
        return 0;
    // Counts the significant bits of the first byte; the bytes after it count 8 each. The modulus
    // 01 00 01 gives 8 * 2 + 1 = 17. This relies on a non-zero first byte, which is why import and
    // SetKeyProp strip leading zeros.
    std::int32_t top = 0;
    for (std::uint8_t b = FModulus[0]; b != 0; b >>= 1)
        ++top;
    return static_cast<std::int32_t>(8 * (FModulus.size() - 1)) + top;
}

void TSoftwareRSAKey::Reset() {
    FModulus.clear();
    FExponent.clear();
}

void TSoftwareRSAKey::Generate(std::int32_t, const TRelativeDistinguishedName*) {
    throw ECryptoProviderError("Unsupported operation");
}

void TSoftwareRSAKey::ExportPublic(std::uint8_t* Buffer, std::size_t& Size,
                                   const TRelativeDistinguishedName*) {
    if (!GetIsValid())
        throw ECryptoProviderError("Public key is not available");
    // The bare RSAPublicKey is built first, because it is also what the BIT STRING of the longer
    // form holds.
    ByteString blob = WriteSequence({WriteInteger(FModulus), WriteInteger(FExponent)});
    if (!FRawPublicKey) {
        blob = WriteSequence(
            {WriteSequence({WriteOID(GetOIDByAlgorithm(CERT_ALGORITHM_RSA)), WriteNULL()}),
             WriteBitString(blob)});
    }
    // A null buffer or a Size of 0 is a size query, so a real buffer with Size 0 does not throw
    // here, unlike in HashFinal.
    if (Buffer != nullptr && Size != 0) {
        if (Size < blob.size())
            throw ECryptoProviderError("Buffer is too small");
        std::memcpy(Buffer, blob.data(), blob.size());
    }
    Size = blob.size();
}

void TSoftwareRSAKey::ImportPublic(const std::uint8_t* Buffer, std::size_t Size,
                                   const TRelativeDistinguishedName*) {
    // Parsed into a local first: the parser may already have stored a modulus when the exponent
    // turns out to be unusable.
    TRSAPublicValues values;
    bool ok = false;
    try {
        ok = ParseRSAPublicKey(Buffer, Size, values, true);
    } catch (const ESecurityError&) {
        ok = false;
    }
    if (!ok)
        throw ECryptoProviderError("Invalid public key");
    // The form that was imported is not remembered; FRawPublicKey alone chooses the form of a
    // later export.
    FModulus = std::move(values.Modulus);
    FExponent = std::move(values.Exponent);
}

TCustomCryptoKey* TSoftwareRSAKey::Clone(const TRelativeDistinguishedName* Params) {
    // Created through the provider so that the copy is listed and can be released with ReleaseKey.
    // CreateKey takes the provider's lock, so the caller must not hold it.
    auto* copy =
        static_cast<TSoftwareRSAKey*>(FCryptoProvider->CreateKey(ALGORITHM_RSA, 0, Params));
    copy->FModulus = FModulus;
    copy->FExponent = FExponent;
    copy->FRawPublicKey = FRawPublicKey;
    copy->FKeyID = FKeyID;
    copy->FKeySubject = FKeySubject;
    copy->FContainerName = FContainerName;
    return copy;
}

// Default answers unknown properties only; a known one that is not set returns its empty value.
ByteString TSoftwareRSAKey::GetKeyProp(const ByteString& PropID, const ByteString& Default) {
    if (PropID == KEYPROP_RSA_M)
        return FModulus;
    if (PropID == KEYPROP_RSA_E)
        return FExponent;
    if (PropID == KEYPROP_RSA_RAWKEY)
        return GetBufferFromBool(FRawPublicKey);
    if (PropID == KEYPROP_PKCS11_ID)
        return FKeyID;
    if (PropID == KEYPROP_PKCS11_SUBJECT)
        return FKeySubject;
    if (PropID == KEYPROP_WIN32_CONTAINERNAME)
        return FContainerName;
    return Default;
}

void TSoftwareRSAKey::SetKeyProp(const ByteString& PropID, const ByteString& Value) {
    // Modulus and exponent are set one at a time, so a new key becomes valid only after both.
    if (PropID == KEYPROP_RSA_M)
        FModulus = StripLeadingZeros(Value);
    else if (PropID == KEYPROP_RSA_E)
        FExponent = StripLeadingZeros(Value);
    else if (PropID == KEYPROP_RSA_RAWKEY)
        FRawPublicKey = GetBoolFromBuffer(Value, false);
    else if (PropID == KEYPROP_PKCS11_ID)
        FKeyID = Value;
    else if (PropID == KEYPROP_PKCS11_SUBJECT)
        FKeySubject = Value;
    else if (PropID == KEYPROP_WIN32_CONTAINERNAME)
        FContainerName = Value;
}

} // namespace qr
