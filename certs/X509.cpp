/*
 * Turns certificate bytes into parsed fields, and parsed fields back into the DER pieces other
 * code asks for. PEM text enters through LoadFromStreamPEM or LoadFromBufferPEM, which cut out and
 * decode one block and hand it to LoadFromBuffer; that method also unwraps plain Base64, copies
 * the DER into FPData and runs Parse. Parse walks the ASN.1 tree and passes parts of it to
 * ParseTBS, ReadName and LoadKeyMaterial, while RawContent and RawElement use tag offsets to cut
 * bytes out of FPData, so that buffer must keep its leading bytes in place during a parse. PEM
 * faults come back as result codes, whereas structural faults are raised through Invalid.
 * SaveToBuffer and SaveToBytes return the stored bytes, but the Write methods encode again from
 * the parsed fields.
 */
#include "certs/X509.h"

#include "certs/PEM.h"
#include "formats/ASN1.h"
#include "formats/ASN1Tree.h"
#include "formats/Encoding.h"
#include "formats/StrUtils.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace qr {

namespace {

// Identifier octets of DER: 0x20 marks a constructed element, 0x80 a context-specific one, and the
// low five bits hold the number. So kExtensions is 0x80 + 0x20 + 3 = 0xA3, while kIssuerUniqueID,
// being primitive, is 0x80 + 1 = 0x81. The flag given to CheckType has to agree with the 0x20 bit.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOID = 0x06;
constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kUTCTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kExplicitVersion = 0xA0;
constexpr std::uint8_t kIssuerUniqueID = 0x81;
constexpr std::uint8_t kSubjectUniqueID = 0x82;
constexpr std::uint8_t kExtensions = 0xA3;

[[noreturn]] void Invalid() {
    throw ECertificateError("Invalid certificate data");
}

// Accepts a null tag so that callers can pass GetField's result directly: a missing field and a
// field of the wrong type both end in Invalid. The reference returned belongs to the tag tree
// rooted in Parse and must not outlive it.
const TASN1ConstrainedTag& Constructed(const TASN1CustomTag* tag, std::uint8_t id) {
    if (tag == nullptr || !tag->CheckType(id, true))
        Invalid();
    return *tag->AsConstrained();
}

const TASN1SimpleTag& Primitive(const TASN1CustomTag* tag, std::uint8_t id) {
    if (tag == nullptr || !tag->CheckType(id, false))
        Invalid();
    return *tag->AsSimple();
}

// Kept apart from NameFields because WriteName needs it too, to choose the string type of an
// e-mail attribute.
const ByteString& EmailOID() {
    static const ByteString oid = StrToOID("1.2.840.113549.1.9.1");
    return oid;
}

// Where each readable field of TName comes from.
struct TNameField {
    ByteString OID;
    UString TName::*Field;
};

const std::vector<TNameField>& NameFields() {
    static const std::vector<TNameField> fields = {
        {StrToOID("2.5.4.3"), &TName::CommonName},
        {StrToOID("2.5.4.6"), &TName::Country},
        {StrToOID("2.5.4.7"), &TName::Locality},
        {StrToOID("2.5.4.8"), &TName::StateOrProvince},
        {StrToOID("2.5.4.10"), &TName::Organization},
        {StrToOID("2.5.4.11"), &TName::OrganizationUnit},
        {EmailOID(), &TName::EMailAddress},
    };
    return fields;
}

// UTCTime YYMMDDHHMM[SS]Z (RFC 5280 4.1.2.5.1: YY below 50 is 20YY) and
// GeneralizedTime YYYYMMDDHHMMSS[.f]Z. Anything else reads as the epoch:
// nothing on the installation path uses the dates.
std::chrono::sys_seconds ReadTime(std::uint8_t tag, const ByteString& text) {
    const std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
    // Reads n decimal digits at pos. It answers false when the text is too short, leaving out
    // untouched, or when a character is not a digit.
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size())
            return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t pos = 0;
    if (tag == kUTCTime) {
        if (!digits(0, 2, year))
            return {};
        // The two-digit year pivots at 50: "49" becomes 2049 and "50" becomes 1950.
        year += year < 50 ? 2000 : 1900;
        pos = 2;
    } else {
        if (!digits(0, 4, year))
            return {};
        pos = 4;
    }
    // pos is just past the year, so month, day, hour and minute sit at the same distances for both
    // time types.
    if (!digits(pos, 2, month) || !digits(pos + 2, 2, day) || !digits(pos + 4, 2, hour) ||
        !digits(pos + 6, 2, minute))
        return {};
    // The result is ignored because UTCTime may leave out the seconds: in "2401311200Z" only one
    // character is left at this point, so second stays 0.
    digits(pos + 8, 2, second);
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // ymd.ok() turns down dates such as 30 February. A second of 60 is let through for leap
    // seconds and carries over in the sum below, so 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60)
        return {};
    return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

bool IsBase64Char(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Base64 alphabet, CR and LF, then at most two "=" and after them only
// CR, LF and NUL bytes.
bool LooksLikeBase64(const std::uint8_t* p, std::size_t n) {
    int padding = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = p[i];
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            if (++padding > 2)
                return false;
        } else if (c == 0) {
            if (padding == 0)
                return false;
        } else if (!IsBase64Char(c) || padding > 0) {
            return false;
        }
    }
    return true;
}

