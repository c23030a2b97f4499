// The exchanges over real HTTP against the test RA server on 127.0.0.1.
#include "app/RAExchange.h"

#include "support/RAServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace qr {
namespace {

// Runs real exchanges from one client to one local server. `http` outlives the TRAExchange objects
// built on it, so tests can check what carries over between exchanges, such as a kept-alive
// connection.
class RAExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.RequestURL = Utf8ToUtf16(server.Url("/request"));
        settings.InstallURL = Utf8ToUtf16(server.Url("/install"));
        settings.InstallStatusURL = Utf8ToUtf16(server.Url("/status"));
    }

    // Holds for every POST that carries the agent's JSON. A Content-Length equal to the body and
    // no Transfer-Encoding mean the body goes out whole and not in chunks; std::nullopt stands for
    // a header that is absent, not one that is empty.
    static void ExpectAgentHeaders(const test::RecordedRequest& r) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(r.Header("User-Agent"), "KOLMERA Quorvel Riza");
        EXPECT_EQ(r.Header("Expect"), std::nullopt);
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
    }

    test::TempDir dir;
    // Built from `dir`, so it must be declared after it. SetUp runs once both exist and can ask
    // the server for its URLs.
    test::RAServer server{dir};
    AppSettings settings;
    THttpClient http;
};

TEST_F(RAExchangeTest, InstallFetchesThenReportsWithTheFirstAnswersCookie) {
    // The cookie's path is "/", so it applies to /status although /install set it. The 204 answer
    // has no body, which the status report has to accept.
    server.Configure(R"({"routes": {
        "/install": {"body": "{\"Status\":\"0\",\"Cert\":\"TUlJQw==\"}\n",
                     "set_cookie": "RASESSION=s3cr3t; Path=/"},
        "/status": {"status": 204}}})");
    TRAExchange ra(http, settings, "CP1250");
    const CertificateAnswer answer = ra.FetchCertificate(u"12345");
    ASSERT_TRUE(answer.Usable) << Utf16ToUtf8(answer.Message);
    EXPECT_EQ(answer.Cert, u"TUlJQw==");
    EXPECT_EQ(ra.ResponseText(), u"TUlJQw==");
    ra.ReportInstallStatus(u"12345", -2);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/install");
    ExpectAgentHeaders(requests[0]);
    EXPECT_EQ(requests[0].Header("Cookie"), std::nullopt);
    // Compared in hex so that a difference in spacing or control characters is visible in the
    // failure output.
    EXPECT_EQ(ToHex(requests[0].body), "7b0a090909092022554944223a2231323334352"
                                       "20a09090909207d");
    EXPECT_EQ(requests[1].path, "/status");
    ExpectAgentHeaders(requests[1]);
    EXPECT_EQ(requests[1].Header("Cookie"), "RASESSION=s3cr3t");
    // The expected text comes from InstallStatusJson itself, so this line checks the code page and
    // the transport, not the layout of the JSON.
    EXPECT_EQ(requests[1].body, ToAnsi(InstallStatusJson(u"12345", -2), "CP1250"));
}

// Nothing is retried: a post the RA received and did not answer is never
// sent again, not even on a new connection after a kept-alive one was closed.
TEST_F(RAExchangeTest, APostReachesTheRAOnceWhenItsConnectionIsClosedUnanswered) {
    for (const char* close : {"close_reused", "close"}) {
        SCOPED_TRACE(close);
        server.Configure(std::string(R"({"routes": {
            "/install": {"body": "{\"Status\":\"0\",\"Cert\":\"TUlJQw==\"}"},
            "/status": {")") +
                         close + R"(": true}}})");
        TRAExchange ra(http, settings, "CP1250");
        ASSERT_TRUE(ra.FetchCertificate(u"12345").Usable);
        // Both outcomes are accepted here, a normal return or this one error. What matters is the
        // count of posts below.
        try {
            ra.ReportInstallStatus(u"12345", 0);
        } catch (const EHttpError& e) {
            EXPECT_STREQ(e.what(), "Empty reply from server");
        }
        int statuses = 0;
        for (const auto& r : server.Requests())
            statuses += r.path == "/status";
        EXPECT_EQ(statuses, 1);
        // Empties the server's request log, since it keeps growing across Configure calls. Without
        // this the second pass would also count the first one's status post.
        std::ofstream(dir.Path() / "ra-log.jsonl", std::ios::trunc);
    }
}

