// quorvel-riza-tool link and ra, run from outside with a settings folder of
// their own.
#include "support/Process.h"
#include "support/RAServer.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace qr {
namespace {

// A parse error is only recorded, so the caller still gets a document back. The parser copies the
// strings, so the document may outlive the run it came from.
rapidjson::Document ParseOutput(const test::ProcessResult& run) {
    rapidjson::Document d;
    d.Parse(run.out.c_str());
    EXPECT_FALSE(d.HasParseError()) << run.out;
    return d;
}

// Looking up a missing member is an assertion failure in RapidJSON, so it is tested first. The
// marker "(absent)" stands for a missing member and for one that is not a string, which lets a
// test compare against it. The value must be an object.
std::string Str(const rapidjson::Value& v, const char* name) {
    return v.HasMember(name) && v[name].IsString() ? v[name].GetString() : "(absent)";
}

class ToolTest : public ::testing::Test {
protected:
    // Must be declared before env, whose initialiser uses its path.
    test::TempDir dir;
    // The temporary folder comes first in the search list, so the settings written there win over
    // any in /etc/xdg. The fixed locale keeps the decoding of arguments independent of the
    // machine.
    std::map<std::string, std::string> env{{"XDG_CONFIG_DIRS", dir.Path().string() + ":/etc/xdg"},
                                           {"LC_ALL", "C.UTF-8"}};
    // Returns the full path, which the tool repeats in its output and messages. A second call in
    // the same test replaces the file.
    std::string WriteSettings(const std::string& text) {
        return dir.Write("VELDANORIX/veldan.ini", text);
    }
};

TEST_F(ToolTest, LinkRunsTheStartUpWithTheRealSettings) {
    // The values are varied on purpose: one URL is quoted, the hash is in lower case, and
    // URL_INSTALL and the plain_words setting are left out to show their defaults.
    const std::string path = WriteSettings("[CONFIG]\nURL_REQUEST=http://ra.test/req\n"
                                           "URL_INSTALL_STATUS=\"http://ra.test/st\"\n"
                                           "PKCS11_MODULE=libsofthsm2.so\n"
                                           "REQUEST_HASH=sha256\n"
                                           "LOG=1\n"
                                           "PIN_RETRY=1\nWAIT_FOR_CARD=0\n");
    const std::string pem =
        dir.Write("req.pem", "-----BEGIN X-----\r\nAB==\r\n-----END X-----\r\n");
    // The link exercises the whole decoding: %2F and %3D become / and =, %C5%81 becomes one
    // two-byte UTF-8 letter, + becomes a space, and the slash at the end is dropped.
    const auto run = test::RunTool(
        {"link", "--code", "-2", "--pem", pem, "vdn://Generate|%2FCN%3D%C5%81|a%2Fb+c/"}, env);
    EXPECT_EQ(run.exitCode, 0);
    const auto d = ParseOutput(run);
    EXPECT_EQ(Str(d, "outcome"), "run");
    EXPECT_FALSE(d.HasMember("message"));
    EXPECT_EQ(Str(d, "operation"), "Generate");
    EXPECT_EQ(Str(d, "subject"), "/CN=\xC5\x81");
    EXPECT_EQ(Str(d, "identifier"), "a/b c");
    // The raw form loses only the final slash and keeps its escapes. Both forms are needed,
    // because the request body further down carries this one and the other two bodies carry the
    // decoded one.
    EXPECT_EQ(Str(d, "raw_identifier"), "a%2Fb+c");
    // The operation is reported as written, while the dispatch matches it without regard to case.
    EXPECT_EQ(Str(d, "dispatch"), "GENERATE");
    const auto& s = d["settings"];
    EXPECT_EQ(Str(s, "path"), path);
    EXPECT_EQ(Str(s, "request_url"), "http://ra.test/req");
    // Not in the settings above, so this is the built-in default.
    EXPECT_EQ(Str(s, "install_url"), "https://localhost/ra/");
    EXPECT_EQ(Str(s, "install_status_url"), "http://ra.test/st");
    EXPECT_EQ(Str(s, "module"), "libsofthsm2.so");
    EXPECT_EQ(Str(s, "request_hash"), "SHA256");
    ASSERT_TRUE(s.HasMember("log") && s["log"].IsBool());
    EXPECT_TRUE(s["log"].GetBool());
    for (const auto& [key, on] : {std::pair{"plain_words", false}, std::pair{"pin_retry", true},
                                  std::pair{"wait_for_card", false}}) {
        ASSERT_TRUE(s.HasMember(key) && s[key].IsBool()) << key;
        EXPECT_EQ(s[key].GetBool(), on) << key;
    }
    const auto& b = d["bodies"];
    ByteString bytes;
    // Bodies are printed as hex, so that tabs, line ends and bytes outside ASCII can be compared
    // exactly.
    ASSERT_TRUE(FromHex(Str(b, "fetch"), bytes));
    EXPECT_EQ(ToString(bytes), "{\n\t\t\t\t \"UID\":\"a/b c\"\n\t\t\t\t }");
    ASSERT_TRUE(FromHex(Str(b, "status"), bytes));
    EXPECT_EQ(ToString(bytes),
              "{\n\t\t\t\t \"id\":\"a/b c\",\n\t\t\t\t \"error\":\"-2\"\n\t\t\t\t }");
    ASSERT_TRUE(FromHex(Str(b, "request"), bytes));
    // The identifier stays escaped here, and the line ends of the PEM text appear as the
    // two-character escapes \r and \n, as a JSON string requires.
    EXPECT_EQ(ToString(bytes), "{  \"id\" : \"a%2Fb+c\",  \"CSR\" : "
                               "\"-----BEGIN X-----\\r\\nAB==\\r\\n-----END X-----\\r\\n\",  "
                               "\"Error\" : \"-2\" }");
}

TEST_F(ToolTest, LinkOutcomes) {
    // A null message means that the output must have none. A link with fewer than three fields, or
    // with nothing but a slash as identifier, ends quietly with code 0; a broken escape is an
    // error with code 1. Positions count from 1 within the field: the % in GEN%ZZ is at 4, the one
    // in 1% at 2.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        const char* outcome;
        const char* message;
        const char* dispatch;
    } cases[] = {
        {{"link", "vdn://INSTALL||77/"}, {}, 0, "run", nullptr, "INSTALL"},
        {{"link", "vdn://other|x|1"}, {}, 0, "run", nullptr, "none"},
        {{"link", "vdn://INSTALL|x"}, {}, 0, "exit", nullptr, "none"},
        {{"link", ""}, {}, 0, "exit", nullptr, "none"},
        {{"link", "--code", "1", "vdn://INSTALL|x|/"}, {}, 0, "exit", nullptr, "none"},
        {{"link", "vdn://GEN%ZZ|x|1"},
         {},
         1,
         "error",
         "Invalid URL encoded character (%ZZ) at position 4",
         "none"},
        {{"link", "--code", "0", "vdn://GENERATE|x|1%"},
         {},
         1,
         "error",
         "Error decoding URL style (%XX) encoded string at position 2",
         "none"},
    };
    WriteSettings("[CONFIG]\n");
    for (const auto& c : cases) {
        const auto run = test::RunTool(c.args, env);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(run.exitCode, c.exitCode);
        const auto d = ParseOutput(run);
        EXPECT_EQ(Str(d, "outcome"), c.outcome);
        EXPECT_EQ(Str(d, "message"), c.message ? c.message : "(absent)");
        EXPECT_EQ(Str(d, "dispatch"), c.dispatch);
        EXPECT_FALSE(d.HasMember("bodies")); // only a finished start-up has bodies
    }

