// The WinHTTP client against misbehaving loopback servers that run on the
// Linux side of wine (app/with_http_servers.py starts them and names them in
// the environment): what it sends, its redirects, its limits and its TLS.
#include "app/RAExchange.h"
#include "support/WinRootStore.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <rapidjson/document.h>
#include <string>
#include <strings.h>
#include <vector>

namespace qr {
namespace {

// Drives the product's HTTP client and the RA exchange on top of it against real loopback servers,
// with two files per server as the link to the test. A test writes a server's answers to its
// config file, posts through the client, then parses the server's log to check what arrived on the
// wire. The order matters: creating a Server empties its log, the configuration must be written
// before the post it should answer, and the log is read last. Derived fixtures add a client with
// short time limits, or a test CA in the root store for https. Failures are expected as EHttpError
// and recognised by the text of their message.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// One line of a server's log, decoded. Headers stay a list of pairs in the order logged, so a
// repeated name is kept rather than merged.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    ByteString body;

    // Compares names without regard to case and returns the first match. An absent header gives
    // nullopt, which tests can tell apart from one sent with an empty value.
    std::optional<std::string> Header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0)
                return v;
        return std::nullopt;
    }
};

// One of the driver's servers: its answers are a file it reads per request,
// what it received a log it appends to.
class Server {
public:
    // The port comes from a variable built from the name: "plain" reads QR_HTTP_PLAIN_PORT. Two
    // objects with the same name therefore mean the same server and the same files, and creating
    // the second one empties the log the first one reads.
    Server(const char* name, const char* scheme, const char* host)
        : name_(name), scheme_(scheme), host_(host),
          port_(Env(("QR_HTTP_" + Upper(name) + "_PORT").c_str())) {
        std::ofstream(File("log.jsonl"), std::ios::trunc); // a fresh log per test
    }

    std::string Url(const std::string& path) const {
        return scheme_ + "://" + host_ + ":" + port_ + path;
    }
    // Replaces the whole configuration, so routes from an earlier call are gone. The temporary
    // stream closes at the end of the statement, which puts the text on disk before the next
    // request is made. The log is left alone.
    void Configure(const std::string& json) const {
        std::ofstream(File("config.json"), std::ios::binary | std::ios::trunc) << json;
    }
    // Reads the whole log since it was last emptied, one JSON object per line, so counts add up
    // over all the posts of a test. The result is a snapshot: later requests need another call.
    std::vector<RecordedRequest> Requests() const {
        std::vector<RecordedRequest> out;
        std::ifstream in(File("log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            rapidjson::Document d;
            d.Parse(line.c_str());
            RecordedRequest r;
            r.method = d["method"].GetString();
            r.path = d["path"].GetString();
            for (const auto& h : d["headers"].GetArray())
                r.headers.emplace_back(h[0].GetString(), h[1].GetString());
            // The body is logged as hex, so bytes in any code page come through the JSON line
            // unchanged and can be compared exactly.
            FromHex(d["body_hex"].GetString(), r.body);
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    static std::string Upper(std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    // For the server "plain" and "log.jsonl" this gives plain-log.jsonl inside QR_HTTP_DIR, joined
    // with a backslash because the test itself runs as a Windows program.
    std::string File(const std::string& what) const {
        return Env("QR_HTTP_DIR") + "\\" + name_ + "-" + what;
    }

    std::string name_, scheme_, host_, port_;
};

// Every test needs the driver's servers.
class WinHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Env returns "" for an unset variable. A fatal failure in SetUp makes GoogleTest skip the
        // test body, so no post is tried without servers.
        ASSERT_FALSE(Env("QR_HTTP_DIR").empty()) << "run under app/with_http_servers.py";
        settings.RequestURL = Utf8ToUtf16(plain.Url("/request"));
        settings.InstallURL = Utf8ToUtf16(plain.Url("/install"));
        settings.InstallStatusURL = Utf8ToUtf16(plain.Url("/status"));
    }

    Server plain{"plain", "http", "127.0.0.1"};
    AppSettings settings;
    // GoogleTest builds a new fixture for each test, so each starts with its own client; within
    // one test all posts share it, which the cookie checks rely on.
    THttpClient http;
};

// Fetches a certificate and then reports a status through the same exchange, so the second request
// shows what the client carried over from the first answer.
TEST_F(WinHttpTest, PostsTheBytesWithTheAgentsHeadersAndKeepsCookies) {
    plain.Configure(R"({"routes": {
        "/install": {"body": "{\"Status\":\"0\",\"Cert\":\"TUlJQw==\"}\n",
                     "set_cookie": "RASESSION=s3cr3t; Path=/"},
        "/status": {"status": 204}}})");
    TRAExchange ra(http, settings, "CP1250");
    const CertificateAnswer answer = ra.FetchCertificate(u"12345");
    ASSERT_TRUE(answer.Usable) << Utf16ToUtf8(answer.Message);
    EXPECT_EQ(answer.Cert, u"TUlJQw==");
    ra.ReportInstallStatus(u"12345", -2);

