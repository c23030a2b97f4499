// PEM armour around Base64: "-----BEGIN label-----" ... "-----END label-----".
#pragma once

#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <cstddef>
#include <cstdint>

namespace qr {

// A PEM result code turned into a failure (code 0: the classes of the format
// layer carry none).
class EPEMError : public ESecurityError {
public:
    using ESecurityError::ESecurityError;
};

namespace PEM {

// Results of Decode.
inline constexpr int PEM_DECODE_RESULT_OK = 0;
inline constexpr int PEM_DECODE_RESULT_INVALID_FORMAT = 7425;
inline constexpr int PEM_DECODE_RESULT_INVALID_PASSPHRASE = 7426;
inline constexpr int PEM_DECODE_RESULT_NOT_ENOUGH_SPACE = 7427;
inline constexpr int PEM_DECODE_RESULT_UNKNOWN_CIPHER = 7428;

inline constexpr std::uint8_t FiveHyphens[] = {'-', '-', '-', '-', '-'};
inline constexpr std::uint8_t BeginLine[] = {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' '};
// The line feed belongs to the constant: a body ends only where an END line
// starts a line.
inline constexpr std::uint8_t EndLine[] = {'\n', '-', '-', '-', '-', '-', 'E', 'N', 'D', ' '};
inline constexpr std::uint8_t CRLFByteArray[] = {'\r', '\n'};

// Throws EPEMError with the message of a non-zero result code.
void RaisePEMError(int code);

// Armours inBuf under label (one byte per character): BEGIN line, Base64 in
// 64-character lines, END line, every line ending in CR LF. With encrypt set,
// writes the traditional encrypted form (DES-EDE3-CBC, a fresh random IV, key
// derived from passPhrase). Size protocol: when outSize is smaller than
// needed it is set to the needed size and the result is false.
bool Encode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
            std::size_t& outSize, const UString& label, bool encrypt, const UString& passPhrase);

// Removes the armour from a text that begins with the BEGIN line and returns
// a PEM_DECODE_RESULT_* code. outSize is the room in outBuf going in; coming
// out, the decoded length, or the needed length with NOT_ENOUGH_SPACE. label
// receives the BEGIN line's label.
int Decode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
           const UString& passPhrase, std::size_t& outSize, UString& label);

} // namespace PEM
} // namespace qr