// Base64 written as UTF-16 (little-endian): the low bytes, when every high
// byte is zero and the low bytes pass the Base64 test.
bool UTF16Base64(const std::uint8_t* p, std::size_t n, ByteString& low) {
    if (n < 2 || n % 2 != 0)
        return false;
    low.clear();
    low.reserve(n / 2);
    for (std::size_t i = 0; i < n; i += 2) {
        if (p[i + 1] != 0)
            return false;
        low.push_back(p[i]);
    }
    return LooksLikeBase64(low.data(), low.size());
}

// The position returned counts from p, not from the starting point, so callers can use it as a
// buffer offset directly.
std::size_t Find(const std::uint8_t* p, std::size_t n, std::string_view what,
                 std::size_t from = 0) {
    if (from > n)
        return std::string_view::npos;
    const std::string_view hay(reinterpret_cast<const char*>(p), n);
    return hay.find(what, from);
}

} // namespace

// Each block ends at the END line that matches its own BEGIN label. A BEGIN line without that END
// line stops the search, and the blocks found up to then are returned.
std::vector<ByteString> TX509Certificate::SplitPEMCertificates(const std::uint8_t* Buffer,
                                                               std::size_t Size) {
    static constexpr std::string_view kBegin[] = {"-----BEGIN CERTIFICATE-----",
                                                  "-----BEGIN X509 CERTIFICATE-----"};
    static constexpr std::string_view kEnd[] = {"-----END CERTIFICATE-----",
                                                "-----END X509 CERTIFICATE-----"};
    std::vector<ByteString> blocks;
    if (Buffer == nullptr)
        return blocks;
    std::size_t from = 0;
    for (;;) {
        // The nearer of the two BEGIN lines starts the next block.
        std::size_t begin = std::string_view::npos;
        int kind = 0;
        for (int k = 0; k < 2; ++k) {
            const std::size_t at = Find(Buffer, Size, kBegin[k], from);
            // npos is the largest size_t value, so a label that was not found can never win this
            // comparison.
            if (at < begin) {
                begin = at;
                kind = k;
            }
        }
        if (begin == std::string_view::npos)
            break;
        const std::size_t end = Find(Buffer, Size, kEnd[kind], begin);
        if (end == std::string_view::npos)
            break;
        // Takes one character after the END line along, clamped to Size for text that ends right
        // at the marker. Since stop lies beyond begin, each round moves the search forward and the
        // loop ends.
        const std::size_t stop = std::min(Size, end + kEnd[kind].size() + 1);
        blocks.emplace_back(Buffer + begin, Buffer + stop);
        from = stop;
    }
    return blocks;
}