    const auto requests = plain.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(r.Header("User-Agent"), "KOLMERA Quorvel Riza");
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        // With Content-Length equal to the body's size, the absence of these two headers shows
        // that the body is neither chunked nor held back for a 100 Continue.
        EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
        EXPECT_EQ(r.Header("Expect"), std::nullopt);
    }
    EXPECT_EQ(requests[0].Header("Cookie"), std::nullopt);
    // The exact bytes, with the literal split in the middle of a byte: an opening brace, a
    // newline, four tabs and a space, then "UID":"12345", a newline, four tabs, a space and the
    // closing brace.
    EXPECT_EQ(ToHex(requests[0].body), "7b0a090909092022554944223a2231323334352"
                                       "20a09090909207d");
    EXPECT_EQ(requests[1].path, "/status");
    // Only the name and value come back; the Path attribute of set_cookie directs the client and
    // is not sent.
    EXPECT_EQ(requests[1].Header("Cookie"), "RASESSION=s3cr3t");
    EXPECT_EQ(requests[1].body, ToAnsi(InstallStatusJson(u"12345", -2), "CP1250"));
}

// Nothing is retried: a post the RA received and did not answer is never
// sent again, not even on a new connection after a kept-alive one was closed.
TEST_F(WinHttpTest, APostReachesTheRAOnceWhenItsConnectionIsClosedUnanswered) {
    // The loop value is spliced into the JSON as the key of the /status route, so each pass tests
    // one way of closing. The fetch before the report gives the client a connection it may reuse.
    for (const char* close : {"close_reused", "close"}) {
        SCOPED_TRACE(close);
        const Server server{"plain", "http", "127.0.0.1"}; // its log emptied
        server.Configure(std::string(R"({"routes": {
            "/install": {"body": "{\"Status\":\"0\",\"Cert\":\"TUlJQw==\"}"},
            "/status": {")") +
                         close + R"(": true}}})");
        TRAExchange ra(http, settings, "CP1250");
        ASSERT_TRUE(ra.FetchCertificate(u"12345").Usable);
        // Both outcomes are accepted here, a normal return or an exchange failure. What is checked
        // strictly is the count of /status requests below.
        try {
            ra.ReportInstallStatus(u"12345", 0);
        } catch (const EHttpError& e) {
            // rfind with position 0 can match only at the very start, so this is a prefix test;
            // the rest of the message varies.
            EXPECT_EQ(std::string(e.what()).rfind("The exchange with 127.0.0.1 port ", 0), 0u)
                << e.what();
        }
        int statuses = 0;
        for (const auto& r : server.Requests())
            statuses += r.path == "/status";
        EXPECT_EQ(statuses, 1);
    }
}

