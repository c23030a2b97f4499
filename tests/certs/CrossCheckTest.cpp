// Base64 and PEM against independent implementations: Python's base64
// module and the OpenSSL command line, on random data.
#include "certs/PEM.h"
#include "formats/Encoding.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace qr {
namespace {

using test::Quote;
using test::RunShell;
using test::TempDir;

const std::uint8_t* U8(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string Encode(const std::string& in, bool wrap) {
    std::size_t size = 0;
    Base64Encode(U8(in), in.size(), nullptr, size, wrap);
    std::string out(size, '\0');
    EXPECT_TRUE(
        Base64Encode(U8(in), in.size(), reinterpret_cast<std::uint8_t*>(out.data()), size, wrap));
    return out.substr(0, size);
}

// Returns the decoded bytes, or "<result N>" on failure.
std::string Decode(const std::string& in) {
    std::size_t size = 0;
    int r = Base64Decode(U8(in), in.size(), nullptr, size);
    std::string out(size, '\0');
    if (r == BASE64_DECODE_NOT_ENOUGH_SPACE)
        r = Base64Decode(U8(in), in.size(), reinterpret_cast<std::uint8_t*>(out.data()), size);
    if (r != BASE64_DECODE_OK)
        return "<result " + std::to_string(r) + ">";
    return out.substr(0, size);
}

struct Unarmoured {
    int result = -1;
    std::string data;
    UString label;
};

Unarmoured Unarmour(const std::string& text, const UString& pass = u"") {
    Unarmoured u;
    std::size_t size = 0;
    u.result = PEM::Decode(U8(text), text.size(), nullptr, pass, size, u.label);
    if (u.result != PEM::PEM_DECODE_RESULT_NOT_ENOUGH_SPACE)
        return u;
    std::string out(size, '\0');
    u.result = PEM::Decode(U8(text), text.size(), reinterpret_cast<std::uint8_t*>(out.data()), pass,
                           size, u.label);
    u.data = out.substr(0, size);
    return u;
}

std::string Armour(const std::string& data, const UString& label, bool encrypt = false,
                   const UString& pass = u"") {
    std::size_t size = 0;
    PEM::Encode(U8(data), data.size(), nullptr, size, label, encrypt, pass);
    std::string out(size, '\0');
    EXPECT_TRUE(PEM::Encode(U8(data), data.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                            size, label, encrypt, pass));
    return out.substr(0, size);
}

std::string Random(std::mt19937& rng, std::size_t size) {
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Sizes around every remainder and line boundary, then random ones.
std::vector<std::size_t> Sizes(std::mt19937& rng) {
    std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 47, 48, 49, 50, 95, 96, 97, 144};
    for (int i = 0; i < 40; ++i)
        sizes.push_back(rng() % 3000);
    return sizes;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

TEST(Base64CrossCheck, PythonBase64Module) {
    TempDir dir;
    std::mt19937 rng(2024);
    const std::vector<std::size_t> sizes = Sizes(rng);
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        inputs.push_back(Random(rng, sizes[i]));
        dir.Write("in" + std::to_string(i), inputs.back());
    }
    // Python writes, per input, b64encode (one run) and encodebytes (LF lines
    // of 76): the first is compared with ours, the second must decode with ours.
    const std::string script =
        "import base64, sys, os\n"
        "d = sys.argv[1]\n"
        "for i in range(int(sys.argv[2])):\n"
        "    data = open(os.path.join(d, 'in%d' % i), 'rb').read()\n"
        "    open(os.path.join(d, 'py%d' % i), 'wb').write(base64.b64encode(data))\n"
        "    open(os.path.join(d, 'lines%d' % i), 'wb').write(base64.encodebytes(data))\n";
    dir.Write("gen.py", script);
    const auto r = RunShell("python3 " + Quote(dir.File("gen.py")) + " " + Quote(dir.File("")) +
                            " " + std::to_string(inputs.size()));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string py = dir.Read("py" + std::to_string(i));
        EXPECT_EQ(Encode(inputs[i], false), py) << "size " << inputs[i].size();
        EXPECT_EQ(Decode(py), inputs[i]) << "size " << inputs[i].size();
        EXPECT_EQ(Decode(dir.Read("lines" + std::to_string(i))), inputs[i])
            << "size " << inputs[i].size();
    }
}

TEST(Base64CrossCheck, OpenSslBase64) {
    TempDir dir;
    std::mt19937 rng(99);
    for (std::size_t size : Sizes(rng)) {
        const std::string data = Random(rng, size);
        const std::string in = dir.Write("in", data);
        // openssl base64 wraps at 64 with LF and ends with a line feed.
        const auto enc = RunShell("openssl base64 -in " + Quote(in));
        ASSERT_EQ(enc.exitCode, 0);
        const std::string ours = Encode(data, true);
        EXPECT_EQ(Replace(ours, "\r\n", "\n") + (size ? "\n" : ""), enc.out) << size;
        // And openssl reads our CR LF lines back.
        dir.Write("ours", ours + "\r\n");
        const auto dec = RunShell("openssl base64 -d -in " + Quote(dir.File("ours")));
        ASSERT_EQ(dec.exitCode, 0);
        EXPECT_EQ(dec.out, data) << size;
        EXPECT_EQ(Decode(enc.out), data) << size;
    }
}

class OpenSslKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        key_ = dir_->File("key.pem");
        ASSERT_EQ(RunShell("openssl genrsa -out " + Quote(key_) + " 1024 2>/dev/null").exitCode, 0);
        const auto der =
            RunShell("openssl rsa -in " + Quote(key_) + " -traditional -outform DER 2>/dev/null");
        ASSERT_EQ(der.exitCode, 0);
        keyDer_ = der.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static inline TempDir* dir_ = nullptr;
    static inline std::string key_;
    static inline std::string keyDer_; // PKCS#1, as the traditional form holds it
};

