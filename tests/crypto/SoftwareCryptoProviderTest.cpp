/*
 * Runs TSoftwareCryptoProvider through the general provider interface and checks digests, error
 * messages and the count of open contexts. A hash goes through HashInit, any number of HashUpdate
 * calls, HashFinal without a buffer for the size, HashFinal with one for the digest, and
 * ReleaseCryptoContext. HashThroughProvider walks that path, and the tests that need to stop or
 * fail midway make the calls themselves. A context belongs to the provider that created it, which
 * counts it until it is released. FailureOf turns an expected ECryptoProviderError into its
 * message for comparison.
 */
#include "crypto/SoftwareCryptoProvider.h"

#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "tests/crypto/TestDoubles.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

// Returns the message of the ECryptoProviderError that f raises and checks that its code is 0. A
// call that returns normally is recorded as a failure, and an exception of another type passes
// through to the test runner.
template <class F> std::string FailureOf(F&& f) {
    try {
        f();
    } catch (const ECryptoProviderError& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        return e.what();
    }
    ADD_FAILURE() << "no failure raised";
    return {};
}

// Hashes Data through the provider interface as a signing context does: one
// context, input in pieces, size query, then the digest.
ByteString HashThroughProvider(TCustomCryptoProvider& p, const ByteString& data, std::size_t piece,
                               std::int32_t algorithm = ALGORITHM_SHA1) {
    TCustomCryptoContext* ctx = p.HashInit(algorithm, nullptr);
    // piece must not be 0, or pos would never advance. 1000 bytes in pieces of 63 make 15 full
    // updates and a last one of 55; empty data makes no update at all, so HashFinal then works on
    // a fresh context.
    for (std::size_t pos = 0; pos < data.size(); pos += piece)
        p.HashUpdate(ctx, data.data() + pos, std::min(piece, data.size() - pos), nullptr);
    std::size_t size = 0;
    p.HashFinal(ctx, nullptr, size, nullptr);
    ByteString out(size);
    // size goes in as the room available and comes back as the bytes written.
    p.HashFinal(ctx, out.data(), size, nullptr);
    out.resize(size);
    // Releasing takes the pointer by reference and sets it to null, which the next check relies
    // on.
    p.ReleaseCryptoContext(ctx);
    EXPECT_EQ(ctx, nullptr);
    return out;
}

