// The token work of a certificate installation: load the issued certificate
// from its PEM text and write it onto the token beside the key pair with the
// same identifier.
#pragma once

#include "platform/Text.h"
#include "ui/FrontEnd.h"

#include <cstdint>

namespace qr {

class TPKCS11CertStorage;

// The installation's own steps, in a storage whose session 0 is open and
// logged in: loads the certificate (the loader's result becomes ResultCode),
// drops pcsoCreatePublicKeyObjects and adds the certificate with the UTF-8
// identifier as ID and label. A failure of the add is shown through the
// front end; after a good read its code (or -2) becomes ResultCode, after a
// failed read the loader's result stays. Any other failure is raised.
// Answers whether the stored certificate was linked to a private key.
bool InstallCertificateSteps(TPKCS11CertStorage& Storage, const ByteString& PemText,
                             const UString& Identifier, ui::TFrontEnd& FrontEnd,
                             std::int32_t& ResultCode);

// The INSTALL token procedure: the skeleton of TokenProcedure.h around the
// steps above. PemText is the certificate's PEM text as the flow decoded it
// from the RA's Base64. A failure is shown through the front end and turned
// into ResultCode; only a failure of the clean-up is raised. Answers whether
// the certificate was linked to a private key.
bool InstallCertificateOnToken(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                               const ByteString& PemText, const UString& Identifier,
                               std::int32_t& ResultCode);

} // namespace qr
