/*
 * Checks a name's way between its three forms: DN text, the attribute list in
 * TRelativeDistinguishedName, and the ASN.1 tree with its DER bytes. Most tests fill a list from
 * text, from a tree or by Add, then compare the flat string from Describe, so one comparison
 * covers OIDs, values, tags, groups and order. Failed loads are compared too, because what stays
 * in the list after a failure is part of the behaviour. Group numbers tie the forms together:
 * neighbours with the same number share one SET in the tree.
 */
#include "formats/RDN.h"

#include "formats/StrUtils.h"
#include "tests/formats/TestHex.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>

namespace qr {
namespace {

using test::H;

// "oid-hex:value-hex:tag:group " per attribute.
std::string Describe(const TRelativeDistinguishedName& n) {
    std::string s;
    for (int i = 0; i < n.GetCount(); ++i) {
        // Copied to a local because ToHex needs the address of a byte.
        const std::uint8_t t = n.GetTags(i);
        s += ToHex(n.GetOIDs(i)) + ":" + ToHex(n.GetValues(i)) + ":" + ToHex(&t, 1) + ":" +
             std::to_string(n.GetGroup(i)) + " ";
    }
    return s;
}

TEST(DNString, Parse) {
    // The first "=" ends the key, so cn=a=b has the value a=b. Keywords ignore case, and parts
    // without "=" are skipped even in strict mode. SN is the serial number (550405) and S the
    // surname (550404), while ST is the state (550408). In U+00E9 U+0141 each character keeps only
    // its low byte, giving e9 41. A value loses blanks and NULs at its end but keeps a leading
    // blank. The NUL case passes its length, 12, because a plain literal would end at the first
    // NUL.
    const struct {
        std::u16string text;
        bool liberal;
        bool ok;
        // The list expected after the call, also when it fails: attributes before the bad key
        // remain.
        const char* attrs;
    } cases[] = {
        {u"CN=Test", false, true, "550403:54657374:04:0 "},
        {u"/CN=Test/", false, true, "550403:54657374:04:0 "},
        {u"//CN=Test", false, true, "550403:54657374:04:0 "},
        {u"cn=a=b", false, true, "550403:613d62:04:0 "},
        {u"Cn=Doe, Jane+X", false, true, "550403:446f652c204a616e652b58:04:0 "},
        {u"CN = Test", false, false, ""},
        {u"CN = Test", true, true, ""},
        {u"/C=PL/XYZ=1/CN=Test", false, false, "550406:504c:04:0 "},
        {u"/C=PL/XYZ=1/CN=Test", true, true, "550406:504c:04:0 550403:54657374:04:1 "},
        {u"/2.5.4.3=x/1.3.6.1.4.1.99999.1=y", false, true,
         "550403:78:04:0 2b06010401868d1f01:79:04:1 "},
        {u"/SN=1/S=Doe/E=a/Email=b/emailAddress=c/serialNumber=2", false, true,
         "550405:31:04:0 550404:446f65:04:1 2a864886f70d010901:61:04:2 "
         "2a864886f70d010901:62:04:3 2a864886f70d010901:63:04:4 550405:32:04:5 "},
        {u"/ST=a/L=b/O=c/OU=d/N=e/G=f/I=g/T=h", false, true,
         "550408:61:04:0 550407:62:04:1 55040a:63:04:2 55040b:64:04:3 550429:65:04:4 "
         "55042a:66:04:5 55042b:67:04:6 55040c:68:04:7 "},
        {u"CN=", false, true, "550403::04:0 "},
        {u"/CN= Test /", false, true, "550403:2054657374:04:0 "},
        {u"\t CN=x\r\n", false, true, "550403:78:04:0 "},
        {u"CN=\u00E9\u0141", false, true, "550403:e941:04:0 "},
        {u"", false, true, ""},
        {u" / //  /", false, true, ""},
        {u"/novalue/CN=x", false, true, "550403:78:04:0 "},
        {u"/SP=x", false, false, ""},
        {u"/STREET=x/CN=y", true, true, "550403:79:04:0 "},
        {u"/=x", false, false, ""},
        {std::u16string(u"/C=P\0L\0/CN=x", 12), false, true, "550406:50004c:04:0 550403:78:04:1 "},
    };
    for (const auto& c : cases) {
        TRelativeDistinguishedName n;
        n.Add(H("55 04 03"), H("FF")); // replaced by the parse
        EXPECT_EQ(n.LoadFromDNString(c.text, c.liberal), c.ok) << Utf16ToUtf8(c.text);
        // Failures replace the old content as well: /SP=x leaves an empty list, not the entry
        // added above.
        EXPECT_EQ(Describe(n), c.attrs) << Utf16ToUtf8(c.text);
    }
}

TEST(DNString, RequestSubjectMatchesWorkedExample) {
    TRelativeDistinguishedName n;
    // Unlike LoadFromDNString, this form stores UTF-8 bytes under tag 0C. The outer length 33 is
    // 51, the sum of SETs of 13, 18 and 20 bytes.
    ASSERT_TRUE(n.LoadFromDNStringAsUTF8(u"/C=PL/O=Example/CN=Test User", false));
    TASN1ConstrainedTag tag;
    EXPECT_TRUE(n.SaveToTag(tag));
    EXPECT_EQ(ToHex(tag.SaveToBytes()),
              ToHex(H("30 33 31 0B 30 09 06 03 55 04 06 0C 02 50 4C 31 10 30 0E 06 03 55 04 0A "
                      "0C 07 45 78 61 6D 70 6C 65 31 12 30 10 06 03 55 04 03 0C 09 54 65 73 74 "
                      "20 55 73 65 72")));

    // Letters beyond Latin-1 reach the request as their UTF-8 bytes; the
    // attributes before a bad key stay, re-tagged too.
    TRelativeDistinguishedName p;
    EXPECT_FALSE(p.LoadFromDNStringAsUTF8(u"/CN=\u0141ukasz/bad key=1/O=x", false));
    EXPECT_EQ(Describe(p), "550403:c581756b61737a:0c:0 ");
    TRelativeDistinguishedName e;
    ASSERT_TRUE(e.LoadFromDNStringAsUTF8(u"CN=", false));
    TASN1ConstrainedTag et;
    e.SaveToTag(et);
    // An empty value is still written, as 0C 00, rather than dropped with its attribute.
    EXPECT_EQ(et.SaveToBytes(), H("30 0B 31 09 30 07 06 03 55 04 03 0C 00"));
}

TEST(DNTree, SaveGroupsAndReadBack) {
    // A name without attributes is an empty SEQUENCE, and saving it succeeds.
    TRelativeDistinguishedName empty;
    TASN1ConstrainedTag t0;
    EXPECT_TRUE(empty.SaveToTag(t0));
    EXPECT_EQ(t0.SaveToBytes(), H("30 00"));

    TRelativeDistinguishedName n;
    n.Add(H("55 04 03"), H("41"), 0x0C);
    n.Add(H("55 04 0A"), H("42"), 0x13);
    n.Add(H("55 04 06"), H("43"));
    n.Add(H("55 04 0B"), H("44"));
    // Each Add opened a group of its own, 0 to 3. After the two changes the groups are 0, 0, 2, 0.
    // Saving starts a new SET whenever the number differs from the previous attribute's, so three
    // SETs come out, of 22, 12 and 12 bytes: 46, or 2E.
    n.SetGroup(1, n.GetGroup(0)); // neighbours share a SET
    n.SetGroup(3, n.GetGroup(0)); // not a neighbour: a SET of its own
    TASN1ConstrainedTag t;
    n.SaveToTag(t);
    const ByteString der = t.SaveToBytes();
    EXPECT_EQ(ToHex(der), ToHex(H("30 2E 31 14 30 08 06 03 55 04 03 0C 01 41 30 08 06 03 55 04 0A "
                                  "13 01 42 31 0A 30 08 06 03 55 04 06 04 01 43 31 0A 30 08 06 03 "
                                  "55 04 0B 04 01 44")));
    // OpenSSL reads the same structure.
    test::TempFile f(der);
    const auto r = test::RunShell("openssl asn1parse -inform DER -in " + f.Path() + " 2>&1");
    EXPECT_NE(r.out.find("commonName"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PRINTABLESTRING   :B"), std::string::npos) << r.out;

    TASN1ConstrainedTag loaded;
    ASSERT_TRUE(loaded.LoadFromBytes(der));
    TRelativeDistinguishedName back;
    // The tag that loads the bytes acts as a container, so the name itself is its field 0.
    ASSERT_TRUE(back.LoadFromTag(*loaded.GetField(0)->AsConstrained(), false));
    // Loading numbers the groups by SET, so 0, 0, 2, 0 comes back as 0, 0, 1, 2. CompareRDN still
    // finds the names equal: it does not ask for the same group numbers.
    EXPECT_EQ(Describe(back), "550403:41:0c:0 55040a:42:13:0 550406:43:04:1 55040b:44:04:2 ");
    EXPECT_TRUE(CompareRDN(n, back));
}

TEST(DNTree, LoadRejectsMalformedStructures) {
    const struct {
        const char* der;
        // True accepts another outer tag than SEQUENCE, such as the 31 in the second case; the
        // SETs and pairs inside are checked as before.
        bool ignoreTop;
        bool ok;
        // "keep" stands for the content from before the call. Once the outer tag is accepted the
        // old entries go, and a later fault leaves only the attributes read before it: a pair of
        // three elements fails, yet the C attribute ahead of it stays.
        const char* attrs;
    } cases[] = {
        {"31 00", false, false, "keep"}, // not a SEQUENCE: nothing changes
        {"31 0B 31 09 30 07 06 03 55 04 03 0C 00", true, true, "550403::0c:0 "},
        {"30 02 30 00", false, false, ""},                         // SEQUENCE where a SET belongs
        {"30 04 31 02 31 00", false, false, ""},                   // SET where a pair belongs
        {"30 09 31 07 30 05 06 03 55 04 03", false, false, ""},    // pair of one
        {"30 0A 31 08 30 06 04 01 55 04 01 41", false, false, ""}, // type not an OID
        {"30 1A 31 0B 30 09 06 03 55 04 06 13 02 50 4C 31 0B 30 09 06 03 55 04 03 30 02 05 00",
         false, true, "550406:504c:13:0 550403:0500:30:1 "}, // constructed value: its content
        {"30 1B 31 0B 30 09 06 03 55 04 06 13 02 50 4C 31 0C 30 0A 06 03 55 04 03 0C 01 41 "
         "05 00",
         false, false, "550406:504c:13:0 "},
        {"30 0C 31 0A 30 08 06 03 55 04 03 03 01 00", false, true, "550403:00:03:0 "},
    };
    for (const auto& c : cases) {
        TASN1ConstrainedTag tree;
        // Every case is readable ASN.1, so a refusal below comes from the shape of the name and
        // not from the byte reader.
        ASSERT_TRUE(tree.LoadFromBytes(H(c.der))) << c.der;
        TRelativeDistinguishedName n;
        n.Add(H("01"), H("02"));
        const std::string before = Describe(n);
        EXPECT_EQ(n.LoadFromTag(*tree.GetField(0)->AsConstrained(), c.ignoreTop), c.ok) << c.der;
        EXPECT_EQ(Describe(n), std::string(c.attrs) == "keep" ? before : c.attrs) << c.der;
    }
}

TEST(DNList, AccessorsCountAndQueries) {
    TRelativeDistinguishedName n;
    // Growing the list adds empty entries with tag 04 and group numbers that count on from 0.
    n.SetCount(2);
    EXPECT_EQ(Describe(n), "::04:0 ::04:1 ");
    n.SetOIDs(0, H("55 04 03"));
    n.SetValues(0, H("41"));
    n.SetTags(0, 0x0C);
    n.SetOIDs(1, H("55 04 03"));
    n.SetValues(1, H("42"));
    // Add returns the new entry's index and gives it the next group, here 2 for both.
    EXPECT_EQ(n.Add(H("55 04 06"), H("50 4C"), 0x13), 2);
    EXPECT_EQ(n.GetGroup(2), 2);
    EXPECT_EQ(n.IndexOf(H("55 04 06")), 2);
    EXPECT_EQ(n.IndexOf(H("55 04 07")), -1);
    TBufferTypeList values;
    n.GetValuesByOID(H("55 04 03"), values);
    EXPECT_EQ(values, (TBufferTypeList{H("41"), H("42")}));
    EXPECT_EQ(n.GetFirstValueByOID(H("55 04 03")), H("41"));
    // An OID that is not in the list gives an empty value, not an exception, so the result looks
    // the same as an attribute whose value is empty.
    EXPECT_EQ(n.GetFirstValueByOID(H("55 04 07")), ByteString{});

    TRelativeDistinguishedName part;
    part.Add(H("55 04 03"), H("42"), 0x0C);
    // The second argument says whether to ignore tags: the value 42 is stored under 04 in n but
    // under 0C in part.
    EXPECT_FALSE(n.Contains(part, false)); // tag differs
    EXPECT_TRUE(n.Contains(part, true));
    // The nonstrict comparison asks only that the first name is found within the second, so the
    // order of arguments matters. The strict one refuses, as n has three attributes and part has
    // one.
    EXPECT_TRUE(NonstrictCompareRDNAsStrings(part, n));
    EXPECT_FALSE(CompareRDNAsStrings(part, n));

    // The nearest indexes outside the valid range 0 to 2.
    for (int bad : {-1, 3}) {
        try {
            n.GetValues(bad);
            ADD_FAILURE();
        } catch (const EListError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "List index out of bounds (" + std::to_string(bad) + ")");
            EXPECT_EQ(e.ErrorCode(), 0);
        }
    }
    EXPECT_THROW(n.SetTags(3, 1), EListError);
    EXPECT_THROW(n.SetGroup(-1, 1), EListError);
    // Remove ignores an index out of range, unlike the accessors above. Removing entry 0 does not
    // renumber the rest: groups 1 and 2 stay as they were.
    n.Remove(7);
    n.Remove(0);
    EXPECT_EQ(Describe(n), "550403:42:04:1 550406:504c:13:2 ");
    TRelativeDistinguishedName copy;
    copy.Assign(n);
    EXPECT_TRUE(CompareRDN(copy, n));
    // Shrinking drops entries from the end. The assigned copy keeps its two, so strict equality
    // fails while n is still contained in it.
    n.SetCount(1);
    EXPECT_EQ(n.GetCount(), 1);
    EXPECT_FALSE(CompareRDN(copy, n));
    EXPECT_TRUE(NonstrictCompareRDN(n, copy));
    n.Clear();
    EXPECT_EQ(n.GetCount(), 0);
}

TEST(DNString, Format) {
    TRelativeDistinguishedName n;
    n.Add(H("55 04 06"), H("50 4C"), 0x13);
    n.Add(H("2A 86 48 86 F7 0D 01 09 01"), H("61 40 62"), 0x16);
    n.Add(H("55 04 05"), H("31"));
    n.Add(H("2B 06 01 04 01 86 8D 1F 01"), H("C5 81"), 0x0C);
    // The tag decides how a value is decoded: under 1E the bytes 01 41 are one two-byte character,
    // U+0141, and under 0C the UTF-8 bytes C5 81 give the same letter. An OID without a keyword is
    // written in dotted form.
    n.Add(H("55 04 03"), H("01 41"), 0x1E);
    EXPECT_EQ(n.SaveToDNString(), u"/C=PL/E=a@b/SN=1/1.3.6.1.4.1.99999.1=\u0141/CN=\u0141");
    TRDNConverter conv;
    // With the prefix off, the separator stands only between attributes. It may be longer than one
    // character, and the converter splits on the same string when reading.
    conv.SetInsertSeparatorPrefix(false);
    conv.SetSeparator(u", ");
    TRelativeDistinguishedName two;
    two.Add(H("55 04 06"), H("50 4C"));
    two.Add(H("55 04 03"), H("78"));
    EXPECT_EQ(conv.SaveToDNString(two), u"C=PL, CN=x");
    TRelativeDistinguishedName parsed;
    conv.LoadFromDNString(parsed, u"C=PL, CN=x", false);
    EXPECT_EQ(Describe(parsed), "550406:504c:04:0 550403:78:04:1 ");
    // The converter throws on an unknown key, where LoadFromDNString of the list returns false.
    EXPECT_THROW(conv.LoadFromDNString(parsed, u"C=PL, XX=1", false), EOIDError);
}

} // namespace
} // namespace qr
