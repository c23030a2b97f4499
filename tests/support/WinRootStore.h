// Puts a test CA into the current user's root certificate store, and takes
// it out again: the one way to make WinHTTP trust a server of the tests
// (under wine, in the private prefix, this asks nothing). The store is the
// registry's own: wine's system store is a collection that does not pass a
// deletion on.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include <windows.h>
// Needs the types of <windows.h> first.
#include <wincrypt.h>

namespace qr::test {

// The DER of the first certificate of a PEM file.
inline std::vector<BYTE> CertificateDer(const std::string& pemFile) {
    std::ifstream in(pemFile, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        throw std::runtime_error("no certificate in " + pemFile);
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
    der.resize(size);
    return der;
}

class RootStore {
public:
    RootStore()
        : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER, L"Root")) {
        if (store_ == nullptr)
            throw std::runtime_error("cannot open the Root store");
    }
    ~RootStore() { CertCloseStore(store_, 0); }
    RootStore(const RootStore&) = delete;
    RootStore& operator=(const RootStore&) = delete;

    void Add(const std::vector<BYTE>& der) const {
        if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            throw std::runtime_error("cannot add the CA: error " + std::to_string(GetLastError()));
    }

    // Whether the certificate was there to remove.
    bool Remove(const std::vector<BYTE>& der) const {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                             static_cast<DWORD>(der.size()));
        if (wanted == nullptr)
            return false;
        // Deleting frees the context found; the search must not free it again.
        PCCERT_CONTEXT found = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, wanted, nullptr);
        const bool removed = found != nullptr && CertDeleteCertificateFromStore(found);
        CertFreeCertificateContext(wanted);
        return removed;
    }

private:
    HCERTSTORE store_;
};

} // namespace qr::test
