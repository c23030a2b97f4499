// The store subcommand against a SoftHSMv2 token: a key pair made by OpenSC's
// pkcs11-tool, a certificate for it issued by a test CA of the OpenSSL
// command line, and pkcs11-tool again to read back what was stored.
#include "pkcs11/SoftHSMToken.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <rapidjson/document.h>
#include <sys/wait.h>

using namespace qrtest;

namespace {

// 36 ASCII characters, as the RA's identifiers are.
const std::string kIdentifier = "6f1c2a9e-0b7d-4c55-9a31-2e8f4d7c1b00";

// pkcs11-tool takes and prints IDs as hex, so the 36-character identifier becomes 72 digits; its
// first character 6 turns into 36. The unsigned loop variable keeps the shift from giving a
// negative index for bytes above 7F.
std::string HexOf(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class StoreTool : public SoftHSMToken {
protected:
    void SetUp() override {
        SoftHSMToken::SetUp();
        // An assertion or a skip in the base class leaves only that function, so without this
        // check the commands below would run with no token.
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string d = dir.string();
        ASSERT_EQ(Run(P11("--login --pin " + std::string(kTokenPin) +
                          " --keypairgen --key-type rsa:2048 --id " + HexOf(kIdentifier) +
                          " --label " + kIdentifier)),
                  0);
        ASSERT_EQ(Run(P11("--read-object --type pubkey --id " + HexOf(kIdentifier) + " -o " + d +
                          "/pub.der")),
                  0);
        // Issue passes the key to openssl as PEM, while pkcs11-tool writes DER.
        ASSERT_EQ(
            Run("openssl pkey -pubin -inform DER -in " + d + "/pub.der -out " + d + "/pub.pem"), 0);
        ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d +
                      "/ca.key -subj '/CN=Test CA' -days 2 -out " + d + "/ca.pem"),
                  0);
        // The private key stays on the token, so the certificate is made from the exported public
        // key alone and signed by the test CA.
        ASSERT_EQ(Issue("token.pem", "pub.pem", "/C=PL/O=Quorvel/CN=Jan Kowalski"), 0);
        std::string out;
        // The store command takes a slot index, which can differ from run to run, so it is looked
        // up by the token label in the tool's own list.
        ASSERT_EQ(Capture(std::string(QR_TOOL_PATH) + " readers --module " + kSoftHSM, out), 0);
        rapidjson::Document readers;
        readers.Parse(out.c_str());
        for (const auto& s : readers["slots"].GetArray())
            if (s["token_present"].GetBool() && std::string(s["label"].GetString()) == kTokenLabel)
                slot = s["index"].GetInt();
        // The starting value -1 is still there if no slot carries the label.
        ASSERT_GE(slot, 0);
    }
    std::string P11(const std::string& args) const {
        return std::string("pkcs11-tool --module ") + kSoftHSM + " --token-label " + kTokenLabel +
               " " + args;
    }
    // A certificate from the test CA for the public key in pubkeyFile.
    int Issue(const std::string& file, const std::string& pubkeyFile, const std::string& subject) {
        // -force_pubkey puts the given key into the certificate without a request signed by its
        // owner, which lets one helper serve keys on the token and off it.
        const std::string d = dir.string();
        return Run("openssl x509 -new -force_pubkey " + d + "/" + pubkeyFile + " -subj '" +
                   subject + "' -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -days 1 -out " + d +
                   "/" + file);
    }
    // Error output is discarded, so out holds only what the command prints as its result. Input
    // comes from a file in the test folder or from /dev/null, so a command that asks for a PIN
    // gets an end of file instead of waiting.
    int Capture(const std::string& command, std::string& out, const char* input = nullptr) {
        std::string full = command + " 2>/dev/null";
        full += std::string(" <") + (input ? (dir / input).string() : "/dev/null");
        FILE* p = popen(full.c_str(), "r");
        out.clear();
        std::array<char, 4096> buf;
        std::size_t n;
        // Reads to the end before pclose, so that a long listing cannot block the command on a
        // full pipe.
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        const int status = pclose(p);
        // -1 stands for a command ended by a signal, which matches none of the expected exit
        // codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The pin argument names a file fed to standard input and is not the PIN itself; null gives an
    // empty input. The ID goes into the shell command unquoted, so it must not contain spaces or
    // shell characters.
    int Store(const std::string& id, const std::string& file, std::string& out,
              const char* pin = "pin") {
        return Capture(std::string(QR_TOOL_PATH) + " store --slot " + std::to_string(slot) +
                           " --id " + id + " --module " + kSoftHSM + " " + (dir / file).string(),
                       out, pin);
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream f(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The search goes on one character after each hit. For the texts counted here, which cannot
    // overlap themselves, this is the plain number of occurrences.
    int Count(const std::string& text, const std::string& what) const {
        int n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }

    int slot = -1;
};

TEST_F(StoreTool, StoresTheCertificateLinkedToItsKeyPair) {
    std::string out;
    ASSERT_EQ(Store(kIdentifier, "token.pem", out), 0) << out;
    EXPECT_EQ(out, "{\"result\":0,\"linked\":true}\n");

    const std::string d = dir.string();
    ASSERT_EQ(
        Run(P11("--read-object --type cert --id " + HexOf(kIdentifier) + " -o " + d + "/back.der")),
        0);
    // Both sides are compared as DER, because the token holds the certificate in that form and PEM
    // text could differ in its line breaks.
    ASSERT_EQ(Run("openssl x509 -in " + d + "/token.pem -outform DER -out " + d + "/want.der"), 0);
    EXPECT_EQ(ReadFile("back.der"), ReadFile("want.der")) << "reads back unchanged";

    std::string listing;
    // The login is needed to list the private key as well; without it, the counts of three below
    // would come out as two.
    ASSERT_EQ(Capture(P11("--login --pin " + std::string(kTokenPin) + " -O"), listing), 0);
    EXPECT_EQ(Count(listing, "Certificate Object"), 1);
    // One public key belongs to the base fixture's key pair and one to the pair from SetUp. A
    // third would mean that storing the certificate had added one.
    EXPECT_EQ(Count(listing, "Public Key Object"), 2) << "no public key derived from it\n"
                                                      << listing;
    // Certificate, public and private key: label and ID are the identifier.
    EXPECT_EQ(Count(listing, "label:      " + kIdentifier + "\n"), 3) << listing;
    EXPECT_EQ(Count(listing, "ID:         " + HexOf(kIdentifier) + "\n"), 3) << listing;
    EXPECT_NE(listing.find("subject:    DN: C=PL, O=Quorvel, CN=Jan Kowalski"), std::string::npos)
        << listing;
}

TEST_F(StoreTool, CertificateForAKeyNotOnTheTokenIsStoredUnlinked) {
    const std::string d = dir.string();
    // This key is made outside the token, so no object there can have its modulus. Storing must
    // still succeed with exit code 0 and report only that no link was made.
    ASSERT_EQ(Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d +
                  "/other.key"),
              0);
    ASSERT_EQ(Run("openssl pkey -in " + d + "/other.key -pubout -out " + d + "/other.pub"), 0);
    ASSERT_EQ(Issue("other.pem", "other.pub", "/CN=Somebody Else"), 0);
    std::string out;
    ASSERT_EQ(Store("no-key-here", "other.pem", out), 0) << out;
    EXPECT_EQ(out, "{\"result\":0,\"linked\":false}\n");
    std::string listing;
    ASSERT_EQ(Capture(P11("-O --type cert"), listing), 0);
    EXPECT_NE(listing.find("label:      no-key-here\n"), std::string::npos) << listing;

    // The key pair of the fixture has ID 0102 and no subject, but another
    // modulus: an ID that matches is not enough.
    ASSERT_EQ(Store("\x01\x02", "other.pem", out), 0) << out;
    // Linking therefore depends on the key itself and not just on the name it was stored under.
    EXPECT_EQ(out, "{\"result\":0,\"linked\":false}\n");
}

TEST_F(StoreTool, FailuresGiveTheCodeAndMessageOfTheInstallation) {
    struct Case {
        const char* what;
        std::string file;
        const char* pin;
        std::string output;
        int exit;
    };
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the tool reads it.
    std::ofstream(dir / "not.pem") << "no certificate here\n";
    // The markers and the Base64 are in order, so this input gets past the PEM step and fails only
    // when the certificate is read.
    std::ofstream(dir / "bad.pem") << "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n"
                                      "-----END CERTIFICATE-----\n";
    // The result is the token's own return value for a wrong PIN, 160 being CKR_PIN_INCORRECT, the
    // PEM error for a missing block, and a negative number for failures the tool finds itself.
    // Without a PIN there is no message at all.
    const Case cases[] = {
        {"wrong PIN", "token.pem", "wrong-pin",
         "{\"result\":160,\"linked\":false,\"message\":\"PKCS#11 error CKR_PIN_INCORRECT in "
         "function C_Login\"}\n",
         1},
        {"no PEM block", "not.pem", "pin",
         "{\"result\":7425,\"linked\":false,\"message\":\"Subject fields are empty\"}\n", 1},
        {"malformed DER", "bad.pem", "pin",
         "{\"result\":-2,\"linked\":false,\"message\":\"Invalid certificate data\"}\n", 1},
        {"no PIN given", "token.pem", nullptr, "{\"result\":-1,\"linked\":false}\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(Store(kIdentifier, c.file, out, c.pin), c.exit);
        EXPECT_EQ(out, c.output);
    }
    std::string listing;
    // Listed once after all the cases: if any of them had stored the certificate before failing,
    // the count would not be zero.
    ASSERT_EQ(Capture(P11("-O --type cert"), listing), 0);
    EXPECT_EQ(Count(listing, "Certificate Object"), 0) << "nothing was stored";

    std::string out;
    // Exit code 2 shows that the arguments were rejected as such, before any module or slot was
    // needed.
    EXPECT_EQ(Capture(std::string(QR_TOOL_PATH) + " store --slot 0 cert.pem", out), 2)
        << "--id is required";
    EXPECT_EQ(Capture(std::string(QR_TOOL_PATH) + " store --slot 0 --id x", out), 2)
        << "FILE is required";
}

} // namespace
