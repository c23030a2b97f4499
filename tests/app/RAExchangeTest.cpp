// The exchanges over real HTTP against the test RA server on 127.0.0.1.
#include "app/RAExchange.h"

#include "support/RAServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qr {
namespace {

class RAExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.RequestURL = Utf8ToUtf16(server.Url("/request"));
        settings.InstallURL = Utf8ToUtf16(server.Url("/install"));
        settings.InstallStatusURL = Utf8ToUtf16(server.Url("/status"));
    }

    static void ExpectAgentHeaders(const test::RecordedRequest& r) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(r.Header("User-Agent"), "KOLMERA Quorvel Riza");
        EXPECT_EQ(r.Header("Expect"), std::nullopt);
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
    }

    test::TempDir dir;
    test::RAServer server{dir};
    AppSettings settings;
    THttpClient http;
};

TEST_F(RAExchangeTest, InstallFetchesThenReportsWithTheFirstAnswersCookie) {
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
    EXPECT_EQ(ToHex(requests[0].body), "7b0a090909092022554944223a2231323334352"
                                       "20a09090909207d");
    EXPECT_EQ(requests[1].path, "/status");
    ExpectAgentHeaders(requests[1]);
    EXPECT_EQ(requests[1].Header("Cookie"), "RASESSION=s3cr3t");
    EXPECT_EQ(requests[1].body, ToAnsi(InstallStatusJson(u"12345", -2), "CP1250"));
}

TEST_F(RAExchangeTest, RequestBodyIsExactlyTheBytesWithoutExpect) {
    server.Configure(R"({"default": {"status": 200, "body": "ignored"}})");
    // A body above the size (1 MiB) at which curl would ask "Expect: 100-continue".
    UString pem = u"-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
    for (int i = 0; i < 17000; ++i)
        pem += UString(64, u'A') + u"\r\n";
    pem += u"-----END NEW CERTIFICATE REQUEST-----\r\n";
    TRAExchange ra(http, settings, "CP1250");
    ra.PostRequest(u"\u0141\u4E2D%2F", pem, 0);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/request");
    ExpectAgentHeaders(requests[0]);
    std::string csr = "-----BEGIN NEW CERTIFICATE REQUEST-----\\r\\n";
    for (int i = 0; i < 17000; ++i)
        csr += std::string(64, 'A') + "\\r\\n";
    csr += "-----END NEW CERTIFICATE REQUEST-----\\r\\n";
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
    EXPECT_EQ(requests[1].Header("Cookie"), "hop=1");
    EXPECT_EQ(requests[2].path, "/final");
    EXPECT_EQ(requests[2].method, "GET");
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
    EXPECT_EQ(answer.Cert, u"\u0141");
}

TEST(RAExchangeTransport, FailureCarriesTheClientsMessage) {
    // A port that was free a moment ago: nothing listens there.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        EXPECT_NE(std::string(e.what()).find(port), std::string::npos) << e.what();
    }
    EXPECT_THROW(PostJson(http, u"ftp://127.0.0.1/x", u"{}", "UTF-8"), EHttpError);
    EXPECT_THROW(PostJson(http, u"not a url", u"{}", "UTF-8"), EHttpError);
}

} // namespace
} // namespace qr