    // A settings value the agent cannot take stops the start-up, link or not.
    const std::string path = WriteSettings("[CONFIG]\nREQUEST_HASH=SHA2\n");
    // The same link ran without complaint in the first case, so only the settings can be the cause
    // here.
    const auto run = test::RunTool({"link", "--code", "0", "vdn://INSTALL||77/"}, env);
    EXPECT_EQ(run.exitCode, 1);
    const auto d = ParseOutput(run);
    EXPECT_EQ(Str(d, "outcome"), "error");
    EXPECT_EQ(Str(d, "message"), "Nieprawidłowa wartość „SHA2” klucza REQUEST_HASH w pliku "
                                 "ustawień " +
                                     path + ". Dozwolone wartości: SHA1, SHA256.");
    EXPECT_EQ(Str(d, "dispatch"), "none");
}

TEST_F(ToolTest, LinkUsesTheLocalesCodePage) {
    // In the C locale the argument's own bytes are read as ASCII, while the escaped ones are still
    // decoded as UTF-8. The link below carries one letter of each kind.
    auto asciiEnv = env;
    asciiEnv["LC_ALL"] = "C";
    const auto run =
        test::RunTool({"link", "--code", "0", "vdn://INSTALL|x|%C5%81\xC3\xA9"}, asciiEnv);
    EXPECT_EQ(run.exitCode, 0);
    const auto d = ParseOutput(run);
    // The argument's own bytes are not ASCII: each becomes U+FFFD.
    EXPECT_EQ(Str(d, "identifier"), "\xC5\x81\xEF\xBF\xBD\xEF\xBF\xBD");
    ByteString bytes;
    ASSERT_TRUE(FromHex(Str(d["bodies"], "fetch"), bytes));
    // The body is written in the locale's character set, which has none of the three characters:
    // the decoded letter and the two replacement characters each become a question mark.
    EXPECT_EQ(ToString(bytes), "{\n\t\t\t\t \"UID\":\"???\"\n\t\t\t\t }");
}

