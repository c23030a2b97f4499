#include "app/InstallToken.h"

#include "certs/X509.h"
#include "token/PKCS11CertStorage.h"

#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace qr {

namespace {

// Where and how the certificate is added: the one session the skeleton
// opened; the key stays where it is and the certificate may be read out.
constexpr int kInstallSession = 0;
constexpr bool kCopyPrivateKey = false;
constexpr bool kExportable = true;

} // namespace

TInstallOutcome InstallCertificateSteps(TPKCS11CertStorage& Storage, const ByteString& PemText,
                                        const UString& Identifier) {
    TInstallOutcome outcome;
    TX509Certificate certificate;
    std::istringstream stream(std::string(PemText.begin(), PemText.end()));
    outcome.ResultCode = certificate.LoadFromStreamPEM(stream, UString(), 0);

    // The token keeps the key pair the request generated; no public-key
    // object is derived from the certificate.
    Storage.SetPKCS11Options(Storage.PKCS11Options() & ~pcsoCreatePublicKeyObjects);
    const int before = Storage.GetCount();
    try {
        const ByteString id = Utf16ToUtf8Bytes(Identifier);
        Storage.Add(kInstallSession, certificate, kCopyPrivateKey, kExportable, id, id);
    } catch (const std::exception& e) {
        outcome.Failure = e.what();
        outcome.FailureCode = FailureResultCode(e);
        // A certificate that was read but not stored must not reach the RA
        // as installed: the add's own code replaces the loader's 0. A loader
        // failure (7425) stays the reported cause.
        if (outcome.ResultCode == kResultOk)
            outcome.ResultCode = FailureResultCode(e);
        return outcome;
    }
    outcome.Linked = Storage.GetCount() > before &&
                     Storage.GetCertificateContext(Storage.GetCount() - 1).PrivKeyHandle != 0;
    return outcome;
}

namespace {

// The block of PemText holding the certificate of a private key under the
// identifier, or nothing. A text without any certificate block is returned
// whole, so that the loader reports it as before.
std::optional<ByteString> KeysCertificate(TPKCS11CertStorage& Storage, const ByteString& PemText,
                                          const UString& Identifier) {
    const std::vector<ByteString> blocks =
        TX509Certificate::SplitPEMCertificates(PemText.data(), PemText.size());
    if (blocks.empty())
        return PemText;
    std::vector<std::unique_ptr<TX509Certificate>> certificates;
    std::vector<const TX509Certificate*> candidates;
    for (const ByteString& block : blocks) {
        certificates.push_back(std::make_unique<TX509Certificate>());
        if (certificates.back()->LoadFromBufferPEM(block.data(), block.size(), UString()) != 0)
            certificates.back() = std::make_unique<TX509Certificate>(); // matches no key
        candidates.push_back(certificates.back().get());
    }
    const int index =
        Storage.IndexOfCertificateOfKey(kInstallSession, candidates, Utf16ToUtf8Bytes(Identifier));
    if (index < 0)
        return std::nullopt;
    return blocks[static_cast<std::size_t>(index)];
}

} // namespace

TInstallOutcome InstallCertificateOnToken(const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                          const ByteString& PemText, const UString& Identifier,
                                          bool KeysCertificateOnly, const TAskAgain& AskAgain,
                                          bool PlainWords) {
    bool linked = false;
    TTokenPolicy policy = WithAskAgain(kInstallPolicy, AskAgain);
    policy.LookForRemovedCard = PlainWords;
    TTokenOutcome outcome = RunTokenProcedure(
        policy, ModuleFileName, FrontEnd,
        [&](TPKCS11CertStorage& Storage, TPKCS11SessionInfo&) -> TTokenOutcome {
            ByteString pem = PemText;
            if (KeysCertificateOnly) {
                std::optional<ByteString> own = KeysCertificate(Storage, PemText, Identifier);
                if (!own) {
                    TTokenOutcome none;
                    none.ResultCode = kResultFailureWithoutCode;
                    none.Failure = kNoKeyForCertificate;
                    none.FailureCode = kResultFailureWithoutCode;
                    return none;
                }
                pem = std::move(*own);
            }
            TInstallOutcome steps = InstallCertificateSteps(Storage, pem, Identifier);
            linked = steps.Linked;
            return steps;
        });
    return {std::move(outcome), linked};
}

} // namespace qr
