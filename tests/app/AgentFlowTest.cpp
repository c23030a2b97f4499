// The agent executable as the desktop starts it: a vdn:// link, the console
// front end answered on standard input, a SoftHSMv2 token in a temporary
// folder and the test RA over HTTP on loopback. Each case checks what the RA
// received, what the user was shown and that the process ended with 0.
//
// With QR_WINE_AGENT set (./run windows-test), the same cases run the Windows
// agent under wine instead, through its console front end, on the soft token
// DLL that QR_AGENT_FLOW_MODULE names; this program, the RA and OpenSSL stay
// on the Linux side, and the soft token's shared object (QR_SOFT_TOKEN_SO)
// reads the token folder the DLL writes. Cases whose module exists on Linux
// only (SoftHSMv2's spare reader, pkcs11-spy, the forwarding and lying test
// modules) are skipped there.
#include "platform/Text.h"
#include "support/Process.h"
#include "support/RAServer.h"
#include "support/TestEnv.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <rapidjson/document.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qr::test;

const char* const kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";

// The module the flows run on: SoftHSMv2, or the one QR_AGENT_FLOW_MODULE
// names (the tests' own soft token, a second independent module).
std::string Module() {
    const char* other = std::getenv("QR_AGENT_FLOW_MODULE");
    return other && *other ? other : kSoftHSM;
}
bool OnSoftHSM() {
    return Module() == kSoftHSM;
}

std::string EnvOr(const char* name, const std::string& otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? v : otherwise;
}

// The Windows agent under wine, or empty.
std::string WineAgent() {
    return EnvOr("QR_WINE_AGENT", "");
}
bool UnderWine() {
    return !WineAgent().empty();
}
std::string Wine() {
    return EnvOr("QR_WINE", "wine");
}
// A Linux path as Windows programs under wine see it.
std::string WinPath(const std::string& path) {
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}
// The module for pkcs11-tool, on the Linux side.
std::string LinuxModule() {
    return UnderWine() ? EnvOr("QR_SOFT_TOKEN_SO", "") : Module();
}

// The settings the agent reads: below XDG_CONFIG_DIRS on Linux, in the wine
// prefix's common application data folder on Windows (module paths as
// Windows paths there).
void WriteAgentSettings(const TempDir& dir, const std::string& request, const std::string& install,
                        const std::string& status, const std::string& module,
                        const std::string& moreLines = "") {
    std::string ini = "[CONFIG]\nURL_REQUEST=" + request + "\nURL_INSTALL=" + install +
                      "\nURL_INSTALL_STATUS=" + status + "\n" + moreLines;
    if (!module.empty())
        ini +=
            "PKCS11_MODULE=" + (UnderWine() && module[0] == '/' ? WinPath(module) : module) + "\n";
    if (UnderWine()) {
        const std::filesystem::path folder =
            std::filesystem::path(EnvOr("WINEPREFIX", EnvOr("HOME", "") + "/.wine")) /
            "drive_c/ProgramData/VELDANORIX";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "veldan.ini", std::ios::binary | std::ios::trunc) << ini;
    }
    dir.Write("xdg/VELDANORIX/veldan.ini", ini);
}

// Runs the agent (under wine when asked) with these arguments; `agent`
// replaces the usual one.
ProcessResult RunAgent(const TempDir& dir, const std::vector<std::string>& args, EnvChanges env,
                       const std::string& input, const std::string& agent = "",
                       const std::string& cwd = "", const WhileRunning& whileRunning = {}) {
    env.emplace("QR_UI", "console");
    env.emplace("XDG_CONFIG_DIRS", (dir.Path() / "xdg").string());
    if (!UnderWine())
        return RunProgram(agent.empty() ? QR_AGENT_PATH : agent, args, env, input,
                          std::chrono::seconds(60), whileRunning);
    // The soft token DLL reads its folder as a Windows path.
    if (const char* folder = std::getenv("QR_SOFT_TOKEN_DIR");
        folder && !env.count("QR_SOFT_TOKEN_DIR"))
        env["QR_SOFT_TOKEN_DIR"] = WinPath(folder);
    std::vector<std::string> wineArgs = {agent.empty() ? WineAgent() : agent};
    wineArgs.insert(wineArgs.end(), args.begin(), args.end());
    // wine becomes the Windows process: `whileRunning` gets the agent's ID.
    if (cwd.empty())
        return RunProgram(Wine(), wineArgs, env, input, std::chrono::seconds(180), whileRunning);
    std::string command = "cd '" + cwd + "' && exec '" + Wine() + "'";
    for (const std::string& a : wineArgs)
        command += " '" + a + "'";
    return RunProgram("/bin/sh", {"-c", command}, env, input, std::chrono::seconds(180));
}
const char* const kSpy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
const char* const kTokenLabel = "qr-agent";
// A throwaway PIN of a token that lives only in the test's folder; distinctive
// enough that finding it in any output or memory means it leaked. Long enough
// that its tail outlives what an allocator writes at the start of a block it
// frees (AddressSanitizer 8 bytes, wine's heap 16).
const std::string kPin = "592647301845296738104657";

std::string HexOf(const std::string& bytes) {
    return qr::ToHex(qr::ToBytes(bytes));
}

std::string Text(const qr::ByteString& b) {
    return std::string(b.begin(), b.end());
}

// The stderr lines of a console run.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string RequestBody(const std::string& rawId, const std::string& csr, int code) {
    return "{  \"id\" : \"" + rawId + "\",  \"CSR\" : \"" + csr + "\",  \"Error\" : \"" +
           std::to_string(code) + "\" }";
}

std::string FetchBody(const std::string& id) {
    return "{\n\t\t\t\t \"UID\":\"" + id + "\"\n\t\t\t\t }";
}

std::string StatusBody(const std::string& id, int code) {
    return "{\n\t\t\t\t \"id\":\"" + id + "\",\n\t\t\t\t \"error\":\"" + std::to_string(code) +
           "\"\n\t\t\t\t }";
}

class AgentFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(Module()))
            GTEST_SKIP() << Module() << " is not installed";
        dir_ = std::make_unique<TempDir>();
        if (!OnSoftHSM()) {
            // The soft token makes its one token, with this label and PIN, on
            // first use of an empty folder.
            softToken_.push_back(
                std::make_unique<ScopedEnv>("QR_SOFT_TOKEN_DIR", (Dir() / "soft").string()));
            softToken_.push_back(std::make_unique<ScopedEnv>("QR_SOFT_TOKEN_LABEL", kTokenLabel));
            softToken_.push_back(std::make_unique<ScopedEnv>("QR_SOFT_TOKEN_PIN", kPin));
        } else {
            ASSERT_NO_FATAL_FAILURE(InitSoftHSM());
        }
        ra_ = std::make_unique<RAServer>(*dir_);
        Answer(R"({"default": {"status": 200, "body": "OK"}})");
        WriteSettings(Module(), ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
        tokenItem_ = FindTokenItem();
        ASSERT_GT(tokenItem_, 0) << "the token's reader is not listed";
    }

    void InitSoftHSM() {
        std::filesystem::create_directory(Dir() / "tokens");
        std::ofstream(Dir() / "softhsm2.conf")
            << "directories.tokendir = " << (Dir() / "tokens").string() << "\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
        softhsmConf_ =
            std::make_unique<ScopedEnv>("SOFTHSM2_CONF", (Dir() / "softhsm2.conf").string());
        // softhsm2-util and pkcs11-tool take the throwaway PIN only as an
        // argument; ours reads it from standard input.
        ASSERT_EQ(Sh(std::string("softhsm2-util --init-token --free --label ") + kTokenLabel +
                     " --pin " + kPin + " --so-pin 5678"),
                  0);
    }

    const std::filesystem::path& Dir() const { return dir_->Path(); }

    int Sh(const std::string& command) const {
        return RunShell(command + " >>" + (Dir() / "setup.log").string() + " 2>&1").exitCode;
    }
    std::string ShOut(const std::string& command) const {
        return RunShell(command + " 2>>" + (Dir() / "setup.log").string()).out;
    }
    std::string P11(const std::string& args) const {
        return "pkcs11-tool --module " + LinuxModule() + " --token-label " + kTokenLabel + " " +
               args;
    }

    void WriteSettings(const std::string& module, const std::string& request,
                       const std::string& install, const std::string& status,
                       const std::string& moreLines = "") const {
        WriteAgentSettings(*dir_, request, install, status, module, moreLines);
    }
    // The RA's addresses of SetUp, with these lines added.
    void WriteSettings(const std::string& module, const std::string& moreLines) const {
        WriteSettings(module, ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"),
                      moreLines);
    }
    void Answer(const std::string& config) const { ra_->Configure(config); }
    // The fetch answers with this "Cert" (and "Status" "0").
    void AnswerCert(const std::string& cert) const {
        Answer(R"({"routes": {"/install": {"body": "{\"Status\":\"0\",\"Cert\":\")" + cert +
               R"(\"}"}}, "default": {"body": "OK"}})");
    }

    // Runs the agent with the link; the console front end reads `input`.
    ProcessResult Agent(const std::string& link, const std::string& input,
                        const EnvChanges& extra = {}, const WhileRunning& whileRunning = {}) const {
        EnvChanges env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
        for (const auto& [k, v] : extra)
            env[k] = v;
        ProcessResult run = RunAgent(*dir_, {link}, env, input, "", "", whileRunning);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.find(kPin), std::string::npos) << "the PIN reached standard output";
        EXPECT_EQ(run.err.find(kPin), std::string::npos) << "the PIN reached standard error";
        return run;
    }
    // The console answers that pick the token's reader and give this PIN.
    std::string Choose(const std::string& pin = kPin) const {
        return std::to_string(tokenItem_) + "\n" + pin + "\n";
    }

    // The 1-based item of the token's reader, as the reader list shows it.
    int FindTokenItem() const {
        const std::string out =
            UnderWine() ? ShOut("QR_SOFT_TOKEN_DIR='" + WinPath(EnvOr("QR_SOFT_TOKEN_DIR", "")) +
                                "' " + Wine() + " " + EnvOr("QR_WINE_TOOL", "") +
                                " readers --module '" + WinPath(Module()) + "'")
                        : ShOut(std::string(QR_TOOL_PATH) + " readers --module " + Module());
        rapidjson::Document readers;
        readers.Parse(out.c_str());
        if (!readers.IsObject() || !readers.HasMember("slots"))
            return -1;
        for (const auto& s : readers["slots"].GetArray())
            if (s["token_present"].GetBool() && std::string(s["label"].GetString()) == kTokenLabel)
                return s["index"].GetInt() + 1;
        return -1;
    }

    std::vector<RecordedRequest> Requests() const { return ra_->Requests(); }

    // Runs the agent while the RA holds its answer to the post to `path`
    // (which `config` routes with "hold_until": "@release"), and searches
    // the agent's memory meanwhile for the PIN (texts #1 and #2: the PIN and
    // the tail that a freed, unwiped copy keeps), and, to show that it read
    // the right process, for the identifier `control` from the link (#3),
    // then for `alsoSecret` (#4) when given. `input` answers the console,
    // the token's reader and the PIN when empty. Returns the copies of the
    // secrets found, a line each.
    std::string PinCopiesWhileTheRAHolds(const std::string& link, std::string config,
                                         const std::string& path, const std::string& control,
                                         const std::string& input = "",
                                         const std::string& alsoSecret = "") {
        const std::string release = (Dir() / "release").string();
        config.replace(config.find("@release"), 8, release);
        Answer(config);
        ProcessResult search;
        const auto watch = [&](pid_t pid) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
            const auto posted = [&] {
                const auto r = Requests();
                return std::any_of(r.begin(), r.end(),
                                   [&](const RecordedRequest& q) { return q.path == path; });
            };
            while (!posted() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (posted())
                search = RunShell("python3 " + std::string(QR_TESTS_DIR) +
                                  "/support/find_in_memory.py " + std::to_string(pid) + " --pin " +
                                  kPin + " " + Quote(control) +
                                  (alsoSecret.empty() ? "" : " " + Quote(alsoSecret)));
            std::ofstream(release) << "";
        };
        // The soft token takes its PIN from the environment only when it
        // makes the token, which SetUp did: the agent's environment has none.
        Agent(link, input.empty() ? Choose() : input, {{"QR_SOFT_TOKEN_PIN", std::nullopt}}, watch);
        EXPECT_NE(search.exitCode, 2) << search.err;
        EXPECT_NE(search.out.find("text #3 "), std::string::npos)
            << "the identifier is not found either: not the agent's memory\n"
            << search.out << search.err;
        std::string copies;
        for (const std::string& line : Lines(search.out))
            if (line.find("text #3 ") == std::string::npos)
                copies += line + "\n";
        return copies;
    }

    // The token's objects, as pkcs11-tool lists them after login.
    std::string Objects() const { return ShOut(P11("--login --pin " + kPin + " -O")); }

    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ScopedEnv> softhsmConf_;
    std::vector<std::unique_ptr<ScopedEnv>> softToken_;
    std::unique_ptr<RAServer> ra_;
    int tokenItem_ = -1;
};

// ---- GENERATE

