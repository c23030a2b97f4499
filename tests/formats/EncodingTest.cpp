/*
 * Checks Base64 encoding and decoding through the one-shot functions, the string function and the
 * streaming contexts. The one-shot calls share a protocol in which size goes in as the room
 * available and comes out as the bytes needed or written; Encode and Decode run it in two steps,
 * so each test using them exercises the size query too. The streaming test builds its expected
 * text from one-shot output and feeds the same data in random pieces.
 */
#include "formats/Encoding.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace qr {
namespace {

std::string Encode(const std::string& in, bool wrap) {
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
    // A query normally returns false with the needed size. Empty input needs no room and returns
    // true with 0, so only false together with 0 is wrong.
    if (!Base64Encode(data, in.size(), nullptr, size, wrap) && size == 0)
        ADD_FAILURE() << "size query reported 0";
    std::string out(size, '\0');
    EXPECT_TRUE(
        Base64Encode(data, in.size(), reinterpret_cast<std::uint8_t*>(out.data()), size, wrap));
    out.resize(size);
    return out;
}

struct Decoded {
    int result;
    std::string data;
};

// Asks for the size first, then decodes into exactly that room.
Decoded Decode(const std::string& in, bool liberal = false) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t size = 0;
    int r = Base64Decode(data, in.size(), nullptr, size, liberal);
    // The query succeeds outright when no room is needed. Any other code is final, such as a wrong
    // length. Bad characters in strict input show up only in the second call.
    if (r != BASE64_DECODE_NOT_ENOUGH_SPACE && r != BASE64_DECODE_OK)
        return {r, ""};
    std::string out(size, '\0');
    r = Base64Decode(data, in.size(), reinterpret_cast<std::uint8_t*>(out.data()), size, liberal);
    // The queried size is an upper bound: Zg== asks for 3 bytes and yields 1, so the string is cut
    // to what was written.
    out.resize(r == BASE64_DECODE_OK ? size : 0);
    if (r != BASE64_DECODE_OK) {
        EXPECT_EQ(size, 0u);
    }
    return {r, out};
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(Encode(plain, false), text) << plain;
        // These texts are all shorter than 64 characters, so wrapping must change nothing.
        EXPECT_EQ(Encode(plain, true), text) << plain;
        const Decoded d = Decode(text);
        EXPECT_EQ(d.result, BASE64_DECODE_OK) << text;
        EXPECT_EQ(d.data, plain) << text;
    }
}

TEST(Base64, WrappingBreaksEvery64CharactersWithoutTrailingLineEnd) {
    // 48 bytes fill exactly one line of 64 characters, 49 start a second line and 96 fill two.
    const std::string b48(48, '\xA5'), b49(49, '\xA5'), b96(96, '\x5A');
    const std::string line48 = Encode(b48, false);
    EXPECT_EQ(line48.size(), 64u);
    EXPECT_EQ(Encode(b48, true), line48);

    const std::string w49 = Encode(b49, true);
    // The last byte 0xA5 is 10100101: its first six bits are 41, p, and the other two padded with
    // zeros are 16, Q.
    EXPECT_EQ(w49, line48 + "\r\n" + "pQ==");

    const std::string flat96 = Encode(b96, false);
    EXPECT_EQ(Encode(b96, true), flat96.substr(0, 64) + "\r\n" + flat96.substr(64));

    std::size_t size = 0;
    EXPECT_FALSE(
        Base64Encode(reinterpret_cast<const std::uint8_t*>(b49.data()), 49, nullptr, size, true));
    // 49 bytes make 17 groups, the last one padded, so 68 characters and one CR LF: 70.
    EXPECT_EQ(size, 4u * 17 + 2);
}

TEST(Base64, EncodeTooSmallWritesNothingAndReportsNeeded) {
    const std::uint8_t in[] = {1, 2, 3, 4};
    std::uint8_t out[8];
    // # is outside the Base64 alphabet, so any byte written by the failing call would show.
    std::memset(out, '#', sizeof(out));
    // Four bytes need two groups, 8 characters, so this is one too few.
    std::size_t size = 7;
    EXPECT_FALSE(Base64Encode(in, 4, out, size, false));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "########");
    size = 8;
    EXPECT_TRUE(Base64Encode(in, 4, out, size, false));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), "AQIDBA==");
    size = 0;
    EXPECT_TRUE(Base64Encode(in, 0, nullptr, size, true));
    EXPECT_EQ(size, 0u);
}

