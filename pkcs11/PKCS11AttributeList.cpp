/*
 * Attributes are collected in two parallel vectors, and TPKCS11Template then copies them into one
 * block that can be passed as a CK_ATTRIBUTE array. The array's pointers lead into that same
 * block, so it must outlive every use of them, while the list may change or go once the template
 * is built. Both classes wipe their value bytes on destruction.
 */
#include "pkcs11/PKCS11AttributeList.h"

#include "platform/SecureBuffer.h"

#include <cstring>

namespace qr {

TPKCS11AttributeList::~TPKCS11AttributeList() {
    for (auto& value : FValues)
        SecureWipe(value.data(), value.size());
}

ByteString TPKCS11AttributeList::ULongBytes(CK_ULONG Value) {
    ByteString out(sizeof Value);
    std::memcpy(out.data(), &Value, sizeof Value);
    return out;
}

void TPKCS11AttributeList::Add(CK_ATTRIBUTE_TYPE Type, ByteString Value) {
    FAttributes.push_back(Type);
    FValues.push_back(std::move(Value));
}

void TPKCS11AttributeList::AddULong(CK_ATTRIBUTE_TYPE Type, CK_ULONG Value) {
    Add(Type, ULongBytes(Value));
}

void TPKCS11AttributeList::AddBool(CK_ATTRIBUTE_TYPE Type, bool Value) {
    Add(Type, ByteString{static_cast<std::uint8_t>(Value ? CK_TRUE : CK_FALSE)});
}

// Index may equal Count(), which appends; a larger one is undefined behaviour, as nothing checks
// it here. Both vectors take the entry at the same position, or types and values would no longer
// match.
void TPKCS11AttributeList::Insert(std::size_t Index, CK_ATTRIBUTE_TYPE Type, ByteString Value) {
    FAttributes.insert(FAttributes.begin() + static_cast<std::ptrdiff_t>(Index), Type);
    FValues.insert(FValues.begin() + static_cast<std::ptrdiff_t>(Index), std::move(Value));
}

void TPKCS11AttributeList::InsertULong(std::size_t Index, CK_ATTRIBUTE_TYPE Type, CK_ULONG Value) {
    Insert(Index, Type, ULongBytes(Value));
}

void TPKCS11AttributeList::InsertBool(std::size_t Index, CK_ATTRIBUTE_TYPE Type, bool Value) {
    Insert(Index, Type, ByteString{static_cast<std::uint8_t>(Value ? CK_TRUE : CK_FALSE)});
}

namespace {

constexpr std::size_t kValueAlignment = alignof(CK_ULONG);

// With an 8-byte CK_ULONG, 13 becomes 16, while 0 and 16 stay as they are.
std::size_t AlignUp(std::size_t n) {
    return (n + kValueAlignment - 1) / kValueAlignment * kValueAlignment;
}

} // namespace

TPKCS11Template::TPKCS11Template(const TPKCS11AttributeList& List)
    : FCount(static_cast<CK_ULONG>(List.Count())) {
    // This pass must add up the same terms as the copying loop below, or values would run past the
    // block. With 24-byte CK_ATTRIBUTE entries and 8-byte alignment, values of 8 and 1 bytes need
    // 48 + 8 + 8 = 64 bytes and start at 48 and 56.
    std::size_t size = AlignUp(List.Count() * sizeof(CK_ATTRIBUTE));
    for (std::size_t i = 0; i < List.Count(); ++i)
        size += AlignUp(List.Value(i).size());
    FSize = size;
    // Allocating in max_align_t units aligns the start for the CK_ATTRIBUTE array; an empty list
    // still gets one unit.
    const std::size_t units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    FBlock = std::make_unique<std::max_align_t[]>(units == 0 ? 1 : units);
    auto* base = reinterpret_cast<std::uint8_t*>(FBlock.get());
    auto* attrs = reinterpret_cast<CK_ATTRIBUTE*>(base);
    std::size_t offset = AlignUp(List.Count() * sizeof(CK_ATTRIBUTE));
    for (std::size_t i = 0; i < List.Count(); ++i) {
        const ByteString& value = List.Value(i);
        attrs[i].type = List.Type(i);
        attrs[i].pValue = base + offset;
        attrs[i].ulValueLen = static_cast<CK_ULONG>(value.size());
        // An empty value keeps a non-null pValue with length 0; the copy is skipped because data()
        // may then be null.
        if (!value.empty())
            std::memcpy(base + offset, value.data(), value.size());
        offset += AlignUp(value.size());
    }
}

// Runs before FBlock frees its memory, so the bytes are still there to overwrite.
TPKCS11Template::~TPKCS11Template() {
    if (FBlock)
        SecureWipe(FBlock.get(), FSize);
}

} // namespace qr
