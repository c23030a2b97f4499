/*
 * Looks up a cipher by name, derives its key from a pass phrase, and runs CBC or CFB chaining over
 * single-block calls to TBlockCipher. The table row steers the other functions: keySize says how
 * much key to derive, ivSize how far each step moves, mode which chaining applies. No state is
 * kept between calls, so the caller carries cipher, key and IV from one to the next.
 */
#include "certs/PEMCipher.h"

#include "crypto/BlockCipher.h"
#include "crypto/MD5.h"
#include "platform/Random.h"

#include <algorithm>
#include <cstring>

namespace qr::PEM {

namespace {

// The largest ivSize here is 16, which is what the fixed 16-byte chain buffers below rely on; a
// row with a larger one would overrun them.
constexpr PEMCipher kCiphers[] = {
    {"DES-CBC", PEMCipherMode::DesCbc, 8, 8},
    {"DES-EDE3-CBC", PEMCipherMode::DesEde3Cbc, 24, 8},
    {"DES-EDE3-CFB", PEMCipherMode::DesEde3Cfb, 24, 8},
    {"AES-128-CBC", PEMCipherMode::AesCbc, 16, 16},
    {"AES-192-CBC", PEMCipherMode::AesCbc, 24, 16},
    {"AES-256-CBC", PEMCipherMode::AesCbc, 32, 16},
};

// The default takes both DES-EDE3 modes. AES needs only one kind because the key length passed
// beside it tells the variants apart.
TBlockCipherKind KindOf(const PEMCipher& c) {
    switch (c.mode) {
    case PEMCipherMode::DesCbc:
        return TBlockCipherKind::Des;
    case PEMCipherMode::AesCbc:
        return TBlockCipherKind::Aes;
    default:
        return TBlockCipherKind::DesEde3;
    }
}

} // namespace

const PEMCipher* FindPEMCipher(std::string_view name) {
    for (const auto& c : kCiphers)
        if (name == c.name)
            return &c;
    return nullptr;
}

SecureBuffer DerivePEMKey(const SecureBuffer& passPhrase, const std::uint8_t* salt,
                          std::size_t keySize) {
    SecureBuffer key;
    TMD5Digest digest{};
    bool first = true;
    // A 24-byte key takes two rounds: all 16 bytes of the first digest, then 8 of the second. The
    // first round has no earlier digest to feed in.
    while (key.size() < keySize) {
        SecureBuffer input;
        if (!first)
            input.Append(digest.data(), digest.size());
        input.Append(passPhrase.data(), passPhrase.size());
        input.Append(salt, 8);
        digest = MD5(input.data(), input.size());
        key.Append(digest.data(), std::min(digest.size(), keySize - key.size()));
        first = false;
    }
    SecureWipe(digest.data(), digest.size());
    return key;
}

PEMCipherResult PEMDecrypt(const PEMCipher& cipher, const SecureBuffer& key, const ByteString& iv,
                           std::uint8_t* data, std::size_t& size) {
    const std::size_t bs = cipher.ivSize;
    const TBlockCipher block(KindOf(cipher), key.data(), cipher.keySize);
    std::uint8_t chain[16], saved[16];
    std::memcpy(chain, iv.data(), bs);
    if (cipher.mode == PEMCipherMode::DesEde3Cfb) {
        // CFB-64: P = C xor E(previous C); a short last block is allowed.
        for (std::size_t off = 0; off < size; off += bs) {
            const std::size_t n = std::min(bs, size - off);
            std::uint8_t pad[16];
            std::memcpy(pad, chain, bs);
            block.Encrypt(pad);
            // The next key stream needs this cipher block, so it is saved before the XOR
            // overwrites it in place.
            std::memcpy(chain, data + off, n);
            for (std::size_t i = 0; i < n; ++i)
                data[off + i] ^= pad[i];
        }
        return PEMCipherResult::Ok;
    }
    if (size == 0 || size % bs != 0)
        return PEMCipherResult::BadLength;
    for (std::size_t off = 0; off < size; off += bs) {
        // Decrypting in place destroys the cipher block that the next round needs as its chain
        // value.
        std::memcpy(saved, data + off, bs);
        block.Decrypt(data + off);
        for (std::size_t i = 0; i < bs; ++i)
            data[off + i] ^= chain[i];
        std::memcpy(chain, saved, bs);
    }
    // On BadPadding the data is already decrypted but size is unchanged. A final block ending in
    // 03 03 03 loses three bytes.
    const std::uint8_t pad = data[size - 1];
    if (pad == 0 || pad > bs)
        return PEMCipherResult::BadPadding;
    for (std::size_t i = size - pad; i < size; ++i)
        if (data[i] != pad)
            return PEMCipherResult::BadPadding;
    size -= pad;
    return PEMCipherResult::Ok;
}

SecureBuffer PEMEncrypt(const PEMCipher& cipher, const SecureBuffer& key, const ByteString& iv,
                        const std::uint8_t* data, std::size_t size) {
    const std::size_t bs = cipher.ivSize;
    const TBlockCipher block(KindOf(cipher), key.data(), cipher.keySize);
    SecureBuffer out(data, size);
    std::uint8_t chain[16];
    std::memcpy(chain, iv.data(), bs);
    if (cipher.mode == PEMCipherMode::DesEde3Cfb) {
        for (std::size_t off = 0; off < out.size(); off += bs) {
            const std::size_t n = std::min(bs, out.size() - off);
            block.Encrypt(chain);
            for (std::size_t i = 0; i < n; ++i)
                out.data()[off + i] ^= chain[i];
            std::memcpy(chain, out.data() + off, n);
        }
        return out;
    }
    // Whole blocks gain padding too: with bs 8, 13 bytes get three bytes of 3, and 16 bytes get
    // eight bytes of 8.
    const std::uint8_t pad = static_cast<std::uint8_t>(bs - size % bs);
    for (std::uint8_t i = 0; i < pad; ++i)
        out.PushBack(pad);
    for (std::size_t off = 0; off < out.size(); off += bs) {
        for (std::size_t i = 0; i < bs; ++i)
            chain[i] ^= out.data()[off + i];
        block.Encrypt(chain);
        std::memcpy(out.data() + off, chain, bs);
    }
    return out;
}

ByteString RandomPEMIV(std::size_t size) {
    return RandomBytes(size);
}

} // namespace qr::PEM
