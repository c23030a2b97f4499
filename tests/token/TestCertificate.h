// A leaf certificate issued by a throwaway test CA made with the OpenSSL
// command line; its DER pieces and modulus as Python's cryptography package
// reads them.
#pragma once

#include "platform/Text.h"
#include "support/Process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace qrtest {

// Subject and issuer are complete DER names, and the serial is a complete DER INTEGER with its tag
// and length, so they can be compared with encoded bytes directly.
struct Issued {
    std::string pem;
    qr::ByteString der, subject, issuer, serial;
    // The subject public key's RSA modulus, big-endian without leading zeros.
    qr::ByteString modulus;
};

// Reads two digits per byte. An odd last digit is dropped, so "0A1" gives the single byte 0x0A,
// and empty text gives an empty result.
inline qr::ByteString FromHexText(const std::string& hex) {
    qr::ByteString out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A CA and a leaf certificate (serial with the top bit set), made once.
inline const Issued& TestCertificate() {
    // The commands run on the first call only, and later callers share the result. A failed
    // expectation is therefore reported just in the test that called first.
    static const Issued issued = [] {
        Issued r;
        const qr::test::TempDir dir;
        const std::string d = dir.Path().generic_string();
        const auto run = [](const std::string& c) {
            // Error output is discarded, so a failing command shows only in its exit code.
            return qr::test::RunShell(c + " 2>/dev/null");
        };
        // The order of the three commands is fixed: signing the leaf needs the CA's key and
        // certificate as well as the request. With -nodes the keys are written unencrypted and no
        // passphrase is asked for.
        EXPECT_EQ(run("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + d +
                      "/ca.key -subj "
                      "'/CN=Test CA/O=Quorvel' -days 2 -out " +
                      d + "/ca.pem")
                      .exitCode,
                  0);
        EXPECT_EQ(run("openssl req -new -newkey rsa:1024 -nodes -keyout " + d +
                      "/leaf.key -subj '/C=PL/O=Quorvel/CN=Jan Kowalski' -out " + d + "/leaf.csr")
                      .exitCode,
                  0);
        // The serial has its top bit set, so its DER form needs a zero byte in front to stay
        // positive. The script's (40 + 8) // 8 gives 6 bytes, and the result is 02 06 00 81 23 45
        // 67 89.
        EXPECT_EQ(run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d +
                      "/ca.key -set_serial 0x8123456789 -days 1 -out " + d + "/leaf.pem")
                      .exitCode,
                  0);
        r.pem = dir.Read("leaf.pem");
        // The script sits in double quotes for the shell, so its own strings must use single
        // quotes.
        const auto py =
            run("python3 -c \"\nimport sys\nfrom cryptography import x509\n"
                "from cryptography.hazmat.primitives.serialization import Encoding\n"
                "c = x509.load_pem_x509_certificate(open('" +
                d +
                "/leaf.pem','rb').read())\n"
                "s = c.serial_number\nb = s.to_bytes((s.bit_length() + 8) // 8, 'big')\n"
                "print(c.public_bytes(Encoding.DER).hex())\n"
                "print(c.subject.public_bytes().hex())\n"
                "print(c.issuer.public_bytes().hex())\n"
                "print((bytes([2, len(b)]) + b).hex())\n"
                "n = c.public_key().public_numbers().n\n"
                "print(n.to_bytes((n.bit_length() + 7) // 8, 'big').hex())\n\"");
        EXPECT_EQ(py.exitCode, 0);
        std::istringstream lines(py.out);
        std::string der, subject, issuer, serial, modulus;
        // Relies on the script printing one hex word per line in exactly this order. If it printed
        // nothing, the strings stay empty and so do the fields.
        lines >> der >> subject >> issuer >> serial >> modulus;
        r.der = FromHexText(der);
        r.subject = FromHexText(subject);
        r.issuer = FromHexText(issuer);
        r.serial = FromHexText(serial);
        // Rounded up with + 7, unlike the serial, so 1024 bits give 128 bytes and no sign byte.
        r.modulus = FromHexText(modulus);
        return r;
    }();
    return issued;
}

} // namespace qrtest