TEST_F(AgentFlow, GenerateSendsARequestSignedByTheKeyPairItMadeOnTheToken) {
    // Percent escapes: the token gets the decoded identifier, the RA the raw one.
    const std::string rawId = "Jan%20%C5%81-42";
    const std::string id = "Jan \xC5\x81-42";
    const ProcessResult run =
        Agent("vdn://GENERATE%7C%2FC%3DPL%2FO%3DFirma%2FCN%3D%C5%81ukasz%20Nowak%7C" + rawId + "/",
              Choose());

    const std::vector<std::string> lines = Lines(run.err);
    const std::vector<std::string> shown = {"Wybór dostawcy kryptograficznego...",
                                            "Generowanie wniosku certyfikacyjnego...",
                                            "Wybierz czytnik kart"};
    ASSERT_GE(lines.size(), 5u) << run.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), shown) << run.err;
    EXPECT_EQ(lines[2 + tokenItem_].find(std::to_string(tokenItem_) + ". "), 0u) << run.err;
    EXPECT_NE(lines[2 + tokenItem_].find(std::string(" Token:") + kTokenLabel + " [token]"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(lines[lines.size() - 2], "Kod PIN: ");
    EXPECT_EQ(lines.back(), "Zapis wniosku...");

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/request");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("User-Agent"), "KOLMERA Quorvel Riza");
    const std::string body = Text(requests[0].body);
    const std::string head = "{  \"id\" : \"" + rawId + "\",  \"CSR\" : \"";
    const std::string tail = "\",  \"Error\" : \"0\" }";
    ASSERT_EQ(body.compare(0, head.size(), head), 0) << body;
    ASSERT_EQ(body.compare(body.size() - tail.size(), tail.size(), tail), 0) << body;
    std::string csr = body.substr(head.size(), body.size() - head.size() - tail.size());
    EXPECT_EQ(csr.find('\n'), std::string::npos) << "line ends are escaped";
    const std::string begin = "-----BEGIN NEW CERTIFICATE REQUEST-----\\r\\n";
    EXPECT_EQ(csr.compare(0, begin.size(), begin), 0) << csr;
    csr = qr::Utf16ToUtf8(qr::ReplaceAll(qr::Utf8ToUtf16(csr), u"\\r\\n", u"\r\n"));
    ASSERT_GE(csr.size(), 2u);
    EXPECT_EQ(csr.substr(csr.size() - 2), "\r\n") << "the last line ends with CR LF too";
    for (std::size_t nl = csr.find('\n'); nl != std::string::npos; nl = csr.find('\n', nl + 1))
        EXPECT_EQ(csr[nl - 1], '\r') << "every line ends with CR LF";
    const std::string req = dir_->Write("request.pem", csr);

    // OpenSSL exits 0 whatever the outcome: its words tell.
    EXPECT_NE(RunShell("openssl req -in " + req + " -noout -verify 2>&1").out.find("verify OK"),
              std::string::npos);
    const std::string text =
        ShOut("openssl req -in " + req + " -noout -text -nameopt RFC2253,-esc_msb");
    EXPECT_NE(text.find("Public-Key: (3072 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN=\xC5\x81ukasz Nowak,O=Firma,C=PL"), std::string::npos) << text;
    EXPECT_NE(text.find("sha1WithRSAEncryption"), std::string::npos) << text;

    // The key pair is on the token under the UTF-8 of the decoded identifier,
    // and the request carries its public key.
    const std::string objects = Objects();
    EXPECT_EQ(Count(objects, "ID:         " + HexOf(id) + "\n"), 2) << objects;
    EXPECT_EQ(Count(objects, "Private Key Object; RSA"), 1) << objects;
    EXPECT_EQ(Count(objects, "Public Key Object; RSA 3072 bits"), 1) << objects;
    ASSERT_EQ(Sh(P11("--read-object --type pubkey --id " + HexOf(id) + " -o " +
                     (Dir() / "pub.der").string())),
              0);
    const std::string tokenModulus = ShOut("openssl rsa -pubin -inform DER -in " +
                                           (Dir() / "pub.der").string() + " -noout -modulus");
    EXPECT_FALSE(tokenModulus.empty());
    EXPECT_EQ(ShOut("openssl req -in " + req + " -noout -modulus"), tokenModulus);
}

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The PEM request of a GENERATE post that carried one, line ends unescaped.
std::string RequestPem(const std::string& body) {
    const std::string head = "\"CSR\" : \"";
    const std::size_t start = body.find(head);
    const std::size_t end = body.find("\",  \"Error\"");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return "";
    const std::string csr = body.substr(start + head.size(), end - start - head.size());
    return qr::Utf16ToUtf8(qr::ReplaceAll(qr::Utf8ToUtf16(csr), u"\\r\\n", u"\r\n"));
}

TEST_F(AgentFlow, GenerateWithRequestHashSHA256SignsWithSHA256WithRSA) {
    WriteSettings(Module(), "REQUEST_HASH=sha256\n");
    Agent("vdn://GENERATE|%2FCN%3DAnna|id-256/", Choose());
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = Text(requests[0].body);
    EXPECT_NE(body.find("\"Error\" : \"0\""), std::string::npos) << body;
    const std::string req = dir_->Write("request.pem", RequestPem(body));
    const std::string text = RunShell("openssl req -in " + req + " -noout -verify -text 2>&1").out;
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    // Signed by the key pair made on the token for the identifier.
    ASSERT_EQ(Sh(P11("--read-object --type pubkey --id " + HexOf("id-256") + " -o " +
                     (Dir() / "pub.der").string())),
              0);
    const std::string tokenModulus = ShOut("openssl rsa -pubin -inform DER -in " +
                                           (Dir() / "pub.der").string() + " -noout -modulus");
    EXPECT_FALSE(tokenModulus.empty());
    EXPECT_EQ(ShOut("openssl req -in " + req + " -noout -modulus"), tokenModulus);
}

// SoftHSMv2 lists CKM_SHA256_RSA_PKCS for signing: with SHA-256 the token
// hashes; with it hidden the agent hashes and the token signs the DigestInfo
// raw; SHA-1 stays on the raw path although CKM_SHA1_RSA_PKCS is listed too.
TEST_F(AgentFlow, SHA256IsHashedOnTheTokenWhereTheTokenOffersIt) {
    if (UnderWine() || !OnSoftHSM())
        GTEST_SKIP() << "the forwarding module forwards to SoftHSMv2, on Linux only";
    const struct {
        const char* name;
        const char* settings;
        const char* hide;
        const char* mechanism;
        bool tokenHashes;
        const char* algorithm;
    } cases[] = {
        {"SHA-256, listed", "REQUEST_HASH=SHA256\n", nullptr, "C_SignInit mech=0x40 ", true,
         "sha256WithRSAEncryption"},
        {"SHA-256, hidden", "REQUEST_HASH=SHA256\n", "0x40", "C_SignInit mech=0x1 ", false,
         "sha256WithRSAEncryption"},
        {"SHA-1", "", nullptr, "C_SignInit mech=0x1 ", false, "sha1WithRSAEncryption"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_->Write("ra-log.jsonl", "");
        WriteSettings(QR_FORWARD_MODULE, c.settings);
        const std::filesystem::path log = Dir() / (std::string(c.name) + ".log");
        EnvChanges env = {{"QR_FWD_MODULE", std::string(kSoftHSM)}, {"QR_FWD_LOG", log.string()}};
        if (c.hide)
            env["QR_FWD_HIDE_MECHANISM"] = std::string(c.hide);
        Agent("vdn://GENERATE|%2FCN%3DA|id-6/", Choose(), env);
        const std::string calls = ReadAll(log);
        EXPECT_EQ(Count(calls, "C_SignInit "), 1) << calls;
        EXPECT_EQ(Count(calls, c.mechanism), 1) << calls;
        EXPECT_EQ(Count(calls, "C_SignUpdate "), c.tokenHashes ? 1 : 0) << calls;
        EXPECT_EQ(Count(calls, "C_SignFinal "), c.tokenHashes ? 1 : 0) << calls;
        EXPECT_EQ(Count(calls, "C_Sign "), c.tokenHashes ? 0 : 1) << calls;

        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string req = dir_->Write("request.pem", RequestPem(Text(requests[0].body)));
        const std::string text =
            RunShell("openssl req -in " + req + " -noout -verify -text 2>&1").out;
        EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Signature Algorithm: ") + c.algorithm), std::string::npos)
            << text;
    }
}

TEST_F(AgentFlow, ARequestHashItCannotTakeStopsTheStartUpBeforeTheToken) {
    WriteSettings(Module(), "REQUEST_HASH=SHA-256\n");
    for (const char* link : {"vdn://GENERATE|%2FCN%3DA|id-7/", "vdn://INSTALL||id-7/"}) {
        SCOPED_TRACE(link);
        const ProcessResult run = Agent(link, Choose());
        const std::string head = "Nieprawidłowa wartość „SHA-256” klucza REQUEST_HASH w pliku "
                                 "ustawień ";
        const std::string tail = ". Dozwolone wartości: SHA1, SHA256.\n";
        EXPECT_EQ(run.err.rfind(head, 0), 0u) << run.err;
        ASSERT_GE(run.err.size(), tail.size());
        EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
        EXPECT_EQ(Count(run.err, "\n"), 1) << "nothing else shown: " << run.err;
        EXPECT_NE(run.err.find("veldan.ini"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(Requests().empty()) << "nothing reaches the RA";
    EXPECT_EQ(Count(Objects(), "Object;"), 0) << "nothing on the token";
}

struct GenerateStop {
    const char* name;
    std::string input; // the console answers; "@" stands for the token's item
    int code;
};

TEST_F(AgentFlow, GenerateReportsWhereTheTokenProcedureStopped) {
    const std::vector<GenerateStop> cases = {
        {"reader dialog closed", "q\n", 255},
        {"input ended at the reader dialog", "", 255},
        {"garbage is asked again, then closed", "x\n99\nq\n", 255},
        {"nothing selected", "\n", -1},
        {"PIN dialog closed", "@\n", -1},
        {"wrong PIN", "@\n0000\n", 160},
        {"empty PIN", "@\n\n", 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_->Write("ra-log.jsonl", "");
        std::string input = c.input;
        if (const auto at = input.find('@'); at != std::string::npos)
            input.replace(at, 1, std::to_string(tokenItem_));
        const ProcessResult run = Agent("vdn://GENERATE|%2FCN%3DA|id-1/", input);
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u) << run.err;
        EXPECT_EQ(Text(requests[0].body), RequestBody("id-1", "", c.code));
        // GENERATE shows no token failure: status lines and dialogs only.
        EXPECT_EQ(Lines(run.err).back(), "Zapis wniosku...") << run.err;
    }
    EXPECT_EQ(Count(Objects(), "Key Object"), 0) << "no key pair was made";
}

TEST_F(AgentFlow, GenerateMakesNothingForASubjectTheParserStopsOn) {
    struct Case {
        const char* what;
        std::string subject; // the link's second field, percent-escaped
    };
    const Case cases[] = {
        {"an unknown attribute name", "%2FC%3DPL%2FFOO%3Dbar%2FCN%3DAfter"},
        {"no \"=\"", "%2FC%3DPL%2FCNAfter"},
        {"an empty subject", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir_->Write("ra-log.jsonl", "");
        const ProcessResult run = Agent("vdn://GENERATE|" + c.subject + "|id-8/", Choose());
        EXPECT_EQ(Lines(run.err),
                  (std::vector<std::string>{"Wybór dostawcy kryptograficznego...",
                                            "Generowanie wniosku certyfikacyjnego...",
                                            "Zapis wniosku..."}))
            << "no dialog";
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u) << run.err;
        EXPECT_EQ(Text(requests[0].body), RequestBody("id-8", "", -2));
    }
    EXPECT_EQ(Count(Objects(), "Key Object"), 0) << "no key pair was made";
}

TEST_F(AgentFlow, GenerateOnAReaderWithAnUninitialisedTokenReportsTheTokenCode) {
    // SoftHSM always offers one more reader, holding a token with no label
    // that was never initialised: opening a session on it is refused.
    if (!OnSoftHSM())
        GTEST_SKIP() << "only SoftHSMv2 offers a reader with an uninitialised token";
    const ProcessResult first = Agent("vdn://GENERATE|%2FCN%3DA|id-2/", "q\n");
    const std::vector<std::string> lines = Lines(first.err);
    int spare = -1;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() > 16 && lines[i].find(" Token: [token]") == lines[i].size() - 15)
            spare = static_cast<int>(i) - 2;
    ASSERT_GT(spare, 0) << first.err;

    dir_->Write("ra-log.jsonl", "");
    Agent("vdn://GENERATE|%2FCN%3DA|id-2/", std::to_string(spare) + "\n" + kPin + "\n");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Text(requests[0].body), RequestBody("id-2", "", 225)); // CKR_TOKEN_NOT_RECOGNIZED
}

TEST_F(AgentFlow, GenerateWithAMissingModuleReportsTheLoadFailure) {
    WriteSettings((Dir() / (UnderWine() ? "no-such-module.dll" : "no-such-module.so")).string(),
                  ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
    const ProcessResult run = Agent("vdn://GENERATE|%2FCN%3DA|id-3/", Choose());
    EXPECT_EQ(run.err.find("Wybierz czytnik kart"), std::string::npos) << "no reader dialog";
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The system's code: ENOENT from dlopen, ERROR_MOD_NOT_FOUND from LoadLibraryExW.
    EXPECT_EQ(Text(requests[0].body), RequestBody("id-3", "", UnderWine() ? 126 : ENOENT));
}

// A module that answers one thing no token answers, forwarding to SoftHSM
// otherwise (tests/p11mock/LyingModule.cpp).
EnvChanges Lying(const std::string& lie) {
    return {{"QR_LIE", lie}, {"QR_LIE_MODULE", std::string(kSoftHSM)}};
}

TEST_F(AgentFlow, GenerateSendsNoRequestWhoseSignatureDoesNotVerify) {
    if (UnderWine() || !OnSoftHSM())
        GTEST_SKIP() << "the lying module forwards to SoftHSMv2, on Linux only";
    // C_Sign answers 100 bytes for a 3072-bit key.
    WriteSettings(QR_P11LIE, ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
    const ProcessResult run =
        Agent("vdn://GENERATE|%2FCN%3DA|id-5/", Choose(), Lying("short-signature"));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u) << run.err;
    EXPECT_EQ(Text(requests[0].body), RequestBody("id-5", "", -2));
    EXPECT_EQ(Lines(run.err).back(), "Zapis wniosku...") << run.err;
}

TEST_F(AgentFlow, WhatNoTokenCanAnswerEndsTheRunInsteadOfAnAllocation) {
    if (UnderWine() || !OnSoftHSM())
        GTEST_SKIP() << "the lying module forwards to SoftHSMv2, on Linux only";
    struct Case {
        const char* lie;
        std::string input;
        int code;
    };
    const Case cases[] = {
        // 10^9 slots: refused before the reader dialog.
        {"slot-count", Choose(), 5},
        // A search that never ends: the listing after login stops at the
        // bound, and the storage goes on without it as after any failed
        // listing, so the request is still made.
        {"endless-find", Choose(), 0},
        // Every attribute 2^40 bytes long: each read gives its default, so the
        // key's modulus is unknown and the request's signature cannot verify.
        {"attribute-length", Choose(), -2},
    };
    WriteSettings(QR_P11LIE, ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lie);
        dir_->Write("ra-log.jsonl", "");
        const ProcessResult run = Agent("vdn://GENERATE|%2FCN%3DA|id-6/", c.input, Lying(c.lie));
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u) << run.err;
        const std::string body = Text(requests[0].body);
        if (c.code == 0) {
            EXPECT_NE(body.find("BEGIN NEW CERTIFICATE REQUEST"), std::string::npos) << body;
        }
        const std::string tail = "\"Error\" : \"" + std::to_string(c.code) + "\" }";
        EXPECT_EQ(body.substr(body.size() - std::min(body.size(), tail.size())), tail) << body;
        if (c.code != 0) {
            EXPECT_EQ(body, RequestBody("id-6", "", c.code)) << run.err;
        }
    }
}

TEST_F(AgentFlow, ControlCharactersOfATokenLabelAreShownNotObeyed) {
    if (UnderWine() || !OnSoftHSM())
        GTEST_SKIP() << "the second token is made with softhsm2-util, on Linux only";
    // A label that would recolour the terminal, retitle it and clear it.
    ASSERT_EQ(Sh("softhsm2-util --init-token --free --label \"$(printf "
                 "'x\\033[31m\\033]0;t\\007\\033[2J')\""
                 " --pin 1111 --so-pin 5678"),
              0);
    const ProcessResult run = Agent("vdn://GENERATE|%2FCN%3DA|id-7/", "q\n");
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "no raw escape reached the terminal";
    EXPECT_EQ(run.err.find('\x07'), std::string::npos);
    EXPECT_NE(run.err.find("Token:x\\x1b[31m\\x1b]0;t\\x07\\x1b[2J [token]"), std::string::npos)
        << run.err;
}

TEST_F(AgentFlow, ClosingThePinDialogTouchesNoSession) {
    if (UnderWine())
        GTEST_SKIP() << "OpenSC's pkcs11-spy is a Linux module";
    if (!std::filesystem::exists(kSpy))
        GTEST_SKIP() << "OpenSC's pkcs11-spy is not installed";
    // The spy logs every call, the PIN in clear: its log stays in the folder.
    WriteSettings(kSpy, ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
    const std::string log = (Dir() / "spy.log").string();
    const EnvChanges spy = {{"PKCS11SPY", Module()}, {"PKCS11SPY_OUTPUT", log}};

    Agent("vdn://GENERATE|%2FCN%3DA|id-4/", std::to_string(tokenItem_) + "\n", spy);
    std::ifstream in(log);
    const std::string calls((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(calls.find("C_GetSlotList"), std::string::npos) << "the spy saw the module load";
    EXPECT_EQ(calls.find("C_OpenSession"), std::string::npos);
    EXPECT_EQ(calls.find("C_Login"), std::string::npos);
    EXPECT_NE(calls.find("C_Finalize"), std::string::npos);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Text(requests[0].body), RequestBody("id-4", "", -1));
}

// The token behind a module that forwards to SoftHSMv2 and adds what a card
// reader would say: its token flags, its keypad.
struct ReaderAnswer {
    const char* name;
    const char* flags;
    std::string input; // "@" stands for the token's item, "P" for the PIN
    int code;
    std::string shownBeforePrompt; // the line before "Kod PIN: ", "" for no prompt
    std::string login;             // what the module saw of C_Login, "" for none
};

std::string Expand(std::string input, int item, const std::string& pin) {
    if (const auto at = input.find('@'); at != std::string::npos)
        input.replace(at, 1, std::to_string(item));
    if (const auto p = input.find('P'); p != std::string::npos)
        input.replace(p, 1, pin);
    return input;
}

TEST_F(AgentFlow, GenerateHearsTheTokenFlags) {
    if (UnderWine() || !OnSoftHSM())
        GTEST_SKIP() << "the forwarding module forwards to SoftHSMv2, on Linux only";
    WriteSettings(QR_FORWARD_MODULE, ra_->Url("/request"), ra_->Url("/install"),
                  ra_->Url("/status"));
    const std::string kPad = "Proszę wprowadzić kod PIN na klawiaturze czytnika...";
    // A wrong PIN ends the counters' runs before the key pair is made.
    const std::vector<ReaderAnswer> cases = {
        {"PIN pad", "0x100", "@\n", 0, "", "C_Login pin=null len=0"},
        {"count low", "0x10000", "@\n0000\n", 160, "Uwaga: wcześniej wprowadzono błędny kod PIN.",
         "C_Login pin=given len=4"},
        {"final try", "0x30000", "@\n0000\n", 160,
         "Uwaga: to ostatnia próba przed zablokowaniem karty.", "C_Login pin=given len=4"},
        {"locked", "0x40000", "@\nP\n", 164, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_->Write("ra-log.jsonl", "");
        const std::filesystem::path log = Dir() / (std::string(c.name) + ".log");
        const ProcessResult run =
            Agent("vdn://GENERATE|%2FCN%3DA|id-5/", Expand(c.input, tokenItem_, kPin),
                  {{"QR_FWD_MODULE", std::string(kSoftHSM)},
                   {"QR_FWD_TOKEN_FLAGS", std::string(c.flags)},
                   {"QR_FWD_PAD_PIN", kPin},
                   {"QR_FWD_LOG", log.string()}});
        const std::vector<std::string> lines = Lines(run.err);
        const auto prompt = std::find(lines.begin(), lines.end(), "Kod PIN: ");
        if (c.shownBeforePrompt.empty()) {
            EXPECT_EQ(prompt, lines.end()) << run.err;
        } else {
            ASSERT_NE(prompt, lines.end()) << run.err;
            EXPECT_EQ(*(prompt - 1), c.shownBeforePrompt);
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kPad),
                  c.login == "C_Login pin=null len=0" ? 1 : 0)
            << run.err;
        const std::string calls = ReadAll(log);
        if (c.login.empty()) {
            EXPECT_EQ(calls.find("C_Login"), std::string::npos) << calls;
            EXPECT_EQ(calls.find("C_OpenSession"), std::string::npos) << calls;
        } else {
            EXPECT_EQ(Count(calls, "C_Login"), 1) << calls;
            EXPECT_NE(calls.find(c.login + " "), std::string::npos) << calls;
        }
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u) << run.err;
        const std::string body = Text(requests[0].body);
        if (c.code == 0) {
            EXPECT_NE(body.find("BEGIN NEW CERTIFICATE REQUEST"), std::string::npos) << body;
            EXPECT_NE(body.find("\"Error\" : \"0\""), std::string::npos) << body;
        } else {
            EXPECT_EQ(body, RequestBody("id-5", "", c.code));
        }
        EXPECT_EQ(lines.back(), "Zapis wniosku...") << "GENERATE shows no token failure";
    }
}

// PIN_RETRY=1: a wrong PIN asks again under "Błędny kod PIN.", and a right
// one then makes a request as the first try would; giving up after wrong
// PINs reports the wrong PIN's 160.
TEST_F(AgentFlow, PinRetryTakesTheRightPinAfterWrongOnesOrReportsTheWrongPin) {
    WriteSettings(Module(), "PIN_RETRY=1\n");
    struct Case {
        const char* name;
        std::string input; // "@" stands for the token's item, "P" for the PIN
        int prompts;
        int code;
    };
    const Case cases[] = {
        {"a wrong PIN, then the right one", "@\n0000\nP\n", 2, 0},
        {"three wrong, then given up", "@\n0000\n1111\n2222\n", 4, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_->Write("ra-log.jsonl", "");
        const ProcessResult run =
            Agent("vdn://GENERATE|%2FCN%3DA|id-7/", Expand(c.input, tokenItem_, kPin));
        const std::vector<std::string> lines = Lines(run.err);
        const auto first = std::find(lines.begin(), lines.end(), "Kod PIN: ");
        ASSERT_NE(first, lines.end()) << run.err;
        // Each prompt after the first comes under the line that says why,
        // then the counter's warning as the token tells it after the wrong
        // PIN: SoftHSMv2 raises CKF_USER_PIN_COUNT_LOW, the soft token none.
        std::vector<std::string> expected = {"Kod PIN: "};
        for (int i = 1; i < c.prompts; ++i) {
            expected.push_back("Błędny kod PIN.");
            if (OnSoftHSM())
                expected.push_back("Uwaga: wcześniej wprowadzono błędny kod PIN.");
            expected.push_back("Kod PIN: ");
        }
        expected.push_back("Zapis wniosku...");
        EXPECT_EQ(std::vector<std::string>(first, lines.end()), expected) << run.err;
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u) << run.err;
        const std::string body = Text(requests[0].body);
        if (c.code != 0) {
            EXPECT_EQ(body, RequestBody("id-7", "", c.code));
            continue;
        }
        EXPECT_NE(body.find("\"Error\" : \"0\""), std::string::npos) << body;
        const std::string req = dir_->Write("request.pem", RequestPem(body));
        EXPECT_NE(RunShell("openssl req -in " + req + " -noout -verify 2>&1").out.find("verify OK"),
                  std::string::npos);
    }
}

// WAIT_FOR_CARD=1 on a reader without a token beside the token's: choosing
// the empty one says so and asks again, and no PIN or session is asked for
// it; the token's reader then completes the request.
TEST_F(AgentFlow, WaitForCardAsksForAnotherReaderInsteadOfAPin) {
    if (UnderWine() || !OnSoftHSM())
        GTEST_SKIP() << "the forwarding module forwards to SoftHSMv2, on Linux only";
    WriteSettings(QR_FORWARD_MODULE, "WAIT_FOR_CARD=1\n");
    // SoftHSMv2's spare reader, its token taken out.
    const int emptyItem = tokenItem_ == 1 ? 2 : 1;
    const std::filesystem::path log = Dir() / "calls.log";
    const ProcessResult run =
        Agent("vdn://GENERATE|%2FCN%3DA|id-8/",
              std::to_string(emptyItem) + "\n" + std::to_string(tokenItem_) + "\n" + kPin + "\n",
              {{"QR_FWD_MODULE", std::string(kSoftHSM)},
               {"QR_FWD_EMPTY_SLOT", std::to_string(emptyItem - 1)},
               {"QR_FWD_LOG", log.string()}});
    const std::vector<std::string> lines = Lines(run.err);
    const auto refused = std::find(lines.begin(), lines.end(), "W wybranym czytniku nie ma karty.");
    ASSERT_NE(refused, lines.end()) << run.err;
    EXPECT_EQ(std::vector<std::string>(refused, lines.end()),
              (std::vector<std::string>{"W wybranym czytniku nie ma karty.",
                                        "Kod PIN: ", "Zapis wniosku..."}))
        << run.err;
    EXPECT_NE(lines[2 + emptyItem].find(std::to_string(emptyItem) + ". "), std::string::npos);
    EXPECT_EQ(lines[2 + emptyItem].find("[token]"), std::string::npos) << lines[2 + emptyItem];
    const std::string calls = ReadAll(log);
    EXPECT_EQ(Count(calls, "C_OpenSession"), 1) << calls;
    EXPECT_EQ(Count(calls, "C_Login"), 1) << calls;
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u) << run.err;
    EXPECT_NE(Text(requests[0].body).find("\"Error\" : \"0\""), std::string::npos);
}

// The card goes in once the list is shown; the answer comes 3 s later, by
// which time the list must have been printed again with the token.
TEST_F(AgentFlow, ACardInsertedWhileTheListWaitsIsListedWithin3Seconds) {
    if (UnderWine() || !OnSoftHSM())
        GTEST_SKIP() << "the forwarding module forwards to SoftHSMv2, on Linux only";
    WriteSettings(QR_FORWARD_MODULE, ra_->Url("/request"), ra_->Url("/install"),
                  ra_->Url("/status"));
    const std::string card = (Dir() / "card-inserted").string();
    const std::string err = (Dir() / "agent.err").string();
    // The item only: the PIN dialog then meets the end of input.
    const std::string answers = dir_->Write("answers", std::to_string(tokenItem_) + "\n");
    const std::string user = "until grep -q '^Wybierz czytnik kart' '" + err +
                             "' 2>/dev/null; do sleep 0.1; done; touch '" + card +
                             "'; sleep 3; cat '" + answers + "'";
    const ProcessResult run =
        RunProgram("/bin/sh",
                   {"-c", "(" + user + ") | '" + QR_AGENT_PATH +
                              "' 'vdn://GENERATE|%2FCN%3DA|id-6/' 2>'" + err + "'"},
                   {{"QR_UI", "console"},
                    {"XDG_CONFIG_DIRS", (Dir() / "xdg").string()},
                    {"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"QR_FWD_MODULE", std::string(kSoftHSM)},
                    {"QR_FWD_TOKEN_FILE", card}},
                   "");
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<std::string> lines = Lines(ReadAll(err));
    const std::string item = std::to_string(tokenItem_) + ". ";
    std::vector<std::string> shown; // the token's line in each listing
    for (const std::string& l : lines)
        if (l.rfind(item, 0) == 0)
            shown.push_back(l);
    ASSERT_EQ(shown.size(), 2u) << ReadAll(err);
    EXPECT_EQ(shown[0].find("[token]"), std::string::npos) << shown[0];
    EXPECT_NE(shown[1].find(std::string("Token:") + kTokenLabel + " [token]"), std::string::npos)
        << shown[1];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Wybierz czytnik kart"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Kod PIN: "), 1);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Text(requests[0].body), RequestBody("id-6", "", -1));
}

