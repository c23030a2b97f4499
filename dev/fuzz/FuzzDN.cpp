// The DN string parser in its three forms; whatever it accepts must write a
// name that the tree loader reads back.
#include "FuzzSupport.h"
#include "formats/ASN1Tree.h"
#include "formats/RDN.h"
#include "formats/StrUtils.h"

using namespace qr;
using qr::fuzz::Require;

namespace {

// Takes the name through tag, DER bytes and a second tree back to a name. Only the attribute
// counts are compared at the end, so a changed type or value would pass unnoticed.
void CheckSavedName(const TRelativeDistinguishedName& name) {
    TASN1ConstrainedTag tag;
    Require(name.SaveToTag(tag), "SaveToTag failed on a parsed name");
    const ByteString der = tag.SaveToBytes();
    TASN1ConstrainedTag back;
    Require(back.LoadFromBytes(der), "saved name does not load back as a tree");
    // The count is tested first, so GetField(0) is reached only when there is exactly one element;
    // the load below relies on both halves.
    Require(back.GetCount() == 1 && back.GetField(0)->AsConstrained() != nullptr,
            "saved name is not one constructed element");
    TRelativeDistinguishedName again;
    Require(again.LoadFromTag(*back.GetField(0)->AsConstrained(), false),
            "saved name does not load back as a name");
    Require(again.GetCount() == name.GetCount(), "name reloaded with another attribute count");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t flags = 0;
    const UString text = fuzz::TextFromInput(data, size, flags);
    for (const bool liberal : {false, true}) {
        TRelativeDistinguishedName name;
        std::vector<UString> values;
        try {
            // Only EOIDError is caught, so any other exception escapes and ends the run as a
            // finding.
            name.LoadFromDNString(text, liberal, &values);
        } catch (const EOIDError&) {
            // The strict parse names an unknown key this way.
            Require(!liberal, "liberal parse raised on a key");
            // Reached in the strict pass only, since Require aborts in the liberal one; the same
            // text then gets its liberal parse.
            continue;
        }
        Require(values.size() == static_cast<std::size_t>(name.GetCount()),
                "value texts and attributes disagree");
        CheckSavedName(name);

        // A fresh object, so nothing from the first parse can be in the name saved here.
        TRelativeDistinguishedName utf8;
        try {
            utf8.LoadFromDNStringAsUTF8(text, liberal);
        } catch (const EOIDError&) {
            Require(!liberal, "liberal UTF-8 parse raised on a key");
            continue;
        }
        CheckSavedName(utf8);
    }
    return 0;
}
