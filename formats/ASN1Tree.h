// The ASN.1 tag tree: nodes built in memory and saved with the two-pass
// size protocol, or loaded from DER through TASN1Parser.
#pragma once

#include "formats/ASN1.h"

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

namespace qr {

// Largest buffer a tree load accepts.
inline constexpr std::int64_t G_MaxASN1BufferLength = 33554432;
// Deepest nesting a loaded tree may have (the root is depth 0).
inline constexpr std::int32_t G_MaxASN1TreeDepth = 256;

enum TASN1DataSourceType { dstBuffer };

// Where a primitive node's content lives: an owned byte string.
class TASN1DataSource {
public:
    void Init(const ByteString& Content) { FContent = Content; }
    void Init(ByteString&& Content) { FContent = std::move(Content); }
    const ByteString& Content() const { return FContent; }
    std::int64_t Size() const { return static_cast<std::int64_t>(FContent.size()); }
    TASN1DataSourceType SourceType() const { return FSourceType; }

private:
    ByteString FContent;
    TASN1DataSourceType FSourceType = dstBuffer;
};

class TASN1CustomTag;
class TASN1SimpleTag;
class TASN1ConstrainedTag;

// Destroys a child node; a node placed in its tree's arena gives its memory
// back only when the arena goes.
struct TASN1NodeDeleter {
    void operator()(TASN1CustomTag* Node) const noexcept;
};
using TASN1NodePtr = std::unique_ptr<TASN1CustomTag, TASN1NodeDeleter>;

// One node: an identifier byte plus either content or children.
class TASN1CustomTag {
public:
    TASN1CustomTag() = default;
    TASN1CustomTag(const TASN1CustomTag&) = delete;
    TASN1CustomTag& operator=(const TASN1CustomTag&) = delete;
    virtual ~TASN1CustomTag() = default;

    virtual bool GetConstrained() const { return false; }
    // Total encoded size, header included (when written).
    virtual std::int64_t GetEncodedLen() const;
    // Always false: every content source here has a known size.
    virtual bool UnknownSize() const { return false; }
    virtual bool LoadFromBuffer(const std::uint8_t* Buffer, std::int64_t Size) = 0;
    // Size protocol: with no buffer or too little room, sets Size to the
    // encoded size and returns false without writing; otherwise writes,
    // sets Size to the bytes written and returns true.
    virtual bool SaveToBuffer(std::uint8_t* Buffer, std::int64_t& Size) const;
    // Both passes of SaveToBuffer in one call.
    ByteString SaveToBytes() const;

    bool CheckType(std::uint8_t TagId, bool Constrained) const {
        return FTagId == TagId && GetConstrained() == Constrained;
    }
    std::uint8_t GetTagNum() const { return FTagId & 0x1F; }

    virtual TASN1SimpleTag* AsSimple() { return nullptr; }
    virtual const TASN1SimpleTag* AsSimple() const { return nullptr; }
    virtual TASN1ConstrainedTag* AsConstrained() { return nullptr; }
    virtual const TASN1ConstrainedTag* AsConstrained() const { return nullptr; }

    std::uint8_t TagId() const { return FTagId; }
    void SetTagId(std::uint8_t v) { FTagId = v; }
    bool UndefSize() const { return FUndefSize; }
    void SetUndefSize(bool v) { FUndefSize = v; }
    bool WriteHeader() const { return FWriteHeader; }
    void SetWriteHeader(bool v) { FWriteHeader = v; }
    bool IsConstrained() const { return GetConstrained(); }
    // Filled by loading; offsets count from the start of the outermost buffer.
    std::int64_t TagOffset() const { return FTagOffset; }
    std::int64_t TagSize() const { return FTagSize; }
    std::int32_t TagHeaderSize() const { return FTagHeaderSize; }
    std::int64_t TagContentSize() const { return FTagContentSize; }
    std::int32_t Depth() const { return FDepth; }

protected:
    friend class TASN1ConstrainedTag;
    friend struct TASN1NodeDeleter;

    // First pass: the content size, remembered for the second pass.
    virtual std::int64_t MeasureContent() const = 0;
    // Second pass: writes the content measured just before; returns the end.
    virtual std::uint8_t* WriteContent(std::uint8_t* Out) const = 0;
    std::int64_t Measure() const;
    std::uint8_t* Write(std::uint8_t* Out) const;

    std::uint8_t FTagId = 0;
    bool FWriteHeader = true;
    bool FUndefSize = false;
    std::int64_t FTagOffset = 0;
    std::int64_t FTagSize = 0;
    std::int32_t FTagHeaderSize = 0;
    std::int64_t FTagContentSize = 0;
    std::int32_t FDepth = 0;
    bool FInArena = false; // memory owned by an arena, not the heap
    mutable std::int64_t FMeasuredContent = 0;
};

// A primitive element.
class TASN1SimpleTag : public TASN1CustomTag {
public:
    const ByteString& Content() const { return FDataSource.Content(); }
    ByteString GetContent() const { return FDataSource.Content(); }
    void SetContent(const ByteString& Bytes) { FDataSource.Init(Bytes); }
    void SetContent(ByteString&& Bytes) { FDataSource.Init(std::move(Bytes)); }
    const TASN1DataSource& DataSource() const { return FDataSource; }