// ---- INSTALL

class AgentInstall : public AgentFlow {
protected:
    void SetUp() override {
        AgentFlow::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The key pair GENERATE would have made (smaller, for speed) and a
        // certificate for it from a test CA.
        const std::string d = Dir().string();
        ASSERT_EQ(Sh(P11("--login --pin " + kPin + " --keypairgen --key-type rsa:1024 --id " +
                         HexOf(kId) + " --label " + Quote(kId))),
                  0);
        ASSERT_EQ(
            Sh(P11("--read-object --type pubkey --id " + HexOf(kId) + " -o " + d + "/pub.der")), 0);
        ASSERT_EQ(
            Sh("openssl pkey -pubin -inform DER -in " + d + "/pub.der -out " + d + "/pub.pem"), 0);
        ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d +
                     "/ca.key -subj '/CN=Test CA' -days 2 -out " + d + "/ca.pem"),
                  0);
        ASSERT_EQ(Sh("openssl x509 -new -force_pubkey " + d +
                     "/pub.pem -subj '/C=PL/CN=Jan Nowak' -CA " + d + "/ca.pem -CAkey " + d +
                     "/ca.key -days 1 -out " + d + "/cert.pem"),
                  0);
        certBase64_ = Trim(ShOut("base64 -w0 " + d + "/cert.pem"));
        ASSERT_FALSE(certBase64_.empty());
    }
    static std::string Trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    std::string Base64(const std::string& text) const {
        const std::string file = dir_->Write("b64-input", text);
        return Trim(ShOut("base64 -w0 " + file));
    }
    // Only the messages: what is neither a status line nor a dialog. After a
    // wrong PIN SoftHSMv2 sets CKF_USER_PIN_COUNT_LOW, and the PIN dialog
    // warns of it.
    static std::vector<std::string> Messages(const std::string& err) {
        std::vector<std::string> out;
        for (const auto& l : Lines(err))
            if (l != "Wybór dostawcy kryptograficznego..." && l != "Pobranie certyfikatu..." &&
                l != "Zapis certyfikatu..." && l != "Zapisanie statusu certyfikatu..." &&
                l != "Wybierz czytnik kart" && l != "Kod PIN: " &&
                l != "Uwaga: wcześniej wprowadzono błędny kod PIN." &&
                !(l.size() > 3 && l[0] >= '1' && l[0] <= '9' && l.find(". ") != std::string::npos))
                out.push_back(l);
        return out;
    }

    const std::string kId = "cert 7";
    const std::string kRawId = "cert%207";
    std::string certBase64_;
};

