// The traditional encrypted PEM form ("Proc-Type: 4,ENCRYPTED" with a
// "DEK-Info" header): the cipher names, the MD5 key derivation and the CBC
// and CFB modes over the block ciphers of crypto/. Used by the PEM unit only.
#pragma once

#include "platform/SecureBuffer.h"
#include "platform/Text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qr::PEM {

enum class PEMCipherMode { DesCbc, DesEde3Cbc, DesEde3Cfb, AesCbc };

struct PEMCipher {
    const char* name; // as in the DEK-Info header
    PEMCipherMode mode;
    std::size_t keySize;
    std::size_t ivSize; // also the block size
};

// One of "DES-CBC", "DES-EDE3-CBC", "DES-EDE3-CFB", "AES-128-CBC",
// "AES-192-CBC", "AES-256-CBC"; nullptr for any other name.
const PEMCipher* FindPEMCipher(std::string_view name);

// The traditional PEM key derivation: D1 = MD5(pass | salt), Di = MD5(Di-1 |
// pass | salt), one iteration each, until keySize bytes are there. The salt
// is the first 8 bytes of the IV.
SecureBuffer DerivePEMKey(const SecureBuffer& passPhrase, const std::uint8_t* salt,
                          std::size_t keySize);

enum class PEMCipherResult { Ok, BadLength, BadPadding };

// Decrypts size bytes in place. CBC modes check and remove the PKCS#7
// padding (BadPadding is what a wrong pass phrase gives) and need whole
// blocks (BadLength); size becomes the plain text's length.
PEMCipherResult PEMDecrypt(const PEMCipher& cipher, const SecureBuffer& key, const ByteString& iv,
                           std::uint8_t* data, std::size_t& size);
// Encrypts with PKCS#7 padding (CBC) or none (CFB).
SecureBuffer PEMEncrypt(const PEMCipher& cipher, const SecureBuffer& key, const ByteString& iv,
                        const std::uint8_t* data, std::size_t size);

// size random bytes from the operating system's generator.
ByteString RandomPEMIV(std::size_t size);

} // namespace qr::PEM
