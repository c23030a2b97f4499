// The line a user understands, put before the technical text of a token
// failure when the settings ask for it (PLAIN_WORDS). The technical text stays
// below it for the helpdesk.
#pragma once

#include "app/TokenProcedure.h"
#include "platform/Text.h"

#include <cstdint>

namespace qr {

// The line for a failure's code, empty for a code users have no words for.
// CardRemoved: the chosen reader had no card when the failure was caught,
// which turns a lost session into the card taken out.
UString PlainWordsLine(std::int32_t FailureCode, bool CardRemoved);

// Technical preceded by the line and a line break; Technical alone when the
// code has no line, or when the technical text already is that line.
UString WithPlainWords(const UString& Technical, std::int32_t FailureCode, bool CardRemoved);

} // namespace qr
