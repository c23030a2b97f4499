// Reading a secret line (the PIN) from the console.
#pragma once

#include "platform/SecureBuffer.h"

#include <string_view>

namespace qr {

// Reads one line from the file descriptor into Out, without its line end.
// On a terminal the prompt goes to the terminal and echo is off while the
// user types (restored on every way out, a terminating signal included);
// otherwise the line is read as it comes, with no prompt. The bytes are read
// one at a time straight into wiped memory, so no stream buffer keeps a copy.
// Returns false when the input ended before any byte or line end was read.
bool ReadSecretLine(int fd, std::string_view prompt, SecureBuffer& Out);

} // namespace qr