TX509Certificate::TX509Certificate() {
    // A starting capacity only; larger certificates make the buffer grow.
    FPData.reserve(4096);
}

TX509Certificate::~TX509Certificate() = default;

// Resets what a load fills in, except FCertificateExtensions, which LoadFromBuffer and Clone clear
// themselves. The crypto provider and the storage name are settings of the object and survive, so
// a provider set before loading is still there when LoadKeyMaterial needs it.
void TX509Certificate::ClearData() {
    FtbsCertificate.FVersion = 1;
    FtbsCertificate.FSerialNumber.clear();
    FtbsCertificate.FSignatureIdentifier.reset();
    FtbsCertificate.FValidity = {};
    FtbsCertificate.FSubjectPublicKeyInfo.FAlgorithm.reset();
    FtbsCertificate.FSubjectPublicKeyInfo.FRawKey.clear();
    FtbsCertificate.FSubjectPublicKeyInfo.FFullData.clear();
    FtbsCertificate.FIssuerUniqueID.clear();
    FtbsCertificate.FSubjectUniqueID.clear();
    FSignatureAlgorithm.reset();
    FSignatureValue.clear();
    FIssuerName = {};
    FSubjectName = {};
    FNegativeSerial = false;
    FErrorCode = 0;
    FPData.clear();
    FAllSize = 0;
    FCertificateSize = 0;
    FCertificateOffset = 0;
    FIssuerRDN.Clear();
    FSubjectRDN.Clear();
    FKeyMaterial.reset();
}

int TX509Certificate::LoadFromStreamPEM(std::istream& Stream, const UString& PassPhrase,
                                        std::int64_t Count) {
    // The length is measured by seeking to the end and back. A stream that cannot report its
    // position leaves left at 0 and is answered with the invalid-format code.
    const std::streampos start = Stream.tellg();
    std::int64_t left = 0;
    if (start != std::streampos(-1)) {
        Stream.seekg(0, std::ios::end);
        const std::streampos end = Stream.tellg();
        Stream.seekg(start);
        left = static_cast<std::int64_t>(end - start);
    }
    // Count is capped by what the stream holds: with 500 bytes left, a Count of 10000 reads 500. A
    // negative Count fails the next test.
    const std::int64_t toRead = Count == 0 ? left : std::min(Count, left);
    if (toRead <= 0)
        return PEM::PEM_DECODE_RESULT_INVALID_FORMAT;
    ByteString data(static_cast<std::size_t>(toRead));
    Stream.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(toRead));
    // A read may deliver fewer bytes than asked for, so the buffer is cut to the number that
    // arrived.
    data.resize(static_cast<std::size_t>(Stream.gcount()));
    return LoadFromBufferPEM(data.data(), data.size(), PassPhrase);
}