// The path is /install, then /moved by 307, then /final by 302. The second target is the relative
// "final", which has to be resolved against /moved.
TEST_F(WinHttpTest, RedirectsAreFollowedAtMostTenTimes) {
    plain.Configure(R"({"routes": {
        "/install": {"redirect": "/moved", "status": 307, "set_cookie": "hop=1; Path=/"},
        "/moved": {"redirect": "final", "status": 302},
        "/final": {"body": "{\"Status\":0,\"Cert\":\"Q0VSVA==\"}"},
        "/loop": {"redirect": "/loop", "status": 308}}})");
    // The cookie names its path: wine's WinHTTP takes a cookie without one
    // for the request's whole path, not its folder.
    TRAExchange ra(http, settings, "UTF-8");
    const CertificateAnswer answer = ra.FetchCertificate(u"9");
    ASSERT_TRUE(answer.Usable) << Utf16ToUtf8(answer.Message);
    EXPECT_EQ(answer.Cert, u"Q0VSVA==");
    auto requests = plain.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // 307 repeats the POST with its body; 302 continues as a GET.
    EXPECT_EQ(requests[1].path, "/moved");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].Header("Cookie"), "hop=1");
    EXPECT_EQ(requests[2].path, "/final");
    EXPECT_EQ(requests[2].method, "GET");

    try {
        PostJson(http, Utf8ToUtf16(plain.Url("/loop")), u"{}", "UTF-8");
        ADD_FAILURE() << "a redirect loop ended with an answer";
    } catch (const EHttpError& e) {
        EXPECT_STREQ(e.what(), "Maximum (10) redirects followed");
    }
    // The log still holds the three requests from the first part. The loop adds its first POST and
    // ten followed redirects; the redirect answered to the last of them is the one that raises the
    // failure.
    EXPECT_EQ(plain.Requests().size(), 3u + 11u); // the first request and ten redirects
}

// A route whose body is `text` repeated `count` times, streamed.
std::string Parts(const std::string& head, const std::string& fill, long count,
                  const std::string& tail) {
    // The arguments are pasted in as they are, so they must already be escaped for a JSON string.
    // An empty head or tail is allowed and adds no bytes.
    return R"({"body_parts": [[")" + head + R"(", 1], [")" + fill + R"(", )" +
           std::to_string(count) + R"(], [")" + tail + R"(", 1]]})";
}

TEST_F(WinHttpTest, OnlyAKeptAnswerIsHeldToTheSizeLimit) {
    const std::string head = R"({\"Status\":\"0\",\"Cert\":\")", tail = R"(\"})";
    // Once the JSON escapes are decoded, the head is 22 bytes and the tail 2, hence the 24. The
    // fill is 1048576 - 24 = 1048552 bytes, which is also the length of the Cert value checked
    // below.
    const long fill = (1 << 20) - 24; // the whole answer exactly 1 MiB
    plain.Configure(R"({"routes": {"/install": )" + Parts(head, "A", fill, tail) +
                    R"(, "/status": )" + Parts("", "x", 5 << 20, "") + "}}");
    TRAExchange ra(http, settings, "UTF-8");
    const CertificateAnswer answer = ra.FetchCertificate(u"1");
    ASSERT_TRUE(answer.Usable) << Utf16ToUtf8(answer.Message);
    EXPECT_EQ(answer.Cert.size(), static_cast<std::size_t>(fill));
    EXPECT_NO_THROW(ra.ReportInstallStatus(u"1", 0)); // 5 MiB, not kept

    // One byte more makes 1048577, just over the limit. As the default route, this answer also
    // goes to the status report below, which must still not fail, since its answer is not kept.
    plain.Configure(R"({"default": )" + Parts(head, "A", fill + 1, tail) + "}");
    try {
        ra.FetchCertificate(u"1");
        ADD_FAILURE() << "no failure";
    } catch (const EHttpError& e) {
        EXPECT_STREQ(e.what(), "The server's answer is larger than 1048576 bytes");
    }
    EXPECT_NO_THROW(ra.ReportInstallStatus(u"1", 0)); // the client is still good
    EXPECT_EQ(plain.Requests().size(), 4u);
}

