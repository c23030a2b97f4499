// The token resources one procedure holds: the certificate storage it opens
// on a module and, through it, the module uses of the global module list.
// They are given back together, in one order, on every way out.
#pragma once

#include "platform/Text.h"

#include <memory>

namespace qr {

class TPKCS11CertStorage;

// The clean-up that ends every use of a storage: closes it (logging out of
// and closing its sessions), frees it, then gives back every module use
// listed in the global module list, the default token provider's included,
// so that each library is finalised and unloaded. Failures of the clean-up
// itself reach the caller.
void ReleaseTokenResources(std::unique_ptr<TPKCS11CertStorage>& Storage);

// Holds a storage named after a module (not yet opened) and runs
// ReleaseTokenResources when released or destroyed. Move-only; a moved-from
// guard holds nothing and gives nothing back.
class TTokenResources {
public:
    explicit TTokenResources(const UString& ModuleFileName);
    TTokenResources(TTokenResources&& Other) noexcept;
    TTokenResources& operator=(TTokenResources&& Other) noexcept;
    TTokenResources(const TTokenResources&) = delete;
    TTokenResources& operator=(const TTokenResources&) = delete;
    // Gives the resources back unless Release already did; a failure of the
    // clean-up is swallowed here, as the guard may be leaving with another.
    ~TTokenResources();

    TPKCS11CertStorage& Storage() const { return *storage_; }

    // Gives the resources back now; a failure of the clean-up reaches the
    // caller. Afterwards the guard holds nothing.
    void Release();

private:
    std::unique_ptr<TPKCS11CertStorage> storage_;
    bool held_ = true;
};

} // namespace qr