int TX509Certificate::LoadFromBufferPEM(const std::uint8_t* Buffer, std::size_t Size,
                                        const UString& PassPhrase) {
    if (Buffer == nullptr || Size == 0)
        return PEM::PEM_DECODE_RESULT_INVALID_FORMAT;
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    std::size_t endLen = 0;
    for (const auto& [b, e] :
         {std::pair<std::string_view, std::string_view>{"-----BEGIN CERTIFICATE-----",
                                                        "-----END CERTIFICATE-----"},
          {"-----BEGIN X509 CERTIFICATE-----", "-----END X509 CERTIFICATE-----"}}) {
        // A label counts only when both its markers are present and in order. Otherwise begin goes
        // back to npos, which is how the code after the loop knows that nothing matched; end and
        // endLen have meaning only when begin is set.
        begin = Find(Buffer, Size, b);
        end = Find(Buffer, Size, e);
        if (begin != std::string_view::npos && end != std::string_view::npos && end > begin) {
            endLen = e.size();
            break;
        }
        begin = std::string_view::npos;
    }
    if (begin == std::string_view::npos)
        return PEM::PEM_DECODE_RESULT_INVALID_FORMAT;
    // The block runs to the character after the END marker, when there is one.
    const std::size_t stop = std::min(Size, end + endLen + 1);
    const std::size_t blockSize = stop - begin;

    // The size of the armoured text is enough room for the result, since Base64 turns four
    // characters into three bytes. derSize goes in as the capacity and comes back as the decoded
    // length.
    ByteString der(blockSize);
    std::size_t derSize = der.size();
    UString label;
    const int result =
        PEM::Decode(Buffer + begin, blockSize, der.data(), PassPhrase, derSize, label);
    // A PEM failure returns before LoadFromBuffer runs, so the certificate loaded earlier stays as
    // it was.
    if (result != PEM::PEM_DECODE_RESULT_OK)
        return result;
    der.resize(derSize);
    LoadFromBuffer(der.data(), der.size());
    // Private-key blocks beside the certificate are not read: certificates
    // received from the RA carry none, and this class holds no private keys.
    return PEM::PEM_DECODE_RESULT_OK;
}

// Decoding comes first and the old contents are cleared after it, so bad Base64 raises while the
// previous certificate is still intact; later failures do not keep it. Buffer must not point into
// this object's own FPData, because ClearData empties that before the copy is made.
void TX509Certificate::LoadFromBuffer(const std::uint8_t* Buffer, std::size_t Size) {
    if (Buffer == nullptr)
        Size = 0;
    ByteString decoded;
    const std::uint8_t* data = Buffer;
    std::size_t size = Size;
    ByteString low;
    const bool asBytes = Size > 0 && LooksLikeBase64(Buffer, Size);
    if (asBytes || UTF16Base64(Buffer, Size, low)) {
        const std::uint8_t* text = asBytes ? Buffer : low.data();
        const std::size_t textSize = asBytes ? Size : low.size();
        std::size_t need = 0;
        // The first call has no output buffer and only asks for the size; the second one decodes.
        // need then holds the decoded length.
        int r = Base64Decode(text, textSize, nullptr, need);
        if (r == BASE64_DECODE_NOT_ENOUGH_SPACE) {
            decoded.resize(need);
            r = Base64Decode(text, textSize, decoded.data(), need);
        }
        if (r != BASE64_DECODE_OK)
            Invalid();
        decoded.resize(need);
        data = decoded.data();
        size = decoded.size();
    }

    ClearData();
    FCertificateExtensions.Clear();
    // The limit applies to the DER, not to the longer Base64 text. This exit leaves an empty
    // certificate with error code 0, because FErrorCode is set to 255 only after it.
    if (size > X509_MAX_CERTIFICATE_SIZE)
        throw EX509Error("Certificate is too long");
    FPData.assign(data, data + size);
    FAllSize = static_cast<std::int32_t>(size);
    FErrorCode = 255;
    // Callers see one message for a broken structure: an ECertificateError passes as it is, and
    // other ESecurityError types raised inside Parse are turned into it. Exceptions outside that
    // family, such as a failed allocation, go through unchanged. After a failure the fields parsed
    // so far remain and FErrorCode stays 255.
    try {
        Parse();
    } catch (const ECertificateError&) {
        throw;
    } catch (const ESecurityError&) {
        // Identifier and DER reader faults inside the structure.
        Invalid();
    }
    FErrorCode = 0;
}

