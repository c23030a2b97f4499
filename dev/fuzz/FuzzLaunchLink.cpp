// The launch-link start-up on arbitrary arguments: the split ends, decoded
// fields are valid UTF-16, and only a bad escape stops the start-up.
#include "FuzzSupport.h"
#include "app/LaunchLink.h"
#include "app/LinkText.h"

using namespace qr;
using qr::fuzz::IsValidUtf16;
using qr::fuzz::Require;

namespace {

// No settings file: the start-up falls back to its defaults every run.
const std::string kSettings = "/nonexistent/quorvel-riza-fuzz/settings.ini";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t flags = 0;
    const UString text = fuzz::TextFromInput(data, size, flags);

    // Each item but a trailing empty one takes at least one code unit.
    const std::vector<UString> items = SplitDelimitedText(text);
    Require(items.size() <= text.size() + 1, "split gave more items than the text allows");

    try {
        Require(IsValidUtf16(URLDecode(text)), "URL decode gave invalid UTF-16");
    } catch (const EURLDecodeError& e) {
        Require(!e.Message().empty(), "bad escape without a message");
    }

    const StartUpOutcome out = StartUp(text, kSettings);
    if (out.Outcome == StartUpOutcome::Run) {
        Require(IsValidUtf16(out.Link.Operation) && IsValidUtf16(out.Link.SubjectDN) &&
                    IsValidUtf16(out.Link.Identifier),
                "decoded link field is not valid UTF-16");
        Require(!out.Link.Operation.empty() && !out.Link.Identifier.empty(),
                "start-up runs with an empty operation or identifier");
        // Slashes go before decoding: only the raw form is free of them.
        Require(out.Link.RawIdentifier.find(u'/') == UString::npos, "raw identifier kept a slash");
    } else if (out.Outcome == StartUpOutcome::Error) {
        Require(!out.Message.empty(), "start-up error without a message");
    }
    return 0;
}
