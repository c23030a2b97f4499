// The launch link: the one command-line argument that names the operation,
// the subject and the identifier, and the start-up that reads it.
#pragma once

#include "app/Settings.h"
#include "platform/Text.h"

namespace qr {

struct LaunchLink {
    UString Operation;     // URL-decoded
    UString SubjectDN;     // URL-decoded; may be empty
    UString Identifier;    // "/" removed, URL-decoded: token and INSTALL messages
    UString RawIdentifier; // "/" removed, not decoded: "id" of the GENERATE message
};

enum class Dispatch { None, Generate, Install };

// Upper-cases the operation word (locale-aware) and compares it exactly.
Dispatch DecideDispatch(const UString& operation);
// "GENERATE", "INSTALL" or "none", as the tool and the log show the decision.
const char* DispatchName(Dispatch decision);

// What the start-up comes to.
struct StartUpOutcome {
    enum Kind {
        Run,        // start-up finished; `Decision` says what runs
        SilentExit, // the process ends at once, nothing shown
        Error,      // the start-up error box shows `Message`, then the program ends
    };
    Kind Outcome = SilentExit;
    UString Message;
    AppSettings Settings;
    LaunchLink Link; // filled as far as the start-up got
    Dispatch Decision = Dispatch::None;
};

// The steps of building the main form, without any window: read the settings
// (a value they cannot take is a start-up error), take the argument, remove every "vdn://", turn
// "%7c"/"%7C" into "|", split, assign and decode the fields; then the dispatch decision.
StartUpOutcome StartUp(const UString& argument, const std::string& settingsPath = SettingsPath());

} // namespace qr
