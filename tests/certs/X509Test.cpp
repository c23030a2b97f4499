// Certificate loading against an independent decoder (python3-cryptography)
// on real certificates, and the structural rules on small built fixtures.
#include "certs/X509.h"

#include "formats/ASN1.h"
#include "formats/Encoding.h"
#include "formats/StrUtils.h"
#include "tests/formats/TestHex.h"
#include "tests/support/Process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sstream>

namespace qr {
namespace {

using test::H;

// Checks certificate loading in two ways: real certificates are compared with what a Python script
// reads from the same files, and small DER certificates are built piece by piece, altered and
// loaded. On the first path Files lists a folder, Reference runs the script once for the list, and
// CompareWithReference pairs the two results by index. On the second path a test changes a field
// of CertParts, whose Der() assembles the bytes at the moment it is called, and LoadError turns a
// refusal into its text. The last tests cover PEM armour, splitting a chain, streams and bare
// Base64. The real-certificate tests need the system folders they name.
ByteString ReadFile(const std::string& path) {
    std::ifstream f(test::TextPath(path), std::ios::binary);
    return ByteString(std::istreambuf_iterator<char>(f), {});
}

// Sorted because a directory iterator gives no fixed order, and callers pick files by index. It
// does not descend into subfolders, and extensions must match exactly, including the dot and the
// case.
std::vector<std::string> Files(const std::string& dir, const std::vector<std::string>& exts) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        for (const auto& x : exts)
            if (e.path().extension() == x)
                out.push_back(test::PathText(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

// One JSON object per file from the reference script.
std::vector<rapidjson::Document> Reference(const std::vector<std::string>& files) {
    // The files go to a single run of the script, which prints a line of JSON for each; callers
    // rely on the lines coming back in the order of the arguments.
    std::string cmd =
        "/usr/bin/python3 " + std::string(QR_TESTS_DIR) + "/formats/x509_reference.py";
    for (const auto& f : files)
        cmd += " '" + f + "'";
    const auto r = test::RunShell(cmd);
    EXPECT_EQ(r.exitCode, 0);
    std::vector<rapidjson::Document> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // The document is created inside the vector and parsed there, because a rapidjson document
        // can be moved but not copied.
        out.emplace_back();
        out.back().Parse(line.c_str());
    }
    EXPECT_EQ(out.size(), files.size());
    return out;
}

// The key must exist and hold a string; rapidjson asserts on anything else, so callers test
// optional keys with HasMember first.
std::string Str(const rapidjson::Value& v, const char* k) {
    return v[k].GetString();
}

// An empty error means success. The certificate object is present even after a failed load, so
// error has to be looked at before cert is used.
struct Loaded {
    std::string error;
    std::unique_ptr<TX509Certificate> cert;
};

// Folds both ways of failing into one text: a nonzero return code of the PEM loader becomes, for
// example, "result 7425", and an exception gives its own message. The binary loader returns
// nothing, so the comma expression supplies 0 for it.
Loaded Load(const std::string& path) {
    const ByteString data = ReadFile(path);
    Loaded l{{}, std::make_unique<TX509Certificate>()};
    try {
        // The extension decides the format; .crt counts as PEM here, and anything else goes to
        // LoadFromBuffer.
        const bool pem = path.ends_with(".pem") || path.ends_with(".crt");
        const int r = pem ? l.cert->LoadFromBufferPEM(data.data(), data.size(), u"")
                          : (l.cert->LoadFromBuffer(data.data(), data.size()), 0);
        if (r != 0)
            l.error = "result " + std::to_string(r);
    } catch (const ESecurityError& e) {
        l.error = e.what();
    }
    return l;
}

// Loads every file the reference reads and compares what the token store
// would write. Returns how many were compared.
int CompareWithReference(const std::vector<std::string>& files) {
    const auto ref = Reference(files);
    int compared = 0;
    // Bounded by both lists, so a script that printed too few or too many lines fails the size
    // check in Reference without running past the end here.
    for (std::size_t i = 0; i < ref.size() && i < files.size(); ++i) {
        const auto& d = ref[i];
        // A file the reference cannot read is skipped and not counted, so the callers' expected
        // counts say how many files were really compared.
        if (d.HasMember("error"))
            continue;
        SCOPED_TRACE(files[i]);
        Loaded l = Load(files[i]);
        if (!l.error.empty()) {
            ADD_FAILURE() << l.error;
            continue;
        }
        const TX509Certificate& c = *l.cert;
        EXPECT_EQ(ToHex(c.SaveToBytes()), Str(d, "der"));
        EXPECT_EQ(c.GetVersion(), d["version"].GetInt());
        // WriteSubject throws on a subject without attributes, so for those the reference alone is
        // checked to hold the empty sequence 30 00.
        if (c.GetSubjectRDN().GetCount() > 0) {
            EXPECT_EQ(ToHex(c.WriteSubject()), Str(d, "subject_der"));
        } else {
            EXPECT_EQ(Str(d, "subject_der"), "3000");
        }
        EXPECT_EQ(ToHex(c.WriteIssuer()), Str(d, "issuer_der"));
        // A negative serial is written as the positive number of the same
        // bytes (a zero byte in front); every other serial as read.
        if (!c.GetNegativeSerial()) {
            EXPECT_EQ(ToHex(c.WriteSerialNumber()), Str(d, "serial_der"));
        }
        // RSASSA-PSS keys (RFC 4055) are a family of their own: no material.
        const bool pss =
            c.GetTBSCertificate().FSubjectPublicKeyInfo.FAlgorithm->GetAlgorithmOID() ==
            StrToOID("1.2.840.113549.1.1.10");
        if (d.HasMember("rsa_n") && !pss) {
            auto* rsa = dynamic_cast<TRSAKeyMaterial*>(c.GetKeyMaterial());
            if (rsa == nullptr) {
                ADD_FAILURE() << "no RSA key material";
                continue;
            }
            // ToHex gives two digits per byte, while the reference has no leading zeros. The
            // exponent 65537 comes out as 010001 and is compared as 10001.
            std::string n = ToHex(rsa->GetM()), e = ToHex(rsa->GetE());
            n.erase(0, n.find_first_not_of('0'));
            e.erase(0, e.find_first_not_of('0'));
            EXPECT_EQ(n, Str(d, "rsa_n"));
            EXPECT_EQ(e, Str(d, "rsa_e"));
        } else {
            // Keys of other kinds must give a null pointer instead of a half-filled object.
            EXPECT_EQ(c.GetKeyMaterial(), nullptr);
        }
        // Reached after a successful load with the comparisons done; a failed load or a missing
        // RSA key leaves the loop body earlier and lowers the count.
        ++compared;
    }
    return compared;
}

TEST(X509RealWorld, EveryMozillaRootMatchesTheReference) {
    const auto files = Files("/usr/share/ca-certificates/mozilla", {".crt"});
    // An empty folder would otherwise pass, since zero compared would equal zero files.
    ASSERT_GE(files.size(), 100u);
    // Equality means that the reference read every file and that every one of them loaded.
    EXPECT_EQ(CompareWithReference(files), static_cast<int>(files.size()));
}

TEST(X509RealWorld, CryptographyVectorsMatchTheReference) {
    const std::string dir = "/usr/lib/python3/dist-packages/cryptography_vectors/x509";
    auto files = Files(dir, {".pem", ".der"});
    // Files does not look into subfolders, so custom is listed separately.
    const auto custom = Files(dir + "/custom", {".pem", ".der"});
    files.insert(files.end(), custom.begin(), custom.end());
    // Certificate revocation lists share the folder; they are not certificates.
    std::erase_if(files, [](const std::string& f) {
        return test::PathText(test::TextPath(f).filename()).starts_with("crl_") ||
               f.find("_crl.pem") != std::string::npos;
    });
    // A lower bound, not equality, because files the reference itself refuses are left out of the
    // count.
    EXPECT_GE(CompareWithReference(files), 90);
}

// An INTEGER whose first byte is 0x80 or more is negative in DER. The stored serial keeps the
// original bytes behind a zero byte, and the flag records that the sign was changed.
TEST(X509RealWorld, NegativeSerialGetsAZeroBytePrefix) {
    Loaded l = Load("/usr/lib/python3/dist-packages/cryptography_vectors/x509/custom/"
                    "negative_serial.pem");
    ASSERT_EQ(l.error, "");
    EXPECT_TRUE(l.cert->GetNegativeSerial());
    EXPECT_EQ(l.cert->GetSerialNumber()[0], 0x00);
    EXPECT_GE(l.cert->GetSerialNumber()[1], 0x80);
}

// ---- Built fixtures ----

ByteString Name(const std::vector<std::pair<std::string, std::string>>& attrs) {
    // Each attribute gets a SET of its own and a PrintableString value, the common layout; names
    // with several attributes in one SET are built by hand where a test needs them.
    TBufferTypeList sets;
    for (const auto& [oid, v] : attrs)
        sets.push_back(
            WriteSet({WriteSequence({WriteOID(StrToOID(oid)), WritePrintableString(ToBytes(v))})}));
    return WriteSequence(sets);
}

// The parts of a certificate, each held as complete DER with tag and length. A test overwrites a
// part and calls Der(); the enclosing lengths are computed then, so a changed part spoils nothing
// but itself. The defaults make a valid version 3 certificate.
struct CertParts {
    ByteString version = WriteExplicit(WriteInteger(2u)); // v3
    ByteString serial = H("02 01 05");
    // This is the algorithm inside the signed part; outerSigAlg is the copy outside it. They are
    // separate fields, so changing one leaves the other as it was.
    ByteString sigAlg = H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00");
    ByteString issuer = Name({{"2.5.4.6", "PL"}, {"2.5.4.3", "Test CA"}});
    // One date of each kind: 0x17 is UTCTime with a two-digit year, 0x18 is GeneralizedTime with
    // four digits.
    ByteString validity = WriteSequence({WritePrimitive(0x17, ToBytes("240101000000Z")),
                                         WritePrimitive(0x18, ToBytes("20341231235959Z"))});
    ByteString subject = Name({{"2.5.4.10", "Example"}, {"2.5.4.3", "Test User"}});
    // RSAPublicKey { 0x00C5..., 65537 } under rsaEncryption.
    ByteString spki =
        WriteSequence({H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"),
                       WriteBitString(WriteSequence(
                           {WriteInteger(H("C5 11 22 33 44 55 66 77")), WriteInteger(65537u)}))});
    std::vector<ByteString> tail; // unique IDs, extensions, anything after
    ByteString outerSigAlg = H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00");
    // Four arbitrary bytes are enough, because loading does not check the signature.
    ByteString signature = WriteBitString(H("01 02 03 04"));

    // Puts the fields in the order X.509 prescribes. An empty version is left out, which is how
    // version 1 is encoded; tail goes last and may hold anything.
    ByteString Tbs() const {
        TBufferTypeList items;
        if (!version.empty())
            items.push_back(version);
        for (const auto& b : {serial, sigAlg, issuer, validity, subject, spki})
            items.push_back(b);
        items.insert(items.end(), tail.begin(), tail.end());
        return WriteSequence(items);
    }
    ByteString Der() const { return WriteSequence({Tbs(), outerSigAlg, signature}); }
};

// 0xA3 is the explicit tag [3] around the list of extensions. An empty list still gives an
// element, A3 02 30 00, which tests use to show that its mere presence counts.
ByteString Extensions(const std::vector<ByteString>& exts) {
    return WritePrimitiveSeq(0xA3, {WriteSequence(exts)});
}

// The critical flag is written only when true, since DER leaves out a value equal to its default
// of false.
ByteString Ext(const std::string& oid, bool critical, const ByteString& value) {
    TBufferTypeList f{WriteOID(StrToOID(oid))};
    if (critical)
        f.push_back(WriteBoolean(true));
    f.push_back(WriteOctetString(value));
    return WriteSequence(f);
}

// Returns the message of the refusal, or an empty string if the certificate loaded. A refusal must
// also carry error code 0; an exception outside the ESecurityError family is not caught and fails
// the test.
std::string LoadError(const ByteString& der) {
    TX509Certificate c;
    try {
        c.LoadFromBuffer(der.data(), der.size());
    } catch (const ESecurityError& e) {
        EXPECT_EQ(e.ErrorCode(), 0);
        return e.what();
    }
    return "";
}

TEST(X509Load, BuiltCertificateFields) {
    CertParts p;
    // The unique IDs are BIT STRINGs under the tags [1] and [2]. Their first content byte is the
    // count of unused bits, so 00 AA is read back as AA and 00 BB CC as BB CC.
    p.tail = {WritePrimitive(0x81, H("00 AA")), WritePrimitive(0x82, H("00 BB CC")),
              Extensions({Ext("2.5.29.19", true, H("30 03 01 01 FF")),
                          Ext("2.5.29.14", false, H("04 01 07"))})};
    const ByteString der = p.Der();
    TX509Certificate c;
    c.LoadFromBuffer(der.data(), der.size());
    EXPECT_EQ(c.GetErrorCode(), 0);
    EXPECT_EQ(c.GetVersion(), 3);
    // The serial is kept as content bytes alone; WriteSerialNumber puts the tag and length back in
    // front.
    EXPECT_EQ(c.GetSerialNumber(), H("05"));
    EXPECT_EQ(c.WriteSerialNumber(), H("02 01 05"));
    EXPECT_EQ(c.WriteSubject(), p.subject);
    EXPECT_EQ(c.WriteIssuer(), p.issuer);
    EXPECT_EQ(c.GetSubjectName().CommonName, u"Test User");
    EXPECT_EQ(c.GetSubjectName().Organization, u"Example");
    EXPECT_EQ(c.GetIssuerName().Country, u"PL");
    EXPECT_EQ(c.GetTBSCertificate().FIssuerUniqueID, H("AA"));
    EXPECT_EQ(c.GetTBSCertificate().FSubjectUniqueID, H("BB CC"));
    ASSERT_EQ(c.GetExtensions().GetCount(), 2u);
    EXPECT_TRUE(c.GetExtensions().Get(0).Critical);
    // The value is the content of the OCTET STRING, without the header that Ext wrapped around it.
    EXPECT_EQ(c.GetExtensions().Get(0).Value, H("30 03 01 01 FF"));
    EXPECT_FALSE(c.GetExtensions().Get(1).Critical);
    EXPECT_EQ(c.GetSignatureValue(), H("01 02 03 04"));
    EXPECT_EQ(c.GetSignatureAlgorithm()->GetAlgorithm(), CERT_ALGORITHM_SHA1_RSA);
    EXPECT_EQ(c.GetTBSCertificate().FSubjectPublicKeyInfo.FFullData, p.spki);
    // Despite its name this is the size of the signed part, not of the whole certificate.
    EXPECT_EQ(c.GetCertificateSize(), static_cast<std::int32_t>(p.Tbs().size()));
    // 2034-12-31 23:59:59 UTC in seconds since 1970, one second before 2051222400, the start of
    // 2035.
    EXPECT_EQ(c.GetValidity().NotAfter.time_since_epoch().count(), 2051222399);
    auto* rsa = dynamic_cast<TRSAKeyMaterial*>(c.GetKeyMaterial());
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(rsa->GetM(), H("C5 11 22 33 44 55 66 77"));
    EXPECT_EQ(rsa->GetE(), H("01 00 01"));
    EXPECT_EQ(rsa->SavePublicBytes(),
              WriteSequence({WriteInteger(H("C5 11 22 33 44 55 66 77")), WriteInteger(65537u)}));

    TX509Certificate copy;
    c.Clone(copy, false);
    EXPECT_EQ(copy.SaveToBytes(), der);
    ASSERT_NE(copy.GetKeyMaterial(), nullptr);
    // The copy must own its key material: a different object with equal content, so neither
    // certificate depends on the other's lifetime.
    EXPECT_NE(copy.GetKeyMaterial(), c.GetKeyMaterial());
    EXPECT_TRUE(copy.GetKeyMaterial()->Equals(*c.GetKeyMaterial(), true));
}

// One certificate object goes through three loads, so the checks also show that values from an
// earlier load do not remain.
TEST(X509Load, VersionsAndSerials) {
    CertParts v1;
    v1.version.clear();
    TX509Certificate c;
    const ByteString d1 = v1.Der();
    c.LoadFromBuffer(d1.data(), d1.size());
    EXPECT_EQ(c.GetVersion(), 1);

    CertParts neg;
    // 8F has its top bit set, so the two-byte serial is negative. It is stored as 00 8F 01 and
    // written with length 3 instead of 2.
    neg.serial = H("02 02 8F 01");
    const ByteString d2 = neg.Der();
    c.LoadFromBuffer(d2.data(), d2.size());
    EXPECT_EQ(c.GetSerialNumber(), H("00 8F 01"));
    EXPECT_TRUE(c.GetNegativeSerial());
    EXPECT_EQ(c.WriteSerialNumber(), H("02 03 00 8F 01"));

    CertParts empty;
    // An INTEGER without content is accepted and read as a single zero byte, then written in the
    // regular form 02 01 00.
    empty.serial = H("02 00");
    const ByteString d3 = empty.Der();
    c.LoadFromBuffer(d3.data(), d3.size());
    EXPECT_EQ(c.GetSerialNumber(), H("00"));
    EXPECT_FALSE(c.GetNegativeSerial()) << "a new load replaces the flag";
    EXPECT_EQ(c.WriteSerialNumber(), H("02 01 00"));
}

TEST(X509Load, NamesWithSeveralAttributesPerSetAndConstructedValues) {
    CertParts p;
    // CN and O in one SET; an e-mail attribute with a constructed value.
    const ByteString cn =
        WriteSequence({WriteOID(StrToOID("2.5.4.3")), WriteUTF8String(ToBytes("Ann"))});
    const ByteString o =
        WriteSequence({WriteOID(StrToOID("2.5.4.10")), WritePrintableString(ToBytes("Org"))});
    const ByteString mail =
        WriteSequence({WriteOID(StrToOID("1.2.840.113549.1.9.1")), H("30 03 16 01 41")});
    p.subject = WriteSequence({WriteSet({cn, o}), WriteSet({mail})});
    const ByteString der = p.Der();
    TX509Certificate c;
    c.LoadFromBuffer(der.data(), der.size());
    const auto& rdn = c.GetSubjectRDN();
    // Attributes are stored as a flat list of three. The group number is what remembers the SET:
    // CN and O share one, the e-mail has another.
    ASSERT_EQ(rdn.GetCount(), 3);
    EXPECT_EQ(rdn.GetGroup(0), rdn.GetGroup(1));
    EXPECT_NE(rdn.GetGroup(1), rdn.GetGroup(2));
    // A constructed value has no string tag to keep, so the tag is 0 and the value holds the whole
    // element, header included.
    EXPECT_EQ(rdn.GetTags(2), 0);
    EXPECT_EQ(rdn.GetValues(2), H("30 03 16 01 41"));
    EXPECT_EQ(c.GetSubjectName().CommonName, u"Ann");
    // Writing does not restore the grouping: CN and O each get their own SET. The constructed
    // e-mail value is wrapped as the content of an IA5String, 16 05 followed by its five bytes, so
    // the output differs from the subject that was read.
    EXPECT_EQ(c.WriteSubject(),
              WriteSequence({WriteSet({cn}), WriteSet({o}),
                             WriteSet({WriteSequence({WriteOID(StrToOID("1.2.840.113549.1.9.1")),
                                                      H("16 05 30 03 16 01 41")})})}));
}

TEST(X509Load, StructuralFaults) {
    // Applies a change to fresh default parts, so a case differs from a loadable certificate in
    // that change alone.
    auto with = [](auto change) {
        CertParts p;
        change(p);
        return p.Der();
    };
    const ByteString good = CertParts().Der();
    const std::vector<std::pair<const char*, ByteString>> cases = {
        {"empty", {}},
        {"not a sequence", WriteSet({CertParts().Tbs()})},
        {"truncated", ByteString(good.begin(), good.end() - 3)},
        {"two children", WriteSequence({CertParts().Tbs(), CertParts().outerSigAlg})},
        {"constructed signature", with([](CertParts& p) { p.signature = H("23 02 03 00"); })},
        {"version 1 with extensions", with([](CertParts& p) {
             // Without the version field this is version 1, and extensions need version 3.
             p.version.clear();
             p.tail = {Extensions({Ext("2.5.29.14", false, H("04 00"))})};
         })},
        {"version 1 with unique id", with([](CertParts& p) {
             // Unique IDs came with version 2, so version 1 must not carry them.
             p.version.clear();
             p.tail = {WritePrimitive(0x81, H("00 01"))};
         })},
        {"version 2 with extensions", with([](CertParts& p) {
             // The encoded number is one less than the version, so 1 means version 2. Even an
             // empty extension list is refused there.
             p.version = WriteExplicit(WriteInteger(1u));
             p.tail = {Extensions({})};
         })},
        {"serial not integer", with([](CertParts& p) { p.serial = H("04 01 05"); })},
        {"validity of three", with([](CertParts& p) {
             p.validity = WriteSequence({H("17 01 30"), H("17 01 30"), H("17 01 30")});
         })},
        {"validity not a time", with([](CertParts& p) {
             p.validity = WriteSequence({H("17 01 30"), H("02 01 00")});
         })},
        {"name attribute of three", with([](CertParts& p) {
             // The attribute holds its type and two values, where exactly one value must follow
             // the type.
             p.issuer = WriteSequence(
                 {WriteSet({WriteSequence({H("06 03 55 04 03"), H("13 01 41"), H("13 01 42")})})});
         })},
        {"name holds a sequence",
         with([](CertParts& p) { p.subject = WriteSequence({WriteSequence({})}); })},
        {"key with unused bits", with([](CertParts& p) {
             // The first content byte, 01, claims one unused bit, but an encoded key must fill
             // whole bytes.
             p.spki = WriteSequence(
                 {H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), H("03 03 01 30 00")});
         })},
        {"rsa key not DER", with([](CertParts& p) {
             // The bit string is sound, but the key in it, 30 05, announces five content bytes and
             // has none.
             p.spki = WriteSequence(
                 {H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), H("03 03 00 30 05")});
         })},
        {"rsa parameters not NULL", with([](CertParts& p) {
             // The parameters are the BOOLEAN 01 01 00 in place of the NULL 05 00; the outer
             // length 0E counts the extra byte, so the encoding itself is correct.
             p.sigAlg = H("30 0E 06 09 2A 86 48 86 F7 0D 01 01 05 01 01 00");
         })},
        {"extension without value", with([](CertParts& p) {
             // The type and the critical flag are there, but the OCTET STRING with the value is
             // missing.
             p.tail = {Extensions(
                 {WriteSequence({WriteOID(StrToOID("2.5.29.14")), WriteBoolean(true)})})};
         })},
        {"extension with extra field", with([](CertParts& p) {
             // A NULL follows the value, which has to be the last field of an extension.
             p.tail = {Extensions({WriteSequence(
                 {WriteOID(StrToOID("2.5.29.14")), WriteOctetString(H("00")), H("05 00")})})};
         })},
        {"child after extensions", with([](CertParts& p) {
             // Extensions close the signed part, so an element after them is refused even if it is
             // valid DER.
             p.tail = {Extensions({}), H("05 00")};
         })},
    };
    for (const auto& [what, der] : cases)
        EXPECT_EQ(LoadError(der), "Invalid certificate data") << what;
    TX509Certificate failed;
    // Index 2 is the "truncated" row; inserting a case above it would change which input is used
    // here.
    const ByteString& truncated = cases[2].second;
    EXPECT_THROW(failed.LoadFromBuffer(truncated.data(), truncated.size()), ECertificateError);
    // The object records 255 after a failed load, while the exception itself carries 0, as
    // LoadError checks.
    EXPECT_EQ(failed.GetErrorCode(), 255);