TEST_F(RAExchangeTest, RequestBodyIsExactlyTheBytesWithoutExpect) {
    server.Configure(R"({"default": {"status": 200, "body": "ignored"}})");
    // A body above the size (1 MiB) at which curl would ask "Expect: 100-continue".
    UString pem = u"-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
    // 17000 lines of 64 characters plus CR LF make 1,122,000 characters, just over the 1,048,576
    // of 1 MiB.
    for (int i = 0; i < 17000; ++i)
        pem += UString(64, u'A') + u"\r\n";
    pem += u"-----END NEW CERTIFICATE REQUEST-----\r\n";
    TRAExchange ra(http, settings, "CP1250");
    // The identifier covers three cases of the conversion to CP1250: U+0141 becomes the byte 0xA3,
    // U+4E2D has no place in the code page and becomes "?", and "%2F" passes through without being
    // decoded.
    ra.PostRequest(u"\u0141\u4E2D%2F", pem, 0);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/request");
    ExpectAgentHeaders(requests[0]);
    // The doubled backslashes are intended: JSON writes each CR and LF as a two-character escape,
    // so the body holds no raw line breaks from the PEM text.
    std::string csr = "-----BEGIN NEW CERTIFICATE REQUEST-----\\r\\n";
    for (int i = 0; i < 17000; ++i)
        csr += std::string(64, 'A') + "\\r\\n";
    csr += "-----END NEW CERTIFICATE REQUEST-----\\r\\n";
    // The question mark also ends the \xA3 escape. A hex escape takes in every hex digit that
    // follows, so a letter such as "A" in that place would change the byte.
    EXPECT_EQ(ToString(requests[0].body),
              "{  \"id\" : \"\xA3?%2F\",  \"CSR\" : \"" + csr + "\",  \"Error\" : \"0\" }");
}

TEST_F(RAExchangeTest, RedirectsAreFollowed) {
    server.Configure(R"({"routes": {
        "/install": {"redirect": "/moved", "status": 307, "set_cookie": "hop=1"},
        "/moved": {"redirect": "/final", "status": 302},
        "/final": {"body": "{\"Status\":0,\"Cert\":\"Q0VSVA==\"}"}}})");
    TRAExchange ra(http, settings, "UTF-8");
    const CertificateAnswer answer = ra.FetchCertificate(u"9");
    ASSERT_TRUE(answer.Usable) << Utf16ToUtf8(answer.Message);
    EXPECT_EQ(answer.Cert, u"Q0VSVA==");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // 307 repeats the POST with its body; 302 continues as a GET, as browsers do.
    EXPECT_EQ(requests[1].path, "/moved");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);
    // The cookie came with the redirect itself, so cookies are taken from intermediate answers and
    // already used on the next hop.
    EXPECT_EQ(requests[1].Header("Cookie"), "hop=1");
    EXPECT_EQ(requests[2].path, "/final");
    EXPECT_EQ(requests[2].method, "GET");
}

TEST_F(RAExchangeTest, RedirectLoopEndsAfterTenRedirects) {
    server.Configure(R"({"routes": {"/install": {"redirect": "/install", "status": 307}}})");
    TRAExchange ra(http, settings, "UTF-8");
    // The eleventh answer is one more redirect. It must end in an exception and not be handed on
    // as the RA's answer.
    EXPECT_THROW(ra.FetchCertificate(u"1"), EHttpError);
    EXPECT_EQ(server.Requests().size(), 11u); // the first request and ten redirects
}

