// Cryptoki attribute templates built through typed helpers into one owned
// list, kept in insertion order. The CK_ATTRIBUTE array handed to the module
// points into the list's own values, so the list must outlive the call.
#pragma once

#include "platform/SecureBuffer.h"
#include "platform/Text.h"

#include <cstring>
#include <p11-kit/pkcs11.h>
#include <utility>
#include <vector>

namespace qr {

class TPKCS11AttributeList {
public:
    TPKCS11AttributeList() = default;
    // Values may name key identifiers and subjects: wiped on the way out.
    ~TPKCS11AttributeList() {
        for (auto& entry : FEntries)
            SecureWipe(entry.second.data(), entry.second.size());
    }
    TPKCS11AttributeList(const TPKCS11AttributeList&) = delete;
    TPKCS11AttributeList& operator=(const TPKCS11AttributeList&) = delete;

    // CK_BBOOL: one byte, 01 or 00.
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
        FEntries.emplace_back(type, ByteString{static_cast<std::uint8_t>(value ? 1 : 0)});
    }
    // One CK_ULONG in the platform's width and byte order (a module may refuse
    // any other length, as SoftHSM does for CKA_MODULUS_BITS).
    void AddULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        ByteString bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        FEntries.emplace_back(type, std::move(bytes));
    }
    void AddBytes(CK_ATTRIBUTE_TYPE type, const ByteString& value) {
        FEntries.emplace_back(type, value);
    }

    std::size_t Count() const { return FEntries.size(); }
    CK_ATTRIBUTE_TYPE Type(std::size_t i) const { return FEntries.at(i).first; }
    const ByteString& Value(std::size_t i) const { return FEntries.at(i).second; }

    // The template as Cryptoki takes it, one record per entry in list order.
    std::vector<CK_ATTRIBUTE> Build() {
        std::vector<CK_ATTRIBUTE> out;
        out.reserve(FEntries.size());
        for (auto& entry : FEntries)
            out.push_back(CK_ATTRIBUTE{entry.first,
                                       entry.second.empty() ? nullptr : entry.second.data(),
                                       static_cast<CK_ULONG>(entry.second.size())});
        return out;
    }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, ByteString>> FEntries;
};

} // namespace qr
