// Loading SoftHSMv2 through the module list in a process that links libcurl,
// as the agent does: libcurl's dependencies put p11-kit, which exports
// C_GetFunctionList too, into the global symbol scope. Only our module may
// end up in the process, and it leaves with the clean-up.
#include "pkcs11/SoftHSMToken.h"
#include "token/PKCS11CertStorage.h"
#include "token/TokenResources.h"

#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace qr;
using namespace qrtest;

namespace {

// The files mapped into this process, each once.
std::set<std::string> MappedFiles() {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos)
            files.insert(line.substr(slash));
    }
    return files;
}

std::set<std::string> Matching(const std::set<std::string>& files, const std::string& part) {
    std::set<std::string> out;
    for (const auto& f : files)
        if (f.find(part) != std::string::npos)
            out.insert(f);
    return out;
}

class ModuleIsolation : public SoftHSMToken {};

TEST_F(ModuleIsolation, OnlyOurModuleIsLoadedBesideLibcurl) {
    // libcurl is really part of this process, and with it the library that
    // exports a second C_GetFunctionList.
    ASSERT_NE(curl_version(), nullptr);
    ASSERT_FALSE(Matching(MappedFiles(), "libp11-kit.so").empty());

    auto storage = std::make_unique<TPKCS11CertStorage>();
    storage->SetDLLName(Utf8ToUtf16(kSoftHSM));
    storage->Open();
    ASSERT_GE(storage->Module()->GetSlotCount(), 1u);
    const std::set<std::string> loaded = MappedFiles();
    // One copy of SoftHSM (its path, a link, resolved as the maps name it).
    EXPECT_EQ(Matching(loaded, "libsofthsm2.so"),
              std::set<std::string>{std::filesystem::canonical(kSoftHSM).string()});
    for (const char* other : {"opensc-pkcs11", "p11-kit-proxy", "p11-kit-trust", "/pkcs11/"})
        EXPECT_EQ(Matching(loaded, other), std::set<std::string>{}) << other;

    ReleaseTokenResources(storage);
    EXPECT_EQ(Matching(MappedFiles(), "libsofthsm2.so"), std::set<std::string>{})
        << "the clean-up unloads the module";
}

} // namespace
