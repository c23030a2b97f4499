// The tag-tree loader: whole-buffer and single-element loads, and the save
// that must give back the very bytes of a DER input.
#include "FuzzSupport.h"
#include "formats/ASN1Tree.h"

#include <cstring>

using namespace qr;
using qr::fuzz::Require;

namespace {

int MinimalLengthBytes(std::int64_t n) {
    if (n < 0x80)
        return 1;
    int bytes = 1;
    for (; n > 0; n >>= 8)
        ++bytes;
    return bytes;
}

// Every node definite-length, with a one-byte identifier and the shortest
// length form: the input was DER, so saving must reproduce it. A BIT STRING
// with unused bits is left out: the tree keeps no unused-bits count and
// always saves 00 there.
bool AllDer(const TASN1ConstrainedTag& tag, const std::uint8_t* data) {
    for (int i = 0; i < tag.GetCount(); ++i) {
        const TASN1CustomTag* child = tag.GetField(i);
        if (child->UndefSize() || (child->TagId() & 0x1F) == 0x1F ||
            child->TagHeaderSize() != 1 + MinimalLengthBytes(child->TagContentSize()))
            return false;
        if (child->TagId() == 0x03 && data[child->TagOffset() + child->TagHeaderSize()] != 0)
            return false;
        // Nor is an empty INTEGER DER; the tree stores it as 0.
        if (child->TagId() == 0x02 && child->TagContentSize() == 0)
            return false;
        if (const TASN1ConstrainedTag* c = child->AsConstrained(); c && !AllDer(*c, data))
            return false;
    }
    return true;
}

bool SameBytes(const ByteString& saved, const std::uint8_t* data, std::size_t size) {
    return saved.size() == size && (size == 0 || std::memcmp(saved.data(), data, size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    {
        TASN1ConstrainedTag root;
        if (root.LoadFromBuffer(data, n) && AllDer(root, data))
            Require(SameBytes(root.SaveContentToBytes(), data, size),
                    "DER tree load saves back to other bytes");
    }
    {
        TASN1ConstrainedTag root;
        const std::int64_t used = root.LoadFromBufferSingle(data, n);
        Require(used == -1 || (used >= 0 && used <= n), "single load consumed outside the input");
        if (used > 0) {
            Require(root.GetCount() == 1, "single load appended other than one element");
            const TASN1CustomTag* first = root.GetField(0);
            Require(first->TagOffset() == 0 && first->TagSize() == used,
                    "single load's element does not span the bytes it consumed");
            if (AllDer(root, data))
                Require(SameBytes(root.SaveContentToBytes(), data, static_cast<std::size_t>(used)),
                        "DER single load saves back to other bytes");
        }
    }
    return 0;
}
