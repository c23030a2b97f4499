/*
 * Checks the message ESecurityError builds: a code is appended in decimal unless the flag after it
 * is false, ErrorCode returns it even then, and without a code it returns 0.
 */
#include "platform/SecurityError.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(ESecurityError, ThreeConstructorForms) {
    ESecurityError plain("Failed");
    EXPECT_STREQ(plain.what(), "Failed");
    EXPECT_EQ(plain.ErrorCode(), 0);

    ESecurityError coded("Failed", -5, kFake);
    EXPECT_STREQ(coded.what(), "Failed (error code is -5)");
    EXPECT_EQ(coded.ErrorCode(), -5);

    ESecurityError quiet("Failed", 160, false, kFake);
    EXPECT_STREQ(quiet.what(), "Failed");
    EXPECT_EQ(quiet.ErrorCode(), 160);

    ESecurityError loud("Failed", 160, true, kFake);
    EXPECT_STREQ(loud.what(), "Failed (error code is 160)");
}

} // namespace
} // namespace qr
