// What the token subcommands share: the module name and the token clean-up.
#pragma once

#include "token/PKCS11CertStorage.h"
#include "token/TokenResources.h"
#include "tools/ToolSupport.h"

#include <string>

namespace qr::tool {

// The module used when --module is not given: the settings file's
// PKCS11_MODULE when present and not empty, else the default module name.
std::string DefaultModuleName();

// --module NAME, else DefaultModuleName().
std::string ModuleName(const Args& args);

// The required --slot N, a slot index (0 and up).
int SlotIndexOption(const Args& args);

// A storage opened on the module as the flows open it; on every way out the
// token clean-up closes it and gives back every module use.
class TokenScope {
public:
    explicit TokenScope(const std::string& module);

    TPKCS11CertStorage& Storage() { return resources_.Storage(); }
    // The clean-up, run here so that its own failure reaches the command.
    void Release() { resources_.Release(); }

private:
    TTokenResources resources_;
};

} // namespace qr::tool