TEST_F(AgentInstall, StoresTheIssuedCertificateBesideItsKeyAndReportsZero) {
    AnswerCert(certBase64_);
    const ProcessResult run = Agent("vdn://INSTALL%7C%7C" + kRawId + "/", Choose());

    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Wybór dostawcy kryptograficznego...");
    EXPECT_EQ(lines[1], "Pobranie certyfikatu...");
    EXPECT_EQ(lines[2], "Zapis certyfikatu...");
    EXPECT_EQ(lines[3], "Wybierz czytnik kart");
    EXPECT_EQ(lines.back(), "Zapisanie statusu certyfikatu...");
    EXPECT_TRUE(Messages(run.err).empty()) << run.err;

    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/install");
    EXPECT_EQ(Text(requests[0].body), FetchBody(kId)); // the decoded identifier
    EXPECT_EQ(requests[1].path, "/status");
    EXPECT_EQ(Text(requests[1].body), StatusBody(kId, 0));

    const std::string objects = Objects();
    EXPECT_EQ(Count(objects, "Certificate Object"), 1) << objects;
    EXPECT_EQ(Count(objects, "Public Key Object"), 1) << "no public key made from it\n" << objects;
    EXPECT_EQ(Count(objects, "label:      " + kId + "\n"), 3) << objects;
    EXPECT_EQ(Count(objects, "ID:         " + HexOf(kId) + "\n"), 3) << objects;
    const std::string d = Dir().string();
    ASSERT_EQ(Sh(P11("--read-object --type cert --id " + HexOf(kId) + " -o " + d + "/back.der")),
              0);
    EXPECT_EQ(ShOut("openssl x509 -inform DER -in " + d + "/back.der -outform PEM"),
              ShOut("cat " + d + "/cert.pem"));
}

