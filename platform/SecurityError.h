// The failure base class of the token, crypto and format layers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qr {

// Marks the constructor forms that take a code; the value itself has no effect.
struct FakeArg {};
inline constexpr FakeArg kFake{};

// A failure with a message and a signed 32-bit code (0 when it carries none).
// Flows report the code to the RA, so it must survive every layer unchanged.
class ESecurityError : public std::runtime_error {
public:
    explicit ESecurityError(const std::string& message);
    // Appends " (error code is N)" to the message.
    ESecurityError(const std::string& message, std::int32_t code, FakeArg);
    // Appends the suffix only when insertCodeToErrorMessage is true.
    ESecurityError(const std::string& message, std::int32_t code, bool insertCodeToErrorMessage,
                   FakeArg);

    std::int32_t ErrorCode() const noexcept { return FCode; }

private:
    std::int32_t FCode = 0;
};

} // namespace qr