TEST_F(ToolTest, UsageErrors) {
    // Exit code 2 is kept apart from 1, a failed run. The cases are a missing link, --pem without
    // --code, a code one above the largest 32-bit integer 2147483647, exchange without its code,
    // and fetch with one it does not take.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link"},
             {"link", "--pem", "x.pem", "vdn://a|b|c"},
             {"link", "--code", "2147483648", "vdn://a|b|c"},
             {"ra", "exchange", "--id", "1"},
             {"ra", "fetch", "--id", "1", "--code", "0"},
         })
        EXPECT_EQ(test::RunTool(args, env).exitCode, 2) << args.back();
}

TEST_F(ToolTest, RaExchangeAsInstallDoes) {
    test::RAServer server(dir);
    WriteSettings("[CONFIG]\nURL_INSTALL=" + server.Url("/get") +
                  "\nURL_INSTALL_STATUS=" + server.Url("/status") + "\n");
    // The status route answers 500 on purpose: the exchange still has to succeed, since the
    // certificate has already arrived by then. The cookie is set by the first answer to see
    // whether the second request returns it.
    server.Configure(R"({"routes": {
        "/get": {"status": 200, "body": "{\"Status\":\"0\",\"Cert\":\"TUlJ\"}", "set_cookie": "s=1"},
        "/status": {"status": 500, "body": "ignored"}}})");
    auto run = test::RunTool({"ra", "exchange", "--id", "12345", "--code", "-7"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    auto d = ParseOutput(run);
    EXPECT_EQ(Str(d, "outcome"), "cert");
    EXPECT_EQ(Str(d, "cert"), "TUlJ");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(ToString(requests[0].body), "{\n\t\t\t\t \"UID\":\"12345\"\n\t\t\t\t }");
    EXPECT_EQ(requests[1].path, "/status");
    EXPECT_EQ(requests[1].Header("Cookie"), "s=1");
    EXPECT_EQ(ToString(requests[1].body),
              "{\n\t\t\t\t \"id\":\"12345\",\n\t\t\t\t \"error\":\"-7\"\n\t\t\t\t }");

    // A refused certificate stops before the status post.
    server.Configure(R"({"default": {"body": "{\"Status\":\"2\"}"}})");
    run = test::RunTool({"ra", "exchange", "--id", "12345", "--code", "0"}, env);
    EXPECT_EQ(run.exitCode, 1);
    d = ParseOutput(run);
    EXPECT_EQ(Str(d, "outcome"), "message");
    EXPECT_EQ(Str(d, "message"), "JSON ERROR");
    // The server keeps counting across both runs: two requests from the first exchange and only
    // one from the second, so no status was posted.
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(ToolTest, RaExchangeTransportFailureIsTheMessage) {
    // Nothing is expected to listen on port 1 of the local machine, so the connection fails at
    // once and without outside network traffic.
    WriteSettings("[CONFIG]\nURL_INSTALL=http://127.0.0.1:1/get\n");
    const auto run = test::RunTool({"ra", "exchange", "--id", "1", "--code", "0"}, env);
    EXPECT_EQ(run.exitCode, 1);
    const auto d = ParseOutput(run);
    EXPECT_EQ(Str(d, "outcome"), "message");
    // The wording comes from the transport layer and may vary, so only the host is looked for.
    EXPECT_NE(Str(d, "message").find("127.0.0.1"), std::string::npos) << run.out;
}

} // namespace
} // namespace qr