TEST_F(OpenSslKeys, CertificateRequestBothWays) {
    const std::string pem = dir_->File("req.pem");
    ASSERT_EQ(RunShell("openssl req -new -key " + Quote(key_) +
                       " -subj '/CN=Quorvel/O=Riza' -out " + Quote(pem) + " 2>/dev/null")
                  .exitCode,
              0);
    const auto der = RunShell("openssl req -in " + Quote(pem) + " -outform DER 2>/dev/null");
    ASSERT_EQ(der.exitCode, 0);

    const Unarmoured u = Unarmour(dir_->Read("req.pem"));
    ASSERT_EQ(u.result, PEM::PEM_DECODE_RESULT_OK);
    EXPECT_EQ(u.label, u"CERTIFICATE REQUEST");
    EXPECT_EQ(u.data, der.out);

    // Our armour with CR LF lines reads back in OpenSSL unchanged.
    dir_->Write("ours.pem", Armour(der.out, u"CERTIFICATE REQUEST"));
    const auto back =
        RunShell("openssl req -in " + Quote(dir_->File("ours.pem")) + " -outform DER 2>/dev/null");
    ASSERT_EQ(back.exitCode, 0);
    EXPECT_EQ(back.out, der.out);
}

TEST_F(OpenSslKeys, PrivateKeyArmour) {
    dir_->Write("ours.pem", Armour(keyDer_, u"RSA PRIVATE KEY"));
    const auto back = RunShell("openssl pkey -in " + Quote(dir_->File("ours.pem")) +
                               " -traditional -outform DER 2>/dev/null");
    ASSERT_EQ(back.exitCode, 0);
    EXPECT_EQ(back.out, keyDer_);
}

TEST_F(OpenSslKeys, TraditionalEncryptedForms) {
    const struct {
        const char* option;
        const char* extra;
    } ciphers[] = {
        {"-des", " -provider legacy -provider default"},
        {"-des3", ""},
        {"-des-ede3-cfb", ""},
        {"-aes128", ""},
        {"-aes192", ""},
        {"-aes256", ""},
    };
    for (const auto& c : ciphers) {
        const std::string out = dir_->File("enc.pem");
        const auto r = RunShell("openssl rsa -in " + Quote(key_) + " -traditional " + c.option +
                                c.extra + " -passout pass:s3cr3t -out " + Quote(out) + " 2>&1");
        ASSERT_EQ(r.exitCode, 0) << c.option << ": " << r.out;
        const std::string text = dir_->Read("enc.pem");
        ASSERT_NE(text.find("Proc-Type: 4,ENCRYPTED"), std::string::npos) << c.option;
        const Unarmoured u = Unarmour(text, u"s3cr3t");
        EXPECT_EQ(u.result, PEM::PEM_DECODE_RESULT_OK) << c.option;
        EXPECT_EQ(u.data, keyDer_) << c.option;
        EXPECT_EQ(u.label, u"RSA PRIVATE KEY");
    }

    // OpenSSL reads what our writer encrypts.
    dir_->Write("ours.pem", Armour(keyDer_, u"RSA PRIVATE KEY", true, u"pa55"));
    const auto back = RunShell("openssl rsa -in " + Quote(dir_->File("ours.pem")) +
                               " -passin pass:pa55 -traditional -outform DER 2>/dev/null");
    ASSERT_EQ(back.exitCode, 0);
    EXPECT_EQ(back.out, keyDer_);
}

} // namespace
} // namespace qr
