/*
 * Checks that a SecureBuffer keeps its bytes while growing, hands them over when moved and is
 * empty after Clear, and that SecureWipe zeroes a plain array.
 */
#include "platform/SecureBuffer.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(SecureBuffer, GrowsKeepsContentAndClears) {
    SecureBuffer b;
    for (int i = 0; i < 100; ++i)
        b.PushBack(static_cast<std::uint8_t>('0' + i % 10));
    ASSERT_EQ(b.size(), 100u);
    // The digits repeat every ten bytes, so bytes 10 and 11 are 0 and 1 again.
    EXPECT_EQ(b.view().substr(0, 12), "012345678901");
    b.PopBack();
    EXPECT_EQ(b.size(), 99u);
    SecureBuffer moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.size(), 99u);
    moved.Clear();
    EXPECT_TRUE(moved.empty());
}

TEST(SecureBuffer, WipeZeroesMemory) {
    unsigned char secret[4] = {1, 2, 3, 4};
    SecureWipe(secret, sizeof secret);
    for (unsigned char c : secret)
        EXPECT_EQ(c, 0);
}

} // namespace
} // namespace qr
