// The skeleton shared by the two token procedures: open the certificate
// storage on the module, let the user choose the reader and type the PIN,
// open a read-write session and log in, run the operation's own steps, and
// always give every token resource back. A token procedure reports its
// outcome as a result code, never by a failure of its own.
#pragma once

#include "platform/Text.h"
#include "ui/FrontEnd.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qr {

class TPKCS11CertStorage;
class TPKCS11SessionInfo;

// Result codes of a token procedure, besides a failure's own code.
inline constexpr std::int32_t kResultOk = 0;
inline constexpr std::int32_t kResultReaderDialogClosed = 255;
// No reader selected, or the PIN dialog not confirmed.
inline constexpr std::int32_t kResultNoReaderOrPin = -1;
// A failure that carries the code 0 or no code at all.
inline constexpr std::int32_t kResultFailureWithoutCode = -2;

// The one mapping from a failure to the result code the RA is told: the
// failure's code, or -2 for code 0 or a failure that carries none.
std::int32_t FailureResultCode(const std::exception& Failure);

// The reader dialog's caption for every token procedure.
inline constexpr char16_t kReaderDialogCaption[] = u"Wybierz czytnik kart";

enum class TTokenOperation {
    // Refreshes each slot before listing it and processes the pending window
    // messages once after the reader dialog; shows no failure.
    Generate,
    // Lists the slots as the module loaded them; shows the failure's message.
    Install,
};

// The operation's own steps, on the opened storage and the logged-in
// session. They may set ResultCode (INSTALL: the certificate loader's result).
using TTokenSteps = std::function<void(TPKCS11CertStorage& Storage, TPKCS11SessionInfo& Session,
                                       std::int32_t& ResultCode)>;

// Called once the reader list is filled, just before the reader dialog: the
// caller may start work there that the user's answer hides. It must not throw.
using TWhileUserAnswers = std::function<void()>;

// Runs the skeleton: ResultCode is 0, 255, -1, the failure's code or -2. A
// failure of the steps (or of opening, listing, the session or the login) is
// caught; its message is returned, and shown through the front end for
// INSTALL. The clean-up (ReleaseTokenResources) runs on every way out, and a
// failure of the clean-up itself escapes to the caller.
std::optional<std::string> RunTokenProcedure(TTokenOperation Operation,
                                             const UString& ModuleFileName, ui::TFrontEnd& FrontEnd,
                                             std::int32_t& ResultCode, const TTokenSteps& Steps,
                                             const TWhileUserAnswers& WhileUserAnswers = {});

// The clean-up that ends every token procedure: closes the storage (logging
// out of and closing its sessions), frees it, then gives back every module
// use listed in the global module list, the default token provider's
// included, so that each library is finalised and unloaded. Failures of the
// clean-up itself reach the caller.
void ReleaseTokenResources(std::unique_ptr<TPKCS11CertStorage>& Storage);

} // namespace qr
