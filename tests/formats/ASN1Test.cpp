/*
 * Checks the DER writers against expected bytes and against OpenSSL's parser, then the
 * callback-driven TASN1Parser against a log of its events. The writer tests cover length forms,
 * single elements, the size limit and nesting. For the reader, ParserOver connects a parser to a
 * byte string, a read position and a Seen log, all owned by the test. The parser pulls bytes
 * through OnRead and OnSkip and reports through OnTagHeader and OnTag. A test that parses again
 * has to set the position back to 0 and clear the log if it compares it.
 */
#include "formats/ASN1.h"

#include "tests/formats/TestHex.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

using test::H;

// Up to 127 the length is a single byte. From 128 a first byte of 80 plus the count of length
// bytes comes before them, so 256 is 82 01 00. 65536 would need three length bytes, which the
// writer refuses.
TEST(ASN1Writers, LengthForms) {
    const struct {
        std::size_t len;
        const char* hex;
    } cases[] = {{0, "00"},      {127, "7F"},       {128, "81 80"},
                 {255, "81 FF"}, {256, "82 01 00"}, {65535, "82 FF FF"}};
    for (const auto& c : cases)
        EXPECT_EQ(WriteSize(c.len), H(c.hex)) << c.len;
    EXPECT_THROW(WriteSize(65536), EASN1Error);
}

TEST(ASN1Writers, Elements) {
    using namespace std::chrono;
    // Integer bytes are taken as unsigned: leading zeros go, and one comes back where the top bit
    // would mean a negative number, so 00 00 7F becomes 7F and 80 becomes 00 80. Empty or all-zero
    // input still writes one zero byte. A BIT STRING starts with its count of unused bits, 00
    // here.
    const struct {
        ByteString got;
        // WriteSet keeps the order it is given, 2 before 1 in its row, and does not sort. In the
        // text rows U+0141 shrinks to its low byte 41, while UTF-8 writes it as C5 81. The year
        // 999 is padded to four digits, as GeneralizedTime needs.
        const char* hex;
    } cases[] = {
        {WriteInteger(H("00 00 7F")), "02 01 7F"},
        {WriteInteger(H("80")), "02 02 00 80"},
        {WriteInteger(ByteString{}), "02 01 00"},
        {WriteInteger(H("00 00")), "02 01 00"},
        {WriteInteger(H("00 01 00")), "02 02 01 00"},
        {WriteInteger(0u), "02 01 00"},
        {WriteInteger(0x80u), "02 02 00 80"},
        {WriteInteger(0xFFFFFFFFu), "02 05 00 FF FF FF FF"},
        {WriteInteger(0x10001u, 0x81), "81 03 01 00 01"},
        {WriteBitString({}), "03 01 00"},
        {WriteBitString(H("FF 01")), "03 03 00 FF 01"},
        {WriteSequence({}), "30 00"},
        {WriteA0({}), "A0 00"},
        {WriteSet({H("02 01 02"), H("02 01 01")}), "31 06 02 01 02 02 01 01"},
        {WriteNULL(), "05 00"},
        {WriteBoolean(true), "01 01 FF"},
        {WriteBoolean(false), "01 01 00"},
        {WriteOID(H("55 04 03")), "06 03 55 04 03"},
        {WriteExplicit(H("02 01 00")), "A0 03 02 01 00"},
        // Text forms: low byte per code unit, except UTF8String.
        {WriteOctetString(u"A\u0141\u00E9"), "04 03 41 41 E9"},
        {WritePrintableString(u"PL"), "13 02 50 4C"},
        {WriteIA5String(u"a@b"), "16 03 61 40 62"},
        {WriteVisibleString(u"x"), "1A 01 78"},
        {WriteUTCTime(u"240101000000Z"), "17 0D 32 34 30 31 30 31 30 30 30 30 30 30 5A"},
        {WriteUTF8String(u"\u0141ukasz"), "0C 07 C5 81 75 6B 61 73 7A"},
        {WriteUTF8String(H("C5 81")), "0C 02 C5 81"},
        {WriteStringPrimitive(0x13, H("00 FF")), "13 02 00 FF"},
        {WriteGeneralizedTime(sys_days{2024y / February / 29} + 23h + 59min + 58s),
         "18 0F 32 30 32 34 30 32 32 39 32 33 35 39 35 38 5A"},
        {WriteGeneralizedTime(sys_days{year{999} / January / 2}),
         "18 0F 30 39 39 39 30 31 30 32 30 30 30 30 30 30 5A"},
    };
    // Compared as hex text so that a mismatch prints readable bytes; the index tells which row
    // failed.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ToHex(cases[i].got), ToHex(H(cases[i].hex))) << "case " << i;
}

