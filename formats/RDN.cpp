/*
 * Holds a distinguished name as parallel vectors of OIDs, values, tags and group numbers, and
 * converts it to and from an ASN.1 tree and "key=value" text. One index addresses the same
 * attribute in all four vectors, so code that adds or removes an entry must touch all four.
 * Neighbouring attributes with the same group number share one SET in the tree. Text parsing runs
 * through a TRDNConverter, which maps keywords to OIDs and feeds Add; writing text maps them back
 * and decodes each value by its tag. The comparison functions at the end work through the public
 * accessors and ignore order and grouping.
 */
#include "formats/RDN.h"

#include "formats/StrUtils.h"

namespace qr {

// ---- TRelativeDistinguishedName ----

void TRelativeDistinguishedName::CheckIndex(int i) const {
    // Tested while i is still signed: the accessors cast it to size_t afterwards, where -1 would
    // become a huge index.
    if (i < 0 || i >= GetCount())
        throw EListError("List index out of bounds (" + std::to_string(i) + ")");
}

// Only ESecurityError becomes a false result. The converter clears the name first and adds as it
// parses, so after a failure the attributes before the bad one remain.
bool TRelativeDistinguishedName::LoadFromDNString(std::u16string_view S, bool LiberalMode,
                                                  std::vector<UString>* ValueTexts) {
    TRDNConverter converter;
    converter.SetSeparator(u"/");
    try {
        converter.LoadFromDNString(*this, S, LiberalMode, ValueTexts);
        return true;
    } catch (const ESecurityError&) {
        return false;
    }
}

bool TRelativeDistinguishedName::LoadFromDNStringAsUTF8(std::u16string_view S, bool LiberalMode) {
    std::vector<UString> texts;
    const bool ok = LoadFromDNString(S, LiberalMode, &texts);
    // Runs after a failed parse too. The converter appends one text for each attribute it adds, in
    // the same order, so texts[i] exists for each i. The low-byte values are replaced by UTF-8 and
    // tagged 0x0C (UTF8String) to match.
    for (int i = 0; i < GetCount(); ++i) {
        SetTags(i, 0x0C);
        SetValues(i, Utf16ToUtf8Bytes(texts[static_cast<std::size_t>(i)]));
    }
    return ok;
}

int TRelativeDistinguishedName::Add(const ByteString& OID, const ByteString& Value,
                                    std::uint8_t Tag) {
    // Each added attribute starts a SET of its own: after a last group of 4 the new one gets 5.
    // Use SetGroup afterwards to join it to its neighbour.
    const std::int32_t group = FGroups.empty() ? 0 : FGroups.back() + 1;
    FTypes.push_back(OID);
    FValues.push_back(Value);
    FTags.push_back(Tag == 0 ? 0x04 : Tag);
    FGroups.push_back(group);
    return GetCount() - 1;
}

// A negative count acts as 0. Shrinking drops attributes from the end; growing appends empty ones
// with tag 0x04, each in a new group.
void TRelativeDistinguishedName::SetCount(int n) {
    if (n < 0)
        n = 0;
    while (GetCount() > n) {
        FTypes.pop_back();
        FValues.pop_back();
        FTags.pop_back();
        FGroups.pop_back();
    }
    while (GetCount() < n)
        Add({}, {}, 0x04);
}

const ByteString& TRelativeDistinguishedName::GetValues(int i) const {
    CheckIndex(i);
    return FValues[static_cast<std::size_t>(i)];
}
void TRelativeDistinguishedName::SetValues(int i, const ByteString& Value) {
    CheckIndex(i);
    FValues[static_cast<std::size_t>(i)] = Value;
}
const ByteString& TRelativeDistinguishedName::GetOIDs(int i) const {
    CheckIndex(i);
    return FTypes[static_cast<std::size_t>(i)];
}
void TRelativeDistinguishedName::SetOIDs(int i, const ByteString& OID) {
    CheckIndex(i);
    FTypes[static_cast<std::size_t>(i)] = OID;
}
std::uint8_t TRelativeDistinguishedName::GetTags(int i) const {
    CheckIndex(i);
    return FTags[static_cast<std::size_t>(i)];
}
void TRelativeDistinguishedName::SetTags(int i, std::uint8_t Tag) {
    CheckIndex(i);
    FTags[static_cast<std::size_t>(i)] = Tag;
}
std::int32_t TRelativeDistinguishedName::GetGroup(int i) const {
    CheckIndex(i);
    return FGroups[static_cast<std::size_t>(i)];
}
void TRelativeDistinguishedName::SetGroup(int i, std::int32_t Group) {
    CheckIndex(i);
    FGroups[static_cast<std::size_t>(i)] = Group;
}

bool TRelativeDistinguishedName::SaveToTag(TASN1ConstrainedTag& Tag) const {
    Tag.SetTagId(0x30);
    TASN1ConstrainedTag* set = nullptr;
    for (std::size_t i = 0; i < FTypes.size(); ++i) {
        // The null test covers i = 0, so FGroups[i - 1] is never read before the start. Only
        // neighbours are compared: groups 0, 0, 1 give two SETs, while 0, 1, 0 give three.
        if (set == nullptr || FGroups[i] != FGroups[i - 1])
            set = &Tag.AddConstrained(0x31);
        auto& pair = set->AddConstrained(0x30);
        pair.AddSimple(0x06, FTypes[i]);
        pair.AddSimple(FTags[i], FValues[i]);
    }
    return true;
}

bool TRelativeDistinguishedName::LoadFromTag(const TASN1ConstrainedTag& Tag,
                                             bool IgnoreTopSequence) {
    // IgnoreTopSequence waives only this outer tag check; the SETs and pairs inside are still
    // checked. A mismatch here returns before the clearing below, so the old contents survive,
    // whereas a later failure leaves the attributes read so far.
    if (!IgnoreTopSequence && Tag.TagId() != 0x30)
        return false;
    SetCount(0);
    for (int g = 0; g < Tag.GetCount(); ++g) {
        const TASN1CustomTag* setNode = Tag.GetField(g);
        if (!setNode->CheckType(0x31, true))
            return false;
        const TASN1ConstrainedTag& set = *setNode->AsConstrained();
        for (int k = 0; k < set.GetCount(); ++k) {
            const TASN1CustomTag* pairNode = set.GetField(k);
            if (!pairNode->CheckType(0x30, true))
                return false;
            const TASN1ConstrainedTag& pair = *pairNode->AsConstrained();
            if (pair.GetCount() != 2 || !pair.GetField(0)->CheckType(0x06, false))
                return false;
            const TASN1CustomTag& valueNode = *pair.GetField(1);

            // The value is encoded and read again so that what is kept is
            // exactly what a reader of the DER would see.
            const ByteString encoding = valueNode.SaveToBytes();
            TASN1ConstrainedTag reread;
            reread.LoadFromBytes(encoding);
            ByteString value;
            std::uint8_t tag = 0;
            if (reread.GetCount() > 0) {
                // The first byte of the encoding is the whole identifier octet, so class and
                // constructed bits are kept along with the tag number.
                tag = encoding[0];
                const TASN1CustomTag& element = *reread.GetField(0);
                value = element.AsSimple() != nullptr
                            ? element.AsSimple()->Content()
                            : element.AsConstrained()->SaveContentToBytes();
            } else {
                // When rereading yields no element, the encoded bytes themselves become the value,
                // under the node's own tag.
                value = encoding;
                tag = valueNode.TagId();
            }
            // Pushed directly because Add would give each pair its own group and turn tag 0 into
            // 0x04. Using g keeps the pairs of one SET together; an empty SET merely leaves a gap
            // in the numbers.
            FTypes.push_back(pair.GetField(0)->AsSimple()->Content());
            FValues.push_back(std::move(value));
            FTags.push_back(tag);
            FGroups.push_back(g);
        }
    }
    return true;
}

void TRelativeDistinguishedName::Clear() {
    SetCount(0);
}

// An index out of range is ignored here, while the accessors throw. Later groups are not
// renumbered, since only equality between neighbours matters.
void TRelativeDistinguishedName::Remove(int i) {
    if (i < 0 || i >= GetCount())
        return;
    const auto at = static_cast<std::ptrdiff_t>(i);
    FTypes.erase(FTypes.begin() + at);
    FValues.erase(FValues.begin() + at);
    FTags.erase(FTags.begin() + at);
    FGroups.erase(FGroups.begin() + at);
}

int TRelativeDistinguishedName::IndexOf(const ByteString& OID) const {
    for (std::size_t i = 0; i < FTypes.size(); ++i)
        if (FTypes[i] == OID)
            return static_cast<int>(i);
    return -1;
}

void TRelativeDistinguishedName::GetValuesByOID(const ByteString& OID,
                                                TBufferTypeList& List) const {
    List.clear();
    for (std::size_t i = 0; i < FTypes.size(); ++i)
        if (FTypes[i] == OID)
            List.push_back(FValues[i]);
}

// An empty result means either no such OID or an attribute with an empty value; IndexOf tells them
// apart.
ByteString TRelativeDistinguishedName::GetFirstValueByOID(const ByteString& OID) const {
    const int i = IndexOf(OID);
    return i < 0 ? ByteString{} : FValues[static_cast<std::size_t>(i)];
}

// An empty RDN is contained in any name. Position and group play no part in the match.
bool TRelativeDistinguishedName::Contains(const TRelativeDistinguishedName& RDN,
                                          bool IgnoreTags) const {
    for (int j = 0; j < RDN.GetCount(); ++j) {
        bool found = false;
        for (int i = 0; i < GetCount() && !found; ++i)
            found = FTypes[static_cast<std::size_t>(i)] == RDN.GetOIDs(j) &&
                    FValues[static_cast<std::size_t>(i)] == RDN.GetValues(j) &&
                    (IgnoreTags || FTags[static_cast<std::size_t>(i)] == RDN.GetTags(j));
        if (!found)
            return false;
    }
    return true;
}

UString TRelativeDistinguishedName::SaveToDNString() const {
    return TRDNConverter().SaveToDNString(*this);
}

// ---- TRDNConverter ----

TRDNConverter::TRDNConverter() {
    SetupKnownOIDs();
}

// The order of rows matters: FindKeyword accepts all spellings, but SaveToDNString writes the
// first one listed for an OID, so an email address comes out as "E" and a serial number as "SN".
// The bytes are OID contents without tag and length: 0x55 is 85 = 2 * 40 + 5, so {0x55, 0x04,
// 0x06} is 2.5.4.6.
void TRDNConverter::SetupKnownOIDs() {
    const ByteString email = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
    AddPair(u"C", {0x55, 0x04, 0x06});
    AddPair(u"ST", {0x55, 0x04, 0x08});
    AddPair(u"L", {0x55, 0x04, 0x07});
    AddPair(u"O", {0x55, 0x04, 0x0A});
    AddPair(u"OU", {0x55, 0x04, 0x0B});
    AddPair(u"CN", {0x55, 0x04, 0x03});
    AddPair(u"N", {0x55, 0x04, 0x29});
    AddPair(u"G", {0x55, 0x04, 0x2A});
    AddPair(u"S", {0x55, 0x04, 0x04}); // surname; "SN" is the serial number
    AddPair(u"I", {0x55, 0x04, 0x2B});
    AddPair(u"T", {0x55, 0x04, 0x0C});
    AddPair(u"E", email);
    AddPair(u"Email", email);
    AddPair(u"emailAddress", email);
    AddPair(u"SN", {0x55, 0x04, 0x05});
    AddPair(u"serialNumber", {0x55, 0x04, 0x05});
}

void TRDNConverter::AddPair(std::u16string_view Keyword, const ByteString& OID) {
    FPrefixes.emplace_back(Keyword);
    FOIDs.push_back(OID);
}

namespace {

std::u16string_view TrimControls(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ')
        s.remove_suffix(1);
    return s;
}

} // namespace

// Ignores ASCII case but needs equal length, so "sn" finds "SN" and never "S".
int TRDNConverter::FindKeyword(std::u16string_view Key) const {
    for (std::size_t i = 0; i < FPrefixes.size(); ++i) {
        const UString& p = FPrefixes[i];
        if (p.size() != Key.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < p.size() && same; ++k)
            same = AsciiUpper(p[k]) == AsciiUpper(Key[k]);
        if (same)
            return static_cast<int>(i);
    }
    return -1;
}

void TRDNConverter::LoadFromDNString(TRelativeDistinguishedName& RDN, std::u16string_view S,
                                     bool LiberalMode, std::vector<UString>* ValueTexts) const {
    RDN.Clear();
    if (ValueTexts != nullptr)
        ValueTexts->clear();
    std::u16string_view rest = S;
    bool more = true;
    while (more) {
        std::u16string_view token;
        // Searching for an empty separator would match at 0 and never advance, so an empty one
        // makes the whole text a single token.
        const std::size_t at =
            FSeparator.empty() ? std::u16string_view::npos : rest.find(FSeparator);
        if (at == std::u16string_view::npos) {
            token = rest;
            rest = {};
            more = false;
        } else {
            token = rest.substr(0, at);
            rest = rest.substr(at + FSeparator.size());
        }
        // Trims only the ends of the token. In "CN = x" the key stays "CN " with its space and
        // matches no keyword.
        token = TrimControls(token);
        const std::size_t eq = token.find(u'=');
        // Empty tokens, such as the one before a leading separator, and tokens without "=" are
        // dropped in strict mode too. Splitting at the first "=" lets a value contain more:
        // "CN=a=b" gives "a=b".
        if (token.empty() || eq == std::u16string_view::npos)
            continue;
        const std::u16string_view key = token.substr(0, eq);
        const std::u16string_view value = token.substr(eq + 1);
        const ByteString valueBytes = LowBytes(value);

        const int row = FindKeyword(key);
        if (row >= 0) {
            RDN.Add(FOIDs[static_cast<std::size_t>(row)], valueBytes, 0);
        } else {
            try {
                // A key that is no known keyword is tried as a textual OID. If that throws, strict
                // mode passes the error on, and liberal mode skips the token before its text is
                // stored, which keeps ValueTexts aligned with the attributes.
                RDN.Add(StrToOID(key), valueBytes, 0);
            } catch (const ESecurityError&) {
                if (!LiberalMode)
                    throw;
                continue;
            }
        }
        if (ValueTexts != nullptr)
            ValueTexts->emplace_back(value);
    }
}

UString TRDNConverter::SaveToDNString(const TRelativeDistinguishedName& RDN) const {
    UString out;
    // Written even when the name has no attributes.
    if (FInsertSeparatorPrefix)
        out += FSeparator;
    for (int i = 0; i < RDN.GetCount(); ++i) {
        if (i > 0)
            out += FSeparator;
        const ByteString& oid = RDN.GetOIDs(i);
        UString key;
        for (std::size_t k = 0; k < FOIDs.size() && key.empty(); ++k)
            if (FOIDs[k] == oid)
                key = FPrefixes[k];
        // An OID without a keyword is written in its textual form, which the loader hands to
        // StrToOID.
        if (key.empty())
            key = BytesToChars(OIDToStr(oid));
        out += key;
        out += u'=';
        out += GetRDNStringValue(RDN, i);
    }
    return out;
}

// ---- Free functions ----

UString GetRDNStringValue(const TRelativeDistinguishedName& RDN, int i) {
    return ASN1ReadString(RDN.GetTags(i), RDN.GetValues(i));
}

namespace {

bool HasEqual(const TRelativeDistinguishedName& B, const TRelativeDistinguishedName& A, int i,
              bool asText) {
    for (int j = 0; j < B.GetCount(); ++j) {
        if (B.GetOIDs(j) != A.GetOIDs(i))
            continue;
        // As text, the tags and raw bytes may differ as long as both values decode to the same
        // string; otherwise bytes and tag must both match. A mismatch moves on to the next entry,
        // since an OID can occur more than once.
        if (asText ? GetRDNStringValue(B, j) == GetRDNStringValue(A, i)
                   : (B.GetValues(j) == A.GetValues(i) && B.GetTags(j) == A.GetTags(i)))
            return true;
    }
    return false;
}

// One-way test: extra attributes in B go unnoticed, and an empty A gives true.
bool AllIn(const TRelativeDistinguishedName& A, const TRelativeDistinguishedName& B, bool asText) {
    for (int i = 0; i < A.GetCount(); ++i)
        if (!HasEqual(B, A, i, asText))
            return false;
    return true;
}

} // namespace

bool CompareRDN(const TRelativeDistinguishedName& A, const TRelativeDistinguishedName& B) {
    return A.GetCount() == B.GetCount() && AllIn(A, B, false);
}
bool NonstrictCompareRDN(const TRelativeDistinguishedName& A, const TRelativeDistinguishedName& B) {
    // Without the count check, the order of arguments matters: A = {C} against B = {C, O} can be
    // true, but swapped it is false.
    return AllIn(A, B, false);
}
bool CompareRDNAsStrings(const TRelativeDistinguishedName& A, const TRelativeDistinguishedName& B) {
    return A.GetCount() == B.GetCount() && AllIn(A, B, true);
}
bool NonstrictCompareRDNAsStrings(const TRelativeDistinguishedName& A,
                                  const TRelativeDistinguishedName& B) {
    return AllIn(A, B, true);
}

} // namespace qr
