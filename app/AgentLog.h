// What the agent writes into the diagnostics log when the settings turn it on:
// its start, the token's module and readers, and its front end's dialogs with
// the user's answers. Every function does nothing while the log is off.
#pragma once

#include "app/LaunchLink.h"
#include "ui/FrontEnd.h"

#include <memory>
#include <string>

namespace qr {

class TPKCS11Module;

// The program's name and version, as --version prints them.
std::string AgentVersionText();

// Opens the log when the settings ask for it, and writes the start: version,
// system, front end, the settings file with its keys, the start-up's outcome,
// the operation and the identifier.
void StartAgentLog(const StartUpOutcome& StartUp, const std::string& FrontEndName);

// The module's slots as the reader dialog lists them.
void LogSlots(const TPKCS11Module& Module);

// The front end, with each dialog, its answer and each message written into
// the log. The PIN itself is never looked at.
std::unique_ptr<ui::TFrontEnd> LoggedFrontEnd(ui::TFrontEnd& Inner);

} // namespace qr
