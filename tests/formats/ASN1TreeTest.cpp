/*
 * Checks the ASN.1 tree in both directions. Trees built by hand are compared byte for byte with
 * their encoding, and hex inputs are loaded and compared with a one-line text dump from Describe,
 * which covers tags, offsets, sizes and depth at once. In the load tests the root is only a
 * container: loaded elements become its children at depth 1, and saving its content gives the
 * input back. Nest supplies inputs of a chosen depth for the limit tests. Failed loads are checked
 * for the nodes they leave behind as well as for their result.
 */
#include "formats/ASN1Tree.h"

#include "tests/formats/TestHex.h"
#include "tests/support/Process.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace qr {
namespace {

using test::H;

// Wraps content in `depth` SEQUENCEs, definite or indefinite.
ByteString Nest(ByteString inner, int depth, bool indefinite) {
    // Each pass wraps the previous result, so depth 0 returns inner unchanged and two indefinite
    // passes over nothing give 30 80 30 80 00 00 00 00. The whole buffer is copied on every pass,
    // so the cost grows with the square of the depth.
    for (int i = 0; i < depth; ++i) {
        if (indefinite) {
            ByteString outer = {0x30, 0x80};
            outer.insert(outer.end(), inner.begin(), inner.end());
            outer.insert(outer.end(), {0x00, 0x00});
            inner.swap(outer);
        } else {
            // A simple tag treats the already encoded bytes as opaque content, so only a header is
            // put in front: empty content becomes 30 00.
            TASN1SimpleTag holder; // reuse the tree's length writer
            holder.SetTagId(0x30);
            holder.SetContent(inner);
            inner = holder.SaveToBytes();
        }
    }
    return inner;
}

TEST(ASN1TreeSave, SizeProtocol) {
    TASN1ConstrainedTag seq;
    seq.SetTagId(0x30);
    std::int64_t size = 0;
    // A null buffer makes the call a size query: it returns false and stores the needed size, here
    // one tag byte and one length byte.
    EXPECT_TRUE(seq.SaveToBuffer(nullptr, size) == false);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(seq.SaveToBytes(), H("30 00"));

    seq.AddSimple(0x02, H("05"));
    seq.AddConstrained(0x31).AddSimple(0x05);
    size = 0;
    EXPECT_FALSE(seq.SaveToBuffer(nullptr, size));
    // 2 header bytes, 3 for 02 01 05 and 4 for 31 02 05 00.
    ASSERT_EQ(size, 9);
    ByteString buf(9, 0xEE);
    // The size argument goes in as the room available and comes out as the size needed, so one
    // byte too few turns 8 into 9.
    std::int64_t small = 8;
    EXPECT_FALSE(seq.SaveToBuffer(buf.data(), small));
    EXPECT_EQ(small, 9);
    EXPECT_EQ(buf, ByteString(9, 0xEE)) << "nothing written when the room is short";
    std::int64_t big = 20;
    ByteString room(20, 0xEE);
    EXPECT_TRUE(seq.SaveToBuffer(room.data(), big));
    // With room to spare the size shrinks to the bytes really written, and the caller must not
    // read past it.
    EXPECT_EQ(big, 9);
    EXPECT_EQ(ByteString(room.begin(), room.begin() + 9), H("30 07 02 01 05 31 02 05 00"));
    EXPECT_EQ(seq.GetEncodedLen(), 9);
    EXPECT_EQ(seq.SaveContentToBytes(), H("02 01 05 31 02 05 00"));
}

TEST(ASN1TreeSave, HeaderFormsAndLongLengths) {
    TASN1ConstrainedTag root;
    root.SetTagId(0x30);
    root.SetUndefSize(true);
    auto& hidden = root.AddConstrained(0x31);
    // A node without a header still writes its children, in its own place: 31 03 is absent and 01
    // 01 FF directly follows the root's 30 80.
    hidden.SetWriteHeader(false);
    hidden.AddSimple(0x01, H("FF"));
    root.AddSimple(0x05);
    EXPECT_EQ(root.SaveToBytes(), H("30 80 01 01 FF 05 00 00 00"));

    // Lengths beyond two bytes use the shortest long form.
    TASN1SimpleTag big;
    big.SetTagId(0x04);
    big.SetContent(ByteString(70000, 0x5A));
    const ByteString der = big.SaveToBytes();
    // 70000 is 0x011170, which needs three length bytes, hence 83 followed by 01 11 70.
    EXPECT_EQ(ByteString(der.begin(), der.begin() + 5), H("04 83 01 11 70"));
    test::TempFile f(der);
    // The openssl tool serves as an independent reader. Its hl=5 is the tag, the 83 byte and three
    // length bytes.
    const auto r = test::RunShell("openssl asn1parse -inform DER -in " + f.Path() + " 2>&1");
    EXPECT_NE(r.out.find("hl=5 l=70000 prim: OCTET STRING"), std::string::npos) << r.out;
}

TEST(ASN1TreeEdit, FieldsAddRemoveClear) {
    TASN1ConstrainedTag root;
    EXPECT_EQ(root.AddField(true), 0);
    EXPECT_EQ(root.AddField(false), 1);
    // The flag given to AddField decides whether the new node is constructed; its tag stays 0
    // until SetTagId is called.
    EXPECT_TRUE(root.GetField(0)->CheckType(0x00, true));
    EXPECT_TRUE(root.GetField(1)->CheckType(0x00, false));
    EXPECT_EQ(root.GetField(2), nullptr);
    EXPECT_EQ(root.GetField(-1), nullptr);
    root.GetField(1)->SetTagId(0xA3);
    // The tag number is the low five bits of the identifier: 0xA3 & 0x1F is 3.
    EXPECT_EQ(root.GetField(1)->GetTagNum(), 3);
    EXPECT_FALSE(root.RemoveField(2));
    EXPECT_TRUE(root.RemoveField(0));
    EXPECT_EQ(root.GetCount(), 1);
    root.Clear();
    EXPECT_EQ(root.GetCount(), 0);
}

// Every node after a load: tag, constructed, offset, size, header, content size, depth.
std::string Describe(const TASN1ConstrainedTag& node) {
    std::string s;
    for (int i = 0; i < node.GetCount(); ++i) {
        const TASN1CustomTag* c = node.GetField(i);
        const std::uint8_t id = c->TagId();
        // A node reads as tag@offset+total/header/content, then d and its depth: 02@2+3/2/1d2=05
        // starts at byte 2 and takes 3 bytes, 2 of them header. Each node ends in a space, which
        // the expected strings must repeat.
        s += ToHex(&id, 1) + (c->UndefSize() ? "u" : "") + "@" + std::to_string(c->TagOffset()) +
             "+" + std::to_string(c->TagSize()) + "/" + std::to_string(c->TagHeaderSize()) + "/" +
             std::to_string(c->TagContentSize()) + "d" + std::to_string(c->Depth());
        if (c->AsSimple() != nullptr)
            s += "=" + ToHex(c->AsSimple()->Content()) + " ";
        else
            s += "[" + Describe(*c->AsConstrained()) + "] ";
    }
    return s;
}

TEST(ASN1TreeLoad, Cases) {
    const struct {
        const char* input;
        bool ok;
        // For an indefinite node the total also holds the two marker bytes: 7 is 2 + 3 + 2. If the
        // marker never comes, the node keeps total 2 and content 0 although its child is there. A
        // definite node shows its declared size even when the data is shorter. An empty INTEGER
        // reads as content 00 with content size 0, and the unused-bit count 07 of the BIT STRING
        // reads as 00.
        const char* tree;
    } cases[] = {
        {"", true, ""},
        {"30 80 02 01 05 00 00", true, "30u@0+7/2/3d1[02@2+3/2/1d2=05 ] "},
        {"03 02 07 80", true, "03@0+4/2/2d1=0080 "},
        {"02 00", true, "02@0+2/2/0d1=00 "},
        {"02 01 05 04 00", true, "02@0+3/2/1d1=05 04@3+2/2/0d1= "},
        {"30 81 03 31 01 05", false, "30@0+6/3/3d1[31@3+3/2/1d2[] ] "}, // 05 lacks its length
        {"30 06 31 04 A0 02 05 00", true,
         "30@0+8/2/6d1[31@2+6/2/4d2[a0@4+4/2/2d3[05@6+2/2/0d4= ] ] ] "},
        // Indefinite inside definite inside indefinite: offsets stay absolute.
        {"30 80 31 07 30 80 01 01 FF 00 00 04 01 41 00 00", true,
         "30u@0+16/2/12d1[31@2+9/2/7d2[30u@4+7/2/3d3[01@6+3/2/1d4=ff ] ] 04@11+3/2/1d2=41 ] "},
        {"30 03 02 01", false, "30@0+5/2/3d1[] "},           // the element runs past the data
        {"04 80", false, ""},                                // indefinite primitive
        {"03 00", false, ""},                                // BIT STRING without its count
        {"1F 21 01 00", false, ""},                          // tag number 33
        {"02 01 05 BF 81 00 00", false, "02@0+3/2/1d1=05 "}, // tag kept before the fault
        {"00 00", false, ""},                                // end-of-contents with nothing open
        {"30 80 02 01 05", false, "30u@0+2/2/0d1[02@2+3/2/1d2=05 ] "}, // never closed
        {"30 05 04 05 00 00 00", false, "30@0+7/2/5d1[] "}, // inner length runs past parent
        {"30 02 00 00", false, "30@0+4/2/2d1[] "},          // marker inside a definite element
        {"02 89 01 01 01 01 01 01 01 01 01", false, ""},
        {"02 88 FF FF FF FF FF FF FF FF", false, ""},
    };
    for (const auto& c : cases) {
        TASN1ConstrainedTag root;
        EXPECT_EQ(root.LoadFromBytes(H(c.input)), c.ok) << c.input;
        // The tree is compared for failing inputs too, so what a partial load keeps is part of the
        // expected behaviour.
        EXPECT_EQ(Describe(root), c.tree) << c.input;
    }
}

TEST(ASN1TreeLoad, RealCertificatesRoundTrip) {
    int checked = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
        if (checked == 12)
            break;
        const auto r = test::RunShell("openssl x509 -outform DER -in '" +
                                      test::PathText(entry.path()) + "' 2>/dev/null");
        // Files that openssl cannot convert are skipped without being counted; the minimum of 5 at
        // the end stops the test from passing with almost nothing examined.
        if (r.exitCode != 0 || r.out.empty())
            continue;
        const ByteString der(r.out.begin(), r.out.end());
        TASN1ConstrainedTag root;
        ASSERT_TRUE(root.LoadFromBytes(der)) << entry.path();
        // The root's own header was never in the input, so only its content may be compared with
        // the original bytes.
        EXPECT_EQ(root.SaveContentToBytes(), der) << entry.path();
        ASSERT_EQ(root.GetCount(), 1);
        const auto* cert = root.GetField(0)->AsConstrained();
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(cert->TagSize(), static_cast<std::int64_t>(der.size()));
        // An X.509 certificate is a SEQUENCE of the signed body, the signature algorithm and the
        // signature value.
        EXPECT_EQ(cert->GetCount(), 3);
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

TEST(ASN1TreeLoad, DepthLimit) {
    TASN1ConstrainedTag ok;
    ASSERT_TRUE(ok.LoadFromBytes(Nest({}, G_MaxASN1TreeDepth, false)));
    const TASN1CustomTag* n = ok.GetField(0);
    // Every node in this chain is a SEQUENCE, so AsConstrained is not null; the walk stops at the
    // innermost, empty one.
    while (n->AsConstrained()->GetCount() != 0)
        n = n->AsConstrained()->GetField(0);
    EXPECT_EQ(n->Depth(), G_MaxASN1TreeDepth);

    for (bool indefinite : {false, true}) {
        TASN1ConstrainedTag deep;
        EXPECT_FALSE(deep.LoadFromBytes(Nest({}, G_MaxASN1TreeDepth + 1, indefinite)))
            << indefinite;
        EXPECT_EQ(deep.GetCount(), 1) << "the nodes above the limit stay";
    }
    // Far deeper than any limit: refused, no stack exhaustion.
    ByteString openOnly;
    for (int i = 0; i < 200000; ++i)
        openOnly.insert(openOnly.end(), {0x30, 0x80});
    TASN1ConstrainedTag hostile;
    EXPECT_FALSE(hostile.LoadFromBytes(openOnly));
    // Well-formed data is refused as well: 1000 SEQUENCEs plus the NULL inside reach depth 1001.
    ByteString definite = Nest(H("05 00"), 1000, false);
    TASN1ConstrainedTag hostile2;
    EXPECT_FALSE(hostile2.LoadFromBytes(definite));
}

TEST(ASN1TreeLoad, BufferSizeLimit) {
    ByteString big(static_cast<std::size_t>(G_MaxASN1BufferLength) + 1, 0x00);
    TASN1ConstrainedTag root;
    EXPECT_FALSE(root.LoadFromBytes(big));
    // The two loaders report refusal differently: false from one, -1 from the other, whose normal
    // result is a byte count.
    EXPECT_EQ(root.LoadFromBytesSingle(big), -1);
    // At the limit the data is parsed (an OCTET STRING spanning it all).
    big.resize(static_cast<std::size_t>(G_MaxASN1BufferLength));
    // The header takes 6 bytes: the tag, 0x84 and four length bytes, written below with the
    // highest byte first. The element then ends exactly at the end of the buffer.
    const std::size_t len = big.size() - 6;
    big[0] = 0x04;
    big[1] = 0x84;
    for (int i = 0; i < 4; ++i)
        big[2 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    EXPECT_TRUE(root.LoadFromBytes(big));
    EXPECT_EQ(root.GetField(0)->AsSimple()->Content().size(), len);
}

TEST(ASN1TreeLoad, Single) {
    const struct {
        const char* input;
        // In the third case the first 00 00 closes the inner SEQUENCE and the second the outer,
        // giving 8. Empty input is a failure here, while LoadFromBytes accepts it.
        std::int64_t consumed;
        int children;
    } cases[] = {
        {"02 01 05 FF FF", 3, 1},          // trailing bytes are not read
        {"30 80 02 01 05 00 00 04", 7, 1}, // ends at the matching marker
        {"30 80 30 80 00 00 00 00 01", 8, 1},
        {"", -1, 0},
        {"30 03 02 01", -1, 1},
        {"00 00", -1, 0},
    };
    for (const auto& c : cases) {
        TASN1ConstrainedTag root;
        EXPECT_EQ(root.LoadFromBytesSingle(H(c.input)), c.consumed) << c.input;
        EXPECT_EQ(root.GetCount(), c.children) << c.input;
    }
}

TEST(ASN1TreeLoad, SimpleTagFromBuffer) {
    TASN1SimpleTag t;
    const ByteString one = H("0C 02 C5 81");
    EXPECT_TRUE(t.LoadFromBuffer(one.data(), static_cast<std::int64_t>(one.size())));
    EXPECT_EQ(t.TagId(), 0x0C);
    EXPECT_EQ(t.Content(), H("C5 81"));
    // A constructed tag, a byte left over after the element, and content shorter than its length.
    // The same object is used throughout, to show that a failed load leaves the earlier content in
    // place.
    for (const char* bad : {"30 00", "0C 01 41 00", "0C 02 41"}) {
        const ByteString b = H(bad);
        EXPECT_FALSE(t.LoadFromBuffer(b.data(), static_cast<std::int64_t>(b.size()))) << bad;
    }
    EXPECT_EQ(t.Content(), H("C5 81"));
}

TEST(ASN1ReadString, ByTag) {
    // The tag picks the character width: C5 81 is one character under 0C but two under 04. Under
    // 1E and 1C a byte order mark sets the byte order and is dropped; without one the high byte
    // comes first. 00 11 00 00 is 0x110000, above the last code point 0x10FFFF, and becomes
    // U+FFFD.
    const struct {
        std::uint8_t tag;
        const char* hex;
        std::u16string text;
    } cases[] = {
        {0x0C, "C5 81 61", u"\u0141a"},
        {0x13, "E9 41", u"\u00E9A"},
        {0x04, "C5 81", u"\u00C5\u0081"},
        {0x1E, "01 41 00 61", u"\u0141a"},
        {0x1E, "FE FF 01 41", u"\u0141"},
        {0x1E, "FF FE 41 01", u"\u0141"},
        {0x1C, "00 01 F6 00 00 00 00 41", u"\U0001F600A"},
        {0x1C, "FF FE 00 00 41 00 00 00", u"A"},
        {0x1C, "00 11 00 00", u"\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ASN1ReadString(c.tag, H(c.hex)), c.text) << c.hex;
}

} // namespace
} // namespace qr