TEST_F(RAExchangeTest, AnyStatusWithABodyIsTheAnswer) {
    struct Case {
        const char* route;
        bool usable;
        const char16_t* message;
    } cases[] = {
        {R"({"status": 500, "body": "{\"Status\":\"0\",\"Cert\":\"eA==\"}"})", true, u""},
        {R"({"status": 404, "body": "<html><h1>Not Found</h1></html>"})", false,
         kJsonObjectNullMessage},
        {R"({"status": 200, "body_hex": "efbbbf7b22537461747573223a2230222c2243657274223a2278227d"})",
         false, kJsonObjectNullMessage},
        {R"({"status": 200, "body": ""})", false, kJsonObjectNullMessage},
        {R"({"status": 403, "body": "{\"Status\":\"3\"}"})", false, kJsonErrorMessage},
    };
    // The HTTP status plays no part in the result: good JSON under status 500 is usable, while an
    // empty body under 200 is not. The last case is valid JSON with a non-zero "Status", which
    // gets a message of its own.
    for (const auto& c : cases) {
        server.Configure(std::string(R"({"default": )") + c.route + "}");
        TRAExchange ra(http, settings, "UTF-8");
        const CertificateAnswer answer = ra.FetchCertificate(u"1");
        EXPECT_EQ(answer.Usable, c.usable) << c.route;
        EXPECT_EQ(answer.Message, c.message) << c.route;
    }
}

TEST_F(RAExchangeTest, AnswerIsDecodedWithTheCodePage) {
    server.Configure(
        R"({"default": {"body_hex": "7b22537461747573223a2230222c2243657274223a22a3227d"}})");
    TRAExchange ra(http, settings, "CP1250"); // {"Status":"0","Cert":"<0xA3>"}
    const CertificateAnswer answer = ra.FetchCertificate(u"1");
    ASSERT_TRUE(answer.Usable);
    // A lone 0xA3 is not valid UTF-8, so this result depends on the code page given to the
    // exchange being used for the answer too.
    EXPECT_EQ(answer.Cert, u"\u0141");
}

TEST(RAExchangeTransport, FailureCarriesTheClientsMessage) {
    // A port that was free a moment ago: nothing listens there.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0, so the kernel picks a free one and getsockname reads it back.
    // The socket never listens, so after the close a connection to that port is refused.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    THttpClient http;
    try {
        PostJson(http, Utf8ToUtf16("http://127.0.0.1:" + port + "/install"), u"{}", "UTF-8");
        ADD_FAILURE() << "no failure";
    } catch (const EHttpError& e) {
        // Finding the port in the text shows that the client's own description of the failure is
        // passed on and not replaced by a general message.
        EXPECT_NE(std::string(e.what()).find(port), std::string::npos) << e.what();
    }
    // An unsupported scheme and a malformed URL raise the same exception type as a network
    // failure, so callers need a single handler.
    EXPECT_THROW(PostJson(http, u"ftp://127.0.0.1/x", u"{}", "UTF-8"), EHttpError);
    EXPECT_THROW(PostJson(http, u"not a url", u"{}", "UTF-8"), EHttpError);
}

// A route whose body is `pieces` streamed by the server, e.g. {{"[", 100000}}.
std::string PartsRoute(const std::vector<std::pair<std::string, long>>& pieces,
                       const std::string& extra = "") {
    // Builds the inner list piece by piece: {{"[", 100000}} becomes {"body_parts": [["[",
    // 100000]]}. Only double quotes are escaped, so a piece must not contain backslashes or
    // control characters. `extra` is appended as it is and has to bring its own leading comma.
    std::string parts;
    for (const auto& [text, count] : pieces) {
        std::string quoted;
        for (char c : text)
            quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        parts += (parts.empty() ? "[\"" : ", [\"") + quoted + "\", " + std::to_string(count) + "]";
    }
    return R"({"body_parts": [)" + parts + "]" + extra + "}";
}

// A "Cert" answer of exactly `size` bytes.
std::vector<std::pair<std::string, long>> CertAnswerOfSize(long size) {
    const std::string head = R"({"Status":"0","Cert":")", tail = R"("})";
    // The frame takes 24 bytes, 22 before the value and 2 after it, and the rest is filled with
    // "A". The size must therefore be at least 24.
    const long fill = size - static_cast<long>(head.size() + tail.size());
    return {{head, 1}, {"A", fill}, {tail, 1}};
}

TEST_F(RAExchangeTest, DeepNestingIsAnUnusableAnswer) {
    // The members before "x" would make a usable answer on their own. The test thus shows that a
    // parse failure later in the text discards them too.
    const std::string head = R"({\"Status\":\"0\",\"Cert\":\"eA==\",\"x\":)";
    const std::string routes[] = {
        PartsRoute({{"[", 100000}}),
        R"({"body": ")" + head + std::string(100000, '[') + R"("})",
    };
    for (const auto& route : routes) {
        server.Configure(R"({"default": )" + route + "}");
        TRAExchange ra(http, settings, "UTF-8");
        const CertificateAnswer answer = ra.FetchCertificate(u"1");
        // A parser that recursed once per bracket could run out of stack at this depth, so
        // reaching this line at all is part of the check.
        EXPECT_EQ(answer.Message, kJsonObjectNullMessage) << route.substr(0, 60);
    }
}

