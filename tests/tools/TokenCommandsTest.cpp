// The tool's token subcommands, run as a process against a SoftHSMv2 token;
// readers is compared with what OpenSC's pkcs11-tool reports.
#include "pkcs11/SoftHSMToken.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <rapidjson/document.h>
#include <sstream>
#include <sys/wait.h>

using namespace qrtest;

namespace {

// Fixture for the tests below: Tool builds a command line, Capture runs it through the shell and
// returns the exit code, and Parse turns the printed JSON into a document. The base class supplies
// the token, its PIN files and the temporary folder dir.
class ToolOnSoftHSM : public SoftHSMToken {
protected:
    // Runs a command, standard input from a file of the temporary folder.
    int Capture(const std::string& command, std::string& out, const char* input = nullptr) {
        // The redirection goes at the very end, so a test that wants standard error must wrap its
        // command in parentheses and redirect it inside them; the inner redirection then wins.
        std::string full = command + " 2>/dev/null";
        if (input)
            full += " <" + (dir / input).string();
        FILE* p = popen(full.c_str(), "r");
        out.clear();
        std::array<char, 4096> buf;
        std::size_t n;
        // Reading to end of file before pclose lets the child finish writing, however much it
        // prints; stopping early could end it by SIGPIPE and spoil the exit code.
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        const int status = pclose(p);
        // -1 stands for a shell that did not exit normally, so it can't be mistaken for the codes
        // 0, 1 and 2 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The module option comes last, so callers may still append options such as --login to the
    // result. A test that needs another module, or none, builds its command by hand.
    std::string Tool(const std::string& args) {
        return std::string(QR_TOOL_PATH) + " " + args + " --module " + kSoftHSM;
    }
    static rapidjson::Document Parse(const std::string& text) {
        rapidjson::Document d;
        d.Parse(text.c_str());
        // EXPECT and not ASSERT, since ASSERT needs a function returning void: the test goes on
        // after a parse error and the failure shows the raw text.
        EXPECT_FALSE(d.HasParseError()) << text;
        return d;
    }
    int TokenSlotIndex(const rapidjson::Document& readers) {
        // The result is the slot's "index", which --slot takes, not its "id". token_present is
        // tested first, so a label is read just from slots that hold a token; -1 means no match.
        for (const auto& s : readers["slots"].GetArray())
            if (s["token_present"].GetBool() && std::string(s["label"].GetString()) == kTokenLabel)
                return s["index"].GetInt();
        return -1;
    }
};

// "Slot N (0xID): description" and "  key   : value" lines, per slot id.
std::map<unsigned long, std::map<std::string, std::string>>
ParsePkcs11ToolList(const std::string& text) {
    std::map<unsigned long, std::map<std::string, std::string>> slots;
    std::istringstream in(text);
    std::string line;
    unsigned long current = 0;
    bool inSlot = false;
    while (std::getline(in, line)) {
        if (line.rfind("Slot ", 0) == 0) {
            // For "Slot 0 (0x1a): Foo", open is 7 and close is 12: the two characters from 10 on,
            // "1a", are read as hexadecimal to give id 26, and the description starts at 15, past
            // "): ".
            const auto open = line.find("(0x"), close = line.find("):");
            current = std::stoul(line.substr(open + 3, close - open - 3), nullptr, 16);
            slots[current]["description"] = line.substr(close + 3);
            inSlot = true;
        } else if (auto colon = line.find(':'); inSlot && colon != std::string::npos) {
            // The first colon splits the line, so a value may hold colons itself. Lines ahead of
            // the first slot are skipped through inSlot, as they belong to no id.
            std::string key = line.substr(0, colon);
            // Both ends of the key are trimmed because the tool pads keys into a column: "  token
            // label   " becomes "token label". Of the value just the leading spaces go, and an
            // empty value stays an empty string.
            key.erase(0, key.find_first_not_of(' '));
            key.erase(key.find_last_not_of(' ') + 1);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            slots[current][key] = value;
        }
    }
    return slots;
}

TEST_F(ToolOnSoftHSM, ReadersAgreesWithPkcs11Tool) {
    std::string out, reference;
    ASSERT_EQ(Capture(Tool("readers"), out), 0) << out;
    ASSERT_EQ(Capture(std::string("pkcs11-tool --module ") + kSoftHSM + " -L", reference), 0);
    const auto expected = ParsePkcs11ToolList(reference);
    auto d = Parse(out);
    EXPECT_STREQ(d["module"].GetString(), kSoftHSM);
    EXPECT_STREQ(d["description"].GetString(), "Implementation of PKCS11");
    // GetArray returns a small view by value; the reference keeps that view alive, but its
    // elements belong to d, which must outlive the loop.
    const auto& slots = d["slots"].GetArray();
    // Equal counts here and the lookup by id below together rule out both missing and extra slots,
    // whatever order the two programs list them in.
    ASSERT_EQ(slots.Size(), expected.size());
    for (const auto& s : slots) {
        const auto it = expected.find(s["id"].GetUint64());
        ASSERT_NE(it, expected.end()) << "slot id " << s["id"].GetUint64();
        const auto& e = it->second;
        EXPECT_EQ(s["description"].GetString(), e.at("description"));
        // pkcs11-tool shows no token fields for the spare uninitialised token.
        if (!s["token_present"].GetBool() || !e.count("token label")) {
            // On this path an uninitialised token must still have its "token state" line in the
            // reference, while an empty slot must have none.
            EXPECT_EQ(e.count("token state"), s["token_present"].GetBool() ? 1u : 0u);
            continue;
        }
        EXPECT_EQ(s["label"].GetString(), e.at("token label"));
        EXPECT_EQ(s["token_manufacturer"].GetString(), e.at("token manufacturer"));
        EXPECT_EQ(s["model"].GetString(), e.at("token model"));
        EXPECT_EQ(s["serial"].GetString(), e.at("serial num"));
        if (std::string(s["label"].GetString()) == kTokenLabel) {
            EXPECT_EQ(s["max_rsa_bits"].GetInt(), 16384);
            bool rsa = false;
            // One entry must match both type and maximum, so a 16384 limit on some other mechanism
            // does not satisfy the check.
            for (const auto& mech : s["mechanisms"].GetArray())
                rsa = rsa || (mech["type"].GetUint() == 1 && mech["max"].GetUint() == 16384);
            EXPECT_TRUE(rsa) << "CKM_RSA_PKCS with its key sizes";
        }
    }
}

TEST_F(ToolOnSoftHSM, ObjectsBeforeAndAfterLogin) {
    std::string out;
    ASSERT_EQ(Capture(Tool("readers"), out), 0);
    const int index = TokenSlotIndex(Parse(out));
    ASSERT_GE(index, 0);
    const std::string objects = Tool("objects --slot " + std::to_string(index));

    // Without a login PKCS#11 hides private objects, so the public key alone is expected; the
    // listing after the login must add the private key to it.
    ASSERT_EQ(Capture(objects, out), 0) << out;
    auto before = Parse(out);
    ASSERT_EQ(before["objects"].Size(), 1u);
    EXPECT_STREQ(before["objects"][0]["type"].GetString(), "public key");
    EXPECT_EQ(before["objects"][0]["class"].GetInt(), 2);
    EXPECT_STREQ(before["objects"][0]["id"].GetString(), "0102");
    EXPECT_STREQ(before["objects"][0]["label"].GetString(), "qr-key");

    ASSERT_EQ(Capture(objects + " --login", out, "pin"), 0) << out;
    auto after = Parse(out);
    ASSERT_EQ(after["objects"].Size(), 2u);
    int privateKeys = 0;
    // Each comparison adds 0 or 1. With two objects and exactly one private key, a listing that
    // repeated the private key would fail.
    for (const auto& o : after["objects"].GetArray())
        privateKeys += std::string(o["type"].GetString()) == "private key";
    EXPECT_EQ(privateKeys, 1);

    // For objects the error JSON goes to standard output, and the whole text is compared, so
    // nothing of a listing may come before it.
    ASSERT_EQ(Capture(objects + " --login", out, "wrong-pin"), 1);
    EXPECT_EQ(out, "{\"error\":\"PKCS#11 error CKR_PIN_INCORRECT in function C_Login\","
                   "\"code\":160}\n");
}

// A listing cut at its bound is not the token's whole list: the tool says so
// instead of printing the first 8192 as if they were all.
TEST_F(ToolOnSoftHSM, AnEndlessObjectSearchIsAnErrorNamingTheBound) {
    std::string out;
    ASSERT_EQ(Capture(Tool("readers"), out), 0);
    const std::string slot = std::to_string(TokenSlotIndex(Parse(out)));
    // Built by hand because Tool would append the SoftHSM module. The tool loads QR_P11LIE here,
    // while the environment names SoftHSM to it; the slot index found on SoftHSM is reused, so
    // both must number slots alike.
    const std::string lie = std::string("QR_LIE=repeating-find QR_LIE_MODULE=") + kSoftHSM + " " +
                            QR_TOOL_PATH + " objects --slot " + slot + " --module " + QR_P11LIE;
    const std::string error = "{\"error\":\"PKCS#11 module reported more objects than 8192 in "
                              "function C_FindObjects\",\"code\":5}\n";
    EXPECT_EQ(Capture(lie, out), 1);
    // Comparing the complete output shows that no partial listing was printed ahead of the error.
    EXPECT_EQ(out, error);
    EXPECT_EQ(Capture(lie + " --login", out, "pin"), 1) << "the listing after the login is cut too";
    EXPECT_EQ(out, error);
}

TEST_F(ToolOnSoftHSM, FailuresAreReportedAsJson) {
    std::string out;
    EXPECT_EQ(Capture(Tool("objects --slot 99"), out), 1);
    auto d = Parse(out);
    EXPECT_TRUE(d.HasMember("error"));
    // Just the start of the message is compared below, which leaves the text after it free to
    // differ between systems.
    EXPECT_EQ(Capture(std::string(QR_TOOL_PATH) + " readers --module /nonexistent/lib.so", out), 1);
    EXPECT_EQ(out.rfind("{\"error\":\"PKCS#11 provider DLL could not be found or loaded", 0), 0u)
        << out;
    // Exit code 2 marks a wrong command line, as against 1 for a command that was understood but
    // failed.
    EXPECT_EQ(Capture(std::string(QR_TOOL_PATH) + " objects", out), 2) << "--slot is required";
}

TEST_F(ToolOnSoftHSM, ModuleComesFromTheSettingsWhenNotGiven) {
    const auto conf = dir / "conf";
    std::filesystem::create_directories(conf / "VELDANORIX");
    {
        std::ofstream ini(conf / "VELDANORIX" / "veldan.ini");
        // Section and key are in lower case with a quoted value here, and in upper case further
        // down, so both spellings must be read. The enclosing block closes the stream, putting the
        // text on disk before the tool starts.
        ini << "[config]\npkcs11_module = \"" << kSoftHSM << "\"\n";
    }
    // A shell assignment in front of the command holds for that one process, so the test's own
    // environment is untouched.
    const std::string env = "XDG_CONFIG_DIRS=" + conf.string() + " ";
    std::string out;
    ASSERT_EQ(Capture(env + QR_TOOL_PATH + " readers", out), 0) << out;
    // Finding the test token's label proves that the module named in the settings was loaded, not
    // merely some module.
    EXPECT_GE(TokenSlotIndex(Parse(out)), 0) << out;

    // An empty key falls back to the default module, which is not installed here.
    {
        std::ofstream ini(conf / "VELDANORIX" / "veldan.ini");
        ini << "[CONFIG]\nPKCS11_MODULE=\n";
    }
    EXPECT_EQ(Capture(env + QR_TOOL_PATH + " readers", out), 1);
    EXPECT_NE(out.find("PKCS#11 provider DLL could not be found or loaded"), std::string::npos)
        << out;
}

TEST_F(ToolOnSoftHSM, RequestPrintsPEMOrTheFailureWithItsCode) {
    std::string out;
    ASSERT_EQ(Capture(Tool("readers"), out), 0);
    const std::string slot = std::to_string(TokenSlotIndex(Parse(out)));
    // Standard error to a file of its own; Capture drops what is left.
    const std::string request = "(" +
                                Tool("request --slot " + slot + " --id ab --subject /CN=Jan") +
                                " 2>" + (dir / "err").string() + ")";

    // The failures, as the request flow would report them: the token's code,
    // or -1 when no reader is chosen or no PIN given.
    std::ofstream(dir / "no-pin").close();
    // Each row is run with the named file as the PIN input. The empty file gives "no PIN given",
    // and index 99 fails although its PIN is right.
    const struct {
        std::string slot;
        const char* pin;
        const char* error;
    } failures[] = {
        {slot, "wrong-pin",
         "{\"error\":\"PKCS#11 error CKR_PIN_INCORRECT in function C_Login\",\"code\":160}"},
        {slot, "no-pin", "{\"error\":\"no PIN given\",\"code\":-1}"},
        {"99", "pin", "{\"error\":\"no slot at index 99\",\"code\":-1}"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.error);
        const std::string run = "(" +
                                Tool("request --slot " + f.slot + " --id ab --subject /CN=Jan") +
                                " 2>" + (dir / "err").string() + ")";
        EXPECT_EQ(Capture(run, out, f.pin), 1);
        // Request keeps its errors off standard output, so output redirected to a file holds a
        // request or nothing. The shell truncates the err file on each run, so the line read next
        // is from this one.
        EXPECT_EQ(out, "") << "nothing on standard output";
        std::ifstream err(dir / "err");
        std::string line;
        std::getline(err, line);
        EXPECT_EQ(line, f.error);
    }

    ASSERT_EQ(Capture(request, out, "pin"), 0) << out;
    EXPECT_EQ(out.rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n", 0), 0u) << out;
    // The temporary stream is closed at the end of this statement, so openssl finds the whole
    // file.
    std::ofstream(dir / "req.pem") << out;
    std::string verify;
    // The parentheses matter: without them the redirection added by Capture would override 2>&1
    // and lose a verdict written to standard error.
    Capture("(openssl req -verify -noout -in " + (dir / "req.pem").string() + " 2>&1)", verify);
    EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;

    EXPECT_EQ(Capture(std::string(QR_TOOL_PATH) + " request --slot 0 --id ab", out), 2)
        << "--subject is required";
}

TEST_F(ToolOnSoftHSM, RequestSignsWithSHA256OnAskingOrAsTheSettingsSay) {
    std::string out;
    ASSERT_EQ(Capture(Tool("readers"), out), 0);
    const std::string slot = std::to_string(TokenSlotIndex(Parse(out)));
    const auto conf = dir / "conf";
    std::filesystem::create_directories(conf / "VELDANORIX");
    const auto writeSettings = [&](const std::string& hash) {
        std::ofstream(conf / "VELDANORIX" / "veldan.ini")
            << "[CONFIG]\nREQUEST_HASH=" << hash << "\n";
    };
    const std::string env = "XDG_CONFIG_DIRS=" + conf.string() + " ";
    const auto request = [&](const std::string& id, const std::string& options) {
        return env +
               Tool("request --slot " + slot + " --id " + id + " --subject /CN=Jan " + options);
    };

    // The rows show the option winning over the settings in both directions, and the settings
    // deciding alone when no option is given, in lower case too.
    const struct {
        const char* settings;
        const char* options;
        const char* algorithm;
    } cases[] = {
        {"SHA1", "--hash sha256", "sha256WithRSAEncryption"},
        {"sha256", "", "sha256WithRSAEncryption"},
        {"SHA256", "--hash sha1", "sha1WithRSAEncryption"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " " + c.options);
        writeSettings(c.settings);
        // Ids run h1, h2, h3, one for each case, so the key pairs can be told apart in the listing
        // at the end.
        ASSERT_EQ(Capture(request("h" + std::to_string(++n), c.options), out, "pin"), 0) << out;
        std::ofstream(dir / "req.pem") << out;
        std::string text;
        Capture("(openssl req -verify -text -noout -in " + (dir / "req.pem").string() + " 2>&1)",
                text);
        EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
        EXPECT_NE(text.find("Signature Algorithm: " + std::string(c.algorithm)), std::string::npos)
            << text;
    }

    // An unknown hash in an option is a usage error with code 2; the same kind of fault in the
    // settings gives 1 below.
    EXPECT_EQ(Capture(request("h9", "--hash md5"), out, "pin"), 2);
    // A value the agent would refuse at start is refused here, before the token.
    writeSettings("SHA-256");
    EXPECT_EQ(Capture(request("h9", ""), out, "pin"), 1);
    EXPECT_NE(out.find("klucza REQUEST_HASH"), std::string::npos) << out;
    std::string objects;
    Capture("pkcs11-tool --module " + std::string(kSoftHSM) + " --token-label " + kTokenLabel +
                " --login --pin " + kTokenPin + " -O 2>/dev/null",
            objects);
    // Ids are listed as the hexadecimal of their characters: "h1" is 6831 and "h9" is 6839.
    // Finding h1 first proves that the listing worked, so the absence of h9 means both refused
    // runs created no key.
    EXPECT_NE(objects.find("ID:         6831\n"), std::string::npos) << objects;
    EXPECT_EQ(objects.find("ID:         6839\n"), std::string::npos) << "no key pair for \"h9\"";
}

} // namespace