TEST(SoftwareCryptoProvider, HashesSha1ThroughTheProviderInterface) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    EXPECT_EQ(ToHex(HashThroughProvider(*p, ToBytes("abc"), 1)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ToHex(HashThroughProvider(*p, {}, 1)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Pieces of 63 bytes are one short of the 64-byte block, so input has to be carried over
    // between updates.
    const ByteString body(1000, 0x5A);
    const TSHA1Digest direct = SHA1(body);
    EXPECT_EQ(HashThroughProvider(*p, body, 63), ByteString(direct.begin(), direct.end()));
    // Each helper call released its context, so none may still be counted.
    EXPECT_EQ(p->GetContextCount(), 0u);
}

TEST(SoftwareCryptoProvider, HashesSha256ThroughTheProviderInterface) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    EXPECT_EQ(ToHex(HashThroughProvider(*p, ToBytes("abc"), 1, ALGORITHM_SHA256)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const ByteString body(1000, 0x5A);
    const TSHA256Digest direct = SHA256(body);
    EXPECT_EQ(HashThroughProvider(*p, body, 63, ALGORITHM_SHA256),
              ByteString(direct.begin(), direct.end()));

    // The size query answers the SHA-256 length, and a buffer for SHA-1's is short.
    TCustomCryptoContext* ctx = p->HashInit(ALGORITHM_SHA256, nullptr);
    std::size_t size = 0;
    p->HashFinal(ctx, nullptr, size, nullptr);
    EXPECT_EQ(size, 32u);
    // 20 bytes would hold a SHA-1 digest, so the refusal shows that the check uses the length of
    // the context's own algorithm.
    ByteString out(20);
    size = out.size();
    EXPECT_EQ(FailureOf([&] { p->HashFinal(ctx, out.data(), size, nullptr); }),
              "Buffer is too small");
    p->ReleaseCryptoContext(ctx);
}

TEST(SoftwareCryptoProvider, SizeQueryBufferChecksAndFinalisedContext) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    TCustomCryptoContext* ctx = p->HashInit(ALGORITHM_SHA1, nullptr);
    // The temporary from ToBytes lives until the end of the statement, long enough for the call
    // that reads it.
    p->HashUpdate(ctx, ToBytes("ab").data(), 2, nullptr);

    // The size query consumes nothing: more input may follow it.
    std::size_t size = 0;
    p->HashFinal(ctx, nullptr, size, nullptr);
    EXPECT_EQ(size, 20u);
    p->HashUpdate(ctx, ToBytes("c").data(), 1, nullptr);

    ByteString out(20);
    // One byte short. The refused call must leave the context usable, as the correct digest of
    // "abc" further down shows.
    size = 19;
    EXPECT_EQ(FailureOf([&] { p->HashFinal(ctx, out.data(), size, nullptr); }),
              "Buffer is too small");

    // A size above the digest's is accepted and set to the 20 bytes written.
    size = 32;
    p->HashFinal(ctx, out.data(), size, nullptr);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(ToHex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // A second call gives the same digest; more input is refused.
    ByteString again(20);
    p->HashFinal(ctx, again.data(), size, nullptr);
    EXPECT_EQ(again, out);
    EXPECT_EQ(FailureOf([&] { p->HashUpdate(ctx, out.data(), 1, nullptr); }),
              "Hash already finalized");

    // A context still listed when the provider goes is freed with it (LSan).
    p->HashInit(ALGORITHM_SHA1, nullptr);
    // Two are open: the finalised one, as finalising does not release it, and the one just made.
    EXPECT_EQ(p->GetContextCount(), 2u);
}

TEST(SoftwareCryptoProvider, ForeignOrReleasedContextsAreInvalid) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    auto other = MakeCryptoProvider<TSoftwareCryptoProvider>();
    TCustomCryptoContext* foreign = other->HashInit(ALGORITHM_SHA1, nullptr);
    std::size_t size = 0;
    // The context is checked even when there is no input to hash.
    EXPECT_EQ(FailureOf([&] { p->HashUpdate(foreign, nullptr, 0, nullptr); }), "Invalid context");
    EXPECT_EQ(FailureOf([&] { p->HashFinal(foreign, nullptr, size, nullptr); }), "Invalid context");
    EXPECT_EQ(FailureOf([&] { p->ReleaseCryptoContext(foreign); }), "Invalid context");
    // A refused release leaves the caller's pointer as it was; the steps below still need it.
    EXPECT_NE(foreign, nullptr);

    // The release clears this copy, while foreign keeps the old address. The provider must
    // recognise that address as no longer its own, without reading the freed context.
    TCustomCryptoContext* released = foreign;
    other->ReleaseCryptoContext(released);
    EXPECT_EQ(FailureOf([&] { other->HashUpdate(foreign, nullptr, 0, nullptr); }),
              "Invalid context");

    TCustomCryptoContext* none = nullptr;
    p->ReleaseCryptoContext(none); // releasing nothing is harmless
}

TEST(SoftwareCryptoProvider, AcceptsOnlyKeylessSha1AndSha256Hashing) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    struct Case {
        std::int32_t operation, algorithm;
        bool withKey, supported;
    };
    // Both hashes appear with and without a key, so the key alone decides those rows. The others
    // pair the hash operation with an algorithm not offered for it, or ask for signing.
    const Case cases[] = {
        {OPERATION_HASH, ALGORITHM_SHA1, false, true},
        {OPERATION_HASH, ALGORITHM_SHA1, true, false},
        {OPERATION_HASH, ALGORITHM_SHA256, false, true},
        {OPERATION_HASH, ALGORITHM_SHA256, true, false},
        {OPERATION_HASH, ALGORITHM_SHA512, false, false},
        {OPERATION_HASH, ALGORITHM_RSA, false, false},
        {OPERATION_SIGN_DETACHED, ALGORITHM_RSA, true, false},
        {OPERATION_SIGN, ALGORITHM_SHA1, false, false},
    };
    // No operation takes a key here: its own keys are public only.
    TForeignTestKey key(p.get());
    TCustomCryptoKey* someKey = &key;
    for (const Case& c : cases) {
        EXPECT_EQ(p->IsOperationSupported(c.operation, c.algorithm, 0,
                                          c.withKey ? someKey : nullptr, nullptr),
                  c.supported)
            << c.operation << "/" << c.algorithm << (c.withKey ? " with key" : "");
    }
    // Algorithm support is a separate question from operation support: RSA is answered with yes
    // here although the RSA rows above are refused.
    EXPECT_TRUE(p->IsAlgorithmSupported(ALGORITHM_SHA1, 0));
    EXPECT_TRUE(p->IsAlgorithmSupported(ALGORITHM_RSA, 0));

    // The message carries the number of the refused algorithm, 28934 for ALGORITHM_SHA512 and
    // 29698 for ALGORITHM_DSA.
    EXPECT_EQ(FailureOf([&] { p->HashInit(ALGORITHM_SHA512, nullptr); }),
              "Unsupported algorithm (28934)");
    EXPECT_EQ(FailureOf([&] { p->CreateKey(ALGORITHM_DSA, 0, nullptr); }),
              "Unsupported algorithm (29698)");
    EXPECT_EQ(FailureOf([&] { p->SignInit(ALGORITHM_RSA, nullptr, true, nullptr); }),
              "Unsupported operation");
    EXPECT_EQ(FailureOf([&] { p->GetProviderProp(PROVPROP_DLL_PATH, {}); }),
              "Unsupported property (qr.prov.dll-path)");
}

TEST(SoftwareCryptoProvider, CloneCopiesOptions) {
    auto p = MakeCryptoProvider<TSoftwareCryptoProvider>();
    // Set before cloning, so the clone can have this value only by taking it over.
    p->Options().SetMaxPublicKeySize(2048);
    TCryptoProviderPtr clone = p->Clone();
    // Clone returns the general provider pointer; the cast checks that the concrete type was kept,
    // and the ASSERT guards the calls that follow.
    ASSERT_NE(dynamic_cast<TSoftwareCryptoProvider*>(clone.get()), nullptr);
    EXPECT_EQ(clone->Options().GetMaxPublicKeySize(), 2048);
    EXPECT_TRUE(clone->GetEnabled());
}

} // namespace
} // namespace qr