TEST_F(RAExchangeTest, OnlyAKeptAnswerIsHeldToTheSizeLimit) {
    const std::string tooLarge = "The server's answer is larger than 1048576 bytes";
    // The fetch answer is exactly 1,048,576 bytes, which is still allowed; the limit is inclusive,
    // and the second configuration exceeds it by one byte.
    server.Configure(R"({"routes": {"/install": )" + PartsRoute(CertAnswerOfSize(1 << 20)) +
                     R"(, "/status": )" + PartsRoute({{"x", 5 << 20}}) + "}}");
    TRAExchange ra(http, settings, "UTF-8");
    const CertificateAnswer answer = ra.FetchCertificate(u"1");
    ASSERT_TRUE(answer.Usable) << Utf16ToUtf8(answer.Message);
    // 1,048,576 less the 24 bytes of JSON around the value: nothing was cut off at the limit.
    EXPECT_EQ(answer.Cert.size(), (1u << 20) - 24);
    EXPECT_NO_THROW(ra.ReportInstallStatus(u"1", 0)); // 5 MiB, not kept

    server.Configure(R"({"default": )" + PartsRoute(CertAnswerOfSize((1 << 20) + 1)) + "}");
    try {
        ra.FetchCertificate(u"1");
        ADD_FAILURE() << "no failure";
    } catch (const EHttpError& e) {
        EXPECT_EQ(e.what(), tooLarge);
    }
    // The handle is still good for the next exchange.
    EXPECT_NO_THROW(ra.ReportInstallStatus(u"1", 0));
    // Two exchanges before the second Configure and two after it. The refused fetch counts as
    // well, because the limit applies to the answer and the request had already arrived.
    EXPECT_EQ(server.Requests().size(), 4u);
}

// The answers' peak memory, each measured in a process of its own.
TEST(RAExchangeMemory, PeakResidentSizeStaysSmall) {
    // A process's peak resident size never goes down again, so cases sharing one process would
    // hide each other's peaks. The empty message marks the cases that must succeed.
    struct Case {
        const char* what;
        const char* mode;
        std::string route;
        std::string message;
    } cases[] = {
        {"200 MiB answer to the fetch", "fetch", PartsRoute(CertAnswerOfSize(200l << 20)),
         "The server's answer is larger than 1048576 bytes"},
        {"1 MiB usable answer to the fetch", "fetch", PartsRoute(CertAnswerOfSize(1l << 20)), ""},
        {"200 MiB answer to the status report", "status", PartsRoute({{"x", 200l << 20}}), ""},
    };
    for (const auto& c : cases) {
        // The route is JSON full of double quotes, so it is put in single quotes for the shell and
        // must not contain one itself.
        const std::string cmd =
            std::string(QR_RA_MEMORY_PROBE) + " " + c.mode + " '" + c.route + "'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        // Reads until fread returns 0, so the probe's whole output is taken before pclose waits
        // for it and returns its exit status.
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ASSERT_EQ(pclose(p), 0) << c.what;
        rapidjson::Document d;
        d.Parse(out.c_str());
        ASSERT_TRUE(d.IsObject()) << c.what << ": " << out;
        EXPECT_EQ(d["message"].GetString(), c.message) << c.what;
        const long peakKb = d["peak_kb"].GetInt64();
        // The bound is 50 MiB. Holding a 200 MiB answer in memory would exceed it four times over,
        // so such an answer has to be cut off or discarded as it arrives.
        EXPECT_LT(peakKb, 50 * 1024) << c.what;
        std::printf("%s: peak RSS %ld KiB (%ld KiB before the exchange)\n", c.what, peakKb,
                    static_cast<long>(d["before_kb"].GetInt64()));
    }
}

// The time limits, made short so that the suite stays fast; the product's are
// 30 s to connect and 60 s under 1 byte per second.
class RAExchangeLimitsTest : public RAExchangeTest {
protected:
    static THttpClientOptions Short() {
        THttpClientOptions o;
        o.ConnectTimeoutMs = 1000;
        o.StallSeconds = 2;
        return o;
    }