    // Takes identifier and content from a buffer holding exactly one
    // primitive element; false (node unchanged) otherwise.
    bool LoadFromBuffer(const std::uint8_t* Buffer, std::int64_t Size) override;

    TASN1SimpleTag* AsSimple() override { return this; }
    const TASN1SimpleTag* AsSimple() const override { return this; }

protected:
    std::int64_t MeasureContent() const override;
    std::uint8_t* WriteContent(std::uint8_t* Out) const override;

private:
    TASN1DataSource FDataSource;
};

// A constructed element, and the root of a loaded tree. Owns its children.
// Loaded nodes, and their child lists, live in one arena owned by the node
// the load started from, so a large tree costs a few allocations instead of
// several per node; the arena is released by Clear() or with that node.
class TASN1ConstrainedTag : public TASN1CustomTag {
public:
    TASN1ConstrainedTag() = default;

    bool GetConstrained() const override { return true; }
    TASN1ConstrainedTag* AsConstrained() override { return this; }
    const TASN1ConstrainedTag* AsConstrained() const override { return this; }

    // Appends a TASN1ConstrainedTag or TASN1SimpleTag with identifier 0;
    // returns its index.
    int AddField(bool Constrained);
    // Typed conveniences over AddField.
    TASN1SimpleTag& AddSimple(std::uint8_t TagId, ByteString Content = {});
    TASN1ConstrainedTag& AddConstrained(std::uint8_t TagId);
    // nullptr outside 0..count-1.
    TASN1CustomTag* GetField(int Index) const;
    int GetCount() const { return static_cast<int>(FList.size()); }
    bool RemoveField(int Index);
    void Clear();

    // Parses every element of the buffer and appends them as children.
    // True when the parse ran to the end; children appended before a
    // failure stay.
    bool LoadFromBuffer(const std::uint8_t* Buffer, std::int64_t Size) override;
    bool LoadFromBytes(const ByteString& Bytes) {
        return LoadFromBuffer(Bytes.data(), static_cast<std::int64_t>(Bytes.size()));
    }
    // Appends only the first complete top-level element; returns the bytes
    // it occupied, or -1 on failure.
    std::int64_t LoadFromBufferSingle(const std::uint8_t* Buffer, std::int64_t Size);
    std::int64_t LoadFromBytesSingle(const ByteString& Bytes) {
        return LoadFromBufferSingle(Bytes.data(), static_cast<std::int64_t>(Bytes.size()));
    }

    // The children's encodings without this node's header; same protocol.
    bool SaveContentToBuffer(std::uint8_t* Buffer, std::int64_t& Size) const;
    ByteString SaveContentToBytes() const;

    // Primitive contents longer than this are skipped on load (INTEGERs
    // excepted); 0 means no limit.
    std::int32_t MaxSimpleTagLength() const { return FMaxSimpleTagLength; }
    void SetMaxSimpleTagLength(std::int32_t v) { FMaxSimpleTagLength = v; }

protected:
    std::int64_t MeasureContent() const override;
    std::uint8_t* WriteContent(std::uint8_t* Out) const override;

private:
    // A node whose child list draws from Resource.
    explicit TASN1ConstrainedTag(std::pmr::memory_resource* Resource) : FList(Resource) {}

    struct LoadState;
    // Loads Buffer[0..Size) whose first byte lies at BaseOffset of the
    // outermost buffer. Throws the reader's failures. Nested elements load
    // from views into the same bytes, so nothing is copied per level; the
    // read position and last header live on the stack, keeping nodes small.
    std::int64_t LoadRange(const std::uint8_t* Buffer, std::int64_t Size, std::int64_t BaseOffset,
                           bool Single, std::pmr::memory_resource* Arena);
    // The arena loaded children go to: the one this node's list already
    // draws from (an ancestor's), else this node's own, made for Size bytes.
    std::pmr::memory_resource* LoadArena(std::int64_t Size);
    // A new node in Resource (the heap for new_delete_resource()).
    static TASN1NodePtr NewNode(bool Constrained, std::pmr::memory_resource* Resource);
    void OnElement(LoadState& State, TASN1TagType TagType, bool TagConstrained,
                   std::int32_t TagSize, ByteString& Data, bool& Valid);

    // Declared before FList: destroyed after the nodes it holds.
    std::unique_ptr<std::pmr::monotonic_buffer_resource> FArena;
    std::pmr::vector<TASN1NodePtr> FList{std::pmr::new_delete_resource()};
    // Indefinite-length children whose end-of-contents is still to come.
    std::vector<TASN1ConstrainedTag*> FStack;
    std::int32_t FMaxSimpleTagLength = 0;
};

// A value's content read as text by its identifier byte: 0x0C UTF-8,
// 0x1C UTF-32, 0x1E UTF-16 (big-endian unless a byte-order mark says
// otherwise), anything else one character per byte.
UString ASN1ReadString(std::uint8_t TagId, const ByteString& Content);

} // namespace qr
