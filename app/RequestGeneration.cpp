/*
 * Makes an RSA key pair through a PKCS#11 session and returns a PEM certificate request for it as
 * bytes. GenerateRequestOnToken owns the storage around that work: it loads the module, opens a
 * session, logs in, then hands the session to GenerateRequestOnSession. The token's resources are
 * released on success and on failure alike. FailureResultCode turns a caught exception into a
 * number.
 */
#include "app/RequestGeneration.h"

#include "certs/PKCS10.h"
#include "crypto/KeyMaterial.h"
#include "token/CryptoProvPKCS11.h"
#include "token/PKCS11CertStorage.h"

#include <memory>
#include <sstream>

namespace qr {

// Caps the reported size at kMaxRequestKeyBits; a smaller report, even zero, passes through
// unchanged.
std::int32_t RequestKeySize(std::int32_t maxReported) {
    return maxReported >= kMaxRequestKeyBits ? kMaxRequestKeyBits : maxReported;
}

ByteString GenerateRequestOnSession(TPKCS11SessionInfo& Session, std::u16string_view SubjectDN,
                                    std::u16string_view Identifier) {
    auto* provider = dynamic_cast<TPKCS11CryptoProvider*>(Session.CryptoProvider());
    // Null covers both a session without a provider and a provider of another class.
    if (provider == nullptr)
        throw ECertificateRequestError("Private key is not available");
    TRSAKeyMaterial material(provider);
    material.SetKeyID(Utf16ToUtf8Bytes(Identifier));
    const std::int32_t bits =
        RequestKeySize(Session.Slot()->GetMaxKeySizeForMechanism(CKM_RSA_PKCS));
    // The same bit count goes to the request below, so both agree on the key size.
    material.Generate(bits);

    TCertificateRequest request;
    request.SetOptions(0);
    // The success flag is ignored: a string the parser stops on leaves the
    // attributes read before that point, each re-tagged UTF8String.
    request.Subject().LoadFromDNStringAsUTF8(SubjectDN, false);
    request.SetPreserveKeyMaterial(true);
    request.SetKeyMaterial(material);
    request.Generate(0, bits, 3);
    std::ostringstream pem;
    request.SaveToStreamPEM(pem);
    return ToBytes(pem.str());
}

ByteString GenerateRequestOnToken(const UString& ModuleName, int SlotIndex,
                                  const SecureBuffer& PinUtf8, std::u16string_view SubjectDN,
                                  std::u16string_view Identifier) {
    auto storage = std::make_unique<TPKCS11CertStorage>();
    ByteString pem;
    try {
        storage->SetDLLName(ModuleName);
        storage->Open();
        TPKCS11SessionInfo* session = storage->OpenSession(SlotIndex, false);
        session->Login(utUser, PinUtf8);
        pem = GenerateRequestOnSession(*session, SubjectDN, Identifier);
    } catch (...) {
        try {
            ReleaseTokenResources(storage);
        } catch (...) {
            // The step's own failure is the one to report.
        }
        throw;
    }
    // Outside the try block, so a failed release reaches the caller and the finished PEM is not
    // returned.
    ReleaseTokenResources(storage);
    return pem;
}

// A code of 0 also becomes -2, so a failure never yields 0.
std::int32_t FailureResultCode(const std::exception& failure) {
    const auto* security = dynamic_cast<const ESecurityError*>(&failure);
    if (security == nullptr || security->ErrorCode() == 0)
        return -2;
    return security->ErrorCode();
}

} // namespace qr
