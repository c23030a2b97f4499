/*
 * Holds ASN.1 elements as a tree of simple and constructed nodes, loads it from a buffer and saves
 * it back. Loading runs a TASN1Parser over the caller's bytes; OnElement turns each reported
 * element into a node, and a definite-length constructed node runs a LoadRange of its own over its
 * content. Saving takes two passes, Measure storing content lengths and Write using them, so the
 * tree must not change between the two. Nodes live on the heap or in an arena owned by the node a
 * load was started on, and FInArena tells the deleter which.
 */
#include "formats/ASN1Tree.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qr {

namespace {

int LengthBytes(std::int64_t len) {
    if (len <= 0x7F)
        return 1;
    int n = 0;
    for (auto v = static_cast<std::uint64_t>(len); v != 0; v >>= 8)
        ++n;
    return 1 + n;
}

// Writes exactly as many bytes as LengthBytes counted, most significant first: 256 gives 82 01 00.
// Measure sizes the buffer on that count, so both must keep the same rule.
std::uint8_t* PutLength(std::uint8_t* out, std::int64_t len) {
    const int total = LengthBytes(len);
    if (total == 1) {
        *out++ = static_cast<std::uint8_t>(len);
        return out;
    }
    const int n = total - 1;
    *out++ = static_cast<std::uint8_t>(0x80 + n);
    for (int i = n - 1; i >= 0; --i)
        *out++ = static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (8 * i));
    return out;
}

} // namespace

// ---- TASN1CustomTag ----

void TASN1NodeDeleter::operator()(TASN1CustomTag* Node) const noexcept {
    if (Node == nullptr)
        return;
    // An arena node only has its destructor run, which releases what it holds elsewhere; its own
    // storage goes back with the arena and must not be passed to delete.
    if (Node->FInArena)
        Node->~TASN1CustomTag();
    else
        std::default_delete<TASN1CustomTag>{}(Node);
}

// Recurses through MeasureContent, so one call refreshes FMeasuredContent in the whole subtree.
// That store happens in a const method, so two threads must not save the same tree at once.
std::int64_t TASN1CustomTag::Measure() const {
    const std::int64_t content = MeasureContent();
    FMeasuredContent = content;
    if (!FWriteHeader)
        return content;
    if (FUndefSize)
        return 2 + content + 2;
    return 1 + LengthBytes(content) + content;
}

// Relies on a Measure of this node or an ancestor since the last change, and on a buffer of that
// size; it checks neither. Returns the position after the last byte, where the next sibling goes.
std::uint8_t* TASN1CustomTag::Write(std::uint8_t* Out) const {
    if (!FWriteHeader)
        return WriteContent(Out);
    *Out++ = FTagId;
    if (FUndefSize) {
        *Out++ = 0x80;
        Out = WriteContent(Out);
        *Out++ = 0x00;
        *Out++ = 0x00;
        return Out;
    }
    Out = PutLength(Out, FMeasuredContent);
    return WriteContent(Out);
}

std::int64_t TASN1CustomTag::GetEncodedLen() const {
    return Measure();
}

// With a short or null buffer nothing is written and Size reports the need, so a first call with
// null and 0 asks for it. An empty result succeeds even with a null buffer.
bool TASN1CustomTag::SaveToBuffer(std::uint8_t* Buffer, std::int64_t& Size) const {
    const std::int64_t total = Measure();
    if (Size < total || (Buffer == nullptr && total != 0)) {
        Size = total;
        return false;
    }
    if (total != 0)
        Write(Buffer);
    Size = total;
    return true;
}

