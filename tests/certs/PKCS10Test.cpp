// Certificate requests on the scriptable test module: what reaches C_Sign,
// the options' effect on the subject, the save protocols and the refusals.
#include "certs/PKCS10.h"

#include "crypto/CryptoProvUtils.h"
#include "crypto/KeyMaterial.h"
#include "support/Process.h"
#include "support/TestEnv.h"
#include "tests/crypto/Reference.h"
#include "token/StorageFixture.h"

#include <fstream>
#include <iterator>
#include <sstream>

using namespace qr;
using namespace qrtest;

namespace {

// Builds PKCS#10 certificate requests with an RSA key held by a scriptable PKCS#11 module and
// checks both the resulting DER and the calls that reached the module. The fixture chains a loaded
// module, an open session, a provider bound to that session and key material that works through
// the provider. Generate makes a key, empties the call log and then signs, so what a test reads
// back through CallsOf belongs to the request alone. Tests script the token through the shared
// state st before calling Generate, and those that loop start each round with a new request
// object.
class Request : public GlobalMockTest {
protected:
    // The slot and its logged-in flag are set before the module is loaded and the session opened.
    // The provider then receives the module path and the handle of that same session, so the
    // handle in the C_Sign log can be compared with session->Handle().
    void SetUp() override {
        AddSlot(1);
        st.loggedIn[1] = true;
        module = ModuleList().LoadModule(Name(), true, false);
        session = module->OpenSession(0, false, nullptr);
        provider = MakeCryptoProvider<TPKCS11CryptoProvider>();
        provider->SetProviderProp(PROVPROP_DLL_PATH, Utf16ToUtf8Bytes(Name()));
        provider->SetProviderProp(PROVPROP_SESSION_HANDLE, HandleProp(session->Handle()));
        material = std::make_unique<TRSAKeyMaterial>(provider.get());
    }
    // Takes things down in the reverse order of use: the material was built on a raw pointer to
    // the provider, so it must go first, and the session is closed while its module is still
    // loaded.
    void TearDown() override {
        request.reset();
        material.reset();
        provider.reset();
        module->CloseSession(session);
        ModuleList().UnloadModule(module);
        GlobalMockTest::TearDown();
    }
    void Generate(TCertificateRequestOptions options, std::int32_t signatureAlgorithm = 3) {
        material->Generate(3072);
        request->SetOptions(options);
        request->Subject().LoadFromDNStringAsUTF8(u"/C=PL/E=a@b.pl/CN=Jan", false);
        request->SetPreserveKeyMaterial(true);
        request->SetKeyMaterial(*material);
        // Key generation above is logged too; without clearing here the tests could not tell that
        // the request itself made no key pair.
        st.calls.clear();
        // The odd size 12345 must leave no trace: the key set above decides, and the tests read
        // back 3072.
        request->Generate(0, 12345, signatureAlgorithm);
    }