TEST_F(WinHttpTest, UnusableAddressesAndClosedPortsFailWithTheHostAndReason) {
    // The silent server's port is taken, so a port beside it is most likely
    // closed; what counts is that the message names it.
    const std::string closed = "http://127.0.0.1:9/install";
    try {
        PostJson(http, Utf8ToUtf16(closed), u"{}", "UTF-8");
        ADD_FAILURE() << "no failure";
    } catch (const EHttpError& e) {
        // Only the part naming host and port is fixed; the reason after the colon comes from the
        // system and is left unchecked.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to 127.0.0.1 port 9: ", 0), 0u)
            << e.what();
    }
    // One address is well formed but has a scheme the client does not take, the other cannot be
    // parsed at all. Both must give the same kind of message.
    for (const char16_t* url : {u"ftp://127.0.0.1/x", u"not a url"}) {
        try {
            PostJson(http, url, u"{}", "UTF-8");
            ADD_FAILURE() << "no failure";
        } catch (const EHttpError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot use the address ", 0), 0u) << e.what();
        }
    }
}

// The time limits, made short so that the suite stays fast; the product's are
// 30 s to connect and 60 s under 1 byte per second.
class WinHttpLimitsTest : public WinHttpTest {
protected:
    static THttpClientOptions Short() {
        THttpClientOptions o;
        o.ConnectTimeoutMs = 1000;
        o.StallSeconds = 2;
        return o;
    }

    // The transport failure's message ("" when none) and the seconds it took.
    std::pair<std::string, double> TimedPost(const std::string& url) {
        const auto start = std::chrono::steady_clock::now();
        std::string message;
        try {
            PostJson(shortHttp, Utf8ToUtf16(url), u"{}", "UTF-8");
        } catch (const EHttpError& e) {
            message = e.what();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%s: %.2f s\n", message.empty() ? "answer" : message.c_str(), took.count());
        return {message, took.count()};
    }

    THttpClient shortHttp{Short()};
};

TEST_F(WinHttpLimitsTest, SilentOrTricklingServerFailsAfterTheStallLimit) {
    // The first route keeps silent for 30 s, the second leaves 3 s between pieces, longer than the
    // 2 s stall limit.
    const char* routes[] = {
        R"({"hold": 30, "body": "{\"Status\":\"0\",\"Cert\":\"x\"}"})",
        R"({"trickle": 3, "body": "{\"Status\":\"0\",\"Cert\":\"x\"}"})",
    };
    for (const char* route : routes) {
        plain.Configure(std::string(R"({"default": )") + route + "}");
        const auto [message, seconds] = TimedPost(plain.Url("/install"));
        EXPECT_EQ(message.rfind("Operation too slow: 127.0.0.1 port ", 0), 0u) << route << message;
        // The lower bound shows that the client waited out its limit, the upper one that it gave
        // up by itself, well before the 30 s hold ended.
        EXPECT_GE(seconds, 2.0) << route;
        EXPECT_LT(seconds, 12.0) << route;
    }
}

TEST_F(WinHttpLimitsTest, SlowAnswerThatKeepsMovingIsNotCutOff) {
    // 26 bytes, 2 every 0.25 s: longer than the stall limit, above 1 byte/s.
    plain.Configure(
        R"({"default": {"trickle": 0.25, "piece": 2, "body": "{\"Status\":\"0\",\"Cert\":\"x\"}"}})");
    const auto [message, seconds] = TimedPost(plain.Url("/install"));
    EXPECT_EQ(message, "");
    // The body goes out in 13 pieces, about 3 s in all. Taking longer than the 2 s limit proves
    // that the limit applies to the rate and not to the total time.
    EXPECT_GT(seconds, 3.0);
}

TEST_F(WinHttpLimitsTest, ServerThatNeverAcceptsFailsAfterTheConnectTimeout) {
    const auto [message, seconds] =
        TimedPost("http://127.0.0.1:" + Env("QR_HTTP_SILENT_PORT") + "/install");
    EXPECT_EQ(message.rfind("Timeout was reached connecting to 127.0.0.1 port ", 0), 0u) << message;
    // The bounds surround the 1000 ms connect timeout. The message differs from the stall one, so
    // the two limits cannot be mistaken for each other.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 4.0);
}

