// A list of X.509 extensions (RFC 5280 4.1.2.9) as they were read: OID,
// critical flag and the value's bytes. Nothing interprets them here.
#pragma once

#include "platform/Text.h"

#include <cstddef>
#include <vector>

namespace qr {

struct TCertificateExtension {
    ByteString OID; // content bytes of the extnID
    bool Critical = false;
    ByteString Value; // content of the extnValue OCTET STRING
};

class TCertificateExtensions {
public:
    void Add(TCertificateExtension Extension) { FItems.push_back(std::move(Extension)); }
    std::size_t GetCount() const { return FItems.size(); }
    const TCertificateExtension& Get(std::size_t i) const { return FItems.at(i); }
    // The first extension with that OID, or null.
    const TCertificateExtension* Find(const ByteString& OID) const {
        for (const auto& e : FItems)
            if (e.OID == OID)
                return &e;
        return nullptr;
    }
    void Clear() { FItems.clear(); }

private:
    std::vector<TCertificateExtension> FItems;
};

} // namespace qr