    // Fetches and returns the transport failure's message ("" when none) and
    // the seconds it took.
    std::pair<std::string, double> TimedFetch(const std::string& url) {
        // Each call points the shared settings at its own URL, so a test can time several servers
        // in turn. The clock is the steady one because a change of the system time would distort
        // the measurement.
        settings.InstallURL = Utf8ToUtf16(url);
        TRAExchange ra(shortHttp, settings, "UTF-8");
        const auto start = std::chrono::steady_clock::now();
        std::string message;
        try {
            const CertificateAnswer answer = ra.FetchCertificate(u"1");
            EXPECT_TRUE(answer.Usable) << Utf16ToUtf8(answer.Message);
        } catch (const EHttpError& e) {
            message = e.what();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%s: %.2f s\n", message.empty() ? "answer" : message.c_str(), took.count());
        return {message, took.count()};
    }

    THttpClient shortHttp{Short()};
};

TEST_F(RAExchangeLimitsTest, SilentOrTricklingServerFailsAfterTheStallLimit) {
    // The first route stays silent for 30 s and the second leaves 3 s between pieces. Both have to
    // end through the client's limit: the upper bound of 12 s is well below the 30 s hold.
    const char* routes[] = {
        R"({"hold": 30, "body": "{\"Status\":\"0\",\"Cert\":\"x\"}"})",
        R"({"trickle": 3, "body": "{\"Status\":\"0\",\"Cert\":\"x\"}"})",
    };
    for (const char* route : routes) {
        server.Configure(std::string(R"({"default": )") + route + "}");
        const auto [message, seconds] = TimedFetch(server.Url("/install"));
        EXPECT_NE(message.find("Operation too slow"), std::string::npos) << route << message;
        // curl judges the speed over its last few seconds of samples, so the
        // limit ends the transfer some seconds after the last bytes came.
        EXPECT_GE(seconds, 2.0) << route;
        EXPECT_LT(seconds, 12.0) << route;
    }
}

TEST_F(RAExchangeLimitsTest, SlowAnswerThatKeepsMovingIsNotCutOff) {
    // 26 bytes, 2 every 0.25 s: longer than the stall limit, above 1 byte/s.
    server.Configure(
        R"({"default": {"trickle": 0.25, "piece": 2, "body": "{\"Status\":\"0\",\"Cert\":\"x\"}"}})");
    const auto [message, seconds] = TimedFetch(server.Url("/install"));
    EXPECT_EQ(message, "");
    // At two bytes per quarter second the body needs thirteen pieces and about 3 s. That is past
    // the 2 s stall limit while the speed stays near 8 bytes per second, so the limit is about
    // speed and not total time.
    EXPECT_GT(seconds, 3.0);
}

TEST_F(RAExchangeLimitsTest, ServerThatNeverAcceptsFailsAfterTheConnectTimeout) {
    // A listener with a full accept queue: the kernel drops further SYNs, so
    // the connection hangs as it does towards a host that does not answer.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 keeps the queue as short as the kernel allows, so a few connections are
    // enough to fill it.
    ASSERT_EQ(listen(s, 0), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because connect would otherwise hang here once the queue is full. The
        // sockets stay open until the fetch has been timed, as closing them earlier could free a
        // place in the queue.
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }
    const auto [message, seconds] =
        TimedFetch("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/install");
    EXPECT_NE(message.find("Timeout was reached"), std::string::npos) << message;
    // The lower bound is the 1000 ms set in Short(), which shows that the connect limit ended the
    // attempt and not an immediate refusal.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 4.0);
    for (int f : fillers)
        close(f);
    close(s);
}

TEST(HttpClientLimits, ShippedValues) {
    // The tests above run with shortened limits, so the default values are pinned here; a changed
    // default would otherwise go unnoticed by them.
    const THttpClientOptions o;
    EXPECT_EQ(o.ConnectTimeoutMs, 30000);
    EXPECT_EQ(o.StallSeconds, 60);
    EXPECT_EQ(o.MaxAnswerBytes, 1048576u);
    EXPECT_EQ(o.CAFile, "");
    EXPECT_EQ(kMaxRedirects, 10);
}