    // An unknown key algorithm is not checked for DER and gives no key.
    const ByteString ec = with([](CertParts& p) {
        // The key bytes 04 01 announce one content byte that is not there, so this would fail if
        // keys of this algorithm were checked as RSA keys are.
        p.spki = WriteSequence({WriteSequence({WriteOID(StrToOID("1.2.840.10045.2.1")),
                                               WriteOID(StrToOID("1.2.840.10045.3.1.7"))}),
                                H("03 03 00 04 01")});
    });
    TX509Certificate c;
    c.LoadFromBuffer(ec.data(), ec.size());
    EXPECT_EQ(c.GetKeyMaterial(), nullptr);
    // An RSA key that is DER but not an RSAPublicKey: loads without a key.
    const ByteString odd = with([](CertParts& p) {
        p.spki =
            WriteSequence({H("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), H("03 03 00 05 00")});
    });
    c.LoadFromBuffer(odd.data(), odd.size());
    EXPECT_EQ(c.GetKeyMaterial(), nullptr);
}

TEST(X509Load, SizeLimitAndTrailingBytes) {
    // Builds a certificate of exactly the wanted size by resizing one extension value.
    auto ofSize = [](std::size_t total) {
        CertParts p;
        p.tail = {Extensions({Ext("1.2.3.4", false, ByteString(100, 0x41))})};
        // Longer contents may need longer length fields: settle in a few steps.
        std::size_t value = 100;
        // Each step corrects the value by the remaining difference. The first one overshoots,
        // because headers grow with their contents: 100 bytes need a 2-byte header, thousands of
        // bytes need 4. The next step takes the excess off again. The loop gives up after four
        // steps, so callers check the size they got.
        for (int step = 0; step < 4 && p.Der().size() != total; ++step) {
            value = value + total - p.Der().size();
            p.tail = {Extensions({Ext("1.2.3.4", false, ByteString(value, 0x41))})};
        }
        return p.Der();
    };
    // The limit is inclusive: 32768 bytes load, and one byte more is refused with a message of its
    // own.
    const ByteString atLimit = ofSize(32768);
    ASSERT_EQ(atLimit.size(), 32768u);
    TX509Certificate c;
    c.LoadFromBuffer(atLimit.data(), atLimit.size());
    EXPECT_EQ(c.SaveToBytes(), atLimit);
    const ByteString over = ofSize(32769);
    ASSERT_EQ(over.size(), 32769u);
    EXPECT_EQ(LoadError(over), "Certificate is too long");
    EXPECT_EQ(LoadError(ofSize(40000)), "Certificate is too long");

    // Bytes behind the outer SEQUENCE do not prevent loading and are not kept, so the saved size
    // is that of the certificate alone.
    ByteString trailing = CertParts().Der();
    const std::size_t certSize = trailing.size();
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    c.LoadFromBuffer(trailing.data(), trailing.size());
    std::size_t size = 0;
    EXPECT_FALSE(c.SaveToBuffer(nullptr, size));
    EXPECT_EQ(size, certSize);
    // One byte too small: nothing counts as saved, and the size variable, which went in as the
    // buffer's length, comes back as the length needed.
    ByteString out(size - 1);
    std::size_t small = out.size();
    EXPECT_FALSE(c.SaveToBuffer(out.data(), small));
    EXPECT_EQ(small, certSize);
    out.resize(size);
    EXPECT_TRUE(c.SaveToBuffer(out.data(), size));
    EXPECT_EQ(out, ByteString(trailing.begin(),
                              trailing.begin() + static_cast<std::ptrdiff_t>(certSize)));
}

// Loading accepts an empty name, but writing one throws. The same holds for the issuer of an
// object that was never loaded, whose serial number can still be written, as zero.
TEST(X509Load, EmptyNamesCannotBeWritten) {
    CertParts p;
    p.subject = H("30 00");
    const ByteString der = p.Der();
    TX509Certificate c;
    c.LoadFromBuffer(der.data(), der.size());
    try {
        c.WriteSubject();
        ADD_FAILURE();
    } catch (const ECertificateError& e) {
        EXPECT_STREQ(e.what(), "Subject fields are empty");
    }
    TX509Certificate empty;
    EXPECT_THROW(empty.WriteIssuer(), ECertificateError);
    EXPECT_EQ(empty.WriteSerialNumber(), H("02 01 00"));
}

// ---- PEM and Base64 ----

std::string Base64Of(const ByteString& der, bool wrap) {
    // The first call has no buffer and only sets the size; the second one fills a buffer of that
    // size.
    std::size_t size = 0;
    Base64Encode(der.data(), der.size(), nullptr, size, wrap);
    ByteString out(size);
    Base64Encode(der.data(), der.size(), out.data(), size, wrap);
    return std::string(out.begin(), out.end());
}

TEST(X509Pem, AChainSplitsIntoItsCertificatesInTheOrderWritten) {
    // Three real certificates, the middle one in the older label, with text
    // and a block of another kind between them.
    const auto files = Files("/usr/share/ca-certificates/mozilla", {".crt"});
    ASSERT_GE(files.size(), 3u);
    std::vector<ByteString> ders;
    std::string chain = "Bag Attributes\n";
    for (std::size_t i = 0; i < 3; ++i) {
        const ByteString pem = ReadFile(files[i * 7]);
        TX509Certificate c;
        ASSERT_EQ(c.LoadFromBufferPEM(pem.data(), pem.size(), u""), 0) << files[i * 7];
        ders.push_back(c.SaveToBytes());
        std::string text(pem.begin(), pem.end());
        if (i == 1) {
            // The second certificate is encoded again under the older label, so the splitter has
            // to know both labels.
            text = "-----BEGIN X509 CERTIFICATE-----\n" + Base64Of(ders.back(), true) +
                   "\n-----END X509 CERTIFICATE-----";
            // A complete block of another kind, which must not turn up among the results.
            chain += "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n";
        }
        chain += text + "\nsubject=...\n";
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(chain.data());
    const std::vector<ByteString> blocks = TX509Certificate::SplitPEMCertificates(p, chain.size());
    ASSERT_EQ(blocks.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        TX509Certificate c;
        // A block must be usable by itself, with its armour, as input to the PEM loader.
        EXPECT_EQ(c.LoadFromBufferPEM(blocks[i].data(), blocks[i].size(), u""), 0);
        EXPECT_EQ(c.SaveToBytes(), ders[i]) << i;
    }
    // A block without its END line, and no block at all.
    const std::string cut = chain.substr(0, chain.rfind("-----END"));
    // The cut text is a prefix of the chain, so the same pointer with the shorter length reads it.
    // The third block has lost its END line and is dropped, while the two before it are still
    // returned.
    EXPECT_EQ(TX509Certificate::SplitPEMCertificates(p, cut.size()).size(), 2u);
    EXPECT_TRUE(TX509Certificate::SplitPEMCertificates(p, 10).empty());
    EXPECT_TRUE(TX509Certificate::SplitPEMCertificates(nullptr, 0).empty());
}

TEST(X509Pem, BlocksTextAroundAndFailures) {
    const ByteString der = CertParts().Der();
    const std::string body = Base64Of(der, true);
    auto load = [](const std::string& text, TX509Certificate& c) {
        return c.LoadFromBufferPEM(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                   u"");
    };
    // Accepted forms: CR LF or LF line ends, text before and after the block, the older label
    // without a final line break, and a stray asterisk inside the Base64, which the decoder passes
    // over.
    const std::vector<std::string> good = {
        "-----BEGIN CERTIFICATE-----\r\n" + body + "\r\n-----END CERTIFICATE-----\r\n",
        "Subject: a comment\nmore text\n-----BEGIN CERTIFICATE-----\n" + body +
            "\n-----END CERTIFICATE-----\ntrailing text\n",
        "-----BEGIN X509 CERTIFICATE-----\n" + body + "\n-----END X509 CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 10) + "*" + body.substr(10) +
            "\n-----END CERTIFICATE-----\n",
    };
    for (const auto& text : good) {
        TX509Certificate c;
        EXPECT_EQ(load(text, c), 0) << text;
        EXPECT_EQ(c.SaveToBytes(), der);
    }
    // These give the return code 7425 and leave the certificate empty, without an exception: no
    // text, no armour, END before BEGIN, a label in lower case, and padding in the middle of the
    // Base64.
    const std::vector<std::string> bad = {
        "",
        "no armour at all",
        "-----END CERTIFICATE-----\n" + body + "\n-----BEGIN CERTIFICATE-----\n",
        "-----BEGIN certificate-----\n" + body + "\n-----END certificate-----\n",
        "-----BEGIN CERTIFICATE-----\nAB=C=D=\n-----END CERTIFICATE-----\n",
    };
    for (const auto& text : bad) {
        TX509Certificate c;
        EXPECT_EQ(load(text, c), 7425) << text;
        EXPECT_EQ(c.SaveToBytes(), ByteString{});
    }
    // A block that decodes but is no certificate is raised, not returned.
    TX509Certificate c;
    // MAA= decodes to 30 00, an empty SEQUENCE. The armour and the Base64 are fine, so the failure
    // comes from the certificate parser, which throws.
    EXPECT_THROW(load("-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n", c),
                 ECertificateError);

    std::istringstream stream("junk" + good[0]);
    // Loading starts at the stream's current position, so the four bytes of "junk" must not
    // matter. The count of 0 in the next call does not mean zero bytes: the whole block is read.
    stream.seekg(4);
    EXPECT_EQ(c.LoadFromStreamPEM(stream, u"", 0), 0);
    EXPECT_EQ(c.SaveToBytes(), der);
    std::istringstream shortStream(good[0]);
    EXPECT_EQ(c.LoadFromStreamPEM(shortStream, u"", 20), 7425) << "the END line is cut off";
    std::istringstream atEnd("");
    EXPECT_EQ(c.LoadFromStreamPEM(atEnd, u"", 0), 7425);
}

// LoadFromBuffer also takes Base64 without armour, with or without line breaks, and must give back
// the same DER as the binary form.
TEST(X509Pem, Base64OfDerAsBytesAndUtf16) {
    const ByteString der = CertParts().Der();
    for (bool wrap : {false, true}) {
        const std::string text = Base64Of(der, wrap);
        TX509Certificate c;
        c.LoadFromBuffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        EXPECT_EQ(c.SaveToBytes(), der);
        // Every character is followed by a zero byte, which is little-endian UTF-16 for ASCII
        // text, without a byte order mark.
        ByteString utf16;
        for (char ch : text)
            utf16.insert(utf16.end(), {static_cast<std::uint8_t>(ch), 0});
        TX509Certificate u;
        u.LoadFromBuffer(utf16.data(), utf16.size());
        EXPECT_EQ(u.SaveToBytes(), der);
    }
    // Looks like Base64 but does not decode strictly.
    EXPECT_EQ(LoadError(ToBytes("MIIB")), "Invalid certificate data");
    // Three characters are not a whole Base64 group. The four in the check before decode to 30 82
    // 01, a SEQUENCE header cut off inside its length.
    EXPECT_EQ(LoadError(ToBytes("MII")), "Invalid certificate data");
}

} // namespace
} // namespace qr
