/*
 * Makes a key pair on the token and turns it into a PEM certificate request.
 * GenerateRequestOnSession does the work on an open session; GenerateSteps packs it into a
 * callback for the shared token procedure, which is either run in one go by GenerateRequestOnToken
 * or begun early and completed later through TGenerateRequestAhead. In both cases the callback
 * writes the PEM into a buffer owned by its starter, and the result joins that buffer with the
 * procedure's outcome. SubjectIsComplete is a separate check that needs no token.
 */
#include "app/GenerateToken.h"

#include "app/TokenProcedure.h"
#include "certs/PKCS10.h"
#include "crypto/KeyMaterial.h"
#include "formats/AlgorithmIdentifier.h"
#include "formats/RDN.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"

#include <algorithm>
#include <sstream>

namespace qr {

// A slot reporting 4096 gives 3072, and one reporting 2048 gives 2048.
std::int32_t RequestKeySize(std::int32_t maxReported) {
    return maxReported >= kMaxRequestKeyBits ? kMaxRequestKeyBits : maxReported;
}

ByteString GenerateRequestOnSession(TPKCS11SessionInfo& Session, std::u16string_view SubjectDN,
                                    std::u16string_view Identifier,
                                    std::int32_t SignatureAlgorithm) {
    // The cast gives null both for a missing provider and for one of another type. Throwing here
    // comes before any key is generated, so nothing is left on the token.
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(Session.CryptoProvider());
    if (provider == nullptr)
        throw ECertificateRequestError("Private key is not available");
    TRSAKeyMaterial material(provider);
    material.SetKeyID(Utf16ToUtf8Bytes(Identifier));
    const std::int32_t bits =
        RequestKeySize(Session.Slot()->GetMaxKeySizeForMechanism(CKM_RSA_PKCS));
    material.Generate(bits);

    // Declared after `material`, so it is destroyed first and the key material outlasts the
    // request that was given it.
    TCertificateRequest request;
    request.SetOptions(0);
    // The success flag is ignored: a string the parser stops on leaves the
    // attributes read before that point, each re-tagged UTF8String.
    request.Subject().LoadFromDNStringAsUTF8(SubjectDN, false);
    request.SetPreserveKeyMaterial(true);
    request.SetKeyMaterial(material);
    request.Generate(CERT_ALGORITHM_RSA, bits, SignatureAlgorithm);
    std::ostringstream pem;
    request.SaveToStreamPEM(pem);
    return ToBytes(pem.str());
}

bool SubjectIsComplete(std::u16string_view SubjectDN) {
    // The parser passes over a part without "=" ("/CNAfter"); here it ends
    // the subject as an unknown attribute name does.
    for (std::size_t start = 0; start <= SubjectDN.size();) {
        // A last part with no slash after it ends at the string's size. For "/CN=A/O=B" the parts
        // are "", "CN=A" and "O=B"; `start` then becomes 10, past the size of 9, and the loop
        // ends. Empty parts, as before the first slash or after a trailing one, are accepted.
        const std::size_t slash = std::min(SubjectDN.find(u'/', start), SubjectDN.size());
        std::u16string_view part = SubjectDN.substr(start, slash - start);
        // Leading spaces and control characters are dropped, so a part made only of them counts as
        // empty.
        while (!part.empty() && part.front() <= u' ')
            part.remove_prefix(1);
        if (!part.empty() && part.find(u'=') == std::u16string_view::npos)
            return false;
        start = slash + 1;
    }
    // Parsed with the same call and flag as the request itself, so the two agree on where a string
    // stops. The count turns away an empty subject, which passes the loop above.
    TRelativeDistinguishedName subject;
    return subject.LoadFromDNStringAsUTF8(SubjectDN, false) && subject.GetCount() > 0;
}

namespace {

// The operation's own steps, leaving the request's PEM in `Pem`.
TTokenSteps GenerateSteps(ByteString& Pem, std::u16string_view SubjectDN,
                          std::u16string_view Identifier, std::int32_t SignatureAlgorithm) {
    // `Pem` is captured by reference and the two texts as views, so the buffer and the characters
    // must live until the steps have run. If the request throws, the assignment does not happen
    // and `Pem` stays as it was.
    return [&Pem, SubjectDN, Identifier, SignatureAlgorithm](TPKCS11CertStorage&,
                                                             TPKCS11SessionInfo& Session) {
        Pem = GenerateRequestOnSession(Session, SubjectDN, Identifier, SignatureAlgorithm);
        return TTokenOutcome{};
    };
}

} // namespace

TRequestOutcome GenerateRequestOnToken(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                       std::u16string_view SubjectDN,
                                       std::u16string_view Identifier,
                                       const TWhileUserAnswers& WhileUserAnswers,
                                       std::int32_t SignatureAlgorithm, const TAskAgain& AskAgain) {
    ByteString pem;
    TTokenOutcome outcome = RunTokenProcedure(
        WithAskAgain(kGeneratePolicy, AskAgain), ModuleFileName, FrontEnd,
        GenerateSteps(pem, SubjectDN, Identifier, SignatureAlgorithm), WhileUserAnswers);
    // The first value fills the TTokenOutcome base, the second the Pem member.
    return {std::move(outcome), std::move(pem)};
}

// The steps keep a reference to this object's pem_, so the object has to stay where it was built.
// pem_ is declared before procedure_, so it exists before the steps are made and is destroyed
// after the procedure.
TGenerateRequestAhead::TGenerateRequestAhead(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                             std::u16string_view SubjectDN,
                                             std::u16string_view Identifier,
                                             TWhileUserAnswers WhileUserAnswers,
                                             std::int32_t SignatureAlgorithm,
                                             const TAskAgain& AskAgain)
    : procedure_(WithAskAgain(kGeneratePolicy, AskAgain), ModuleFileName, FrontEnd,
                 GenerateSteps(pem_, SubjectDN, Identifier, SignatureAlgorithm),
                 std::move(WhileUserAnswers)) {}

// pem_ is read only after the procedure has finished, since the steps fill it. It is moved out, so
// Finish is meant for a single call.
TRequestOutcome TGenerateRequestAhead::Finish() {
    TTokenOutcome outcome = procedure_.Finish();
    return {std::move(outcome), std::move(pem_)};
}

} // namespace qr
