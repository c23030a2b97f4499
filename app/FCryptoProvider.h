// The holder each flow creates before its token procedure: it names the
// token's PKCS#11 module.
#pragma once

#include "platform/Text.h"

namespace qr {

class FCryptoProvider {
public:
    virtual ~FCryptoProvider() = default;

    const UString& ModuleFileName() const { return moduleFileName_; }
    void SetModuleFileName(const UString& Name) { moduleFileName_ = Name; }

private:
    // The storage a token procedure opens on this module is owned by that
    // procedure alone, so that it is freed on every way out; the holder keeps
    // no pointer to it that could outlive it.
    UString moduleFileName_;
};

} // namespace qr
