#include "app/InstallToken.h"

#include "certs/X509.h"

#include <memory>
#include <sstream>

namespace qr {

std::int32_t ResultCodeOf(const std::exception& Failure) {
    const auto* security = dynamic_cast<const ESecurityError*>(&Failure);
    if (security == nullptr || security->ErrorCode() == 0)
        return -2;
    return security->ErrorCode();
}

void InstallCertificateSteps(TPKCS11CertStorage& Storage, const ByteString& PemText,
                             const UString& Identifier, TInstallOutcome& Outcome) {
    TX509Certificate certificate;
    std::istringstream stream(std::string(PemText.begin(), PemText.end()));
    Outcome.ResultCode = certificate.LoadFromStreamPEM(stream, UString(), 0);

    // The token keeps the key pair the request generated; no public-key
    // object is derived from the certificate.
    Storage.SetPKCS11Options(Storage.PKCS11Options() & ~pcsoCreatePublicKeyObjects);
    const int before = Storage.GetCount();
    try {
        const ByteString id = Utf16ToUtf8Bytes(Identifier);
        Storage.Add(0, certificate, false, true, id, id);
    } catch (const std::exception& e) {
        // The user sees why; the RA still gets the loader's result.
        Outcome.Message = e.what();
        return;
    }
    if (Storage.GetCount() > before)
        Outcome.Linked = Storage.GetCertificateContext(Storage.GetCount() - 1).PrivKeyHandle != 0;
}

TInstallOutcome InstallCertificateOnSlot(const UString& ModuleName, const ByteString& PemText,
                                         int SlotIndex, const UString& Identifier,
                                         const SecureBuffer& PinUtf8) {
    TInstallOutcome outcome;
    auto storage = std::make_unique<TPKCS11CertStorage>();
    storage->SetDLLName(ModuleName);
    try {
        storage->Open();
        TPKCS11SessionInfo* session = storage->OpenSession(SlotIndex, false);
        session->Login(utUser, PinUtf8);
        InstallCertificateSteps(*storage, PemText, Identifier, outcome);
    } catch (const std::exception& e) {
        outcome.ResultCode = ResultCodeOf(e);
        outcome.Message = e.what();
    } catch (...) {
        outcome.ResultCode = -2;
    }
    ReleaseTokenResources(storage);
    return outcome;
}

} // namespace qr
