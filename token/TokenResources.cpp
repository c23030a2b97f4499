#include "token/TokenResources.h"

#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"

#include <utility>

namespace qr {

void ReleaseTokenResources(std::unique_ptr<TPKCS11CertStorage>& Storage) {
    if (Storage) {
        Storage->Close();
        Storage.reset();
    }
    // The default provider is told first, so that it does not keep naming a
    // module that the loop below is about to unload.
    PKCS11CryptoProvider().ReleaseModule();
    TPKCS11ModuleList& list = ModuleList();
    for (std::size_t i = 0; i < list.GetModuleCount(); ++i)
        list.UnloadModule(list.GetModules(i));
}

TTokenResources::TTokenResources(const UString& ModuleFileName)
    : storage_(std::make_unique<TPKCS11CertStorage>()) {
    storage_->SetDLLName(ModuleFileName);
}

TTokenResources::TTokenResources(TTokenResources&& Other) noexcept
    : storage_(std::move(Other.storage_)), held_(std::exchange(Other.held_, false)) {}

TTokenResources& TTokenResources::operator=(TTokenResources&& Other) noexcept {
    if (this != &Other) {
        TTokenResources old(std::move(*this));
        storage_ = std::move(Other.storage_);
        held_ = std::exchange(Other.held_, false);
    }
    return *this;
}

TTokenResources::~TTokenResources() {
    if (!held_)
        return;
    try {
        Release();
    } catch (...) {
        // Already leaving, possibly with another failure.
    }
}

void TTokenResources::Release() {
    held_ = false;
    ReleaseTokenResources(storage_);
}

} // namespace qr