ByteString TASN1CustomTag::SaveToBytes() const {
    std::int64_t size = 0;
    SaveToBuffer(nullptr, size);
    ByteString out(static_cast<std::size_t>(size));
    if (!SaveToBuffer(out.data(), size))
        throw EASN1Error("ASN.1 tree changed while it was being saved");
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// ---- TASN1SimpleTag ----

std::int64_t TASN1SimpleTag::MeasureContent() const {
    return FDataSource.Size();
}

std::uint8_t* TASN1SimpleTag::WriteContent(std::uint8_t* Out) const {
    const ByteString& c = FDataSource.Content();
    if (!c.empty())
        std::memcpy(Out, c.data(), c.size());
    return Out + c.size();
}

// Loads through a temporary parent and copies the result, so this node stays unchanged when the
// load is refused. Buffer has to hold one primitive element and nothing after it.
bool TASN1SimpleTag::LoadFromBuffer(const std::uint8_t* Buffer, std::int64_t Size) {
    TASN1ConstrainedTag holder;
    if (holder.LoadFromBufferSingle(Buffer, Size) != Size || holder.GetCount() != 1)
        return false;
    const TASN1SimpleTag* loaded = holder.GetField(0)->AsSimple();
    if (loaded == nullptr)
        return false;
    FTagId = loaded->FTagId;
    FTagOffset = loaded->FTagOffset;
    FTagSize = loaded->FTagSize;
    FTagHeaderSize = loaded->FTagHeaderSize;
    FTagContentSize = loaded->FTagContentSize;
    FDataSource = loaded->FDataSource;
    return true;
}

// ---- TASN1ConstrainedTag ----

TASN1NodePtr TASN1ConstrainedTag::NewNode(bool Constrained, std::pmr::memory_resource* Resource) {
    // The resource decides how the node is freed: heap nodes by delete, others through the
    // FInArena mark. A constructed node is given the resource too, since AddField and LoadArena
    // later ask its list for it.
    if (Resource == std::pmr::new_delete_resource()) {
        if (Constrained)
            return TASN1NodePtr(std::make_unique<TASN1ConstrainedTag>().release());
        return TASN1NodePtr(std::make_unique<TASN1SimpleTag>().release());
    }
    TASN1CustomTag* node;
    if (Constrained)
        node = ::new (Resource->allocate(sizeof(TASN1ConstrainedTag), alignof(TASN1ConstrainedTag)))
            TASN1ConstrainedTag(Resource);
    else
        node = ::new (Resource->allocate(sizeof(TASN1SimpleTag), alignof(TASN1SimpleTag)))
            TASN1SimpleTag();
    node->FInArena = true;
    return TASN1NodePtr(node);
}

std::pmr::memory_resource* TASN1ConstrainedTag::LoadArena(std::int64_t Size) {
    // A node already in an arena goes on using that one; otherwise this node makes its own once
    // and keeps it for later loads. An input of 1000 bytes starts it at 8000.
    std::pmr::memory_resource* own = FList.get_allocator().resource();
    if (own != std::pmr::new_delete_resource())
        return own;
    if (!FArena) {
        // A loaded node takes some ten times its encoding; the arena grows
        // from there when that is not enough.
        const auto first =
            static_cast<std::size_t>(std::clamp<std::int64_t>(Size * 8, 1024, 1 << 20));
        FArena = std::make_unique<std::pmr::monotonic_buffer_resource>(first);
    }
    return FArena.get();
}

int TASN1ConstrainedTag::AddField(bool Constrained) {
    // A node added to a loaded one shares its arena.
    TASN1NodePtr child = NewNode(Constrained, FList.get_allocator().resource());
    child->FDepth = FDepth + 1;
    FList.push_back(std::move(child));
    return GetCount() - 1;
}

// The reference stays good while siblings are added, because the list holds pointers and growing
// it does not move the nodes; removing the node or clearing the parent ends it.
TASN1SimpleTag& TASN1ConstrainedTag::AddSimple(std::uint8_t TagId, ByteString Content) {
    auto& node = *FList[static_cast<std::size_t>(AddField(false))]->AsSimple();
    node.SetTagId(TagId);
    node.SetContent(std::move(Content));
    return node;
}

TASN1ConstrainedTag& TASN1ConstrainedTag::AddConstrained(std::uint8_t TagId) {
    auto& node = *FList[static_cast<std::size_t>(AddField(true))]->AsConstrained();
    node.SetTagId(TagId);
    return node;
}

TASN1CustomTag* TASN1ConstrainedTag::GetField(int Index) const {
    if (Index < 0 || Index >= GetCount())
        return nullptr;
    return FList[static_cast<std::size_t>(Index)].get();
}

bool TASN1ConstrainedTag::RemoveField(int Index) {
    if (Index < 0 || Index >= GetCount())
        return false;
    FList.erase(FList.begin() + Index);
    return true;
}

void TASN1ConstrainedTag::Clear() {
    // FStack points at nodes without owning them, and the node destructors must run while their
    // storage exists, so the arena goes last.
    FStack.clear();
    FList.clear();
    // Every node in the arena was a descendant of this one.
    FArena.reset();
}

std::int64_t TASN1ConstrainedTag::MeasureContent() const {
    std::int64_t total = 0;
    for (const auto& child : FList)
        total += child->Measure();
    return total;
}

std::uint8_t* TASN1ConstrainedTag::WriteContent(std::uint8_t* Out) const {
    for (const auto& child : FList)
        Out = child->Write(Out);
    return Out;
}

bool TASN1ConstrainedTag::SaveContentToBuffer(std::uint8_t* Buffer, std::int64_t& Size) const {
    const std::int64_t total = MeasureContent();
    if (Size < total || (Buffer == nullptr && total != 0)) {
        Size = total;
        return false;
    }
    if (total != 0)
        WriteContent(Buffer);
    Size = total;
    return true;
}

ByteString TASN1ConstrainedTag::SaveContentToBytes() const {
    std::int64_t size = 0;
    SaveContentToBuffer(nullptr, size);
    ByteString out(static_cast<std::size_t>(size));
    if (!SaveContentToBuffer(out.data(), size))
        throw EASN1Error("ASN.1 tree changed while it was being saved");
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// Appends: elements already in the list stay in front, and after a false return those read before
// the fault remain. Zero bytes load as no elements and succeed.
bool TASN1ConstrainedTag::LoadFromBuffer(const std::uint8_t* Buffer, std::int64_t Size) {
    if (Size < 0 || Size > G_MaxASN1BufferLength || (Buffer == nullptr && Size != 0))
        return false;
    try {
        LoadRange(Buffer, Size, 0, false, LoadArena(Size));
        return true;
    } catch (const ESecurityError&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Reads one element from the front and returns the bytes it took, which may be fewer than Size;
// what follows is left to the caller. Empty input gives -1, unlike in LoadFromBuffer.
std::int64_t TASN1ConstrainedTag::LoadFromBufferSingle(const std::uint8_t* Buffer,
                                                       std::int64_t Size) {
    if (Size < 0 || Size > G_MaxASN1BufferLength || (Buffer == nullptr && Size != 0))
        return -1;
    try {
        return LoadRange(Buffer, Size, 0, true, LoadArena(Size));
    } catch (const ESecurityError&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// The bytes being loaded (a view into the caller's buffer) and the header
// just read.
struct TASN1ConstrainedTag::LoadState {
    const std::uint8_t* Buffer = nullptr;
    std::int64_t BufferSize = 0;
    std::int64_t CurrBufferIndex = 0;
    // Where Buffer starts within the outermost buffer. CurrBufferIndex and LastTagStart count from
    // Buffer, FTagOffset from the outermost one.
    std::int64_t BaseOffset = 0;
    std::pmr::memory_resource* Arena = nullptr; // where new nodes go
    std::int32_t LastHeaderLen = 0;
    std::int64_t LastTagLen = 0;
    std::int64_t LastTagStart = 0;
    std::uint8_t LastTagId = 0;
    bool LastUndef = false;
};

std::int64_t TASN1ConstrainedTag::LoadRange(const std::uint8_t* Buffer, std::int64_t Size,
                                            std::int64_t BaseOffset, bool Single,
                                            std::pmr::memory_resource* Arena) {
    // An earlier load that threw may have left open elements behind.
    FStack.clear();
    LoadState st;
    st.Arena = Arena;
    st.Buffer = Buffer;
    st.BufferSize = Size;
    st.BaseOffset = BaseOffset;

    TASN1Parser parser;
    parser.SetRaiseOnEOC(true);
    parser.SetMaxDataLength(Size);
    parser.SetMaxSimpleTagLength(FMaxSimpleTagLength);
    parser.OnRead = [&st](TASN1Parser&, std::uint8_t* Out, std::int64_t& Count) {
        Count = std::clamp<std::int64_t>(st.BufferSize - st.CurrBufferIndex, 0, Count);
        if (Count > 0)
            std::memcpy(Out, st.Buffer + st.CurrBufferIndex, static_cast<std::size_t>(Count));
        st.CurrBufferIndex += Count;
    };
    parser.OnSkip = [&st](TASN1Parser&, std::int64_t& Count) {
        Count = std::clamp<std::int64_t>(st.BufferSize - st.CurrBufferIndex, 0, Count);
        st.CurrBufferIndex += Count;
    };
    parser.OnTagHeader = [&st](TASN1Parser&, std::uint8_t TagID, std::int64_t TagLen,
                               std::int32_t HeaderLen, bool UndefLen) {
        st.LastTagId = TagID;
        st.LastTagLen = TagLen;
        st.LastHeaderLen = HeaderLen;
        st.LastUndef = UndefLen;
        st.LastTagStart = st.CurrBufferIndex - HeaderLen;
    };
    parser.OnTag = [this, &st](TASN1Parser&, TASN1TagType TagType, bool TagConstrained,
                               const std::uint8_t*, std::int32_t TagSize, std::int64_t,
                               ByteString& Data, std::uint8_t, bool& Valid) {
        OnElement(st, TagType, TagConstrained, TagSize, Data, Valid);
    };

    if (!Single) {
        parser.Parse();
    } else {
        bool started = false;
        // An indefinite element takes several calls: for 30 80 05 00 00 00 the first opens it, the
        // second reads the NULL and the third closes it, 6 bytes in all. A definite one is
        // finished after the first.
        while (!started || !FStack.empty()) {
            if (parser.ReadElement() == 0) {
                if (!started)
                    throw EASN1ReadError("Invalid ASN1 sequence");
                break;
            }
            started = true;
        }
    }
    // Data that ended inside an indefinite element is caught here in both modes.
    if (!FStack.empty())
        throw EASN1Error("Unexpected stream end");
    return parser.ReadSize();
}

void TASN1ConstrainedTag::OnElement(LoadState& st, TASN1TagType TagType, bool TagConstrained,
                                    std::int32_t TagSize, ByteString& Data, bool& Valid) {
    if (TagType == asn1tEOC) {
        // A marker closes the innermost indefinite element; one with none
        // open would be dropped on saving, so it is refused.
        if (FStack.empty())
            throw EASN1Error("Unexpected end-of-contents marker");
        TASN1ConstrainedTag* done = FStack.back();
        FStack.pop_back();
        // The index is already past the two marker bytes. For 30 80 05 00 00 00 at offset 0,
        // content starts at 2 and the index is 6, so the content has 2 bytes and the whole element
        // 6.
        const std::int64_t contentStart = done->FTagOffset - st.BaseOffset + done->FTagHeaderSize;
        done->FTagContentSize = st.CurrBufferIndex - 2 - contentStart;
        done->FTagSize = done->FTagHeaderSize + done->FTagContentSize + 2;
        return;
    }

    // FStack belongs to the node whose range is being read, so a marker inside a definite element
    // cannot close an indefinite one outside it.
    TASN1ConstrainedTag* parent = FStack.empty() ? this : FStack.back();
    // This bounds the recursion too: each child range gets a fresh parser, whose own depth count
    // starts again at zero.
    if (parent->FDepth >= G_MaxASN1TreeDepth)
        throw EASN1Error("Max ASN.1 tree depth exceeded");
    // One identifier byte per node cannot carry a multi-byte tag number.
    if (TagSize != 1 || (st.LastTagId & 0x1F) == 0x1F)
        throw EASN1Error("ASN.1 tag numbers above 30 are not supported");

    TASN1NodePtr owned = NewNode(TagConstrained, st.Arena);
    TASN1ConstrainedTag* constrained = nullptr;
    if (TagConstrained) {
        constrained = owned->AsConstrained();
        constrained->FMaxSimpleTagLength = FMaxSimpleTagLength;
    } else {
        TASN1SimpleTag* simple = owned->AsSimple();
        // 02 00 has no value byte, so a zero is stored and the element is saved as 02 01 00; the
        // sizes set below still describe the input.
        if (st.LastTagId == 0x02 && Data.empty()) {
            simple->SetContent(ByteString{0x00});
        } else if (st.LastTagId == 0x03) {
            // The unused-bits count is not kept: the stored content always
            // starts with a zero byte.
            ByteString content;
            content.reserve(Data.size() + 1);
            content.push_back(0x00);
            content.insert(content.end(), Data.begin(), Data.end());
            simple->SetContent(std::move(content));
        } else {
            simple->SetContent(std::move(Data));
        }
    }
    owned->FTagId = st.LastTagId;
    owned->FDepth = parent->FDepth + 1;
    owned->FTagOffset = st.BaseOffset + st.LastTagStart;
    owned->FTagHeaderSize = st.LastHeaderLen;
    owned->FTagContentSize = st.LastTagLen;
    owned->FTagSize = st.LastHeaderLen + st.LastTagLen;
    parent->FList.push_back(std::move(owned));

    if (constrained == nullptr)
        return;
    // Its content comes through further ReadElement calls on this same parser, with the stack top
    // as parent until the marker pops it. Its content size stays 0 till then.
    if (st.LastUndef) {
        constrained->FUndefSize = true;
        FStack.push_back(constrained);
        return;
    }
    // The child reads its own content range; this reader skips it. The
    // range is cut at the end of the data, and a fault inside it fails
    // this load too, so a damaged element never passes as loaded.
    Valid = false;
    const std::int64_t available =
        std::min(st.LastTagLen, std::max<std::int64_t>(st.BufferSize - st.CurrBufferIndex, 0));
    // The index still stands at the content start, since the reader skips only after this returns.
    // The child gets a shifted base, which keeps its offsets relative to the outermost buffer.
    if (available > 0)
        constrained->LoadRange(st.Buffer + st.CurrBufferIndex, available,
                               st.BaseOffset + st.CurrBufferIndex, false, st.Arena);
}

// ---- Values as text ----

namespace {

// Surrogate values and numbers above 10FFFF become the replacement character. U+1F600 less 10000
// is F600, whose upper bits 3D and lower ten bits 200 give D83D DE00.
void AppendCodePoint(UString& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out.push_back(0xFFFD);
    } else if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

} // namespace

// The tag picks the encoding: 0C is UTF-8, 1C has four-byte and 1E two-byte units, big-endian
// unless a little-endian mark comes first. Bytes left over after the last full unit are dropped.
UString ASN1ReadString(std::uint8_t TagId, const ByteString& Content) {
    const std::size_t n = Content.size();
    const std::uint8_t* p = Content.data();
    switch (TagId) {
    case 0x0C:
        return Utf8BytesToUtf16(Content);
    case 0x1C: {
        std::size_t i = 0;
        bool little = false;
        if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0x00 && p[3] == 0x00) {
            little = true;
            i = 4;
        }
        UString out;
        for (; i + 4 <= n; i += 4) {
            const std::uint32_t cp =
                little ? (std::uint32_t{p[i]} | std::uint32_t{p[i + 1]} << 8 |
                          std::uint32_t{p[i + 2]} << 16 | std::uint32_t{p[i + 3]} << 24)
                       : (std::uint32_t{p[i]} << 24 | std::uint32_t{p[i + 1]} << 16 |
                          std::uint32_t{p[i + 2]} << 8 | std::uint32_t{p[i + 3]});
            AppendCodePoint(out, cp);
        }
        return out;
    }
    case 0x1E: {
        std::size_t i = 0;
        bool little = false;
        if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
            i = 2;
        } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
            little = true;
            i = 2;
        }
        UString out;
        // Surrogates are copied unchecked, so pairs pass through as they are; 00 41 gives U+0041,
        // and so does 41 00 after an FF FE mark.
        for (; i + 2 <= n; i += 2)
            out.push_back(little ? static_cast<char16_t>(p[i] | p[i + 1] << 8)
                                 : static_cast<char16_t>(p[i] << 8 | p[i + 1]));
        return out;
    }
    default:
        return BytesToChars(Content);
    }
}

} // namespace qr
