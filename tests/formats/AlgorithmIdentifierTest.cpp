/*
 * Checks that an RSA algorithm identifier converts consistently between its number, OID, name,
 * hash and DER bytes, and that malformed or unknown identifiers are refused with the right
 * message. One table drives the conversions in both directions, and a second drives parsing
 * through ReadError, which turns a parse into its error text. The remaining tests cover
 * identifiers of unknown families, cloning, comparison and changing an existing object.
 */
#include "formats/AlgorithmIdentifier.h"

#include "formats/StrUtils.h"
#include "tests/formats/TestHex.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

using test::H;

TEST(AlgorithmIdentifier, NumberTable) {
    struct Row {
        std::int32_t number;
        const char* name;
        const char* oid;
        std::int32_t hash;
    };
    // OIDs from RFC 8017 A.2.4 and the TeleTrusT RIPEMD-160 arc.
    const Row rows[] = {
        {0, "RSA", "1.2.840.113549.1.1.1", HASH_ALGORITHM_NONE},
        {1, "MD2 with RSA encryption", "1.2.840.113549.1.1.2", 28931},
        {2, "MD5 with RSA encryption", "1.2.840.113549.1.1.4", 28930},
        {3, "SHA-1 with RSA encryption", "1.2.840.113549.1.1.5", 28929},
        {7, "SHA-224 with RSA encryption", "1.2.840.113549.1.1.14", 28935},
        {8, "SHA-256 with RSA encryption", "1.2.840.113549.1.1.11", 28932},
        {9, "SHA-384 with RSA encryption", "1.2.840.113549.1.1.12", 28933},
        {10, "SHA-512 with RSA encryption", "1.2.840.113549.1.1.13", 28934},
        {13, "RIPEMD-160 with RSA signature", "1.3.36.3.3.1.2", 28937},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(OIDToStr(GetOIDByAlgorithm(r.number)), r.oid);
        EXPECT_EQ(GetAlgorithmByOID(StrToOID(r.oid)), r.number);
        EXPECT_EQ(GetAlgorithmNameByAlgorithm(r.number), r.name);
        auto id = TAlgorithmIdentifier::CreateByAlgorithm(r.number);
        // The factory returns the base type, so the cast proves which class it chose. The pointer
        // is only borrowed: id keeps ownership and must outlive it.
        auto* rsa = dynamic_cast<TRSAAlgorithmIdentifier*>(id.get());
        ASSERT_NE(rsa, nullptr);
        EXPECT_EQ(rsa->GetAlgorithm(), r.number);
        EXPECT_EQ(rsa->GetSignatureHashAlgorithm(), r.hash);
        EXPECT_TRUE(rsa->GetIsSignatureAlgorithm());
        // Number 0 is the only row that counts as a public key algorithm, and it counts as a
        // signature algorithm too.
        EXPECT_EQ(rsa->GetIsPublicKeyAlgorithm(), r.number == 0);
        // Every RSA identifier is written with NULL parameters.
        const ByteString oid = StrToOID(r.oid);
        // The 4 covers the OID's tag and length plus 05 00. A 9-byte OID gives 0x0D; the 6-byte
        // OID of number 13 gives 0x0A. StrToOID returns the bare content bytes, so tag and length
        // are added here.
        ByteString expected{0x30, static_cast<std::uint8_t>(oid.size() + 4), 0x06,
                            static_cast<std::uint8_t>(oid.size())};
        expected.insert(expected.end(), oid.begin(), oid.end());
        expected.insert(expected.end(), {0x05, 0x00});
        EXPECT_EQ(id->SaveToBytes(), expected);
    }
    // Numbers outside the table give an empty OID rather than an exception.
    for (std::int32_t unknown : {4, 5, 11, 21, 32767, -1})
        EXPECT_TRUE(GetOIDByAlgorithm(unknown).empty()) << unknown;
    EXPECT_EQ(GetAlgorithmByOID(StrToOID("1.2.840.10045.2.1")), CERT_ALGORITHM_UNKNOWN);
    // Older spellings read as the table's numbers.
    EXPECT_EQ(GetAlgorithmByOID(StrToOID("1.3.14.3.2.29")), CERT_ALGORITHM_SHA1_RSA);
    // Reading maps several OIDs to one number, but writing number 0 yields 1.2.840.113549.1.1.1,
    // as the table test shows, so this spelling does not survive a trip through the number.
    EXPECT_EQ(GetAlgorithmByOID(StrToOID("2.5.8.1.1")), CERT_ALGORITHM_RSA);
}