// "Cert" as the RA may send it: one certificate or a PEM chain in any order.
// Only the certificate of the key under the identifier is stored.
TEST_F(AgentInstall, StoresTheCertificateOfItsKeyFromAChainOrNothing) {
    const std::string d = Dir().string();
    ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + d +
                 "/other.key -subj '/CN=Other Key' -days 1 -out " + d + "/other.pem"),
              0);
    const std::string issued = ShOut("cat " + d + "/cert.pem");
    const std::string ca = ShOut("cat " + d + "/ca.pem");
    const std::string other = ShOut("cat " + d + "/other.pem");
    struct Case {
        const char* what;
        std::string chain;
        bool stored;
    };
    const Case cases[] = {
        {"[other, issued, CA]", other + issued + ca, true},
        {"[CA, issued], text between", ca + "subject=CN = Jan Nowak\n" + issued, true},
        {"[CA, other]: no certificate of the key", ca + other, false},
        {"a certificate for a key on no token", other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir_->Write("ra-log.jsonl", "");
        AnswerCert(Base64(c.chain));
        const ProcessResult run = Agent("vdn://INSTALL||" + kRawId + "/", Choose());
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 2u) << run.err;
        EXPECT_EQ(Text(requests[1].body), StatusBody(kId, c.stored ? 0 : -2));
        const std::string objects = Objects();
        if (c.stored) {
            EXPECT_TRUE(Messages(run.err).empty()) << run.err;
            ASSERT_EQ(Count(objects, "Certificate Object"), 1) << objects;
            ASSERT_EQ(
                Sh(P11("--read-object --type cert --id " + HexOf(kId) + " -o " + d + "/back.der")),
                0);
            EXPECT_EQ(ShOut("openssl x509 -inform DER -in " + d + "/back.der -outform PEM"),
                      issued);
            ASSERT_EQ(Sh(P11("--login --pin " + kPin + " --delete-object --type cert --id " +
                             HexOf(kId))),
                      0);
        } else {
            EXPECT_EQ(Messages(run.err), std::vector<std::string>{
                                             "Certyfikat nie pasuje do żadnego klucza na karcie."});
            EXPECT_EQ(Count(objects, "Certificate Object"), 0) << objects;
        }
    }
}

struct InstallStop {
    const char* name;
    std::string cert; // Base64 for "Cert"; "@" is the issued certificate
    std::string input;
    int code;
    std::vector<std::string> messages;
};

TEST_F(AgentInstall, ReportsWhyTheCertificateIsNotOnTheToken) {
    const std::vector<InstallStop> cases = {
        {"wrong PIN",
         "@",
         "@\n0000\n",
         160,
         {"PKCS#11 error CKR_PIN_INCORRECT in function C_Login"}},
        {"reader dialog closed", "@", "q\n", 255, {}},
        {"PIN dialog closed", "@", "@\n", -1, {}},
        {"Cert is not a PEM text",
         Base64("no certificate here\n"),
         "@\n" + kPin + "\n",
         7425,
         {"Subject fields are empty"}},
        {"Cert is not Base64", "%%%", "@\n" + kPin + "\n", 7425, {"Subject fields are empty"}},
        {"malformed DER",
         Base64("-----BEGIN CERTIFICATE-----\nMIIBAAIBAQ==\n-----END CERTIFICATE-----\n"),
         "@\n" + kPin + "\n",
         -2,
         {"Invalid certificate data"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_->Write("ra-log.jsonl", "");
        AnswerCert(c.cert == "@" ? certBase64_ : c.cert);
        std::string input = c.input;
        if (const auto at = input.find('@'); at != std::string::npos)
            input.replace(at, 1, std::to_string(tokenItem_));
        const ProcessResult run = Agent("vdn://INSTALL||" + kRawId + "/", input);
        EXPECT_EQ(Messages(run.err), c.messages) << run.err;
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 2u) << run.err;
        EXPECT_EQ(Text(requests[1].body), StatusBody(kId, c.code));
    }
    EXPECT_EQ(Count(Objects(), "Certificate Object"), 0);
}

// PLAIN_WORDS=1 on SoftHSMv2: the user's line, then the token's text for the
// helpdesk (the console keeps a message on one line); the RA is told the same
// code.
TEST_F(AgentInstall, PlainWordsPutTheUsersLineBeforeTheTokensText) {
    WriteSettings(Module(), "PLAIN_WORDS=1\n");
    AnswerCert(certBase64_);
    const ProcessResult run =
        Agent("vdn://INSTALL||" + kRawId + "/", std::to_string(tokenItem_) + "\n0000\n");
    EXPECT_EQ(Messages(run.err),
              std::vector<std::string>{
                  "Błędny kod PIN. PKCS#11 error CKR_PIN_INCORRECT in function C_Login"})
        << run.err;
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u) << run.err;
    EXPECT_EQ(Text(requests[1].body), StatusBody(kId, 160));
}

TEST_F(AgentInstall, ALockedPinIsShownAndReportedWithoutALogin) {
    if (UnderWine())
        GTEST_SKIP() << "the forwarding module forwards to SoftHSMv2, on Linux only";
    WriteSettings(QR_FORWARD_MODULE, ra_->Url("/request"), ra_->Url("/install"),
                  ra_->Url("/status"));
    AnswerCert(certBase64_);
    const std::filesystem::path log = Dir() / "calls.log";
    const ProcessResult run = Agent("vdn://INSTALL||" + kRawId + "/", Choose(),
                                    {{"QR_FWD_MODULE", std::string(kSoftHSM)},
                                     {"QR_FWD_TOKEN_FLAGS", "0x40000"},
                                     {"QR_FWD_LOG", log.string()}});
    EXPECT_EQ(Messages(run.err), std::vector<std::string>{"Kod PIN jest zablokowany."}) << run.err;
    EXPECT_EQ(Count(run.err, "Kod PIN: "), 0) << run.err;
    const std::string calls = ReadAll(log);
    EXPECT_NE(calls.find("C_GetTokenInfo"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("C_Login"), std::string::npos) << calls;
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u) << run.err;
    EXPECT_EQ(Text(requests[1].body), StatusBody(kId, 164));
}

TEST_F(AgentInstall, AnUnusableAnswerStopsBeforeTheTokenAndReportsNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"default": {"status": 500, "body": "<html><body>Error</body></html>"}})",
         "JSON error. Object null!"},
        {R"({"default": {"body": "{\"Cert\":\"x\"}"}})", "JSON error. Object null!"},
        {R"({"default": {"body": "{\"Status\":\"1\",\"Cert\":\"x\"}"}})", "JSON ERROR"},
        {R"({"default": {"body": "{\"Status\":\"0\"}"}})", "JSON ERROR"},
    };
    for (const auto& [answer, message] : cases) {
        SCOPED_TRACE(answer);
        dir_->Write("ra-log.jsonl", "");
        Answer(answer);
        const ProcessResult run = Agent("vdn://INSTALL%7C%7C" + kRawId + "/", Choose());
        EXPECT_EQ(Lines(run.err), (std::vector<std::string>{"Wybór dostawcy kryptograficznego...",
                                                            "Pobranie certyfikatu...", message}));
        EXPECT_EQ(Requests().size(), 1u) << "no status is sent";
    }
}

TEST_F(AgentFlow, AnUnreachableRAIsShownAndEndsTheRun) {
    // A port that was just free: nothing listens on it.
    const std::string closed = "http://127.0.0.1:9/ra";
    WriteSettings(Module(), closed, closed, closed);
    for (const std::string link : {"vdn://INSTALL||x/", "vdn://GENERATE|%2FCN%3DA|x/"}) {
        SCOPED_TRACE(link);
        const ProcessResult run =
            Agent(link, link.find("GENERATE") != std::string::npos ? "q\n" : "");
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_FALSE(lines.empty());
        if (UnderWine()) {
            EXPECT_EQ(lines.back().rfind("Failed to connect to 127.0.0.1 port 9: ", 0), 0u)
                << lines.back();
        } else {
            EXPECT_NE(lines.back().find("Could"), std::string::npos)
                << "curl's own words: " << lines.back();
        }
    }
    EXPECT_TRUE(Requests().empty());
}

// ---- the PIN once used

// The PIN is wiped once the token work is done: while the RA holds its answer
// to the flow's last post, no copy of it is left in the agent's memory (its
// own, the C++ and C runtimes', the module's, under wine the whole Windows
// process), in UTF-8 or in UTF-16.
TEST_F(AgentFlow, NoCopyOfThePinIsLeftOnceTheRequestIsSigned) {
    const std::string copies = PinCopiesWhileTheRAHolds(
        "vdn://GENERATE|%2FCN%3DPin%20Search|pin-search-4711/",
        R"({"routes": {"/request": {"body": "OK", "hold_until": "@release"}},)"
        R"( "default": {"body": "OK"}})",
        "/request", "pin-search-4711");
    EXPECT_EQ(copies, "");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(Text(requests[0].body).find("\"Error\" : \"0\""), std::string::npos);
}

