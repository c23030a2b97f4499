// The GENERATE operation's token steps: a new RSA key pair on the token named
// by the identifier, and a PKCS #10 request for the subject signed with it.
// The flow's windows and the RA exchange sit around these; the inspection
// tool calls them directly.
#pragma once

#include "app/TokenProcedure.h"
#include "formats/AlgorithmIdentifier.h"
#include "platform/Text.h"
#include "ui/FrontEnd.h"

#include <cstdint>

namespace qr {

class TPKCS11SessionInfo;

// The largest key the request flow asks of a token.
inline constexpr std::int32_t kMaxRequestKeyBits = 3072;

// The key size for a slot's largest reported CKM_RSA_PKCS size: capped at
// 3072; 0 or -1 (not listed) are passed on unchanged.
std::int32_t RequestKeySize(std::int32_t maxReported);

// The operation's own steps on a logged-in read-write session: the key
// material on the session's crypto provider with the UTF-8 of Identifier as
// key ID, the key pair generated at RequestKeySize of the slot, the subject
// parsed from SubjectDN (strict mode; a string the parser stops on keeps the
// attributes before that point) with every value re-tagged UTF8String, the
// request generated and signed on the token with SignatureAlgorithm (a
// certificate algorithm number: SHA-1 or SHA-256 with RSA). Returns the PEM
// text's bytes. Failures pass through unchanged; the key pair stays on the
// token whatever happens after its generation.
ByteString GenerateRequestOnSession(TPKCS11SessionInfo& Session, std::u16string_view SubjectDN,
                                    std::u16string_view Identifier,
                                    std::int32_t SignatureAlgorithm = CERT_ALGORITHM_SHA1_RSA);

// Whether the parser reads the whole subject string (strict mode, as
// GenerateRequestOnSession reads it), every "/"-separated part holds a "=",
// and there is at least one attribute. The
// flow asks before the token is touched: a request for part of the subject,
// or for none, is not what the link asked for.
bool SubjectIsComplete(std::u16string_view SubjectDN);

// What the GENERATE token procedure ends with: the outcome and the request's
// PEM bytes, empty unless the steps reached their end.
struct TRequestOutcome : TTokenOutcome {
    ByteString Pem;
};

// The GENERATE token procedure: the skeleton of TokenProcedure.h around
// GenerateRequestOnSession. Shows nothing; only a failure of the clean-up is
// raised. WhileUserAnswers goes to the skeleton, SignatureAlgorithm to the
// request, AskAgain to the skeleton's policy.
TRequestOutcome GenerateRequestOnToken(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                       std::u16string_view SubjectDN,
                                       std::u16string_view Identifier,
                                       const TWhileUserAnswers& WhileUserAnswers = {},
                                       std::int32_t SignatureAlgorithm = CERT_ALGORITHM_SHA1_RSA,
                                       const TAskAgain& AskAgain = {});

// GenerateRequestOnToken begun ahead (TTokenProcedureAhead): made before the
// flow shows its windows, finished where the flow runs the procedure. The
// subject and identifier must outlive it.
class TGenerateRequestAhead {
public:
    TGenerateRequestAhead(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                          std::u16string_view SubjectDN, std::u16string_view Identifier,
                          TWhileUserAnswers WhileUserAnswers = {},
                          std::int32_t SignatureAlgorithm = CERT_ALGORITHM_SHA1_RSA,
                          const TAskAgain& AskAgain = {});
    TRequestOutcome Finish();

private:
    ByteString pem_;
    TTokenProcedureAhead procedure_;
};

} // namespace qr