TEST(Base64, StrictDecodeCases) {
    using namespace std::string_literals;
    // In strict mode CR, LF and NUL are left out of the length, every other byte is counted, and
    // the count must be a multiple of 4. Zm9vYmFy plus a space counts 9 and fails at once. The tab
    // case counts 8 and gets past that check, but then only Y, m and one pad remain for the last
    // group.
    const struct {
        const char* name;
        std::string in;
        int result;
        // Pads are tallied wherever they stand. Zm=9 is read as the values Z, m, 9 and one pad,
        // giving fo with the two lowest bits dropped. Zg==Zg== has four values, a full group, so
        // its pads have nothing to complete.
        std::string out;
    } cases[] = {
        {"CR LF line breaks", "Zm9v\r\nYmFy", BASE64_DECODE_OK, "foobar"},
        {"NUL is skipped and not counted", "Zm9v\0YmFy\0"s, BASE64_DECODE_OK, "foobar"},
        {"trailing space counts towards the length", "Zm9vYmFy ", BASE64_DECODE_WRONG_DATA_SIZE,
         ""},
        {"tab is counted yet skipped", "Zm9v\tYm=", BASE64_DECODE_INVALID_CHARACTER, ""},
        {"spaces inside counted and skipped", "Zm 9v  YmE= ", BASE64_DECODE_OK, "fooba"},
        {"url-safe minus", "Zm9-", BASE64_DECODE_INVALID_CHARACTER, ""},
        {"url-safe underscore", "Zm9_", BASE64_DECODE_INVALID_CHARACTER, ""},
        {"missing padding", "Zg", BASE64_DECODE_WRONG_DATA_SIZE, ""},
        {"third padding character", "Z===", BASE64_DECODE_INVALID_CHARACTER, ""},
        {"one pad with two values left", "Zm9vYg= ", BASE64_DECODE_INVALID_CHARACTER, ""},
        {"two pads, nothing left over", "Zg==Zg==", BASE64_DECODE_INVALID_CHARACTER, ""},
        {"line break between pads", "Zg=\r\n=", BASE64_DECODE_OK, "f"},
        {"padding is counted, not placed", "Zm=9", BASE64_DECODE_OK, "fo"},
        {"high byte", "Zm9\xC3", BASE64_DECODE_INVALID_CHARACTER, ""},
        {"empty", "", BASE64_DECODE_OK, ""},
        {"only line breaks", "\r\n\r\n", BASE64_DECODE_OK, ""},
    };
    for (const auto& c : cases) {
        const Decoded d = Decode(c.in);
        EXPECT_EQ(d.result, c.result) << c.name;
        EXPECT_EQ(d.data, c.out) << c.name;
    }
}

TEST(Base64, LiberalModeSkipsInvalidBytesAndLengthCheck) {
    EXPECT_EQ(Decode("Zm9v-Ym_Fy!", true).data, "foobar");
    EXPECT_EQ(Decode("Zm9vYg==\t", true).data, "foob");
    // Skipping the length check does not excuse missing padding: two values are left over with no
    // pad, so the end of the data is refused.
    EXPECT_EQ(Decode("Zm9vYg", true).result, BASE64_DECODE_INVALID_CHARACTER);
    EXPECT_EQ(Decode("Zg===", true).result, BASE64_DECODE_INVALID_CHARACTER);
}

