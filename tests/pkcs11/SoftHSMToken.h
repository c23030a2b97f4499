// A SoftHSMv2 token in a temporary folder: initialised with softhsm2-util,
// holding one RSA key pair made by OpenSC's pkcs11-tool.
#pragma once

#include "platform/Text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace qrtest {

inline const char* const kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";
inline const char* const kTokenLabel = "qr-storage";
// A throwaway PIN of a token that lives only in the test's temporary folder.
inline const char* const kTokenPin = "4711";

// The index of the test token's slot in a loaded module's list, or -1. A
// template, so that the tool's tests, which only run programs, need no
// Cryptoki headers.
template <typename Module> int TokenSlotIndex(Module& module) {
    for (std::size_t i = 0; i < module.GetSlotCount(); ++i)
        if (module.GetSlot(i)->TokenPresent() &&
            module.GetSlot(i)->TokenLabel() == qr::Utf8ToUtf16(kTokenLabel))
            return static_cast<int>(i);
    return -1;
}

class SoftHSMToken : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSoftHSM))
            GTEST_SKIP() << "SoftHSMv2 is not installed";
        char tmpl[] = "/tmp/qr-storage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directory(dir / "tokens");
        std::ofstream(dir / "softhsm2.conf")
            << "directories.tokendir = " << (dir / "tokens").string() << "\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
        // The PIN goes through a file of the temporary folder, not a command line
        // of ours; the two set-up tools only take it as an argument.
        ASSERT_EQ(Run(std::string("softhsm2-util --init-token --free --label ") + kTokenLabel +
                      " --pin " + kTokenPin + " --so-pin 5678"),
                  0);
        ASSERT_EQ(Run(std::string("pkcs11-tool --module ") + kSoftHSM + " --token-label " +
                      kTokenLabel + " --login --pin " + kTokenPin +
                      " --keypairgen --key-type rsa:1024 --id 0102 --label qr-key"),
                  0);
        std::ofstream(dir / "pin") << kTokenPin << "\n";
        std::ofstream(dir / "wrong-pin") << "0000\n";
    }
    void TearDown() override {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    int Run(const std::string& command) {
        return std::system((command + " >" + (dir / "setup.log").string() + " 2>&1").c_str());
    }

    std::filesystem::path dir;
};

} // namespace qrtest
