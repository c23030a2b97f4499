/*
 * Pins the byte forms in which integer and boolean property values are stored, and shows that a
 * buffer of the wrong form yields the caller's default instead of an error.
 */
#include "crypto/CryptoProvUtils.h"

#include <gtest/gtest.h>
#include <limits>

namespace qr {
namespace {

TEST(CryptoProvUtils, IntegerIsFourBytesMostSignificantFirst) {
    struct Case {
        std::int32_t value;
        ByteString bytes;
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {0, 0, 0, 1}},
        {0x01020304, {1, 2, 3, 4}},
        {0x7401, {0, 0, 0x74, 0x01}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {std::numeric_limits<std::int32_t>::min(), {0x80, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetBufferFromInteger(c.value), c.bytes) << c.value;
        // The default of 99 is not among the values, so a decoder that wrongly fell back to it
        // would be noticed.
        EXPECT_EQ(GetIntegerPropFromBuffer(c.bytes, 99), c.value) << c.value;
    }
}

TEST(CryptoProvUtils, IntegerOfAnyOtherLengthGivesTheDefault) {
    for (const ByteString& bytes :
         {ByteString{}, ByteString{1}, ByteString{0, 0, 1}, ByteString{0, 0, 0, 0, 1}})
        EXPECT_EQ(GetIntegerPropFromBuffer(bytes, -7), -7) << bytes.size() << " bytes";
}

TEST(CryptoProvUtils, BooleanIsOneByteZeroOrOne) {
    EXPECT_EQ(GetBufferFromBool(true), ByteString{1});
    EXPECT_EQ(GetBufferFromBool(false), ByteString{0});

    struct Case {
        ByteString bytes;
        bool withDefaultFalse;
        bool withDefaultTrue;
    };
    // Each buffer is read with both defaults. Equal results mean the byte decided, as with 1 and
    // 0; differing results mean the default came back, as with 2, 0xFF, an empty buffer or two
    // bytes.
    const Case cases[] = {
        {{1}, true, true}, {{0}, false, false},   {{2}, false, true},    {{0xFF}, false, true},
        {{}, false, true}, {{1, 1}, false, true}, {{0, 0}, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetBoolFromBuffer(c.bytes, false), c.withDefaultFalse) << ToHex(c.bytes);
        EXPECT_EQ(GetBoolFromBuffer(c.bytes, true), c.withDefaultTrue) << ToHex(c.bytes);
    }
}

} // namespace
} // namespace qr
