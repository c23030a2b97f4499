/*
 * Turns the launch argument into a StartUpOutcome that tells the caller to run, to show an error
 * or to end silently. StartUp reads the settings first, then splits the link, decodes its fields
 * and lets DecideDispatch pick the operation. The outcome begins as SilentExit, so a return that
 * sets nothing ends the program without a message.
 */
#include "app/LaunchLink.h"

#include "app/LinkText.h"
#include "platform/AnsiCodePage.h"
#include "platform/Text.h"

#include <algorithm>

namespace qr {

namespace {

void RemoveSlashes(UString& text) {
    std::erase(text, u'/');
}

} // namespace

Dispatch DecideDispatch(const UString& operation) {
    const UString upper = AnsiUpperCase(operation);
    if (upper == u"GENERATE")
        return Dispatch::Generate;
    if (upper == u"INSTALL")
        return Dispatch::Install;
    return Dispatch::None;
}

const char* DispatchName(Dispatch decision) {
    switch (decision) {
    case Dispatch::Generate:
        return "GENERATE";
    case Dispatch::Install:
        return "INSTALL";
    case Dispatch::None:
        break;
    }
    return "none";
}

StartUpOutcome StartUp(const UString& argument, const std::string& settingsPath) {
    StartUpOutcome out;
    try {
        out.Settings = ReadSettings(settingsPath);
    } catch (const ESettingsError& e) {
        // Before the link is looked at: no operation runs on settings it
        // cannot follow, whatever the link names.
        out.Outcome = StartUpOutcome::Error;
        out.Message = e.Message();
        out.Settings.Path = settingsPath;
        return out;
    }
    if (argument.empty())
        return out;

    const UString text =
        ReplaceAll(ReplaceAll(ReplaceAll(argument, u"vdn://", u""), u"%7c", u"|"), u"%7C", u"|");
    const std::vector<UString> items = SplitDelimitedText(text);
    if (items.size() < 3)
        return out;

    LaunchLink& link = out.Link;
    link.Operation = items[0];
    link.SubjectDN = items[1];
    link.Identifier = items[2];
    link.RawIdentifier = items[2];
    // Slashes go before decoding, so an escaped one survives: "1/2%2F3" gives the raw "12%2F3"
    // and, decoded below, "12/3".
    RemoveSlashes(link.RawIdentifier);
    RemoveSlashes(link.Identifier);

    try {
        link.Operation = URLDecode(link.Operation);
        link.SubjectDN = URLDecode(link.SubjectDN);
        link.Identifier = URLDecode(link.Identifier);
    } catch (const EURLDecodeError& e) {
        out.Outcome = StartUpOutcome::Error;
        out.Message = e.Message();
        return out;
    }
    if (link.Identifier.empty() || link.Operation.empty())
        return out;

    out.Outcome = StartUpOutcome::Run;
    // An unknown word still ends as Run, with Dispatch::None, and the form's show handler then
    // starts neither operation.
    out.Decision = DecideDispatch(link.Operation);
    return out;
}

} // namespace qr