// PIN_RETRY=1: neither the wrong PIN of the first try nor the right one of
// the second is left.
TEST_F(AgentFlow, NoCopyOfThePinIsLeftAfterARetryNorOfTheWrongOne) {
    WriteSettings(Module(), "PIN_RETRY=1\n");
    const std::string wrongPin = "817263549018273645102938";
    const std::string copies = PinCopiesWhileTheRAHolds(
        "vdn://GENERATE|%2FCN%3DPin%20Search|pin-search-4712/",
        R"({"routes": {"/request": {"body": "OK", "hold_until": "@release"}},)"
        R"( "default": {"body": "OK"}})",
        "/request", "pin-search-4712", Choose(wrongPin) + kPin + "\n", wrongPin);
    EXPECT_EQ(copies, "");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(Text(requests[0].body).find("\"Error\" : \"0\""), std::string::npos);
}

TEST_F(AgentInstall, NoCopyOfThePinIsLeftOnceTheCertificateIsStored) {
    const std::string copies = PinCopiesWhileTheRAHolds(
        "vdn://INSTALL||" + kRawId + "/",
        R"({"routes": {"/install": {"body": "{\"Status\":\"0\",\"Cert\":\")" + certBase64_ +
            R"(\"}"}, "/status": {"body": "OK", "hold_until": "@release"}},)"
            R"( "default": {"body": "OK"}})",
        "/status", kRawId);
    EXPECT_EQ(copies, "");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Text(requests[1].body), StatusBody(kId, 0));
}

TEST(AgentInstallation, WithoutItsHttpLibraryTheRunSaysWhereItLooked) {
    if (UnderWine())
        GTEST_SKIP() << "WinHTTP is part of Windows: there is no HTTP library of our own";
    // The agent copied away from the libraries installed beside it.
    TempDir dir;
    const std::string agent = dir.File("bin/quorvel-riza");
    std::filesystem::create_directories(dir.File("bin"));
    std::filesystem::copy_file(QR_AGENT_PATH, agent);
    dir.Write("xdg/VELDANORIX/veldan.ini",
              "[CONFIG]\nURL_REQUEST=http://127.0.0.1:9/\nURL_INSTALL=http://127.0.0.1:9/\n"
              "URL_INSTALL_STATUS=http://127.0.0.1:9/\n");
    const ProcessResult run =
        RunProgram(agent, {"vdn://INSTALL||x/"},
                   {{"QR_UI", "console"}, {"XDG_CONFIG_DIRS", dir.File("xdg")}}, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Lines(run.err).back(), "The HTTP library cannot be loaded from " +
                                         dir.File(QR_PRIVATE_LIB_DIR "/libqr_app_http.so") +
                                         ": No such file or directory");
}

// ---- Windows only

TEST_F(AgentFlow, ABareModuleNameIsSearchedBesideTheAgentNeverInTheCurrentFolder) {
    if (!UnderWine())
        GTEST_SKIP() << "the search order of LoadLibraryExW";
    // No PKCS11_MODULE: the default "cmp11.dll".
    WriteSettings("", ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
    const std::filesystem::path beside = Dir() / "beside", alone = Dir() / "alone",
                                cwd = Dir() / "cwd";
    for (const auto& d : {beside, alone, cwd})
        std::filesystem::create_directory(d);
    std::filesystem::copy_file(WineAgent(), beside / "quorvel-riza.exe");
    std::filesystem::copy_file(Module(), beside / "cmp11.dll");
    std::filesystem::copy_file(WineAgent(), alone / "quorvel-riza.exe");
    std::filesystem::copy_file(Module(), cwd / "cmp11.dll");
    const EnvChanges env = {{"DISPLAY", std::nullopt}};

    const ProcessResult found = RunAgent(*dir_, {"vdn://GENERATE|%2FCN%3DA|id-9/"}, env, "q\n",
                                         (beside / "quorvel-riza.exe").string());
    EXPECT_EQ(found.exitCode, 0);
    EXPECT_NE(found.err.find(std::string(" Token:") + kTokenLabel + " [token]"), std::string::npos)
        << found.err;
    const ProcessResult missed = RunAgent(*dir_, {"vdn://GENERATE|%2FCN%3DA|id-9/"}, env, "q\n",
                                          (alone / "quorvel-riza.exe").string(), cwd.string());
    EXPECT_EQ(missed.exitCode, 0);
    EXPECT_EQ(missed.err.find("Wybierz czytnik kart"), std::string::npos) << missed.err;
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Text(requests[0].body), RequestBody("id-9", "", 255));
    EXPECT_EQ(Text(requests[1].body), RequestBody("id-9", "", 126)); // ERROR_MOD_NOT_FOUND
}

TEST_F(AgentInstall, OverHttpsTheServerIsCheckedAgainstTheCertificateStore) {
    if (!UnderWine())
        GTEST_SKIP() << "the test CA goes into the wine prefix's certificate store";
    const std::string d = Dir().string();
    dir_->Write("leaf.cnf", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
    ASSERT_EQ(Sh("cd " + d +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout tls-ca.key -subj "
                 "'/CN=Quorvel Riza agent test CA' -days 2 -out tls-ca.pem"
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
                 " && openssl req -newkey rsa:2048 -nodes -keyout tls.key -subj /CN=localhost"
                 " -out tls.csr && openssl x509 -req -in tls.csr -CA tls-ca.pem -CAkey tls-ca.key"
                 " -CAcreateserial -days 2 -extfile leaf.cnf -out tls.pem"),
              0);
    const RAServer tls(*dir_, "tls", TlsFiles{d + "/tls.pem", d + "/tls.key"});
    tls.Configure(R"({"routes": {"/install": {"body": "{\"Status\":\"0\",\"Cert\":\")" +
                  certBase64_ + R"(\"}"}}, "default": {"body": "OK"}})");
    const std::string base = "https://localhost:" + std::to_string(tls.Port());
    WriteSettings(Module(), base + "/request", base + "/install", base + "/status");
    const auto store = [&](const char* what) {
        return Sh(Wine() + " " + EnvOr("QR_WINE_ROOT_STORE", "") + " " + what + " '" +
                  WinPath(d + "/tls-ca.pem") + "'");
    };

    ASSERT_EQ(store("add"), 0);
    const ProcessResult trusted = Agent("vdn://INSTALL||" + kRawId + "/", Choose());
    ASSERT_EQ(store("remove"), 0);
    EXPECT_TRUE(Messages(trusted.err).empty()) << trusted.err;
    auto requests = tls.Requests();
    ASSERT_EQ(requests.size(), 2u) << trusted.err;
    EXPECT_EQ(Text(requests[1].body), StatusBody(kId, 0));
    EXPECT_EQ(Count(Objects(), "Certificate Object"), 1);

    const ProcessResult untrusted = Agent("vdn://INSTALL||" + kRawId + "/", Choose());
    EXPECT_EQ(Lines(untrusted.err).back().rfind("TLS with localhost port ", 0), 0u)
        << untrusted.err;
    EXPECT_EQ(tls.Requests().size(), 2u) << "nothing reached the server";
}

// ---- start-up

TEST(AgentStartUp, EndsSilentlyOrWithTheStartUpBoxBeforeAnyWork) {
    TempDir dir;
    // An RA that is never reached: any contact would show curl's message.
    const std::string never = "http://127.0.0.1:9/";
    WriteAgentSettings(dir, never, never, never, "/nonexistent/module.so");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, ""},
        {{""}, ""},
        {{"vdn://INSTALL|x"}, ""},
        {{"vdn://INSTALL|x|/"}, ""},
        {{"vdn://|x|1/"}, ""},
        {{"VDN://GENERATE|x|1/"}, ""},
        {{"vdn://DELETE|x|1/"}, ""},
        {{"vdn://GEN%ZZ|x|1/"}, "Invalid URL encoded character (%ZZ) at position 4\n"},
        {{"vdn://GENERATE%|x|1/"}, "Error decoding URL style (%XX) encoded string at position 9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no argument)" : c.args[0]);
        const ProcessResult run = RunAgent(dir, c.args, {}, "");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

// ---- the diagnostics log

// The log an administrator turns on with LOG=1: below XDG_STATE_HOME on
// Linux, in the user's local application data folder under wine.
class AgentLog : public AgentInstall {
protected:
    void SetUp() override {
        AgentInstall::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::error_code ec;
        std::filesystem::remove(LogFile(), ec);
        std::filesystem::remove_all(LogFile().parent_path(), ec);
    }

