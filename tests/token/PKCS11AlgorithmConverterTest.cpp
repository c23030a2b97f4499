/*
 * Pins down the rows of the algorithm table and the results of searches over it. The first test
 * compares the leading rows field by field, the second checks which row each search returns, and
 * the third maps operation codes to the capability that a row must offer. Row order is part of the
 * contract: the searches take the first match, so a correct row inserted in the wrong place can
 * still change the mechanism that is chosen.
 */
#include "token/PKCS11AlgorithmConverter.h"

#include "crypto/CryptoProv.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(PKCS11AlgorithmConverter, RsaRowsInListOrderWithTheirCapabilities) {
    struct Row {
        CK_MECHANISM_TYPE mechanism;
        // A letter that is absent is asserted as false, so "ESRW" also demands that the row cannot
        // generate, digest or derive.
        const char* caps; // G E S R D W V
        std::int32_t signHash;
    };
    const Row expected[] = {
        {0x00, "G", 0x7FFF}, {0x01, "ESRW", 0x7FFF}, {0x03, "ESRW", 0x7FFF}, {0x04, "S", 0x7103},
        {0x05, "S", 0x7102}, {0x06, "S", 0x7101},    {0x07, "S", 0x7FFF},    {0x08, "S", 0x7109},
        {0x40, "S", 0x7104}, {0x41, "S", 0x7105},    {0x42, "S", 0x7106},    {0x09, "EW", 0x7FFF},
        {0x0D, "S", 0x7FFF}, {0x0E, "S", 0x7101},    {0x43, "S", 0x7104},    {0x44, "S", 0x7105},
        {0x45, "S", 0x7106},
    };
    const auto& items = PKCS11AlgorithmConverter().Items();
    // Stops here if the table is too short, because the loop indexes it by the expected count.
    // More rows are allowed, since other algorithms such as SHA-1 have rows too.
    ASSERT_GE(items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const TPKCS11AlgorithmInfo& info = items[i];
        const std::string caps = expected[i].caps;
        auto has = [&](char c) {
            return caps.find(c) != std::string::npos;
        };
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(info.FAlgorithm, 0x7401);
        EXPECT_EQ(info.FMechanism, expected[i].mechanism);
        EXPECT_EQ(info.FKeyMechanism, CKK_RSA);
        EXPECT_EQ(info.FSignHashAlgorithm, expected[i].signHash);
        EXPECT_EQ(info.FCanGenerate, has('G'));
        EXPECT_EQ(info.FCanEncrypt, has('E'));
        EXPECT_EQ(info.FCanSign, has('S'));
        EXPECT_EQ(info.FCanSignRecover, has('R'));
        EXPECT_EQ(info.FCanDigest, has('D'));
        EXPECT_EQ(info.FCanWrap, has('W'));
        EXPECT_EQ(info.FCanDerive, has('V'));
    }
    // No RSA row after the listed ones: "any RSA mechanism" means these.
    EXPECT_EQ(PKCS11AlgorithmConverter().MechanismsOf(ALGORITHM_RSA).size(), std::size(expected));
}

TEST(PKCS11AlgorithmConverter, LookupsTakeTheFirstMatch) {
    const TPKCS11AlgorithmConverter& t = PKCS11AlgorithmConverter();
    // Both calls must return the same object. The cases below keep pointers to its rows.
    EXPECT_EQ(&t, &PKCS11AlgorithmConverter());

    struct Case {
        const TPKCS11AlgorithmInfo* row;
        CK_MECHANISM_TYPE mechanism;
        const char* what;
    };
    // Row 0 (0x00) can only generate, so a search for signing moves on to row 1 (0x01). That row
    // has both E and S and therefore answers raw signing and encryption alike.
    const Case cases[] = {
        {t.FindFirst(ALGORITHM_RSA, TPKCS11Capability::pcSign), CKM_RSA_PKCS, "raw signing"},
        {t.FindFirst(ALGORITHM_RSA, TPKCS11Capability::pcGenerate), CKM_RSA_PKCS_KEY_PAIR_GEN,
         "generation"},
        {t.FindFirst(ALGORITHM_RSA, TPKCS11Capability::pcEncrypt), CKM_RSA_PKCS, "encryption"},
        // Hash-and-sign with SHA-1 is the PKCS #1 v1.5 row, not the later PSS one.
        {t.FindSignWithHash(ALGORITHM_RSA, ALGORITHM_SHA1), CKM_SHA1_RSA_PKCS, "SHA-1 with RSA"},
        {t.FindSignWithHash(ALGORITHM_RSA, ALGORITHM_SHA256), CKM_SHA256_RSA_PKCS,
         "SHA-256 with RSA"},
        {t.FindFirst(ALGORITHM_SHA1, TPKCS11Capability::pcDigest), CKM_SHA_1, "SHA-1 digest"},
        {t.FindByMechanism(CKM_SHA1_RSA_PKCS_PSS), CKM_SHA1_RSA_PKCS_PSS, "by mechanism"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.row, nullptr) << c.what;
        EXPECT_EQ(c.row->FMechanism, c.mechanism) << c.what;
    }
    // No RSA row carries V. A failed search gives a null pointer rather than an exception, so
    // callers have to test the result.
    EXPECT_EQ(t.FindFirst(ALGORITHM_RSA, TPKCS11Capability::pcDerive), nullptr);
    EXPECT_EQ(t.FindSignWithHash(ALGORITHM_RSA, ALGORITHM_SHA1 + 0x50), nullptr);
    // SHA-1 has a digest row but none that signs: algorithm and capability must match in the same
    // row.
    EXPECT_EQ(t.FindFirst(ALGORITHM_SHA1, TPKCS11Capability::pcSign), nullptr);
    EXPECT_EQ(t.FindFirst(ALGORITHM_NONE, TPKCS11Capability::pcSign), nullptr);
    EXPECT_EQ(t.FindByMechanism(0x80000000UL), nullptr);
}

TEST(PKCS11AlgorithmConverter, OperationCapabilities) {
    struct Case {
        std::int32_t operation;
        std::optional<TPKCS11Capability> capability;
    };
    // Decrypting shares the capability of encrypting, and verifying that of signing. The codes 0
    // and 8 give an empty optional, not a default capability.
    const Case cases[] = {
        {OPERATION_ENCRYPT, TPKCS11Capability::pcEncrypt},
        {OPERATION_DECRYPT, TPKCS11Capability::pcEncrypt},
        {OPERATION_SIGN, TPKCS11Capability::pcSign},
        {OPERATION_SIGN_DETACHED, TPKCS11Capability::pcSign},
        {OPERATION_VERIFY, TPKCS11Capability::pcSign},
        {OPERATION_VERIFY_DETACHED, TPKCS11Capability::pcSign},
        {OPERATION_HASH, TPKCS11Capability::pcDigest},
        {0, std::nullopt},
        {8, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CapabilityForOperation(c.operation), c.capability) << c.operation;
}

} // namespace
} // namespace qr