TEST(Base64, DecodeSizeProtocol) {
    const std::string in = "Zg==\r\n";
    const auto* data = reinterpret_cast<const std::uint8_t*>(in.data());
    std::uint8_t out[3] = {};
    std::size_t size = 0;
    // The needed size comes from the length alone: 3 for one group.
    EXPECT_EQ(Base64Decode(data, in.size(), nullptr, size), BASE64_DECODE_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 3u);
    size = 2;
    EXPECT_EQ(Base64Decode(data, in.size(), out, size), BASE64_DECODE_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 3u);
    // size still holds the 3 reported by the failed call, which is just enough room.
    EXPECT_EQ(Base64Decode(data, in.size(), out, size), BASE64_DECODE_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(out[0], 'f');

    // The length is judged before the room, the room before the characters.
    size = 0;
    // Only Zg= is passed, three counted characters, so the length fails and no size is reported.
    EXPECT_EQ(Base64Decode(data, 3, nullptr, size), BASE64_DECODE_WRONG_DATA_SIZE);
    EXPECT_EQ(size, 0u);
    const std::uint8_t bad[] = {'Z', 'm', '9', '-'};
    size = 0;
    EXPECT_EQ(Base64Decode(bad, 4, nullptr, size), BASE64_DECODE_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(Base64Decode(bad, 4, out, size), BASE64_DECODE_INVALID_CHARACTER);
    EXPECT_EQ(size, 0u);
}

TEST(Base64, DecodeString) {
    // This function returns no status: a failed decode and empty input both give an empty string.
    // It follows the strict rules, so the space in the next check makes the count 9.
    EXPECT_EQ(Base64DecodeString(u"Zm9v\r\nYmFy"), u"foobar");
    EXPECT_EQ(Base64DecodeString(u"Zm9v\r\nYmFy "), u"");
    EXPECT_EQ(Base64DecodeString(u"Zm9v\r\nYm\tFy"), u"");
    EXPECT_EQ(Base64DecodeString(u"-_-_"), u"");
    EXPECT_EQ(Base64DecodeString(u""), u"");
    // Bytes come back one character each; code units lose their high byte.
    EXPECT_EQ(Base64DecodeString(u"/wA="), std::u16string(u"\u00FF") + u'\0');
    // U+015A keeps only its low byte 0x5A, which is Z, so the text decodes as Zm9v.
    EXPECT_EQ(Base64DecodeString(u"\u015Am9v"), u"foo");
}

// Streaming across arbitrary chunk boundaries matches the one-shot codec,
// including line sizes that split a group and a trailing line end.
TEST(Base64, StreamingMatchesOneShot) {
    // The fixed seed makes each run use the same data and the same split points.
    std::mt19937 rng(7);
    const std::uint8_t eol[] = {'\n'};
    for (int round = 0; round < 200; ++round) {
        std::string plain(rng() % 300, '\0');
        for (auto& c : plain)
            c = static_cast<char>(rng());
        // Ranges from 0 to 11, where 0 means no line breaks; 3, for example, breaks inside a group
        // of four.
        const std::int32_t lineSize = static_cast<std::int32_t>(rng() % 12);
        const std::string flat = Encode(plain, false);
        std::string expected;
        for (std::size_t i = 0; i < flat.size(); ++i) {
            // Breaks go before every character whose index is a multiple of the line size, except
            // the first: 8 characters with size 3 give lines of 3, 3 and 2.
            if (lineSize > 0 && i > 0 && i % lineSize == 0)
                expected += '\n';
            expected += flat[i];
        }
        if (lineSize > 0 && !flat.empty())
            expected += '\n';

        TBase64Context ctx;
        Base64InitEncode(ctx, lineSize, eol, 1, true);
        // The size is asked for before any data goes in and must be exact, not just an upper
        // bound, since the total written is compared with it.
        std::string out(Base64EncodedSize(ctx, plain.size()), '\0');
        auto* o = reinterpret_cast<std::uint8_t*>(out.data());
        std::size_t pos = 0, written = 0;
        while (pos < plain.size()) {
            // A piece may be 0 to 8 bytes long, so empty updates are covered as well as splits
            // inside a 3-byte group.
            const std::size_t n = std::min<std::size_t>(rng() % 9, plain.size() - pos);
            written += Base64EncodeUpdate(
                ctx, reinterpret_cast<const std::uint8_t*>(plain.data()) + pos, n, o + written);
            pos += n;
        }
        // Final completes what the updates held back, so it comes last and writes directly behind
        // their output.
        written += Base64EncodeFinal(ctx, o + written);
        ASSERT_EQ(written, out.size());
        ASSERT_EQ(out, expected) << "line size " << lineSize;

        TBase64Context dec;
        Base64InitDecode(dec, false);
        // Leaves three bytes, one decoded group, beyond the expected result; the resize after
        // Final removes them.
        std::string back(plain.size() + 3, '\0');
        auto* b = reinterpret_cast<std::uint8_t*>(back.data());
        std::size_t got = 0;
        for (pos = 0; pos < out.size();) {
            const std::size_t n = std::min<std::size_t>(rng() % 9, out.size() - pos);
            std::size_t w = 0;
            // The input still contains its line ends, which the decoder has to skip even when a
            // piece starts or ends on one. w receives the count for this call alone, so the total
            // is kept in got.
            ASSERT_TRUE(Base64DecodeUpdate(dec, o + pos, n, b + got, w));
            got += w;
            pos += n;
        }
        std::size_t last = 0;
        ASSERT_TRUE(Base64DecodeFinal(dec, b + got, last));
        back.resize(got + last);
        ASSERT_EQ(back, plain);
    }
}

} // namespace
} // namespace qr