    TPKCS11Module* module = nullptr;
    TPKCS11SessionInfo* session = nullptr;
    TProviderPtr<TPKCS11CryptoProvider> provider;
    std::unique_ptr<TRSAKeyMaterial> material;
    // Exists before any test body runs, so a test can use a request that never went through
    // Generate.
    std::unique_ptr<TCertificateRequest> request = std::make_unique<TCertificateRequest>();
};

TEST_F(Request, SignsTheDigestInfoOfTheRequestInfoOnce) {
    struct Case {
        std::int32_t algorithm;
        const char* digestInfoPrefix;
        const char* signatureAlgorithm; // its AlgorithmIdentifier
    };
    const Case cases[] = {
        {3, "3021300906052b0e03021a05000414", "300d06092a864886f70d0101050500"},
        {8, "3031300d060960864801650304020105000420", "300d06092a864886f70d01010b0500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        request = std::make_unique<TCertificateRequest>();
        Generate(0, c.algorithm);
        const ByteString& tbs = request->TBS();
        const ByteString digest =
            c.algorithm == 3 ? test::reference::Sha1(tbs) : test::reference::Sha256(tbs);
        // The expected input is the fixed DigestInfo header followed by the hash. For SHA-1 that
        // is 15 + 20 = 35 bytes, matching the header's 30 21 (33 content bytes plus 2); for
        // SHA-256 it is 19 + 32 = 51, matching 30 31.
        ByteString info;
        FromHex(c.digestInfoPrefix, info);
        info.insert(info.end(), digest.begin(), digest.end());
        const auto sign = CallsOf("C_Sign");
        ASSERT_EQ(sign.size(), 1u);
        // The buffer offered is 385 bytes, one more than the 384-byte signature of a 3072-bit
        // modulus.
        EXPECT_EQ(sign[0], "C_Sign(" + std::to_string(session->Handle()) + ",data=" + ToHex(info) +
                               ",buf=385)");
        EXPECT_EQ(CallsOf("C_SignInit").size(), 1u);
        EXPECT_EQ(CallsOf("C_GenerateKeyPair").size(), 0u) << "the given key is used";
        EXPECT_EQ(request->Signature().size(), 384u);
        EXPECT_EQ(request->GetPublicKeySize(), 3072);
        EXPECT_EQ(request->GetSignatureAlgorithm(), c.algorithm);
        EXPECT_EQ(request->GetPublicKeyAlgorithm(), 0);
        // The signed bytes are the request's own: the DER ends with the signature.
        const ByteString& der = request->Source();
        EXPECT_EQ(ByteString(der.end() - 384, der.end()), request->Signature());
        ByteString tail;
        // The tail starts inside the signed part, whose last element is the empty attribute set A0
        // 00. The BIT STRING length 0x0181 is 385: one byte for the unused-bit count (00) and 384
        // signature bytes.
        FromHex(std::string("a000") + c.signatureAlgorithm + "0382018100", tail);
        EXPECT_EQ(ByteString(der.end() - 384 - tail.size(), der.end() - 384), tail)
            << "empty attributes, the signature algorithm with NULL, then the signature";
    }
}

// For the same key and subject the request is OpenSSL's, byte for byte
// (RSASSA-PKCS1-v1_5 is deterministic): with SHA-1 as it always was, and with
// SHA-256.
TEST_F(Request, IsByteForByteOpenSSLsRequestForTheSameKey) {
    test::TempDir dir;
    // OpenSSL has to sign with the private key the mock token uses, otherwise neither the public
    // key nor the signature could match.
    const std::string key = dir.Write("key.pem", p11mock::kMockKeyPem);
    // utf8only makes OpenSSL write the names as UTF8String, the type the request picks when its
    // options are 0.
    const std::string config =
        dir.Write("req.cnf", "[req]\ndistinguished_name=dn\nstring_mask=utf8only\n[dn]\n");
    // One key serves both rounds; only the request is new in each.
    material->Generate(3072);
    for (const auto& [algorithm, digest] : {std::pair{3, "sha1"}, std::pair{8, "sha256"}}) {
        SCOPED_TRACE(digest);
        request = std::make_unique<TCertificateRequest>();
        request->SetOptions(0);
        request->Subject().LoadFromDNStringAsUTF8(u"/O=Firma/CN=Jan Nowak", false);
        request->SetPreserveKeyMaterial(true);
        request->SetKeyMaterial(*material);
        request->Generate(0, 3072, algorithm);

        const std::string out = dir.File(std::string("req-") + digest + ".der");
        const auto run =
            test::RunShell("openssl req -new -config " + test::Quote(config) + " -key " +
                           test::Quote(key) + " -subj '/O=Firma/CN=Jan Nowak' -utf8 -" + digest +
                           " -outform DER -out " + test::Quote(out) + " 2>&1");
        ASSERT_EQ(run.exitCode, 0) << run.out;
        std::ifstream in(out, std::ios::binary);
        const ByteString theirs((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        EXPECT_EQ(ToHex(request->Source()), ToHex(theirs));
    }
}

// Without options both values are UTF8String (0x0C). With automatic adjustment the country becomes
// PrintableString (0x13), while the e-mail becomes IA5String (0x16), since PrintableString has no
// @ sign. Indexes 0 and 1 follow the order C, E of the name given in Generate.
TEST_F(Request, OptionsDecideTheSubjectTags) {
    struct Case {
        TCertificateRequestOptions options;
        std::uint8_t country, email;
    };
    for (const Case& c : {Case{0, 0x0C, 0x0C}, Case{croAutoAdjustTagTypes, 0x13, 0x16}}) {
        request = std::make_unique<TCertificateRequest>();
        Generate(c.options);
        EXPECT_EQ(request->Subject().GetTags(0), c.country);
        EXPECT_EQ(request->Subject().GetTags(1), c.email);
        EXPECT_EQ(request->Subject().GetValues(0), ToBytes("PL"));
        EXPECT_EQ(request->Extensions().GetCount(), 0u);
    }
}

TEST_F(Request, SavesDERAndPEM) {
    Generate(0);
    const ByteString& der = request->Source();
    std::size_t size = 0;
    // A null buffer is a size query: the call returns false but still sets the size needed.
    EXPECT_FALSE(request->SaveToBuffer(nullptr, size));
    EXPECT_EQ(size, der.size());
    ByteString out(size);
    EXPECT_TRUE(request->SaveToBuffer(out.data(), size));
    EXPECT_EQ(out, der);

    std::ostringstream a, b;
    request->SaveToStreamPEM(a);
    // Saved twice to show that writing the PEM does not change what the next save gives.
    request->SaveToStreamPEM(b);
    EXPECT_EQ(a.str(), b.str());
    EXPECT_EQ(a.str().rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n", 0), 0u);
    const std::string end = "-----END NEW CERTIFICATE REQUEST-----\r\n";
    EXPECT_EQ(a.str().substr(a.str().size() - end.size()), end);

    // The body read back gives the same request.
    const std::string body = a.str().substr(41, a.str().size() - 41 - end.size());
    TCertificateRequest again;
    again.LoadFromBuffer(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    EXPECT_EQ(again.Source(), der);
    EXPECT_EQ(again.TBS(), request->TBS());
}

TEST_F(Request, ASignatureThatDoesNotVerifyEndsTheRequest) {
    struct Case {
        const char* what;
        CK_ULONG signatureLength; // 0: the modulus length
        bool otherKey;            // the token signs with a key not its public one
        std::int32_t algorithm = 3;
    };
    const Case cases[] = {
        {"100 bytes for a 3072-bit key", 100, false},
        {"one byte short", 383, false},
        {"the length is right, the mathematics wrong", 0, true},
        {"SHA-256: the mathematics wrong", 0, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st.signatureLengthLie = c.signatureLength;
        // Flipping one bit of the public modulus before Generate makes a new key pair leaves a
        // signature of the right length that fails the mathematics.
        if (c.otherKey)
            st.generatedModulus[200] ^= 0x01;
        request = std::make_unique<TCertificateRequest>();
        try {
            Generate(0, c.algorithm);
            ADD_FAILURE();
        } catch (const ECertificateRequestError& e) {
            EXPECT_STREQ(e.what(), "Request signature does not verify");
            EXPECT_EQ(e.ErrorCode(), 0);
        }
        // The token did sign once, so the refusal comes from checking the result, not from a
        // failed call.
        EXPECT_EQ(CallsOf("C_Sign").size(), 1u);
        EXPECT_TRUE(request->Source().empty()) << "no request is kept";
        // Restores the modulus, or the flipped bit would carry over into the next case; the length
        // is set afresh at the top of the loop.
        st.generatedModulus = p11mock::MockModulus();
    }
}

// Covers two states that must both stop before the token is asked to sign: no key material at all,
// and material in which no key was generated.
TEST_F(Request, RefusesWithoutAPrivateKey) {
    request->SetPreserveKeyMaterial(true);
    try {
        request->Generate(0, 2048, 3);
        ADD_FAILURE();
    } catch (const ECertificateRequestError& e) {
        EXPECT_STREQ(e.what(), "Private key is not available");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    request->SetKeyMaterial(*material); // never generated: no private key
    EXPECT_THROW(request->Generate(0, 2048, 3), ECertificateRequestError);
    EXPECT_TRUE(request->Source().empty());
    EXPECT_TRUE(CallsOf("C_Sign").empty());

    // Well-formed DER, a SEQUENCE holding the INTEGER 0, so the refusal is about the structure of
    // a request and not about broken encoding.
    const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    try {
        request->LoadFromBuffer(junk, sizeof junk);
        ADD_FAILURE();
    } catch (const ECertificateRequestError& e) {
        EXPECT_STREQ(e.what(), "Invalid PKCS10 data");
    }
}

} // namespace
