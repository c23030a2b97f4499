// Object templates for C_CreateObject: an ordered list of attributes with
// typed helpers, and its serialised form as the library receives it.
#pragma once

#include "pkcs11/Cryptoki.h"
#include "platform/Text.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace qr {

// Attribute types in FAttributes, their value bytes in FValues, same order.
class TPKCS11AttributeList {
public:
    TPKCS11AttributeList() = default;
    // Values may name key identifiers and subjects: wiped on the way out.
    ~TPKCS11AttributeList();
    // Copies are wiped on their own way out too.
    TPKCS11AttributeList(const TPKCS11AttributeList&) = default;
    TPKCS11AttributeList& operator=(const TPKCS11AttributeList&) = default;

    void Add(CK_ATTRIBUTE_TYPE Type, ByteString Value);
    // One CK_ULONG in the platform's width and byte order.
    void AddULong(CK_ATTRIBUTE_TYPE Type, CK_ULONG Value);
    // One CK_BBOOL byte, 01 or 00.
    void AddBool(CK_ATTRIBUTE_TYPE Type, bool Value);
    void Insert(std::size_t Index, CK_ATTRIBUTE_TYPE Type, ByteString Value);
    void InsertULong(std::size_t Index, CK_ATTRIBUTE_TYPE Type, CK_ULONG Value);
    void InsertBool(std::size_t Index, CK_ATTRIBUTE_TYPE Type, bool Value);

    std::size_t Count() const { return FAttributes.size(); }
    CK_ATTRIBUTE_TYPE Type(std::size_t Index) const { return FAttributes.at(Index); }
    const ByteString& Value(std::size_t Index) const { return FValues.at(Index); }

    static ByteString ULongBytes(CK_ULONG Value);

private:
    std::vector<CK_ATTRIBUTE_TYPE> FAttributes;
    std::vector<ByteString> FValues;
};

// A list laid out as one block: the CK_ATTRIBUTE array, then the values, each
// starting on a CK_ULONG boundary. The block is wiped when it goes.
class TPKCS11Template {
public:
    explicit TPKCS11Template(const TPKCS11AttributeList& List);
    ~TPKCS11Template();
    TPKCS11Template(const TPKCS11Template&) = delete;
    TPKCS11Template& operator=(const TPKCS11Template&) = delete;

    CK_ATTRIBUTE_PTR Attributes() { return reinterpret_cast<CK_ATTRIBUTE_PTR>(FBlock.get()); }
    CK_ULONG Count() const { return FCount; }
    std::size_t Size() const { return FSize; }

private:
    std::unique_ptr<std::max_align_t[]> FBlock;
    std::size_t FSize = 0;
    CK_ULONG FCount = 0;
};

} // namespace qr