TEST(ASN1Writers, RefuseContentBeyondTwoLengthBytes) {
    // The four extra bytes are the tag, 82 and two length bytes.
    EXPECT_EQ(WritePrimitive(0x04, ByteString(65535, 1)).size(), 65535u + 4);
    EXPECT_THROW(WritePrimitive(0x04, ByteString(65536, 1)), EASN1Error);
    // The count of unused bits takes one byte more, so 65535 bytes of data make a content of
    // 65536.
    EXPECT_THROW(WriteBitString(ByteString(65535, 1)), EASN1Error);
    // The list total counts, not each item.
    EXPECT_THROW(WriteSequence({ByteString(40000, 1), ByteString(30000, 1)}), EASN1Error);
    // Repeats the call because EXPECT_THROW does not hand over the exception whose message and
    // code are checked here.
    try {
        WriteSequence({ByteString(40000, 1), ByteString(30000, 1)});
    } catch (const EASN1Error& e) {
        EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos);
        EXPECT_EQ(e.ErrorCode(), 0);
    }
}

// What the writers produce must parse with OpenSSL, element for element.
TEST(ASN1Writers, OpenSslParsesNestedOutput) {
    // The sizes are chosen to use different length forms: 300 bytes need two length bytes, 201
    // need one after 81, and the small elements use the short form.
    const ByteString der = WriteSequence(
        {WriteInteger(ByteString(300, 0xAB)), WriteOID(H("2A 86 48 86 F7 0D 01 01 01")),
         WriteNULL(), WriteBitString(ByteString(200, 0x11)),
         WriteSet({WriteSequence({WriteUTF8String(u"Zo\u00EB")})}), WriteA0({WriteBoolean(true)})});
    test::TempFile f(der);
    const auto r = test::RunShell("openssl asn1parse -inform DER -in " + f.Path() + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    char outer[64];
    // The header is four bytes, so the content is der.size() - 4, 537 here. %4zu pads the number
    // to the column width that asn1parse prints.
    std::snprintf(outer, sizeof outer, "d=0  hl=4 l=%4zu cons: SEQUENCE", der.size() - 4);
    EXPECT_NE(r.out.find(outer), std::string::npos) << r.out;
    // 301 and not 300, because AB has its top bit set and gets a zero byte in front.
    EXPECT_NE(r.out.find("hl=4 l= 301 prim: INTEGER"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rsaEncryption"), std::string::npos);
    EXPECT_NE(r.out.find("hl=3 l= 201 prim: BIT STRING"), std::string::npos);
    // The match ends before the non-ASCII letter, so it does not depend on how the tool prints
    // that.
    EXPECT_NE(r.out.find("UTF8STRING        :Zo"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cons: cont [ 0 ]"), std::string::npos);
    EXPECT_NE(r.out.find("BOOLEAN           :255"), std::string::npos) << r.out;
}

// ---- Reader ----

struct Seen {
    // One entry per event, each followed by a space. A header is h, then tag byte, length and
    // header size, with u for an indefinite length: h30/7/2. An element is t, then type, c or p
    // for constructed or primitive, size, a colon and the content in hex, with any unused bits
    // after a slash: t0p1:80/7.
    std::string log;
};

// The callbacks hold data, pos and seen by reference, so these must outlive the returned parser.
// descend is copied and is the answer given for each element.
TASN1Parser ParserOver(const ByteString& data, std::size_t& pos, Seen& seen, bool descend) {
    TASN1Parser p;
    p.OnRead = [&data, &pos](TASN1Parser&, std::uint8_t* out, std::int64_t& n) {
        // n arrives as the number of bytes wanted and leaves as the number delivered. At the end
        // of the data it becomes 0, which is how the parser learns that the stream is over.
        n = std::min<std::int64_t>(n, static_cast<std::int64_t>(data.size() - pos));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out);
        pos += static_cast<std::size_t>(n);
    };
    p.OnSkip = [&data, &pos](TASN1Parser&, std::int64_t& n) {
        n = std::min<std::int64_t>(n, static_cast<std::int64_t>(data.size() - pos));
        pos += static_cast<std::size_t>(n);
    };
    p.OnTagHeader = [&seen](TASN1Parser&, std::uint8_t id, std::int64_t len, std::int32_t hl,
                            bool undef) {
        seen.log += "h" + ToHex(&id, 1) + "/" + std::to_string(len) + "/" + std::to_string(hl) +
                    (undef ? "u " : " ");
    };
    p.OnTag = [&seen, descend](TASN1Parser&, TASN1TagType type, bool cons, const std::uint8_t*,
                               std::int32_t, std::int64_t size, ByteString& data,
                               std::uint8_t bitRest, bool& valid) {
        // Size and content are logged separately, so content that was skipped shows as a size with
        // nothing after the colon.
        seen.log += "t" + std::to_string(type) + (cons ? "c" : "p") + std::to_string(size) + ":" +
                    ToHex(data) + (bitRest ? "/" + std::to_string(bitRest) : "") + " ";
        // Tells the parser whether to go into a constructed element or to skip its content.
        valid = descend;
    };
    return p;
}

TEST(ASN1Parser, ReportsElementsInOrder) {
    // SEQUENCE { INTEGER 5, BIT STRING (7 unused) 80 }, indefinite [0] { NULL } EOC
    const ByteString data = H("30 07 02 01 05 03 02 07 80 A0 80 05 00 00 00");
    std::size_t pos = 0;
    Seen seen;
    auto p = ParserOver(data, pos, seen, true);
    // Makes the end-of-contents marker show up as an element of its own, the t4p0: at the end of
    // the expected log. It has no header entry.
    p.SetRaiseOnEOC(true);
    p.Parse();
    // The BIT STRING has length 2 in its header but size 1 as an element, because the leading 07
    // is taken off and reported as the unused bits.
    EXPECT_EQ(seen.log, "h30/7/2 t0c7: h02/1/2 t0p1:05 h03/2/2 t0p1:80/7 "
                        "ha0/0/2u t2c0: h05/0/2 t0p0: t4p0: ");
    // All 15 bytes count as read, the two of the end marker included.
    EXPECT_EQ(p.ReadSize(), static_cast<std::int64_t>(data.size()));

    // Not descending: the content is skipped; EOC markers stay silent.
    pos = 0;
    seen.log.clear();
    auto q = ParserOver(data, pos, seen, false);
    q.Parse();
    // The SEQUENCE is skipped by its length of 7. The indefinite A0 has no length to skip by, so
    // its NULL is still reported although the callback said no.
    EXPECT_EQ(seen.log, "h30/7/2 t0c7: ha0/0/2u t2c0: h05/0/2 t0p0: ");
}

TEST(ASN1Parser, FailureClassesAndMessages) {
    // The messages are compared exactly, including the capital S in the row for the bad
    // end-of-contents. In the last but one SEQUENCE row the child takes four bytes where the
    // parent has room for three.
    const struct {
        const char* hex;
        bool readError; // EASN1ReadError, else EASN1Error
        const char* message;
    } cases[] = {
        {"02 02 01", true, "Invalid ASN1 sequence"},         // content ends early
        {"02", true, "Invalid ASN1 sequence"},               // no length byte
        {"02 82 01", true, "Invalid ASN1 sequence"},         // length bytes end early
        {"02 84 7F FF FF FF 00", true, "Invalid size"},      // length above the limit
        {"04 80 00 00", false, "Invalid ASN1 sequence"},     // indefinite primitive
        {"04 89 00", false, "Block size too large"},         // nine length bytes
        {"00 01", false, "Invalid ASN1 Sequence"},           // bad end-of-contents
        {"30 04 02 01 05", false, "Unexpected stream end"},  // data ends inside
        {"30 03 02 02 05 06", false, "Invalid stream data"}, // child runs past parent
        {"03 00", false, "Invalid ASN1 sequence"},           // BIT STRING without its count
    };
    for (const auto& c : cases) {
        const ByteString data = H(c.hex);
        std::size_t pos = 0;
        Seen seen;
        auto p = ParserOver(data, pos, seen, true);
        // Far above the lengths in the other rows, but below the 2147483647 that 7F FF FF FF
        // declares.
        p.SetMaxDataLength(1000);
        try {
            p.Parse();
            ADD_FAILURE() << c.hex << " parsed";
        } catch (const EASN1ReadError& e) {
            // Each handler checks the expected class as well as the text, so a right message in
            // the wrong exception still fails.
            EXPECT_TRUE(c.readError) << c.hex;
            EXPECT_STREQ(e.what(), c.message) << c.hex;
            EXPECT_EQ(e.ErrorCode(), 0);
        } catch (const EASN1Error& e) {
            EXPECT_FALSE(c.readError) << c.hex;
            EXPECT_STREQ(e.what(), c.message) << c.hex;
        }
    }
}

TEST(ASN1Parser, LongTagNumbersAndLimits) {
    // A 101-byte tag number is refused; a 2-byte one is reported as such.
    ByteString longTag = {0x1F};
    // 1F announces a tag number in the bytes that follow, and a set top bit in each means that
    // another comes. The 100 bytes of 81 and the closing 01 make 101; the final 00 is the length.
    longTag.insert(longTag.end(), 100, 0x81);
    longTag.insert(longTag.end(), {0x01, 0x00});
    std::size_t pos = 0;
    Seen seen;
    auto p = ParserOver(longTag, pos, seen, true);
    try {
        p.Parse();
        ADD_FAILURE();
    } catch (const EASN1Error& e) {
        EXPECT_STREQ(e.what(), "Tag size too large");
    }

    // Nesting deeper than the reader's own limit stops with its message.
    pos = 0;
    ByteString definite = H("02 01 00");
    for (int i = 0; i < MAX_ASN1_DEPTH + 5; ++i) {
        // Wraps the data so far in one more SEQUENCE, with four length bytes whatever the size, so
        // each level adds six bytes. The first is 30 84 00 00 00 03 around the three-byte INTEGER.
        ByteString outer = {0x30, 0x84, 0, 0, 0, 0};
        const auto n = definite.size();
        outer[2] = static_cast<std::uint8_t>(n >> 24);
        outer[3] = static_cast<std::uint8_t>(n >> 16);
        outer[4] = static_cast<std::uint8_t>(n >> 8);
        outer[5] = static_cast<std::uint8_t>(n);
        outer.insert(outer.end(), definite.begin(), definite.end());
        definite.swap(outer);
    }
    // Has to descend: otherwise the outermost content would be skipped by its length and the depth
    // limit never reached.
    auto q = ParserOver(definite, pos, seen, true);
    try {
        q.Parse();
        ADD_FAILURE();
    } catch (const EASN1Error& e) {
        EXPECT_STREQ(e.what(), "Maximal ASN.1 tag depth exceeded");
    }

    // Long primitive contents are skipped when a limit is set, INTEGERs kept.
    const ByteString data = H("04 03 01 02 03 02 03 01 02 03");
    pos = 0;
    seen.log.clear();
    auto r = ParserOver(data, pos, seen, true);
    // Both elements hold three bytes, one over the limit. The OCTET STRING reports its size
    // without content, the INTEGER comes with 010203, and its correct header shows that the
    // skipped bytes were consumed.
    r.SetMaxSimpleTagLength(2);
    r.Parse();
    EXPECT_EQ(seen.log, "h04/3/2 t0p3: h02/3/2 t0p3:010203 ");
}

} // namespace
} // namespace qr
