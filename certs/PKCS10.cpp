/*
 * Builds, signs, parses and saves PKCS#10 certificate requests. Generate settles the key and
 * algorithms, WriteRequestInfo encodes the part to be signed, Sign signs it and has CheckSignature
 * verify the outcome, and the finished bytes then go through LoadFromBuffer like a request from
 * outside. FSource holds the encoded request and the save methods copy from it alone, so a changed
 * name, attribute or extension reaches the output only after another Generate. Failures detected
 * here are thrown through Fail as ECertificateRequestError.
 */
#include "certs/PKCS10.h"

#include "certs/PEM.h"
#include "crypto/KeyMaterial.h"
#include "crypto/MD5.h"
#include "crypto/PublicKeyCrypto.h"
#include "crypto/RSAPublic.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "formats/ASN1.h"
#include "formats/ASN1Tree.h"
#include "formats/Encoding.h"

#include <algorithm>
#include <cstring>

namespace qr {

namespace {

[[noreturn]] void Fail(const std::string& message) {
    throw ECertificateRequestError(message);
}

// These hold only the content bytes of each OID, without tag and length, because they are compared
// with Content() of parsed fields and handed to WriteOID for encoding.
const ByteString kEmailOID{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
const ByteString kExtensionRequestOID{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x0E};
const ByteString kMSExtensionRequestOID{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0E};
const ByteString kSubjectKeyIdentifierOID{0x55, 0x1D, 0x0E};

// Extensions ::= SEQUENCE OF Extension (RFC 5280 4.1).
ByteString WriteExtensions(const TCertificateExtensions& Extensions) {
    TBufferTypeList items;
    for (std::size_t i = 0; i < Extensions.GetCount(); ++i) {
        const TCertificateExtension& e = Extensions.Get(i);
        TBufferTypeList fields{WriteOID(e.OID)};
        // DER leaves out a field that equals its default, so a non-critical extension gets no
        // BOOLEAN at all rather than a false one.
        if (e.Critical)
            fields.push_back(WriteBoolean(true));
        fields.push_back(WriteOctetString(e.Value));
        items.push_back(WriteSequence(fields));
    }
    return WriteSequence(items);
}

// Entries that are not a constructed field starting with an OID are skipped, not rejected. An
// entry without an OCTET STRING in the expected place is still added, with an empty value.
void ReadExtensions(const TASN1ConstrainedTag& Seq, TCertificateExtensions& Out) {
    for (int i = 0; i < Seq.GetCount(); ++i) {
        const TASN1ConstrainedTag* ext = Seq.GetField(i)->AsConstrained();
        if (ext == nullptr || ext->GetCount() < 2 || !ext->GetField(0)->CheckType(0x06, false))
            continue;
        TCertificateExtension e;
        e.OID = ext->GetField(0)->AsSimple()->Content();
        // The BOOLEAN is optional, so the value sits at index 1 or 2. With an OID and a BOOLEAN
        // only, next becomes 2, equals the count, and the bounds test below stops the read.
        int next = 1;
        if (ext->GetField(1)->CheckType(0x01, false)) {
            const ByteString& b = ext->GetField(1)->AsSimple()->Content();
            e.Critical = !b.empty() && b[0] != 0;
            next = 2;
        }
        if (next < ext->GetCount() && ext->GetField(next)->CheckType(0x04, false))
            e.Value = ext->GetField(next)->AsSimple()->Content();
        Out.Add(std::move(e));
    }
}

bool IsBase64Char(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Base64 text: alphabet, CR, LF and at most two "=", nothing of the
// alphabet after the first "=", zero bytes only after it.
bool LooksLikeBase64(const std::uint8_t* p, std::size_t n, std::size_t step) {
    if (n == 0)
        return false;
    int equals = 0;
    for (std::size_t i = 0; i < n; i += step) {
        const std::uint8_t c = p[i];
        if (c == '=') {
            if (++equals > 2)
                return false;
        } else if (IsBase64Char(c)) {
            if (equals > 0)
                return false;
        } else if (c == 0) {
            if (equals == 0)
                return false;
        } else if (c != '\r' && c != '\n') {
            return false;
        }
    }
    return true;
}

// Accepts little-endian UTF-16 without a byte order mark: each odd byte must be zero, so every
// character fits in one byte and LoadFromBuffer can narrow the text by dropping those bytes.
bool IsUTF16Text(const std::uint8_t* p, std::size_t n) {
    if (n < 2 || n % 2 != 0)
        return false;
    for (std::size_t i = 1; i < n; i += 2)
        if (p[i] != 0)
            return false;
    return LooksLikeBase64(p, n, 2);
}

ByteString DecodeBase64(const ByteString& text) {
    ByteString clean;
    // Zero bytes may follow the "=" of accepted text, as with a terminated string, and are dropped
    // before decoding.
    for (std::uint8_t c : text)
        if (c != 0)
            clean.push_back(c);
    std::size_t size = 0;
    // This call has no output buffer and only obtains the size; its result is ignored because the
    // second call reports bad input.
    Base64Decode(clean.data(), clean.size(), nullptr, size, true);
    ByteString out(size);
    if (Base64Decode(clean.data(), clean.size(), out.data(), size, true) != BASE64_DECODE_OK)
        Fail("Invalid PKCS10 data");
    out.resize(size);
    return out;
}

} // namespace

TCertificateRequest::TCertificateRequest() = default;
TCertificateRequest::~TCertificateRequest() = default;

// The request owns a clone, so the raw-key setting below does not touch the caller's object. The
// static_cast relies on Clone returning an object of the same class as its source.
void TCertificateRequest::SetKeyMaterial(TPublicKeyMaterial& KeyMaterial) {
    std::unique_ptr<TKeyMaterial> copy = KeyMaterial.Clone();
    FKeyMaterial.reset(static_cast<TPublicKeyMaterial*>(copy.release()));
    if (auto* rsa = dynamic_cast<TRSAKeyMaterial*>(FKeyMaterial.get()))
        rsa->SetRawPublicKey(true);
}

std::int32_t TCertificateRequest::GetPublicKeyAlgorithm() const {
    return FAlgorithmIdentifier ? FAlgorithmIdentifier->GetAlgorithm() : CERT_ALGORITHM_UNKNOWN;
}

std::int32_t TCertificateRequest::GetSignatureAlgorithm() const {
    return FSignatureAlgorithmIdentifier ? FSignatureAlgorithmIdentifier->GetAlgorithm()
                                         : CERT_ALGORITHM_UNKNOWN;
}

std::int32_t TCertificateRequest::GetPublicKeySize() const {
    return FKeyMaterial ? FKeyMaterial->GetBits() : 0;
}

// Replaces the algorithms and, unless the key is preserved, the key as well, then writes and
// rereads the request. The identifiers are reset first, so a failure further on does not leave the
// old ones in place.
void TCertificateRequest::Generate(std::int32_t PublicKeyAlgorithm, std::int32_t Bits,
                                   std::int32_t SignatureAlgorithm) {
    FSignatureAlgorithmIdentifier.reset();
    FAlgorithmIdentifier.reset();
    FSignatureAlgorithmIdentifier = TAlgorithmIdentifier::CreateByAlgorithm(SignatureAlgorithm);
    FAlgorithmIdentifier = TAlgorithmIdentifier::CreateByAlgorithm(PublicKeyAlgorithm);

    const bool rsaAlgorithm = PublicKeyAlgorithm == 0 || PublicKeyAlgorithm == 11;
    if (FPreserveKeyMaterial) {
        // A preserved key must be able to sign, so its secret part is required unless BlindRequest
        // is set, in which case Sign is not called.
        if (!FKeyMaterial || (!BlindRequest && !FKeyMaterial->GetIsSecretKey()))
            Fail("Private key is not available");
        // Only RSA materials exist here, so any other algorithm cannot fit.
        if (!rsaAlgorithm || dynamic_cast<TRSAKeyMaterial*>(FKeyMaterial.get()) == nullptr)
            Fail("Invalid public key algorithm");
    } else {
        if (!rsaAlgorithm)
            Fail("Invalid public key algorithm");
        // The provider is read before the old key is released, so that the new key is generated
        // with the same one.
        TCustomCryptoProvider* provider = FKeyMaterial ? FKeyMaterial->GetProvider() : nullptr;
        FKeyMaterial.reset();
        auto fresh = std::make_unique<TRSAKeyMaterial>(provider);
        fresh->Generate(Bits);
        FKeyMaterial = std::move(fresh);
    }
    // The key's parameters must be in the identifier before WriteRequestInfo encodes it into the
    // public key field.
    FKeyMaterial->SaveParameters(*FAlgorithmIdentifier);

    if (FOptions & croGenerateKeyIdentifier) {
        ByteString publicKey;
        if (auto* rsa = dynamic_cast<TRSAKeyMaterial*>(FKeyMaterial.get())) {
            // The raw form gives the hash the same bytes that WriteRequestInfo puts into the BIT
            // STRING.
            rsa->SetRawPublicKey(true);
            publicKey = rsa->SavePublicBytes();
        }
        const TSHA1Digest digest = SHA1(publicKey);
        // The value is itself an encoded OCTET STRING, and WriteExtensions wraps it in another.
        // The 20-byte digest becomes 04 14 plus 20 bytes, 22 in all, and then 04 16 plus those 22.
        FExtensions.Add({kSubjectKeyIdentifierOID, false,
                         WriteOctetString(ByteString(digest.begin(), digest.end()))});
    }

    const ByteString info = WriteRequestInfo();
    if (!BlindRequest)
        FSignature = Sign(info);
    // The signed bytes are reused as they are; encoding the request information a second time
    // could yield bytes that the signature does not cover.
    const ByteString request = WriteSequence(
        {info, FSignatureAlgorithmIdentifier->SaveToBytes(), WriteBitString(FSignature)});
    FSource = request;

    // Read the request back, so that the object holds what was written; the
    // request keeps its own (token-bound) key material rather than the
    // public-only one the read makes.
    std::unique_ptr<TKeyMaterial> keep = FKeyMaterial->Clone();
    LoadFromBuffer(request.data(), request.size());
    FKeyMaterial.reset(static_cast<TPublicKeyMaterial*>(keep.release()));
}

ByteString TCertificateRequest::WriteRequestInfo() {
    // Retags the name in place: 0x16 (IA5String) for the e-mail attribute, whose "@"
    // PrintableString does not allow, and 0x13 (PrintableString) for the others.
    if (FOptions & croAutoAdjustTagTypes)
        for (int i = 0; i < FName.GetCount(); ++i)
            FName.SetTags(i, FName.GetOIDs(i) == kEmailOID ? 0x16 : 0x13);
    TASN1ConstrainedTag subject;
    FName.SaveToTag(subject);

    ByteString publicKey;
    if (auto* rsa = dynamic_cast<TRSAKeyMaterial*>(FKeyMaterial.get())) {
        rsa->SetRawPublicKey(true);
        publicKey = rsa->SavePublicBytes();
    } else {
        // The first SavePublic call asks for the size and the second fills the buffer; the last
        // resize trims it to the length reported.
        std::size_t size = 0;
        FKeyMaterial->SavePublic(nullptr, size);
        publicKey.resize(size);
        FKeyMaterial->SavePublic(publicKey.data(), size);
        publicKey.resize(size);
    }
    const ByteString spki =
        WriteSequence({FAlgorithmIdentifier->SaveToBytes(), WriteBitString(publicKey)});

    TBufferTypeList attributes;
    for (std::size_t i = 0; i < FAttributes.GetCount(); ++i) {
        const auto& a = FAttributes.Get(i);
        attributes.push_back(WriteSequence({WriteOID(a.OID), WriteSet(a.Values)}));
    }
    // Extensions travel as one attribute whose set holds a single list. LoadFromBuffer recognises
    // either OID, so the option does not affect reading back.
    if (FExtensions.GetCount() > 0) {
        const ByteString& oid = (FOptions & croUseMSExtensionIdentifier) ? kMSExtensionRequestOID
                                                                         : kExtensionRequestOID;
        attributes.push_back(
            WriteSequence({WriteOID(oid), WriteSet({WriteExtensions(FExtensions)})}));
    }
    return WriteSequence({WriteInteger(static_cast<std::uint32_t>(FVersion)), subject.SaveToBytes(),
                          spki, WriteA0(attributes)});
}

// Returns the signature only after CheckSignature has accepted it. Both the signature algorithm
// and the key must be set beforehand.
ByteString TCertificateRequest::Sign(const ByteString& Data) {
    if (!FSignatureAlgorithmIdentifier || !FKeyMaterial)
        Fail("Private key is not available");
    if (!FSignatureAlgorithmIdentifier->GetIsSignatureAlgorithm())
        Fail("Invalid signature algorithm");
    std::unique_ptr<TPublicKeyCrypto> crypto =
        TPublicKeyCryptoFactory::CreateInstance(FSignatureAlgorithmIdentifier->GetAlgorithm());
    if (!crypto)
        Fail("Invalid public key algorithm");
    crypto->SetKeyMaterial(FKeyMaterial.get());
    // Data is the full encoding, not a digest, so the crypto object does the hashing. The
    // algorithm prefix must be on for RSA, because CheckSignature compares against a digest with
    // that prefix.
    crypto->SetInputIsHash(false);
    crypto->SetHashAlgorithm(FSignatureAlgorithmIdentifier->GetSignatureHashAlgorithm());
    if (auto* rsa = dynamic_cast<TRSAPublicKeyCrypto*>(crypto.get()))
        rsa->SetUseAlgorithmPrefix(true);
    std::size_t size = 0;
    crypto->SignDetached(Data.data(), Data.size(), nullptr, size);
    ByteString signature(size);
    crypto->SignDetached(Data.data(), Data.size(), signature.data(), size);
    signature.resize(size);
    CheckSignature(Data, signature);
    return signature;
}

void TCertificateRequest::CheckSignature(const ByteString& Data, const ByteString& Signature) {
    // What the token signed must verify with the public key read back from
    // it: a module that answers with a short or wrong signature would
    // otherwise have a request sent that no CA accepts, reported as success.
    ByteString info;
    // Each case builds the DigestInfo that PKCS#1 v1.5 signs: a fixed DER prefix, then the digest.
    // The second prefix byte counts what follows it: for SHA-1, 15 prefix bytes and 20 digest
    // bytes make 35, less the 2 header bytes gives 33, or 0x21. A new hash needs its own prefix
    // here.
    switch (FSignatureAlgorithmIdentifier->GetSignatureHashAlgorithm()) {
    case HASH_ALGORITHM_SHA1: {
        info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
        const TSHA1Digest digest = SHA1(Data);
        info.insert(info.end(), digest.begin(), digest.end());
        break;
    }
    case HASH_ALGORITHM_SHA256: {
        info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        const TSHA256Digest digest = SHA256(Data);
        info.insert(info.end(), digest.begin(), digest.end());
        break;
    }
    case HASH_ALGORITHM_MD5: {
        info = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
        const TMD5Digest digest = MD5(Data.data(), Data.size());
        info.insert(info.end(), digest.begin(), digest.end());
        break;
    }
    // Another hash leaves info empty, which the test below treats as a failed signature.
    default:
        break;
    }
    auto* rsa = dynamic_cast<TRSAKeyMaterial*>(FKeyMaterial.get());
    if (info.empty() || rsa == nullptr ||
        !VerifyPKCS1v15Signature(Signature, info, rsa->GetM(), rsa->GetE()))
        Fail("Request signature does not verify");
}

// Drops all that a request carries, the key included, which is why Generate clones its key before
// reloading. FOptions, FPreserveKeyMaterial and BlindRequest are settings and stay.
void TCertificateRequest::ClearInfo() {
    FName.Clear();
    FAttributes.Clear();
    FVersion = 0;
    FPublicKey.clear();
    FSignature.clear();
    FSignatureAlgorithmIdentifier.reset();
    FAlgorithmIdentifier.reset();
    FKeyMaterial.reset();
    FSource.clear();
    FTBS.clear();
    FExtensions.Clear();
}

// Takes DER, Base64 without PEM armour, or the same Base64 as UTF-16. Text that cannot be decoded
// throws before ClearInfo and leaves the object as it was; a structural error found later leaves
// it empty or partly filled.
void TCertificateRequest::LoadFromBuffer(const std::uint8_t* Buffer, std::size_t Size) {
    // The copy is made before ClearInfo empties FSource, so parsing does not depend on Buffer
    // staying valid after that.
    ByteString der(Buffer, Buffer + Size);
    if (LooksLikeBase64(Buffer, Size, 1)) {
        der = DecodeBase64(der);
    } else if (IsUTF16Text(Buffer, Size)) {
        ByteString narrow;
        for (std::size_t i = 0; i < Size; i += 2)
            narrow.push_back(Buffer[i]);
        der = DecodeBase64(narrow);
    }
    ClearInfo();

    TASN1ConstrainedTag root;
    std::int64_t used = -1;
    try {
        used = root.LoadFromBytesSingle(der);
    } catch (const ESecurityError&) {
        // A parser error becomes -1, so malformed DER ends in the same ECertificateRequestError as
        // a wrong structure.
        used = -1;
    }
    const TASN1ConstrainedTag* request =
        used > 0 && root.GetCount() == 1 ? root.GetField(0)->AsConstrained() : nullptr;
    if (request == nullptr || request->TagId() != 0x30 || request->GetCount() != 3)
        Fail("Invalid PKCS10 data");
    const TASN1ConstrainedTag* info = request->GetField(0)->AsConstrained();
    // Three fields are accepted as well as four, so a request without the attributes field still
    // loads. These type checks are what make the unchecked AsSimple and AsConstrained calls below
    // valid.
    if (info == nullptr || info->TagId() != 0x30 || info->GetCount() < 3 || info->GetCount() > 4 ||
        !info->GetField(0)->CheckType(0x02, false) || !info->GetField(1)->CheckType(0x30, true) ||
        !info->GetField(2)->CheckType(0x30, true) ||
        (info->GetCount() == 4 && !info->GetField(3)->CheckType(0xA0, true)))
        Fail("Invalid PKCS10 data");

    const ByteString& version = info->GetField(0)->AsSimple()->Content();
    FVersion = version.empty() ? 0 : version[0];
    FName.LoadFromTag(*info->GetField(1)->AsConstrained(), false);

    const TASN1ConstrainedTag* spki = info->GetField(2)->AsConstrained();
    if (spki->GetCount() != 2 || !spki->GetField(0)->CheckType(0x30, true) ||
        !spki->GetField(1)->CheckType(0x03, false))
        Fail("Invalid PKCS10 data");
    const ByteString& bits = spki->GetField(1)->AsSimple()->Content();
    // The first content byte of a BIT STRING counts its unused bits and is not part of the key.
    // The empty case avoids stepping past the end.
    FPublicKey.assign(bits.begin() + (bits.empty() ? 0 : 1), bits.end());
    FAlgorithmIdentifier = TAlgorithmIdentifier::CreateFromTag(*spki->GetField(0)->AsConstrained());
    // For any other algorithm FKeyMaterial stays null and GetPublicKeySize returns 0, while the
    // raw key bytes remain in FPublicKey.
    if (dynamic_cast<TRSAAlgorithmIdentifier*>(FAlgorithmIdentifier.get()) != nullptr) {
        auto material = std::make_unique<TRSAKeyMaterial>(nullptr);
        material->LoadPublic(FPublicKey.data(), FPublicKey.size());
        FKeyMaterial = std::move(material);
    }

    if (info->GetCount() == 4) {
        const TASN1ConstrainedTag* attrs = info->GetField(3)->AsConstrained();
        for (int i = 0; i < attrs->GetCount(); ++i) {
            const TASN1ConstrainedTag* a = attrs->GetField(i)->AsConstrained();
            if (a == nullptr || a->GetCount() != 2 || !a->GetField(0)->CheckType(0x06, false) ||
                !a->GetField(1)->CheckType(0x31, true))
                Fail("Invalid PKCS10 data");
            const ByteString& oid = a->GetField(0)->AsSimple()->Content();
            const TASN1ConstrainedTag* values = a->GetField(1)->AsConstrained();
            // Extensions go to FExtensions and not also to FAttributes; otherwise WriteRequestInfo
            // would write them twice.
            if (oid == kExtensionRequestOID || oid == kMSExtensionRequestOID) {
                for (int v = 0; v < values->GetCount(); ++v)
                    if (const TASN1ConstrainedTag* seq = values->GetField(v)->AsConstrained())
                        ReadExtensions(*seq, FExtensions);
                continue;
            }
            TBufferTypeList list;
            // Values are kept as complete encodings, tag included, the form that WriteRequestInfo
            // passes on to WriteSet.
            for (int v = 0; v < values->GetCount(); ++v)
                list.push_back(values->GetField(v)->SaveToBytes());
            FAttributes.Add(oid, std::move(list));
        }
    }
    // The signed part is cut from the input rather than encoded again, since a signature covers
    // the exact bytes received.
    FTBS.assign(der.begin() + info->TagOffset(), der.begin() + info->TagOffset() + info->TagSize());

    if (!request->GetField(1)->CheckType(0x30, true) ||
        !request->GetField(2)->CheckType(0x03, false))
        Fail("Invalid PKCS10 data");
    FSignatureAlgorithmIdentifier =
        TAlgorithmIdentifier::CreateFromTag(*request->GetField(1)->AsConstrained());
    const ByteString& sig = request->GetField(2)->AsSimple()->Content();
    FSignature.assign(sig.begin() + (sig.empty() ? 0 : 1), sig.end());
    // Only the bytes the parser consumed are kept, so data trailing the request is not saved
    // again.
    FSource.assign(der.begin(), der.begin() + used);
}

// A null or too small buffer yields false and the needed size in Size; on success Size is the
// number of bytes written.
bool TCertificateRequest::SaveToBuffer(std::uint8_t* Buffer, std::size_t& Size) const {
    if (Buffer == nullptr || Size < FSource.size()) {
        Size = FSource.size();
        return false;
    }
    std::copy(FSource.begin(), FSource.end(), Buffer);
    Size = FSource.size();
    return true;
}

void TCertificateRequest::SaveToStream(std::ostream& Stream) const {
    Stream.write(reinterpret_cast<const char*>(FSource.data()),
                 static_cast<std::streamsize>(FSource.size()));
}

// Fetches the DER with a size call and a copy call, then leaves the size protocol for the armoured
// text to PEM::Encode, whose result is returned unchanged.
bool TCertificateRequest::SaveToBufferPEM(std::uint8_t* Buffer, std::size_t& Size) const {
    std::size_t derSize = 0;
    SaveToBuffer(nullptr, derSize);
    ByteString der(derSize);
    SaveToBuffer(der.data(), derSize);
    return PEM::Encode(der.data(), der.size(), Buffer, Size, u"NEW CERTIFICATE REQUEST", false,
                       u"");
}

void TCertificateRequest::SaveToStreamPEM(std::ostream& Stream) const {
    std::size_t size = 0;
    // With no room offered, this call only sets size to the armoured length; the second call then
    // fills a buffer of just that size.
    SaveToBufferPEM(nullptr, size);
    ByteString text(size);
    SaveToBufferPEM(text.data(), size);
    Stream.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(size));
}

} // namespace qr