    // One more line in the [CONFIG] section the agent reads.
    void AddSetting(const std::string& line) const {
        std::ifstream in(Dir() / "xdg/VELDANORIX/veldan.ini", std::ios::binary);
        const std::string ini = std::string(std::istreambuf_iterator<char>(in), {}) + line + "\n";
        dir_->Write("xdg/VELDANORIX/veldan.ini", ini);
        if (UnderWine())
            std::ofstream(WinePrefix() / "drive_c/ProgramData/VELDANORIX/veldan.ini",
                          std::ios::binary | std::ios::trunc)
                << ini;
    }
    static std::filesystem::path WinePrefix() {
        return EnvOr("WINEPREFIX", EnvOr("HOME", "") + "/.wine");
    }
    std::filesystem::path StateHome() const { return Dir() / "state"; }
    std::filesystem::path LogFile() const {
        if (!UnderWine())
            return StateHome() / "quorvel-riza/quorvel-riza.log";
        // %LOCALAPPDATA% of the prefix's one user.
        for (const auto& user : std::filesystem::directory_iterator(WinePrefix() / "drive_c/users"))
            if (std::filesystem::exists(user.path() / "AppData/Local"))
                return user.path() / "AppData/Local/VELDANORIX/quorvel-riza.log";
        return WinePrefix() / "drive_c/users/none/AppData/Local/VELDANORIX/quorvel-riza.log";
    }
    EnvChanges State(EnvChanges env = {}) const {
        env["XDG_STATE_HOME"] = StateHome().string();
        return env;
    }
    std::string Log() const { return ReadAll(LogFile()); }

    // The Cryptoki functions the log names, in order.
    static std::vector<std::string> LoggedCalls(const std::string& log) {
        std::vector<std::string> calls;
        for (const std::string& line : Lines(log))
            if (const auto at = line.find(" Cryptoki C_"); at != std::string::npos)
                calls.push_back(line.substr(at + 10, line.find(' ', at + 10) - at - 10));
        return calls;
    }
};

std::string Utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

TEST_F(AgentLog, HoldsEachCallExchangeAndAnswerOfBothOperationsAndNoSecret) {
    // INSTALL's answer sets a cookie, which the status post carries back.
    Answer(R"({"routes": {"/install": {"set_cookie": "session=c00kie-4711", "body": )"
           R"("{\"Status\":\"0\",\"Cert\":\")" +
           certBase64_ + R"(\"}"}}, "default": {"body": "OK"}})");
    // Beside the log, pkcs11-spy lists the calls the module really got.
    const bool spied = !UnderWine() && std::filesystem::exists(kSpy);
    const std::string spyLog = (Dir() / "spy.log").string();
    EnvChanges env;
    if (spied) {
        WriteSettings(kSpy, ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
        env = {{"PKCS11SPY", Module()}, {"PKCS11SPY_OUTPUT", spyLog}};
    }
    AddSetting("LOG=1");

    Agent("vdn://GENERATE%7C%2FCN%3DLog%7Clog-1/", Choose(), State(env));
    Agent("vdn://INSTALL%7C%7C" + kRawId + "/", Choose(), State(env));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    ASSERT_NE(Text(requests[2].body), "") << "the status post was made";

    const std::string log = Log();
    const std::vector<std::string> lines = Lines(log);
    ASSERT_FALSE(lines.empty()) << "no log at " << LogFile();
    const std::regex line("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                          "[0-9]+ (INFO|WARN|ERROR) .+");
    for (const std::string& l : lines)
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    const std::regex start(".* INFO start: Quorvel Riza [0-9.]+ on (Linux|Windows) .+");
    EXPECT_TRUE(std::regex_match(lines.front(), start)) << lines.front();
    for (const std::string& expected :
         {std::string("INFO front end: console"),
          std::string("INFO settings file: "),
          std::string("INFO setting LOG=1"),
          std::string("INFO setting REQUEST_HASH=SHA1"),
          std::string("INFO setting URL_REQUEST=") + ra_->Url("/request"),
          std::string("INFO operation: GENERATE (link word \"GENERATE\"), identifier \"log-1\""),
          std::string("INFO operation: INSTALL (link word \"INSTALL\"), identifier \"") + kId +
              "\"",
          std::string("INFO Cryptoki module: "),
          std::string(" token \"") + kTokenLabel + "\"",
          std::string("INFO reader dialog shown with "),
          std::string("INFO reader chosen: item ") + std::to_string(tokenItem_) + " \"",
          std::string("INFO PIN dialog shown"),
          std::string("INFO PIN entered"),
          std::string("INFO Cryptoki C_Login CKR_OK "),
          std::string("INFO Cryptoki C_GenerateKeyPair CKR_OK "),
          std::string(" CKM_RSA_PKCS_KEY_PAIR_GEN [CKA_TOKEN:1 CKA_MODULUS_BITS:"),
          std::string("INFO Cryptoki C_CreateObject CKR_OK "),
          std::string("INFO HTTP POST ") + ra_->Url("/request") + ": sent " +
              std::to_string(requests[0].body.size()) + " bytes, status 200, received ",
          std::string("INFO HTTP POST ") + ra_->Url("/install") + ": sent " +
              std::to_string(requests[1].body.size()) + " bytes, status 200, received ",
          std::string("INFO HTTP POST ") + ra_->Url("/status") + ": sent " +
              std::to_string(requests[2].body.size()) + " bytes, status 200, ",
          std::string("INFO certificate request to the RA: Error 0, with the request"),
          std::string("INFO installation status to the RA: error 0")})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    EXPECT_EQ(Count(log, "INFO exit code 0\n"), 2) << log;
    EXPECT_EQ(lines.back().substr(lines.back().size() - 11), "exit code 0");

    // Never a PIN, in either encoding, nor the tail a freed copy keeps; never
    // a request, a certificate or a cookie.
    const std::string tail = kPin.substr(kPin.size() - 8);
    for (const std::string& secret :
         {kPin, tail, Utf16le(kPin), Utf16le(tail), std::string("-----BEGIN"),
          certBase64_.substr(0, 24), std::string("c00kie-4711"), std::string("MII")})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;

    if (spied) {
        std::ifstream in(spyLog);
        std::vector<std::string> calls;
        const std::regex call("[0-9]+: (C_[A-Za-z]+)");
        std::smatch m;
        for (std::string l; std::getline(in, l);)
            if (std::regex_match(l, m, call))
                calls.push_back(m[1]);
        EXPECT_GT(calls.size(), 20u);
        EXPECT_EQ(LoggedCalls(log), calls) << "the log and pkcs11-spy list other calls";
    }
}

TEST_F(AgentLog, OffItLeavesNothingAndALogThatCannotBeWrittenChangesNothing) {
    struct Case {
        const char* name;
        const char* setting; // none: LOG absent
        bool blocked;        // a file stands where the log's folder would be
    } cases[] = {{"LOG absent", nullptr, false},
                 {"LOG=0", "LOG=0", false},
                 {"LOG=1, its folder cannot be made", "LOG=1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.blocked && UnderWine())
            continue; // the profile's folder is the prefix's own
        WriteSettings(Module(), ra_->Url("/request"), ra_->Url("/install"), ra_->Url("/status"));
        if (c.setting)
            AddSetting(c.setting);
        std::error_code ec;
        std::filesystem::remove_all(StateHome(), ec);
        if (c.blocked)
            dir_->Write("state/quorvel-riza", "a file, not a folder");
        const std::size_t before = Requests().size();
        const ProcessResult run = Agent("vdn://GENERATE|%2FCN%3DA|off-1/", Choose(), State());
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const std::string body = Text(requests.back().body);
        EXPECT_NE(body.find("\"Error\" : \"0\" }"), std::string::npos) << body;
        EXPECT_EQ(Lines(run.err).back(), "Zapis wniosku...") << run.err;
        if (c.blocked) {
            EXPECT_TRUE(std::filesystem::is_regular_file(StateHome() / "quorvel-riza"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(StateHome())) << "a log folder was made";
            EXPECT_FALSE(std::filesystem::exists(LogFile().parent_path()));
        }
    }
}

TEST(AgentStartUp, AnUnusableLogSettingStopsTheStartNamingItAndVersionAnswers) {
    TempDir dir;
    const std::string never = "http://127.0.0.1:9/";
    WriteAgentSettings(dir, never, never, never, "/nonexistent/module.so");
    const std::string ini = ReadAll(dir.Path() / "xdg/VELDANORIX/veldan.ini");
    dir.Write("xdg/VELDANORIX/veldan.ini", ini + "LOG=yes\n");
    if (UnderWine())
        std::ofstream(std::filesystem::path(EnvOr("WINEPREFIX", EnvOr("HOME", "") + "/.wine")) /
                          "drive_c/ProgramData/VELDANORIX/veldan.ini",
                      std::ios::binary | std::ios::trunc)
            << ini + "LOG=yes\n";
    const ProcessResult run = RunAgent(dir, {"vdn://GENERATE|%2FCN%3DA|1/"}, {}, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Nieprawidłowa wartość „yes” klucza LOG w pliku ustawień "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("VELDANORIX"), std::string::npos) << "the file is named: " << run.err;

    const ProcessResult version = RunAgent(dir, {"--version"}, {}, "");
    EXPECT_EQ(version.exitCode, 0);
    // A Windows program ends its lines as Windows does.
    EXPECT_EQ(version.out,
              std::string("quorvel-riza ") + QR_VERSION + (UnderWine() ? "\r\n" : "\n"));
}

} // namespace
