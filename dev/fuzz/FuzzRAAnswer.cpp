// The RA answer check on arbitrary bodies: it must answer with one of its
// two messages or a usable certificate text, and never throw.
#include "FuzzSupport.h"
#include "app/RAMessages.h"

using namespace qr;
using qr::fuzz::IsValidUtf16;
using qr::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t flags = 0;
    const UString text = fuzz::TextFromInput(data, size, flags);
    // An exception escaping here aborts the run: the check has none to give.
    const CertificateAnswer answer = CheckCertificateAnswer(text);
    if (answer.Usable) {
        Require(answer.Message.empty(), "usable answer with a message");
        Require(IsValidUtf16(answer.Cert), "certificate text is not valid UTF-16");
    } else {
        Require(answer.Message == kJsonObjectNullMessage || answer.Message == kJsonErrorMessage,
                "unusable answer with another message");
        Require(answer.Cert.empty(), "unusable answer with a certificate text");
    }
    return 0;
}
