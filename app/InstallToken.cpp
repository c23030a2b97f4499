#include "app/InstallToken.h"

#include "app/TokenProcedure.h"
#include "certs/X509.h"
#include "token/PKCS11CertStorage.h"

#include <sstream>

namespace qr {

bool InstallCertificateSteps(TPKCS11CertStorage& Storage, const ByteString& PemText,
                             const UString& Identifier, ui::TFrontEnd& FrontEnd,
                             std::int32_t& ResultCode) {
    TX509Certificate certificate;
    std::istringstream stream(std::string(PemText.begin(), PemText.end()));
    ResultCode = certificate.LoadFromStreamPEM(stream, UString(), 0);

    // The token keeps the key pair the request generated; no public-key
    // object is derived from the certificate.
    Storage.SetPKCS11Options(Storage.PKCS11Options() & ~pcsoCreatePublicKeyObjects);
    const int before = Storage.GetCount();
    try {
        const ByteString id = Utf16ToUtf8Bytes(Identifier);
        Storage.Add(0, certificate, false, true, id, id);
    } catch (const std::exception& e) {
        FrontEnd.ShowMessage(Utf8ToUtf16(e.what()));
        // A certificate that was read but not stored must not reach the RA
        // as installed: the add's own code replaces the loader's 0. A loader
        // failure (7425) stays the reported cause.
        if (ResultCode == 0)
            ResultCode = FailureResultCode(e);
        return false;
    }
    return Storage.GetCount() > before &&
           Storage.GetCertificateContext(Storage.GetCount() - 1).PrivKeyHandle != 0;
}

bool InstallCertificateOnToken(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                               const ByteString& PemText, const UString& Identifier,
                               std::int32_t& ResultCode) {
    bool linked = false;
    RunTokenProcedure(TTokenOperation::Install, ModuleFileName, FrontEnd, ResultCode,
                      [&](TPKCS11CertStorage& Storage, TPKCS11SessionInfo&, std::int32_t& Code) {
                          linked =
                              InstallCertificateSteps(Storage, PemText, Identifier, FrontEnd, Code);
                      });
    return linked;
}

} // namespace qr
