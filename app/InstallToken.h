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

// The INSTALL token procedure: the skeleton of TokenProcedure.h around the
// steps above. PemText is the certificate's PEM text as the flow decoded it
// from the RA's Base64. Shows nothing; only a failure of the clean-up is
// raised.
TInstallOutcome InstallCertificateOnToken(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                          const ByteString& PemText, const UString& Identifier);

} // namespace qr
