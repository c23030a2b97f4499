#include "certs/PEM.h"

#include "certs/PEMCipher.h"
#include "crypto/MD5.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace qr {
namespace {

using PEM::PEM_DECODE_RESULT_INVALID_FORMAT;
using PEM::PEM_DECODE_RESULT_INVALID_PASSPHRASE;
using PEM::PEM_DECODE_RESULT_NOT_ENOUGH_SPACE;
using PEM::PEM_DECODE_RESULT_OK;
using PEM::PEM_DECODE_RESULT_UNKNOWN_CIPHER;

const std::uint8_t* U8(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string Armour(const std::string& data, const UString& label) {
    std::size_t size = 0;
    EXPECT_FALSE(PEM::Encode(U8(data), data.size(), nullptr, size, label, false, u""));
    std::string out(size, '\0');
    EXPECT_TRUE(PEM::Encode(U8(data), data.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                            size, label, false, u""));
    out.resize(size);
    return out;
}

struct Unarmoured {
    int result;
    std::string data;
    UString label;
    std::size_t size; // as reported by the failing or the final call
};

// Asks for the size, then decodes into exactly that room.
Unarmoured Unarmour(const std::string& text, const UString& pass = u"") {
    Unarmoured u{};
    std::size_t size = 0;
    u.result = PEM::Decode(U8(text), text.size(), nullptr, pass, size, u.label);
    u.size = size;
    if (u.result != PEM_DECODE_RESULT_NOT_ENOUGH_SPACE)
        return u;
    std::string out(size, '\0');
    u.result = PEM::Decode(U8(text), text.size(), reinterpret_cast<std::uint8_t*>(out.data()), pass,
                           size, u.label);
    u.size = size;
    if (u.result == PEM_DECODE_RESULT_OK)
        u.data = out.substr(0, size);
    return u;
}

TEST(PEM, EncodeWritesTheArmourByteForByte) {
    EXPECT_EQ(Armour("foobar", u"NEW CERTIFICATE REQUEST"),
              "-----BEGIN NEW CERTIFICATE REQUEST-----\r\nZm9vYmFy\r\n"
              "-----END NEW CERTIFICATE REQUEST-----\r\n");
    EXPECT_EQ(Armour("", u"X"), "-----BEGIN X-----\r\n\r\n-----END X-----\r\n");
    // 49 bytes: a full line, CR LF, then the last group; every line ends in CR LF.
    const std::string text = Armour(std::string(49, '\0'), u"A");
    EXPECT_EQ(text,
              "-----BEGIN A-----\r\n" + std::string(64, 'A') + "\r\nAA==\r\n-----END A-----\r\n");
    // Label characters are taken one byte each.
    EXPECT_EQ(Armour("", u"\u0141"), "-----BEGIN A-----\r\n\r\n-----END A-----\r\n");
}

TEST(PEM, EncodeTooSmallReportsNeededAndWritesNothing) {
    const std::string data = "foobar";
    const std::size_t needed = Armour(data, u"L").size();
    std::string out(needed, '#');
    std::size_t size = needed - 1;
    EXPECT_FALSE(PEM::Encode(U8(data), data.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                             size, u"L", false, u""));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(out, std::string(needed, '#'));
}

TEST(PEM, DecodeCases) {
    const struct {
        const char* name;
        std::string text;
        int result;
        std::string data;
        UString label;
    } cases[] = {
        {"CR LF lines",
         "-----BEGIN CERTIFICATE-----\r\nZm9v\r\nYmFy\r\n-----END CERTIFICATE-----\r\n",
         PEM_DECODE_RESULT_OK, "foobar", u"CERTIFICATE"},
        {"LF lines", "-----BEGIN CERTIFICATE-----\nZm9vYmFy\n-----END CERTIFICATE-----\n",
         PEM_DECODE_RESULT_OK, "foobar", u"CERTIFICATE"},
        {"CR CR LF lines", "-----BEGIN C-----\r\r\nZm9v\r\r\nYmFy\r\r\n-----END C-----\r\r\n",
         PEM_DECODE_RESULT_OK, "foobar", u"C"},
        {"END label not compared", "-----BEGIN A B-----\nZm9vYmFy\n-----END OTHER-----",
         PEM_DECODE_RESULT_OK, "foobar", u"A B"},
        {"other characters in the body are skipped",
         "-----BEGIN X-----\nZm9v.YmFy\n!-_~\n-----END X-----\n", PEM_DECODE_RESULT_OK, "foobar",
         u"X"},
        {"empty body", "-----BEGIN X-----\r\n\r\n-----END X-----\r\n", PEM_DECODE_RESULT_OK, "",
         u"X"},
        {"three padding characters", "-----BEGIN X-----\nZg===\n-----END X-----\n",
         PEM_DECODE_RESULT_INVALID_FORMAT, "", u"X"},
        {"values left over", "-----BEGIN X-----\nZm9vY\n-----END X-----\n",
         PEM_DECODE_RESULT_INVALID_FORMAT, "", u"X"},
        {"no line break after the first line", "-----BEGIN X-----Zm9v",
         PEM_DECODE_RESULT_INVALID_FORMAT, "", u""},
        {"no BEGIN line", "-----BEGIN\nZm9v\n-----END X-----\n", PEM_DECODE_RESULT_INVALID_FORMAT,
         "", u""},
        {"no END line", "-----BEGIN X-----\nZm9vYmFy\n", PEM_DECODE_RESULT_INVALID_FORMAT, "",
         u"X"},
        {"END line not at the start of a line", "-----BEGIN X-----\nZm9vYmFy-----END X-----\n",
         PEM_DECODE_RESULT_INVALID_FORMAT, "", u"X"},
        {"label shorter than the hyphens", "-----BEGIN X\nZm9v\n-----END X-----\n",
         PEM_DECODE_RESULT_OK, "foo", u""},
        {"label bytes become characters", "-----BEGIN \xC5\x81-----\nZm9v\n-----END X-----\n",
         PEM_DECODE_RESULT_OK, "foo", u"\u00C5\u0081"},
        {"unsupported cipher",
         "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: RC2-CBC,0011223344556677\n\nZm9v\n"
         "-----END X-----\n",
         PEM_DECODE_RESULT_UNKNOWN_CIPHER, "", u"X"},
        {"encrypted without an empty line",
         "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,0011223344556677\nZm9v\n"
         "-----END X-----\n",
         PEM_DECODE_RESULT_INVALID_FORMAT, "", u"X"},
        {"encrypted with a bad IV",
         "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,00112233\n\nZm9vYmFy\n"
         "-----END X-----\n",
         PEM_DECODE_RESULT_INVALID_FORMAT, "", u"X"},
    };
    for (const auto& c : cases) {
        const Unarmoured u = Unarmour(c.text);
        EXPECT_EQ(u.result, c.result) << c.name;
        EXPECT_EQ(u.data, c.data) << c.name;
        EXPECT_EQ(u.label, c.label) << c.name;
        if (u.result != PEM_DECODE_RESULT_OK) {
            EXPECT_EQ(u.size, 0u) << c.name;
        }
    }
}

TEST(PEM, DecodeSizeProtocol) {
    const std::string text = "-----BEGIN X-----\r\nZm9v\r\nYmE=\r\n-----END X-----\r\n";
    UString label;
    std::size_t size = 0;
    EXPECT_EQ(PEM::Decode(U8(text), text.size(), nullptr, u"", size, label),
              PEM_DECODE_RESULT_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 6u); // the Base64 bound, not the decoded length
    std::uint8_t out[6];
    size = 5;
    EXPECT_EQ(PEM::Decode(U8(text), text.size(), out, u"", size, label),
              PEM_DECODE_RESULT_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(PEM::Decode(U8(text), text.size(), out, u"", size, label), PEM_DECODE_RESULT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), "fooba");
    EXPECT_EQ(label, u"X");
}

TEST(PEM, RoundTripOfRandomData) {
    std::mt19937 rng(11);
    for (int i = 0; i < 100; ++i) {
        std::string data(rng() % 500, '\0');
        for (auto& c : data)
            c = static_cast<char>(rng());
        const Unarmoured u = Unarmour(Armour(data, u"NEW CERTIFICATE REQUEST"));
        ASSERT_EQ(u.result, PEM_DECODE_RESULT_OK);
        ASSERT_EQ(u.data, data);
        ASSERT_EQ(u.label, u"NEW CERTIFICATE REQUEST");
    }
}

// Written by the OpenSSL command line (traditional form, pass phrase "right").
const char kEncryptedKey[] = "-----BEGIN RSA PRIVATE KEY-----\n"
                             "Proc-Type: 4,ENCRYPTED\n"
                             "DEK-Info: AES-128-CBC,15DC0441A40A39162DFBAD5D6306447B\n"
                             "\n"
                             "Sgbnat4yGn4sDKfcTrrRopkaodS7q+wM2zO7dQIF/kfWw+SYPoHqV1+RRL5IWgCO\n"
                             "BfE8cDvP30IktOByFNQs84Bb7V6WM3TpjEEgG4OGHCQjsqKsz88lsNYaVu4nHHki\n"
                             "/P+42obqSapIBYkRUABo4uKgt4WJODB/J+8Mq6tNw3vk/o8h58rNQrq63I3TssrC\n"
                             "aoi3j2qgNlB2hai/5UWvW3W5g+hYIkOiMrM7+qp3lEVXz70ZzMvGr8taSbVom0i4\n"
                             "v6IqcP69JON1KvjHLl4pjeSbEHtarJq+U3m/L9NBYNS/ivsUv9QSSmkf7kPJnU5S\n"
                             "0by4w5E7w7qZBQf8WspE8V+sa2ZXFTNUwmmRauFZ586k4EO5iibYzKHlUEd+zu1z\n"
                             "kwIAxD4vsJ7rGpYFLORGNu4n6+YjbcEx4csBfxt7+8c=\n"
                             "-----END RSA PRIVATE KEY-----\n";

TEST(PEM, EncryptedForm) {
    const Unarmoured right = Unarmour(kEncryptedKey, u"right");
    ASSERT_EQ(right.result, PEM_DECODE_RESULT_OK);
    EXPECT_EQ(right.data.size(), 319u); // the PKCS#1 key: SEQUENCE with a two-byte length
    EXPECT_EQ(right.data.substr(0, 2), "\x30\x82");
    EXPECT_EQ(right.label, u"RSA PRIVATE KEY");
    EXPECT_EQ(Unarmour(kEncryptedKey, u"wrong").result, PEM_DECODE_RESULT_INVALID_PASSPHRASE);
    EXPECT_EQ(Unarmour(kEncryptedKey, u"").result, PEM_DECODE_RESULT_INVALID_PASSPHRASE);

    // Our own writer's form reads back with the pass phrase only.
    const std::string data = "secret bytes";
    std::size_t size = 0;
    PEM::Encode(U8(data), data.size(), nullptr, size, u"X", true, u"pass");
    std::string text(size, '\0');
    ASSERT_TRUE(PEM::Encode(U8(data), data.size(), reinterpret_cast<std::uint8_t*>(text.data()),
                            size, u"X", true, u"pass"));
    EXPECT_EQ(text.substr(0, 66), "-----BEGIN X-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: "
                                  "DES-EDE3-CBC,");
    EXPECT_EQ(Unarmour(text, u"pass").data, data);
}

TEST(PEM, EncryptedEmptyPayloadNeedsNoBuffer) {
    // Padding makes one cipher block of nothing; it decrypts to zero bytes,
    // which a caller with no buffer at all must be able to read.
    std::size_t size = 0;
    PEM::Encode(nullptr, 0, nullptr, size, u"X", true, u"pass");
    std::string text(size, '\0');
    ASSERT_TRUE(PEM::Encode(nullptr, 0, reinterpret_cast<std::uint8_t*>(text.data()), size, u"X",
                            true, u"pass"));
    for (const bool encrypted : {true, false}) {
        const std::string armour = encrypted ? text : Armour("", u"X");
        std::size_t out = 0;
        UString label;
        EXPECT_EQ(PEM::Decode(U8(armour), armour.size(), nullptr, u"pass", out, label),
                  PEM_DECODE_RESULT_OK)
            << "encrypted " << encrypted;
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(label, u"X");
    }
}

TEST(PEM, RaisePEMErrorMessages) {
    EXPECT_NO_THROW(PEM::RaisePEMError(0));
    const std::pair<int, const char*> cases[] = {
        {7425, "Invalid file format (possibly not a PEM?)"},
        {7426, "Incorrect password"},
        {7427, "Not enough buffer space"},
        {7428, "Unsupported data encryption method"},
    };
    for (const auto& [code, message] : cases) {
        try {
            PEM::RaisePEMError(code);
            ADD_FAILURE() << code;
        } catch (const EPEMError& e) {
            EXPECT_STREQ(e.what(), message);
            EXPECT_EQ(e.ErrorCode(), 0);
        }
    }
}

// Published vectors: RFC 1321 for MD5, FIPS 46 (the worked example) for DES
// and FIPS 197 appendix C for AES. A zero IV makes the first CBC block the
// bare cipher.
TEST(PEMCipher, PublishedVectors) {
    const std::pair<std::string, std::string> md5[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, hex] : md5) {
        const auto d = MD5(U8(in), in.size());
        EXPECT_EQ(ToHex(d.data(), d.size()), hex) << in;
    }

    const struct {
        const char* cipher;
        const char* key;
        const char* plain;
        const char* first;
    } blocks[] = {
        {"DES-CBC", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"DES-EDE3-CBC", "133457799bbcdff1133457799bbcdff1133457799bbcdff1", "0123456789abcdef",
         "85e813540f0ab405"},
        {"AES-128-CBC", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"AES-192-CBC", "000102030405060708090a0b0c0d0e0f1011121314151617",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"AES-256-CBC", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& b : blocks) {
        const PEM::PEMCipher* c = PEM::FindPEMCipher(b.cipher);
        ASSERT_NE(c, nullptr);
        ByteString key, plain;
        ASSERT_TRUE(FromHex(b.key, key));
        ASSERT_TRUE(FromHex(b.plain, plain));
        const SecureBuffer k(key.data(), key.size());
        const ByteString iv(c->ivSize, 0);
        SecureBuffer out = PEM::PEMEncrypt(*c, k, iv, plain.data(), plain.size());
        ASSERT_EQ(out.size(), 2 * c->ivSize); // a whole padding block follows
        EXPECT_EQ(ToHex(out.data(), c->ivSize), b.first) << b.cipher;
        std::size_t size = out.size();
        ASSERT_EQ(PEM::PEMDecrypt(*c, k, iv, out.data(), size), PEM::PEMCipherResult::Ok);
        EXPECT_EQ(ToHex(out.data(), size), b.plain) << b.cipher;
    }
    EXPECT_EQ(PEM::FindPEMCipher("DES-EDE3-OFB"), nullptr);
}

} // namespace
} // namespace qr
