// The token work of a certificate installation: load the issued certificate
// from its PEM text and write it onto the token beside the key pair with the
// same identifier.
#pragma once

#include "app/TokenProcedure.h"
#include "platform/Text.h"
#include "ui/FrontEnd.h"

namespace qr {

class TPKCS11CertStorage;

// What the INSTALL token procedure ends with: the outcome and whether the
// stored certificate was linked to a private key.
struct TInstallOutcome : TTokenOutcome {
    bool Linked = false;
};

// The installation's own steps, in a storage whose session 0 is open and
// logged in: loads the certificate (the loader's result becomes the result
// code), drops pcsoCreatePublicKeyObjects and adds the certificate with the
// UTF-8 identifier as ID and label. A failure of the add becomes the
// outcome's failure; after a good read its code (or -2) becomes the result
// code, after a failed read the loader's result stays. Any other failure is
// raised.
TInstallOutcome InstallCertificateSteps(TPKCS11CertStorage& Storage, const ByteString& PemText,
                                        const UString& Identifier);

// Shown when none of the RA's certificates belongs to a key on the token.
inline constexpr char kNoKeyForCertificate[] = "Certyfikat nie pasuje do żadnego klucza na karcie.";

// The INSTALL token procedure: the skeleton of TokenProcedure.h around the
// steps above. PemText is the certificate's PEM text as the flow decoded it
// from the RA's Base64: one certificate, or a chain in any order. With
// KeysCertificateOnly (the flow) the certificate stored is the one whose
// modulus is a private key's under the identifier; when there is none,
// nothing is stored and the outcome is -2 with kNoKeyForCertificate. Without
// it (the tool's store) the first certificate is stored as it is. AskAgain
// goes to the skeleton's policy. With PlainWords the outcome says whether a
// lost session was a card taken out. Shows nothing; only a failure of the
// clean-up is raised.
TInstallOutcome InstallCertificateOnToken(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                          const ByteString& PemText, const UString& Identifier,
                                          bool KeysCertificateOnly = false,
                                          const TAskAgain& AskAgain = {}, bool PlainWords = false);

} // namespace qr