TEST(AlgorithmIdentifier, RequestIdentifiersByteForByte) {
    EXPECT_EQ(TAlgorithmIdentifier::CreateByAlgorithm(0)->SaveToBytes(),
              H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"));
    auto sig = TAlgorithmIdentifier::CreateByAlgorithm(3);
    std::size_t size = 0;
    EXPECT_FALSE(sig->SaveToBuffer(nullptr, size));
    // 2 header bytes and 13 of content: 11 for the OID element and 2 for NULL.
    ASSERT_EQ(size, 15u);
    ByteString out(size);
    EXPECT_TRUE(sig->SaveToBuffer(out.data(), size));
    EXPECT_EQ(out, H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00"));
}

// An empty result means the parse succeeded. Other exception types are not caught and fail the
// calling test.
std::string ReadError(const ByteString& der, bool allowUnknown = false) {
    try {
        TAlgorithmIdentifier::CreateFromBuffer(der.data(), der.size(), allowUnknown);
    } catch (const EAlgorithmIdentifierError& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        return e.what();
    }
    return "";
}

TEST(AlgorithmIdentifier, Reading) {
    // Parameters may be absent, NULL or, as the third case shows, an INTEGER. A BOOLEAN or
    // SEQUENCE gives the parameters message, while a second element after the parameters faults
    // the identifier as a whole. The last case is well formed and fails only because its OID is
    // unknown.
    const std::vector<std::pair<ByteString, std::string>> cases = {
        {H("30 0B 06 09 2A 86 48 86 F7 0D 01 01 05"), ""},
        {H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00"), ""},
        {H("30 0E 06 09 2A 86 48 86 F7 0D 01 01 01 02 01 00"), ""},
        {H("30 0E 06 09 2A 86 48 86 F7 0D 01 01 01 01 01 00"),
         "Invalid algorithm identifier parameters"},
        {H("30 0F 06 09 2A 86 48 86 F7 0D 01 01 01 30 02 05 00"),
         "Invalid algorithm identifier parameters"},
        {H("30 0F 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 05 00"), "Invalid algorithm identifier"},
        {H("30 00"), "Invalid algorithm identifier"},
        {H("30 03 02 01 00"), "Invalid algorithm identifier"},
        {H("31 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00"), "Invalid algorithm identifier"},
        {H("30 0D 06 09 2A 86 48 86 F7 0D 01 01"), "Invalid algorithm identifier"},
        {H("30 09 06 07 2A 86 48 CE 3D 02 01"), "Unknown algorithm identifier"},
    };
    for (const auto& [der, error] : cases)
        EXPECT_EQ(ReadError(der), error) << ToHex(der);

    // Unknown families are kept as read when the caller allows them.
    const ByteString ec = H("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07");
    auto id = TAlgorithmIdentifier::CreateFromBuffer(ec.data(), ec.size(), true);
    EXPECT_EQ(id->GetAlgorithm(), CERT_ALGORITHM_UNKNOWN);
    EXPECT_FALSE(id->GetIsSignatureAlgorithm());
    // The parameters, here a curve OID, must come back unchanged although the family is unknown.
    EXPECT_EQ(id->SaveToBytes(), ec);
    auto copy = id->Clone();
    EXPECT_TRUE(copy->Equals(*id));
    EXPECT_FALSE(copy->Equals(*TAlgorithmIdentifier::CreateByAlgorithm(0)));
}

TEST(AlgorithmIdentifier, SettingOIDsAndNumbers) {
    TRSAAlgorithmIdentifier rsa;
    rsa.SetAlgorithmOID(StrToOID("1.2.840.113549.1.1.11"));
    EXPECT_EQ(rsa.GetAlgorithm(), CERT_ALGORITHM_SHA256_RSA);
    // Setting the OID moves the number and the hash along with it, so the three stay in step.
    EXPECT_EQ(rsa.GetHashAlgorithm(), HASH_ALGORITHM_SHA256);
    // A foreign OID is ignored.
    rsa.SetAlgorithmOID(StrToOID("1.2.840.10045.4.3.2"));
    EXPECT_EQ(rsa.GetAlgorithm(), CERT_ALGORITHM_SHA256_RSA);
    rsa.SetAlgorithm(0);
    EXPECT_EQ(rsa.GetHashAlgorithm(), HASH_ALGORITHM_NONE);
    // Unlike a foreign OID, which is ignored, an unknown number throws.
    EXPECT_THROW(rsa.SetAlgorithm(4), EAlgorithmIdentifierError);
    // The MD5 hash OID is accepted but has no number.
    rsa.SetAlgorithmOID(StrToOID("1.2.840.113549.2.5"));
    EXPECT_EQ(rsa.GetAlgorithm(), CERT_ALGORITHM_UNKNOWN);
    // Caught by hand because the message is checked as well; ADD_FAILURE covers the case where
    // nothing is thrown.
    try {
        TAlgorithmIdentifier::CreateByAlgorithm(11);
        ADD_FAILURE();
    } catch (const EAlgorithmIdentifierError& e) {
        EXPECT_STREQ(e.what(), "Unknown algorithm identifier");
    }
    auto sha1 = TAlgorithmIdentifier::CreateByAlgorithm(3);
    auto clone = sha1->Clone();
    // A cast to a reference throws std::bad_cast on a mismatch, so this also proves that the clone
    // kept its derived class.
    EXPECT_EQ(dynamic_cast<TRSAAlgorithmIdentifier&>(*clone).GetHashAlgorithm(),
              HASH_ALGORITHM_SHA1);
    EXPECT_TRUE(clone->Equals(*sha1));
}

} // namespace
} // namespace qr