// A plain TEST without the fixture, so it needs none of the driver's servers. The client is built
// outside EXPECT_THROW: the options must be accepted there and the failure come from the post.
TEST(WinHttpOptions, ACAFileIsRefused) {
    THttpClientOptions o;
    o.CAFile = "ca.pem";
    THttpClient http(o);
    EXPECT_THROW(PostJson(http, u"http://127.0.0.1:9/", u"{}", "UTF-8"), EHttpError);
}

// https on loopback: the test CA in the user's root store for these tests.
class WinHttpTlsTest : public WinHttpTest {
protected:
    // Runs once before the first test of this suite. The bytes are kept in ca because the teardown
    // must remove exactly the certificate that was added.
    static void SetUpTestSuite() {
        ca = new std::vector<BYTE>(test::CertificateDer(Env("QR_HTTP_DIR") + "\\ca.pem"));
        test::RootStore().Add(*ca);
    }
    static void TearDownTestSuite() {
        // Checked because a CA left behind would stay trusted in the user's store after the run.
        EXPECT_TRUE(test::RootStore().Remove(*ca));
        delete ca;
        ca = nullptr;
    }

    static inline std::vector<BYTE>* ca = nullptr;
    Server tls{"tls", "https", "localhost"};
};

TEST_F(WinHttpTlsTest, RedirectsFromHttpsLeadOnlyToHttps) {
    const std::string ok = R"({"body": "{\"Status\":\"0\",\"Cert\":\"eA==\"}"})";
    // Each server's routes name the other's address, so both are configured before the first case
    // runs. Both /final routes give the same answer, so a followed redirect is judged by its body
    // wherever it ends.
    tls.Configure(R"({"routes": {"/to-https": {"redirect": ")" + tls.Url("/final") +
                  R"(", "status": 307}, "/to-http": {"redirect": ")" + plain.Url("/final") +
                  R"(", "status": 307}, "/final": )" + ok + "}}");
    plain.Configure(R"({"routes": {"/to-https": {"redirect": ")" + tls.Url("/final") +
                    R"(", "status": 307}, "/final": )" + ok + "}}");
    struct Case {
        std::string url;
        bool followed;
    } cases[] = {
        {tls.Url("/final"), true},
        {tls.Url("/to-https"), true},
        {plain.Url("/to-https"), true},
        {tls.Url("/to-http"), false},
    };
    for (const auto& c : cases) {
        try {
            const ByteString answer = PostJson(http, Utf8ToUtf16(c.url), u"{}", "UTF-8");
            EXPECT_TRUE(c.followed) << c.url;
            EXPECT_EQ(ToString(answer), R"({"Status":"0","Cert":"eA=="})") << c.url;
        } catch (const EHttpError& e) {
            EXPECT_FALSE(c.followed) << c.url << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("Redirect refused: ", 0), 0u) << e.what();
        }
    }
    // The downgrade never reached the plain server: it saw only its own request.
    const auto seen = plain.Requests();
    // Only the third case starts at the plain server, and its redirect leads to the https one. Had
    // /to-http been followed, a second request for /final would be logged here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/to-https");
}

TEST_F(WinHttpTlsTest, ServerCertificateIsCheckedAgainstTheStore) {
    tls.Configure(R"({"default": {"body": "answer"}})");
    EXPECT_EQ(ToString(PostJson(http, Utf8ToUtf16(tls.Url("/x")), u"{}", "UTF-8")), "answer");
    const Server untrusted{"untrusted", "https", "localhost"};
    // The same name as tls means the same port and configuration, so the host in the address is
    // all that differs from the post that has just succeeded.
    const Server byAddress{"tls", "https", "127.0.0.1"}; // the certificate names localhost
    for (const Server* s : {&untrusted, &byAddress}) {
        try {
            PostJson(http, Utf8ToUtf16(s->Url("/x")), u"{}", "UTF-8");
            ADD_FAILURE() << s->Url("/x") << " was trusted";
        } catch (const EHttpError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("TLS with ", 0), 0u) << e.what();
        }
    }
}

} // namespace
} // namespace qr
