// The block ciphers of the traditional encrypted PEM form: DES (FIPS 46-3),
// triple DES in EDE order and AES (FIPS 197), one block at a time. The
// modes of operation and the padding belong to their users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qr {

enum class TBlockCipherKind {
    Des,     // 8-byte key
    DesEde3, // 24-byte key: K1, K2, K3
    Aes,     // 16-, 24- or 32-byte key
};

// A keyed block cipher; the key schedule is wiped when it goes.
class TBlockCipher {
public:
    // keySize must suit the kind (see TBlockCipherKind).
    TBlockCipher(TBlockCipherKind kind, const std::uint8_t* key, std::size_t keySize);
    ~TBlockCipher();
    TBlockCipher(const TBlockCipher&) = delete;
    TBlockCipher& operator=(const TBlockCipher&) = delete;

    // 8 for DES, 16 for AES.
    std::size_t BlockSize() const { return kind_ == TBlockCipherKind::Aes ? 16 : 8; }
    void Encrypt(std::uint8_t* block) const { Run(block, false); }
    void Decrypt(std::uint8_t* block) const { Run(block, true); }

private:
    struct Schedules;
    void Run(std::uint8_t* block, bool decrypt) const;

    TBlockCipherKind kind_;
    std::unique_ptr<Schedules> keys_;
};

} // namespace qr
