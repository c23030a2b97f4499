// Distinguished names: an ordered list of attributes (type, value, value
// tag, group), read from the "/"-separated DN string or from DER, and
// written to DER.
#pragma once

#include "formats/ASN1Tree.h"
#include "platform/SecurityError.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qr {

// An index outside the list: "List index out of bounds (%d)".
class EListError : public ESecurityError {
public:
    explicit EListError(const std::string& message) : ESecurityError(message) {}
};

// Despite its name, a whole name: attributes in encoding order.
// Consecutive attributes with the same group number form one RDN (one SET).
class TRelativeDistinguishedName {
public:
    // Replaces the contents with the attributes of a DN string such as
    // "/C=PL/O=Example/CN=Test User". True when the parse ran to the end;
    // on false the attributes before the failure stay. ValueTexts, when
    // given, receives each added attribute's value text as written.
    bool LoadFromDNString(std::u16string_view S, bool LiberalMode,
                          std::vector<UString>* ValueTexts = nullptr);
    // The subject as the request flow builds it: parsed as above, then every
    // value re-tagged UTF8String (0x0C) holding the UTF-8 of its text.
    bool LoadFromDNStringAsUTF8(std::u16string_view S, bool LiberalMode);

    // Copies of OID and Value; Tag 0 means OCTET STRING (0x04). The new
    // attribute gets a group of its own. Returns its index.
    int Add(const ByteString& OID, const ByteString& Value, std::uint8_t Tag = 0);
    int AddWithTag(const ByteString& OID, const ByteString& Value, std::uint8_t Tag = 0) {
        return Add(OID, Value, Tag);
    }

    int GetCount() const { return static_cast<int>(FTypes.size()); }
    // Grows with empty attributes (tag 0x04, each in a new group) or
    // shrinks from the end.
    void SetCount(int n);

    // Accessors throw EListError for an index outside 0..Count-1.
    const ByteString& GetValues(int i) const;
    void SetValues(int i, const ByteString& Value);
    const ByteString& GetOIDs(int i) const;
    void SetOIDs(int i, const ByteString& OID);
    std::uint8_t GetTags(int i) const;
    void SetTags(int i, std::uint8_t Tag);
    std::int32_t GetGroup(int i) const;
    void SetGroup(int i, std::int32_t Group);

    // Writes SEQUENCE { SET { SEQUENCE { OID, value } ... } ... } into Tag.
    bool SaveToTag(TASN1ConstrainedTag& Tag) const;
    // Reads that structure back; false on the first structural mismatch
    // (attributes read before it stay).
    bool LoadFromTag(const TASN1ConstrainedTag& Tag, bool IgnoreTopSequence);

    void Clear();
    void Remove(int i); // nothing for a bad index
    int IndexOf(const ByteString& OID) const;
    void GetValuesByOID(const ByteString& OID, TBufferTypeList& List) const;
    ByteString GetFirstValueByOID(const ByteString& OID) const;
    // Every attribute of RDN has one here with equal type and value bytes
    // (and tag unless IgnoreTags).
    bool Contains(const TRelativeDistinguishedName& RDN, bool IgnoreTags) const;
    void Assign(const TRelativeDistinguishedName& Source) { *this = Source; }
    // "/"-separated text with the first matching keyword per attribute.
    // Throws EOIDError for a type that is not valid OID content.
    UString SaveToDNString() const;

private:
    void CheckIndex(int i) const;

    TBufferTypeList FTypes;
    TBufferTypeList FValues;
    std::vector<std::uint8_t> FTags;
    std::vector<std::int32_t> FGroups;
};

// Parses and formats DN strings with a keyword table (C, ST, L, O, OU, CN,
// N, G, S, I, T, E, Email, emailAddress, SN, serialNumber).
class TRDNConverter {
public:
    TRDNConverter();

    void AddPair(std::u16string_view Keyword, const ByteString& OID);
    // Throws EOIDError on a key that is neither keyword nor dotted OID,
    // unless LiberalMode, which skips that attribute.
    void LoadFromDNString(TRelativeDistinguishedName& RDN, std::u16string_view S, bool LiberalMode,
                          std::vector<UString>* ValueTexts = nullptr) const;
    UString SaveToDNString(const TRelativeDistinguishedName& RDN) const;

    const UString& Separator() const { return FSeparator; }
    void SetSeparator(std::u16string_view v) { FSeparator = UString(v); }
    bool InsertSeparatorPrefix() const { return FInsertSeparatorPrefix; }
    void SetInsertSeparatorPrefix(bool v) { FInsertSeparatorPrefix = v; }

private:
    void SetupKnownOIDs();
    // Index of the first keyword equal to Key regardless of ASCII case; -1.
    int FindKeyword(std::u16string_view Key) const;

    std::vector<UString> FPrefixes;
    TBufferTypeList FOIDs;
    UString FSeparator = u"/";
    bool FInsertSeparatorPrefix = true;
};

// Attribute i's value as text, read by its tag (see ASN1ReadString).
UString GetRDNStringValue(const TRelativeDistinguishedName& RDN, int i);
// Same count, and every attribute of A has one in B with equal type, value
// and tag.
bool CompareRDN(const TRelativeDistinguishedName& A, const TRelativeDistinguishedName& B);
// As CompareRDN without the count check.
bool NonstrictCompareRDN(const TRelativeDistinguishedName& A, const TRelativeDistinguishedName& B);
// As the two above, comparing types and values read as text.
bool CompareRDNAsStrings(const TRelativeDistinguishedName& A, const TRelativeDistinguishedName& B);
bool NonstrictCompareRDNAsStrings(const TRelativeDistinguishedName& A,
                                  const TRelativeDistinguishedName& B);

} // namespace qr
