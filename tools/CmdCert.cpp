// cert: loads a certificate as the installation flow does and shows what the
// token store would write.
#include "certs/X509.h"
#include "tools/Commands.h"
#include "tools/ToolSupport.h"

#include <cstdio>

namespace qr::tool {

namespace {

// Loads one certificate and prints it as a single JSON object on standard output. RunCert checks
// the arguments, reads the file and hands the bytes to ShowCert, which picks the loader, queries
// the certificate and lets NameJson append the subject and issuer. Failure takes two forms: a
// non-zero PEM result code is reported as ordinary output, while an ESecurityError thrown by
// loading or by any later query is turned into an error object by RunCert. Both end with the
// failure exit code.
const char* const kHelp =
    "usage: quorvel-riza-tool cert [--der] [--] FILE\n"
    "\n"
    "Loads a certificate from FILE (\"-\": standard input) as PEM text with an\n"
    "empty pass phrase, or with --der as DER or Base64 of DER, and prints\n"
    "  {\"result\":N, \"version\":N, \"serial\":HEX, \"negative_serial\":bool,\n"
    "   \"subject_der\":HEX, \"issuer_der\":HEX, \"serial_der\":HEX, \"der\":HEX,\n"
    "   \"subject\":{\"C\",\"ST\",\"L\",\"O\",\"OU\",\"CN\",\"E\"}, \"issuer\":{...},\n"
    "   \"has_key\":bool}\n"
    "\"result\" is the PEM result code (0 success, 7425 no certificate block or\n"
    "bad Base64, 7426 wrong pass phrase, 7427 no room, 7428 unknown cipher);\n"
    "with a non-zero result only \"result\" is printed and the exit code is 1.\n"
    "A failure of the certificate itself prints {\"error\":\"...\",\"code\":N}\n"
    "and exits 1.\n"
    "\n"
    "  --der  the file holds DER, or Base64 of DER without PEM lines\n";

// Appends a complete object as the value of the key the caller has just written, so a Key call
// must come directly before it.
void NameJson(Json& j, const TName& n) {
    j.BeginObject()
        .Key("C")
        .String(n.Country)
        .Key("ST")
        .String(n.StateOrProvince)
        .Key("L")
        .String(n.Locality)
        .Key("O")
        .String(n.Organization)
        .Key("OU")
        .String(n.OrganizationUnit)
        .Key("CN")
        .String(n.CommonName)
        .Key("E")
        .String(n.EMailAddress)
        .EndObject();
}

// Declared ahead so that RunCert can keep the error handling in one place around the call.
int ShowCert(const ByteString& input, bool der);

int RunCert(const CommandArgs& argv) {
    Args args(argv, {"--der"}, {});
    if (args.Help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    args.ExpectPositional(1, 1);
    // The input is read outside the try block, so a failure to read it is not reported here as a
    // certificate error.
    const ByteString input = ReadInput(args.Positional()[0]);
    try {
        return ShowCert(input, args.Flag("--der"));
    } catch (const ESecurityError& e) {
        PrintError(stdout, e.what(), e.ErrorCode());
        return kExitFailure;
    }
}

int ShowCert(const ByteString& input, bool der) {
    TX509Certificate cert;
    int result = 0;
    // The two loaders report differently: the DER call's outcome is not stored, so result stays 0
    // on that path, while the PEM loader returns a code such as 7425 for input without a
    // certificate block.
    if (der)
        cert.LoadFromBuffer(input.data(), input.size());
    else
        result = cert.LoadFromBufferPEM(input.data(), input.size(), UString());

    Json j;
    j.BeginObject().Key("result").Number(result);
    // With a non-zero code the object is closed at once, giving for example {"result":7425}, and
    // the certificate is not queried.
    if (result != 0) {
        j.EndObject();
        PrintJson(j);
        return kExitFailure;
    }
    // Build every part before printing, so that a failure prints only the
    // error object.
    const ByteString subject = cert.WriteSubject();
    const ByteString issuer = cert.WriteIssuer();
    j.Key("version")
        .Number(cert.GetVersion())
        .Key("serial")
        .Hex(cert.GetSerialNumber())
        .Key("negative_serial")
        .Bool(cert.GetNegativeSerial())
        .Key("subject_der")
        .Hex(subject)
        .Key("issuer_der")
        .Hex(issuer)
        .Key("serial_der")
        .Hex(cert.WriteSerialNumber())
        .Key("der")
        .Hex(cert.SaveToBytes())
        .Key("subject");
    NameJson(j, cert.GetSubjectName());
    j.Key("issuer");
    NameJson(j, cert.GetIssuerName());
    j.Key("has_key").Bool(cert.GetKeyMaterial() != nullptr).EndObject();
    PrintJson(j);
    return kExitOk;
}

} // namespace

// The extern declaration in Commands.h gives this constant external linkage; without that header a
// const at namespace scope would be private to its source file and the command table could not
// link to it.
const Command kCertCommand = {"cert", "load a certificate and show what the token store writes",
                              RunCert};

} // namespace qr::tool
