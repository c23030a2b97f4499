// The RSA public-key operation and the check of a PKCS #1 v1.5 signature, in
// our own small big-integer code: the product links no crypto library, and
// the check must give the same answer on every platform.
#pragma once

#include "platform/Text.h"

#include <optional>

namespace qr {

// RSAVP1 (RFC 8017, 5.2.2): Input^Exponent mod Modulus, all big-endian
// unsigned byte strings (leading zero bytes allowed). The result has the
// length of the modulus without its leading zeros. Nothing when the modulus
// is even or below 3, or the input is not below the modulus.
std::optional<ByteString> RSAPublicOperation(const ByteString& Input, const ByteString& Modulus,
                                             const ByteString& Exponent);

// Whether Signature is an RSASSA-PKCS1-v1_5 signature (RFC 8017, 8.2.2) of
// the DigestInfo by the public key: exactly as long as the modulus (without
// its leading zeros), and its public operation gives exactly the block
// 00 01 FF...FF 00 DigestInfo, with at least eight FF bytes.
bool VerifyPKCS1v15Signature(const ByteString& Signature, const ByteString& DigestInfo,
                             const ByteString& Modulus, const ByteString& Exponent);

} // namespace qr
