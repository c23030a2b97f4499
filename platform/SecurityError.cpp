/*
 * Completes the message before it reaches std::runtime_error, and stores the code separately, so
 * ErrorCode() gives it whether or not the text mentions it.
 */
#include "platform/SecurityError.h"

namespace qr {

namespace {
std::string WithCode(const std::string& message, std::int32_t code, bool insert) {
    if (!insert)
        return message;
    // "Failed" with code -5 becomes "Failed (error code is -5)".
    return message + " (error code is " + std::to_string(code) + ")";
}
} // namespace

ESecurityError::ESecurityError(const std::string& message) : std::runtime_error(message) {}

ESecurityError::ESecurityError(const std::string& message, std::int32_t code, FakeArg)
    : std::runtime_error(WithCode(message, code, true)), FCode(code) {}

ESecurityError::ESecurityError(const std::string& message, std::int32_t code,
                               bool insertCodeToErrorMessage, FakeArg)
    : std::runtime_error(WithCode(message, code, insertCodeToErrorMessage)), FCode(code) {}

} // namespace qr
