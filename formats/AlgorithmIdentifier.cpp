/*
 * Maps certificate algorithm numbers to OIDs, names and hashes, and reads and writes
 * AlgorithmIdentifier SEQUENCEs through the ASN.1 tree. Lookups go through constant tables built
 * on first use, with the alias list consulted only when searching by OID. The Create functions
 * pick the class from the OID, then hand over to LoadFromTag, which sets the OID before it reads
 * the parameters. Saving runs the other way: SaveToTag rebuilds a node, the virtual SaveParameters
 * appends the second child, and the tree encodes it. The RSA class overrides the virtual steps to
 * restrict OIDs, track a hash and normalise parameters.
 */
#include "formats/AlgorithmIdentifier.h"

#include "formats/StrUtils.h"

#include <typeinfo>
#include <vector>

namespace qr {

namespace {

// One row ties a number to its display name, its OID as content bytes (no tag or length, so it
// compares directly with a parsed node's content) and the hash it implies.
struct TAlgorithmEntry {
    std::int32_t Algorithm;
    const char* Name;
    ByteString OID;
    std::int32_t Hash;
};

// A function-local static is built on the first call, so it does not depend on the initialisation
// order of other globals, and its rows stay put for the life of the program.
const std::vector<TAlgorithmEntry>& PublicKeyTable() {
    static const std::vector<TAlgorithmEntry> table = {
        {CERT_ALGORITHM_RSA, "RSA", StrToOID("1.2.840.113549.1.1.1"), HASH_ALGORITHM_NONE},
    };
    return table;
}

const std::vector<TAlgorithmEntry>& SignatureTable() {
    static const std::vector<TAlgorithmEntry> table = {
        {CERT_ALGORITHM_MD2_RSA, "MD2 with RSA encryption", StrToOID("1.2.840.113549.1.1.2"),
         HASH_ALGORITHM_MD2},
        {CERT_ALGORITHM_MD5_RSA, "MD5 with RSA encryption", StrToOID("1.2.840.113549.1.1.4"),
         HASH_ALGORITHM_MD5},
        {CERT_ALGORITHM_SHA1_RSA, "SHA-1 with RSA encryption", StrToOID("1.2.840.113549.1.1.5"),
         HASH_ALGORITHM_SHA1},
        {CERT_ALGORITHM_SHA224_RSA, "SHA-224 with RSA encryption",
         StrToOID("1.2.840.113549.1.1.14"), HASH_ALGORITHM_SHA224},
        {CERT_ALGORITHM_SHA256_RSA, "SHA-256 with RSA encryption",
         StrToOID("1.2.840.113549.1.1.11"), HASH_ALGORITHM_SHA256},
        {CERT_ALGORITHM_SHA384_RSA, "SHA-384 with RSA encryption",
         StrToOID("1.2.840.113549.1.1.12"), HASH_ALGORITHM_SHA384},
        {CERT_ALGORITHM_SHA512_RSA, "SHA-512 with RSA encryption",
         StrToOID("1.2.840.113549.1.1.13"), HASH_ALGORITHM_SHA512},
        {CERT_ALGORITHM_RIPEMD160_RSA, "RIPEMD-160 with RSA signature", StrToOID("1.3.36.3.3.1.2"),
         HASH_ALGORITHM_RIPEMD160},
    };
    return table;
}

// Older spellings of the same algorithms: they read as the table's number
// but are never written.
struct TAlias {
    ByteString OID;
    std::int32_t Algorithm;
};

const std::vector<TAlias>& Aliases() {
    static const std::vector<TAlias> aliases = {
        {StrToOID("1.3.14.3.2.29"), CERT_ALGORITHM_SHA1_RSA}, // OIW sha1WithRSASignature
        {StrToOID("2.5.8.1.1"), CERT_ALGORITHM_RSA},          // X.500 rsa
    };
    return aliases;
}

// Accepted by the RSA class without a number of its own (MD5 hash).
const ByteString& MD5HashOID() {
    static const ByteString oid = StrToOID("1.2.840.113549.2.5");
    return oid;
}

// The returned pointer refers into a static table, so callers may hold it and must not free it.
// Aliases are not searched: a number always leads to its table OID.
const TAlgorithmEntry* FindByNumber(std::int32_t Algorithm) {
    for (const auto* table : {&PublicKeyTable(), &SignatureTable()})
        for (const TAlgorithmEntry& e : *table)
            if (e.Algorithm == Algorithm)
                return &e;
    return nullptr;
}

// DER identifier bytes, compared whole by CheckType. SEQUENCE already carries the constructed bit:
// 0x10 | 0x20 = 0x30.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kOID = 0x06;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kInteger = 0x02;

} // namespace

ByteString GetOIDByAlgorithm(std::int32_t Algorithm) {
    const TAlgorithmEntry* e = FindByNumber(Algorithm);
    return e != nullptr ? e->OID : ByteString{};
}

std::int32_t GetAlgorithmByOID(const ByteString& OID) {
    for (const auto* table : {&PublicKeyTable(), &SignatureTable()})
        for (const TAlgorithmEntry& e : *table)
            if (e.OID == OID)
                return e.Algorithm;
    // Aliases come last and make the mapping one-way: 1.3.14.3.2.29 gives number 3, but number 3
    // gives back 1.2.840.113549.1.1.5.
    for (const TAlias& a : Aliases())
        if (a.OID == OID)
            return a.Algorithm;
    return CERT_ALGORITHM_UNKNOWN;
}

std::string GetAlgorithmNameByAlgorithm(std::int32_t Algorithm) {
    const TAlgorithmEntry* e = FindByNumber(Algorithm);
    return e != nullptr ? e->Name : std::string();
}

// Plain RSA and an unknown number both yield HASH_ALGORITHM_NONE, so the result alone cannot tell
// them apart.
std::int32_t GetHashAlgorithmByRSASignature(std::int32_t Algorithm) {
    const TAlgorithmEntry* e = FindByNumber(Algorithm);
    return e != nullptr ? e->Hash : HASH_ALGORITHM_NONE;
}

// ---- TAlgorithmIdentifier ----

std::unique_ptr<TAlgorithmIdentifier>
TAlgorithmIdentifier::CreateByAlgorithm(std::int32_t Algorithm) {
    const ByteString oid = GetOIDByAlgorithm(Algorithm);
    if (oid.empty())
        throw EAlgorithmIdentifierError("Unknown algorithm identifier");
    return CreateByAlgorithmOID(oid);
}

std::unique_ptr<TAlgorithmIdentifier>
TAlgorithmIdentifier::CreateByAlgorithmOID(const ByteString& OID, bool AllowUnknown) {
    std::unique_ptr<TAlgorithmIdentifier> id;
    // The RSA test comes first, so AllowUnknown matters only for OIDs outside that family and
    // never turns an RSA OID into a base-class object.
    if (TRSAAlgorithmIdentifier::IsRSAOID(OID))
        id = std::make_unique<TRSAAlgorithmIdentifier>();
    else if (AllowUnknown)
        id = std::make_unique<TAlgorithmIdentifier>();
    else
        throw EAlgorithmIdentifierError("Unknown algorithm identifier");
    id->SetAlgorithmOID(OID);
    return id;
}

std::unique_ptr<TAlgorithmIdentifier>
TAlgorithmIdentifier::CreateFromTag(const TASN1ConstrainedTag& Tag, bool AllowUnknown) {
    const TASN1CustomTag* first = Tag.GetField(0);
    // GetField(0) is null for an empty node, so the count must be tested before first is
    // dereferenced. Requiring a primitive OID here is also what makes AsSimple() usable below.
    if (!Tag.CheckType(kSequence, true) || Tag.GetCount() < 1 || Tag.GetCount() > 2 ||
        !first->CheckType(kOID, false))
        throw EAlgorithmIdentifierError("Invalid algorithm identifier");
    auto id = CreateByAlgorithmOID(first->AsSimple()->Content(), AllowUnknown);
    // Repeats the shape checks, then fills in the parameters by the rules of the class just
    // chosen.
    id->LoadFromTag(Tag);
    return id;
}

std::unique_ptr<TAlgorithmIdentifier>
TAlgorithmIdentifier::CreateFromBuffer(const std::uint8_t* Buffer, std::size_t Size,
                                       bool AllowUnknown) {
    TASN1ConstrainedTag root;
    if (Buffer == nullptr ||
        root.LoadFromBufferSingle(Buffer, static_cast<std::int64_t>(Size)) < 0 ||
        root.GetCount() != 1 || root.GetField(0)->AsConstrained() == nullptr)
        throw EAlgorithmIdentifierError("Invalid algorithm identifier");
    // The parsed nodes belong to root and die with it; the identifier keeps its own byte strings,
    // so nothing refers to them afterwards.
    return CreateFromTag(*root.GetField(0)->AsConstrained(), AllowUnknown);
}

void TAlgorithmIdentifier::LoadParameters(const TASN1ConstrainedTag& Tag) {
    // Cleared first so that reloading from a SEQUENCE without parameters does not keep the
    // previous ones.
    FParameters.clear();
    // Saves the whole element, header included, so SaveParameters can parse it back as a child.
    if (const TASN1CustomTag* p = Tag.GetField(1))
        FParameters = p->SaveToBytes();
}

void TAlgorithmIdentifier::SaveParameters(TASN1ConstrainedTag& Tag) const {
    // LoadFromBytes appends the stored element after the OID already in Tag. With nothing stored a
    // NULL is added, so an identifier read with only an OID is written with two children.
    if (FParameters.empty() || !Tag.LoadFromBytes(FParameters))
        Tag.AddSimple(kNull);
}

bool TAlgorithmIdentifier::CheckAlgorithmOID(const ByteString& OID) const {
    return !OID.empty();
}

void TAlgorithmIdentifier::SetAlgorithm(std::int32_t Algorithm) {
    const ByteString oid = GetOIDByAlgorithm(Algorithm);
    // Checked here because SetAlgorithmOID ignores an OID it does not accept, and the caller would
    // see no error.
    if (oid.empty() || !CheckAlgorithmOID(oid))
        throw EAlgorithmIdentifierError("Unknown algorithm identifier");
    SetAlgorithmOID(oid);
}

void TAlgorithmIdentifier::SetAlgorithmOID(const ByteString& OID) {
    if (!CheckAlgorithmOID(OID))
        return;
    // The OID is kept exactly as given, so an identifier read with an alias is saved with that
    // alias although its number is the table's.
    FAlgorithmOID = OID;
    FAlgorithm = GetAlgorithmByOID(OID);
}

void TAlgorithmIdentifier::Assign(const TAlgorithmIdentifier& Source) {
    FAlgorithmOID = Source.FAlgorithmOID;
    FAlgorithm = Source.FAlgorithm;
    FParameters = Source.FParameters;
}

std::unique_ptr<TAlgorithmIdentifier> TAlgorithmIdentifier::NewInstance() const {
    return std::make_unique<TAlgorithmIdentifier>();
}

std::unique_ptr<TAlgorithmIdentifier> TAlgorithmIdentifier::Clone() const {
    // NewInstance is virtual and supplies the matching class; a subclass must override it or its
    // clone becomes a base-class object.
    auto copy = NewInstance();
    copy->Assign(*this);
    return copy;
}

bool TAlgorithmIdentifier::Equals(const TAlgorithmIdentifier& Other) const {
    // The number is left out because it follows from the OID. Two spellings of one algorithm
    // therefore compare unequal.
    return typeid(*this) == typeid(Other) && FAlgorithmOID == Other.FAlgorithmOID &&
           FParameters == Other.FParameters;
}

void TAlgorithmIdentifier::LoadFromBuffer(const std::uint8_t* Buffer, std::size_t Size) {
    TASN1ConstrainedTag root;
    if (Buffer == nullptr ||
        root.LoadFromBufferSingle(Buffer, static_cast<std::int64_t>(Size)) < 0 ||
        root.GetCount() != 1 || root.GetField(0)->AsConstrained() == nullptr)
        throw EAlgorithmIdentifierError("Invalid algorithm identifier");
    // Unlike CreateFromBuffer, the object keeps its class, so an RSA identifier throws for an OID
    // outside its family.
    LoadFromTag(*root.GetField(0)->AsConstrained());
}

bool TAlgorithmIdentifier::SaveToBuffer(std::uint8_t* Buffer, std::size_t& Size) const {
    // Each call encodes afresh, so asking for the size and then writing does the work twice.
    const ByteString der = SaveToBytes();
    if (Buffer == nullptr || Size < der.size()) {
        Size = der.size();
        return false;
    }
    std::copy(der.begin(), der.end(), Buffer);
    Size = der.size();
    return true;
}

ByteString TAlgorithmIdentifier::SaveToBytes() const {
    TASN1ConstrainedTag tag;
    SaveToTag(tag);
    return tag.SaveToBytes();
}

void TAlgorithmIdentifier::LoadFromTag(const TASN1ConstrainedTag& Tag) {
    const TASN1CustomTag* first = Tag.GetField(0);
    if (!Tag.CheckType(kSequence, true) || Tag.GetCount() < 1 || Tag.GetCount() > 2 ||
        !first->CheckType(kOID, false))
        throw EAlgorithmIdentifierError("Invalid algorithm identifier");
    const ByteString& oid = first->AsSimple()->Content();
    // Without this test SetAlgorithmOID would silently keep the old OID while the new parameters
    // were loaded beside it.
    if (!CheckAlgorithmOID(oid))
        throw EAlgorithmIdentifierError("Unknown algorithm identifier");
    SetAlgorithmOID(oid);
    LoadParameters(Tag);
}

void TAlgorithmIdentifier::SaveToTag(TASN1ConstrainedTag& Tag) const {
    // AddSimple appends, so old children must go first; the OID then lands at index 0 and the
    // parameters at index 1, where loading expects them.
    Tag.Clear();
    Tag.SetTagId(kSequence);
    Tag.AddSimple(kOID, FAlgorithmOID);
    SaveParameters(Tag);
}

// ---- TRSAAlgorithmIdentifier ----

bool TRSAAlgorithmIdentifier::IsRSAOID(const ByteString& OID) {
    for (const auto* table : {&PublicKeyTable(), &SignatureTable()})
        for (const TAlgorithmEntry& e : *table)
            if (e.OID == OID)
                return true;
    for (const TAlias& a : Aliases())
        if (a.OID == OID)
            return true;
    // Accepted here but absent from the tables, so such an identifier has number
    // CERT_ALGORITHM_UNKNOWN and no hash. That is why acceptance cannot be decided by
    // GetAlgorithmByOID alone.
    return OID == MD5HashOID();
}

bool TRSAAlgorithmIdentifier::CheckAlgorithmOID(const ByteString& OID) const {
    return IsRSAOID(OID);
}

void TRSAAlgorithmIdentifier::SetAlgorithmOID(const ByteString& OID) {
    if (!CheckAlgorithmOID(OID))
        return;
    // The base call must come first, since the hash is derived from the number it sets: the
    // SHA-256 signature OID gives 8, then 28932.
    TAlgorithmIdentifier::SetAlgorithmOID(OID);
    FHashAlgorithm = FAlgorithm == CERT_ALGORITHM_RSA ? HASH_ALGORITHM_NONE
                                                      : GetHashAlgorithmByRSASignature(FAlgorithm);
}

// Parameters are checked by type and then dropped. FParameters stays empty, so identifiers read
// with absent, NULL or INTEGER parameters compare equal when their OIDs match.
void TRSAAlgorithmIdentifier::LoadParameters(const TASN1ConstrainedTag& Tag) {
    FParameters.clear();
    const TASN1CustomTag* p = Tag.GetField(1);
    if (p != nullptr && !p->CheckType(kNull, false) && !p->CheckType(kInteger, false))
        throw EAlgorithmIdentifierError("Invalid algorithm identifier parameters");
}

void TRSAAlgorithmIdentifier::SaveParameters(TASN1ConstrainedTag& Tag) const {
    Tag.AddSimple(kNull);
}

void TRSAAlgorithmIdentifier::Assign(const TAlgorithmIdentifier& Source) {
    TAlgorithmIdentifier::Assign(Source);
    // A source of another class has no hash field, so the hash is worked out from the number just
    // copied.
    if (const auto* rsa = dynamic_cast<const TRSAAlgorithmIdentifier*>(&Source))
        FHashAlgorithm = rsa->FHashAlgorithm;
    else
        FHashAlgorithm = GetHashAlgorithmByRSASignature(FAlgorithm);
}

std::unique_ptr<TAlgorithmIdentifier> TRSAAlgorithmIdentifier::NewInstance() const {
    return std::make_unique<TRSAAlgorithmIdentifier>();
}

} // namespace qr