// Cuts out an element's content without its identifier and length octets. The offset is applied to
// FPData, so the tag must come from the tree Parse built over it; a tag from a separate parse,
// like key in ParseTBS, would point at the wrong bytes.
ByteString TX509Certificate::RawContent(const TASN1CustomTag& Tag) const {
    const auto start = static_cast<std::size_t>(Tag.TagOffset() + Tag.TagHeaderSize());
    const auto size = static_cast<std::size_t>(Tag.TagContentSize());
    // Compares size with the room that is left instead of adding start and size, since that sum
    // could wrap around.
    if (start > FPData.size() || size > FPData.size() - start)
        Invalid();
    return ByteString(FPData.begin() + static_cast<std::ptrdiff_t>(start),
                      FPData.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// Like RawContent, but with the identifier and length octets, for parts that are kept as complete
// DER.
ByteString TX509Certificate::RawElement(const TASN1CustomTag& Tag) const {
    const auto start = static_cast<std::size_t>(Tag.TagOffset());
    const auto size = static_cast<std::size_t>(Tag.TagSize());
    if (start > FPData.size() || size > FPData.size() - start)
        Invalid();
    return ByteString(FPData.begin() + static_cast<std::ptrdiff_t>(start),
                      FPData.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// The tag tree lives in the local root, so whatever must last is copied into fields before
// returning. ParseTBS has to run before LoadKeyMaterial, which reads the algorithm and key bits
// stored there.
void TX509Certificate::Parse() {
    TASN1ConstrainedTag root;
    const std::int64_t used = root.LoadFromBufferSingle(FPData.data(), FAllSize);
    if (used <= 0 || root.GetCount() != 1)
        Invalid();
    // Bytes after the certificate's element are not part of it.
    FAllSize = static_cast<std::int32_t>(used);
    // Only the tail is dropped, so the offsets held by the tags stay valid.
    FPData.resize(static_cast<std::size_t>(used));

    const TASN1ConstrainedTag& cert = Constructed(root.GetField(0), kSequence);
    if (cert.GetCount() != 3)
        Invalid();
    const TASN1ConstrainedTag& tbs = Constructed(cert.GetField(0), kSequence);
    const TASN1ConstrainedTag& sigAlg = Constructed(cert.GetField(1), kSequence);
    const TASN1SimpleTag& sigValue = Primitive(cert.GetField(2), kBitString);

    // The extent of the whole TBSCertificate element within FPData, header included, which is the
    // range a certificate's signature is computed over.
    FCertificateOffset = static_cast<std::int32_t>(tbs.TagOffset());
    FCertificateSize = static_cast<std::int32_t>(tbs.TagSize());
    ParseTBS(tbs);

    FSignatureAlgorithm = TAlgorithmIdentifier::CreateFromTag(sigAlg, true);
    const ByteString bits = RawContent(sigValue);
    // Drops the BIT STRING's leading unused-bits byte; the empty case keeps the iterator inside
    // the range.
    FSignatureValue.assign(bits.begin() + (bits.empty() ? 0 : 1), bits.end());

    LoadKeyMaterial();
}

// Reads the fields strictly in order with the cursor i. An optional field moves the cursor only
// when its tag matches, so a misplaced or unknown field stays under the cursor and is turned down
// by a later check.
void TX509Certificate::ParseTBS(const TASN1ConstrainedTag& Tbs) {
    int i = 0;
    // Null once the cursor has passed the last field, which the checks on optional fields below
    // use as the end test.
    auto next = [&]() {
        return Tbs.GetField(i);
    };

    // version [0] EXPLICIT INTEGER DEFAULT v1
    const TASN1CustomTag* first = next();
    if (first != nullptr && first->CheckType(kExplicitVersion, true) &&
        first->AsConstrained()->GetCount() == 1 &&
        first->AsConstrained()->GetField(0)->CheckType(kInteger, false)) {
        const ByteString v = RawContent(*first->AsConstrained()->GetField(0));
        // The encoded version counts from 0 and FVersion from 1, so the content byte 02 is stored
        // as 3.
        FtbsCertificate.FVersion = v.empty() ? 1 : v[0] + 1;
        ++i;
    } else {
        FtbsCertificate.FVersion = 1;
    }

    // serialNumber
    ByteString serial = RawContent(Primitive(next(), kInteger));
    ++i;
    if (serial.empty())
        serial.push_back(0x00);
    // A set top bit makes a DER INTEGER negative. The zero byte in front makes it positive, so 9C
    // 01 is kept as 00 9C 01. A serial that was already encoded as 00 9C 01 is stored the same
    // way, and only FNegativeSerial tells the two apart.
    if (serial[0] >= 0x80) {
        serial.insert(serial.begin(), 0x00);
        FNegativeSerial = true;
    }
    FtbsCertificate.FSerialNumber = std::move(serial);

    // signature
    FtbsCertificate.FSignatureIdentifier =
        TAlgorithmIdentifier::CreateFromTag(Constructed(next(), kSequence), true);
    ++i;

    // issuer
    ReadName(Constructed(next(), kSequence), FIssuerRDN, FIssuerName);
    ++i;

    // validity
    const TASN1ConstrainedTag& validity = Constructed(next(), kSequence);
    ++i;
    if (validity.GetCount() != 2)
        Invalid();
    std::chrono::sys_seconds times[2];
    for (int t = 0; t < 2; ++t) {
        const TASN1CustomTag* time = validity.GetField(t);
        // With other tags turned down here, ReadTime may treat whatever is not UTCTime as
        // GeneralizedTime. Text it cannot read yields the epoch and does not fail the load.
        if (!time->CheckType(kUTCTime, false) && !time->CheckType(kGeneralizedTime, false))
            Invalid();
        times[t] = ReadTime(time->TagId(), RawContent(*time));
    }
    FtbsCertificate.FValidity = {times[0], times[1]};

    // subject
    ReadName(Constructed(next(), kSequence), FSubjectRDN, FSubjectName);
    ++i;

    // subjectPublicKeyInfo
    const TASN1ConstrainedTag& spki = Constructed(next(), kSequence);
    ++i;
    if (spki.GetCount() != 2)
        Invalid();
    auto algorithm =
        TAlgorithmIdentifier::CreateFromTag(Constructed(spki.GetField(0), kSequence), true);
    ByteString rawKey = RawContent(Primitive(spki.GetField(1), kBitString));
    // The first byte counts unused bits and must be 0, so the key is a whole number of bytes.
    // LoadKeyMaterial relies on this when it skips that byte.
    if (rawKey.empty() || rawKey[0] != 0x00)
        Invalid();
    // For a recognised algorithm the key bits must themselves parse as ASN.1; key serves only for
    // that test and is thrown away. Keys of unknown algorithms are kept without looking inside.
    if (algorithm->GetAlgorithm() != CERT_ALGORITHM_UNKNOWN) {
        TASN1ConstrainedTag key;
        if (!key.LoadFromBuffer(rawKey.data() + 1, static_cast<std::int64_t>(rawKey.size() - 1)))
            Invalid();
    }
    auto& info = FtbsCertificate.FSubjectPublicKeyInfo;
    info.FAlgorithm = std::move(algorithm);
    info.FRawKey = std::move(rawKey);
    info.FFullData = RawElement(spki);

    const std::int32_t version = FtbsCertificate.FVersion;
    // Version 1 ends with the public key. The unique identifiers need version 2 and the extensions
    // version 3, hence the second check after the identifiers.
    if (version < 2 && next() != nullptr)
        Invalid();

    // issuerUniqueID [1], subjectUniqueID [2]: stored without the
    // unused-bits byte.
    for (auto [tag, field] : {std::pair{kIssuerUniqueID, &TTBSCertificate::FIssuerUniqueID},
                              std::pair{kSubjectUniqueID, &TTBSCertificate::FSubjectUniqueID}}) {
        if (next() != nullptr && next()->CheckType(tag, false)) {
            const ByteString id = RawContent(*next());
            FtbsCertificate.*field = ByteString(id.begin() + (id.empty() ? 0 : 1), id.end());
            ++i;
        }
    }

    if (version <= 2 && next() != nullptr)
        Invalid();

    // extensions [3] EXPLICIT SEQUENCE OF Extension
    if (next() != nullptr && next()->CheckType(kExtensions, true)) {
        const TASN1ConstrainedTag& wrapper = *next()->AsConstrained();
        ++i;
        if (wrapper.GetCount() != 1)
            Invalid();
        const TASN1ConstrainedTag& list = Constructed(wrapper.GetField(0), kSequence);
        for (int e = 0; e < list.GetCount(); ++e) {
            const TASN1ConstrainedTag& ext = Constructed(list.GetField(e), kSequence);
            int f = 0;
            TCertificateExtension item;
            item.OID = RawContent(Primitive(ext.GetField(f++), kOID));
            // The critical flag may be absent, and f moves past it only when it is there. The
            // count check below then turns down entries with anything after the value.
            if (ext.GetField(f) != nullptr && ext.GetField(f)->CheckType(kBoolean, false)) {
                const ByteString critical = RawContent(*ext.GetField(f++));
                // DER writes TRUE as the single byte FF; other contents read as not critical.
                item.Critical = critical.size() == 1 && critical[0] == 0xFF;
            }
            item.Value = RawContent(Primitive(ext.GetField(f++), kOctetString));
            if (f != ext.GetCount())
                Invalid();
            FCertificateExtensions.Add(std::move(item));
        }
    }

    // Whatever the cursor has not consumed, such as a field after the extensions, makes the
    // certificate invalid.
    if (next() != nullptr)
        Invalid();
}

// Appends to RDN, so the caller must pass an empty one; LoadFromBuffer clears both names through
// ClearData. Attributes that share a SET get the same group number, which is the SET's position in
// the Name.
void TX509Certificate::ReadName(const TASN1ConstrainedTag& Name, TRelativeDistinguishedName& RDN,
                                TName& Fields) {
    for (int s = 0; s < Name.GetCount(); ++s) {
        const TASN1ConstrainedTag& set = Constructed(Name.GetField(s), kSet);
        for (int a = 0; a < set.GetCount(); ++a) {
            const TASN1ConstrainedTag& attr = Constructed(set.GetField(a), kSequence);
            if (attr.GetCount() != 2)
                Invalid();
            const ByteString oid = RawContent(Primitive(attr.GetField(0), kOID));
            const TASN1CustomTag& value = *attr.GetField(1);
            int index;
            // A constructed value is stored as its complete element and marked with tag 0, whereas
            // a primitive one is stored as bare content with its own tag.
            if (value.GetConstrained()) {
                index = RDN.Add(oid, RawElement(value), 0x04);
                RDN.SetTags(index, 0);
            } else {
                index = RDN.Add(oid, RawContent(value), value.TagId());
                // A primitive value tagged 0 (EOC) still reads as tag 0.
                RDN.SetTags(index, value.TagId());
            }
            RDN.SetGroup(index, s);
        }
    }
    // Later attributes overwrite earlier ones: with OU=A followed by OU=B, OrganizationUnit ends
    // up as B. Attribute types outside the table remain available in RDN only.
    for (int i = 0; i < RDN.GetCount(); ++i) {
        for (const TNameField& f : NameFields()) {
            if (RDN.GetOIDs(i) == f.OID)
                Fields.*f.Field = GetRDNStringValue(RDN, i);
        }
    }
}

// Gives key material to RSA keys alone; for other algorithms FKeyMaterial stays null and loading
// goes on.
void TX509Certificate::LoadKeyMaterial() {
    const auto& info = FtbsCertificate.FSubjectPublicKeyInfo;
    if (info.FAlgorithm == nullptr || !info.FAlgorithm->GetIsPublicKeyAlgorithm() ||
        dynamic_cast<const TRSAAlgorithmIdentifier*>(info.FAlgorithm.get()) == nullptr)
        return;
    try {
        auto material = std::make_unique<TRSAKeyMaterial>(FCryptoProvider);
        // The key bits are a bare RSAPublicKey without an algorithm identifier around it, so the
        // mode is set before LoadPublic reads them.
        material->SetRawPublicKey(true);
        material->LoadPublic(info.FRawKey.data() + 1, info.FRawKey.size() - 1);
        // Stored only once loading has succeeded, so a half-loaded key is never visible.
        FKeyMaterial = std::move(material);
    } catch (...) {
        // A key that cannot be read leaves the certificate without key
        // material; the certificate itself is still good.
        FKeyMaterial.reset();
    }
}

// A null Buffer is a pure size query and answers false even when Size is large enough.
bool TX509Certificate::SaveToBuffer(std::uint8_t* Buffer, std::size_t& Size) const {
    const auto len = static_cast<std::size_t>(FAllSize);
    if (Buffer == nullptr || Size < len) {
        Size = len;
        return false;
    }
    if (len > 0)
        std::memcpy(Buffer, FPData.data(), len);
    Size = len;
    return true;
}

ByteString TX509Certificate::SaveToBytes() const {
    return ByteString(FPData.begin(), FPData.begin() + FAllSize);
}

// Encodes from the parsed attributes, so the result can differ from the Name in the loaded DER,
// for instance when a SET there held two attributes.
ByteString TX509Certificate::WriteName(const TRelativeDistinguishedName& RDN,
                                       const char* EmptyMessage) const {
    if (RDN.GetCount() == 0)
        throw ECertificateError(EmptyMessage);
    TBufferTypeList sets;
    // A single common name "A" with tag 0x13 gives 30 0C 31 0A 30 08 06 03 55 04 03 13 01 41: the
    // attribute's SEQUENCE inside its SET inside the Name.
    for (int i = 0; i < RDN.GetCount(); ++i) {
        std::uint8_t tag = RDN.GetTags(i);
        // Tag 0 means no string type is recorded. E-mail addresses then become IA5String (0x16),
        // as their attribute type requires; the rest become UTF8String (0x0C) or PrintableString
        // (0x13), depending on FUseUTF8, which is false by default.
        if (tag == 0)
            tag = RDN.GetOIDs(i) == EmailOID() ? 0x16 : (FUseUTF8 ? 0x0C : 0x13);
        sets.push_back(WriteSet(
            {WriteSequence({WriteOID(RDN.GetOIDs(i)), WritePrimitive(tag, RDN.GetValues(i))})}));
    }
    return WriteSequence(sets);
}

ByteString TX509Certificate::WriteSubject() const {
    return WriteName(FSubjectRDN, "Subject fields are empty");
}

ByteString TX509Certificate::WriteIssuer() const {
    return WriteName(FIssuerRDN, "Issuer fields are empty");
}

ByteString TX509Certificate::WriteSerialNumber() const {
    return WriteInteger(FtbsCertificate.FSerialNumber);
}

// Parses the DER again instead of copying fields, so it can raise like LoadFromBuffer. Cloning
// onto itself has to return early, because the load would clear the very buffer it reads from.
void TX509Certificate::Clone(TX509Certificate& Dest, bool) const {
    if (&Dest == this)
        return;
    // Set before the load, which creates Dest's key material on this provider.
    Dest.FCryptoProvider = FCryptoProvider;
    if (FAllSize > 0) {
        Dest.LoadFromBuffer(FPData.data(), static_cast<std::size_t>(FAllSize));
    } else {
        Dest.ClearData();
        Dest.FCertificateExtensions.Clear();
    }
    Dest.FStorageName = FStorageName;
    // The key read from the DER is replaced, since SetKeyMaterial may have given this certificate
    // a different one. When this certificate has no key material, Dest ends without it too.
    Dest.FKeyMaterial.reset();
    if (FKeyMaterial != nullptr) {
        std::unique_ptr<TKeyMaterial> copy = FKeyMaterial->Clone();
        // Clone returns the base type, and the cast relies on a copy of public key material being
        // public key material again. release hands the ownership over to Dest.
        Dest.FKeyMaterial.reset(static_cast<TPublicKeyMaterial*>(copy.release()));
    }
}

} // namespace qr
