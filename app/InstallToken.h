// The token work of a certificate installation: load the issued certificate
// from its PEM text and write it onto the token beside the key pair with the
// same identifier, turning every failure into the result code that the RA is
// told and the message that the user is shown.
#pragma once

#include "platform/SecureBuffer.h"
#include "platform/Text.h"
#include "token/PKCS11CertStorage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qr {

struct TInstallOutcome {
    // Reported to the RA: the PEM loader's result, or the code of a failure
    // (-2 for one without a code).
    std::int32_t ResultCode = 0;
    // The stored certificate was linked to a private key on the token.
    bool Linked = false;
    // The failure message the user is shown (UTF-8), if any.
    std::optional<std::string> Message;
};

// The installation's own steps, in a storage whose session 0 is open and
// logged in: loads the certificate (the loader's result becomes the result
// code), drops pcsoCreatePublicKeyObjects and adds the certificate with the
// UTF-8 identifier as ID and label. A failure of the add is only recorded as
// the message; any other failure is raised for the caller to report.
void InstallCertificateSteps(TPKCS11CertStorage& Storage, const ByteString& PemText,
                             const UString& Identifier, TInstallOutcome& Outcome);

// The whole token procedure once the reader and PIN are known: opens a
// storage on the module, a read-write session on the slot at SlotIndex, logs
// the user in, runs the steps above, and always releases the storage and
// every module use. Only a failure of that clean-up is raised.
TInstallOutcome InstallCertificateOnSlot(const UString& ModuleName, const ByteString& PemText,
                                         int SlotIndex, const UString& Identifier,
                                         const SecureBuffer& PinUtf8);

// The result code of a failure: its code, or -2 when it carries none.
std::int32_t ResultCodeOf(const std::exception& Failure);

} // namespace qr