// https on loopback with a throwaway CA that only these tests trust.
class RAExchangeTlsTest : public ::testing::Test {
protected:
    // Runs once before the suite's first fixture object is built. That order matters because the
    // `tls` and `http` members read the generated files in their initialisers.
    static void SetUpTestSuite() {
        pki = new test::TempDir;
        const std::string d = pki->Path().string();
        // `-nodes` leaves the private keys unencrypted, so the server can load its key without a
        // passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        pki->Write("leaf.cnf", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        // Three steps joined with &&, so the first failure stops the rest: a self-signed CA, a
        // request for the server's key, and the server certificate signed by that CA with the
        // extensions from leaf.cnf.
        const std::string script =
            "cd '" + d + "' && openssl req -x509" + ec +
            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Quorvel Riza test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
            " && openssl req" +
            ec +
            " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -days 2 -extfile leaf.cnf -out server.pem";
        // The parentheses make the output redirection cover all three openssl commands and not
        // just the last one.
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    static std::string File(const char* name) { return (pki->Path() / name).string(); }
    static THttpClientOptions Trusting() {
        THttpClientOptions o;
        o.CAFile = File("ca.pem");
        return o;
    }

    static inline test::TempDir* pki = nullptr;
    test::TempDir dir;
    // Both servers work in the same directory, so each is given a name of its own to keep their
    // files apart.
    test::RAServer tls{dir, "tls", test::TlsFiles{File("server.pem"), File("server.key")}};
    test::RAServer plain{dir, "plain"};
    THttpClient http{Trusting()};
};

TEST_F(RAExchangeTlsTest, RedirectsFromHttpsLeadOnlyToHttps) {
    const std::string ok = R"({"body": "{\"Status\":\"0\",\"Cert\":\"eA==\"}"})";
    tls.Configure(R"({"routes": {"/to-https": {"redirect": ")" + tls.Url("/final") +
                  R"(", "status": 307}, "/to-http": {"redirect": ")" + plain.Url("/final") +
                  R"(", "status": 307}, "/final": )" + ok + "}}");
    // The plain server has a good /final of its own. If the client followed the downgrade it would
    // get a usable answer, so the refusal must come from the client.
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
        // Each case must end in the branch that fits `followed`: an answer where a refusal was due
        // fails in the try block, and a refusal where an answer was due fails in the handler.
        try {
            const ByteString answer = PostJson(http, Utf8ToUtf16(c.url), u"{}", "UTF-8");
            EXPECT_TRUE(c.followed) << c.url;
            EXPECT_EQ(ToString(answer), R"({"Status":"0","Cert":"eA=="})") << c.url;
        } catch (const EHttpError& e) {
            EXPECT_FALSE(c.followed) << c.url << ": " << e.what();
            // rfind with position 0 tests for a prefix, which tells this refusal apart from other
            // transport errors such as a failed TLS handshake.
            EXPECT_EQ(std::string(e.what()).rfind("Redirect refused: ", 0), 0u) << e.what();
        }
    }
    // The downgrade never reached the plain server: it saw only its own request.
    const auto seen = plain.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/to-https");
}

TEST_F(RAExchangeTlsTest, ServerCertificateIsVerified) {
    tls.Configure(R"({"default": {"body": "answer"}})");
    // Built with default options, so it does not know the test CA and has to reject a certificate
    // that `http` accepts.
    THttpClient systemStoreOnly;
    EXPECT_THROW(PostJson(systemStoreOnly, Utf8ToUtf16(tls.Url("/x")), u"{}", "UTF-8"), EHttpError);
    // The certificate names 127.0.0.1, not localhost.
    const std::string byName = "https://localhost:" + std::to_string(tls.Port()) + "/x";
    // This client trusts the CA, so the mismatch between the host name and the certificate is the
    // one thing left to refuse.
    EXPECT_THROW(PostJson(http, Utf8ToUtf16(byName), u"{}", "UTF-8"), EHttpError);
    // The success at the end shows that the server and its certificate work, so the two failures
    // above come from verification and not from a server that is down.
    EXPECT_EQ(ToString(PostJson(http, Utf8ToUtf16(tls.Url("/x")), u"{}", "UTF-8")), "answer");
}

} // namespace
} // namespace qr
