// readers: every slot of the module with its token and mechanisms.
#include "tools/Commands.h"
#include "tools/TokenSupport.h"

#include <cstdio>

namespace qr::tool {

// Opens the token module and prints one JSON object that describes it, its slots, their tokens and
// their mechanisms. The module name comes from --module or the settings, and TokenScope keeps the
// storage open while the nested loops read slot and mechanism data through pointers into it.
// Output is collected in memory and printed only after the token has been released.
int RunReaders(const CommandArgs& argv) {
    Args args(argv, {}, {"--module"});
    if (args.Help()) {
        std::printf("usage: quorvel-riza-tool readers [--module NAME]\n\n"
                    "Opens the token module as the enrolment flows do and lists every slot\n"
                    "with its token and mechanisms. NAME defaults to %s.\n",
                    DefaultModuleName().c_str());
        return kExitOk;
    }
    args.ExpectPositional(0, 0);
    const std::string module = ModuleName(args);
    TokenScope token(module);
    TPKCS11Module* m = token.Storage().Module();
    Json j;
    j.BeginObject().Key("module").String(module);
    j.Key("description").String(m->ProviderDescription());
    j.Key("slots").BeginArray();
    for (std::size_t i = 0; i < m->GetSlotCount(); ++i) {
        TPKCS11SlotInfo* slot = m->GetSlot(i);
        // The mechanism data is refreshed before the inner loop and the RSA size query below read
        // it.
        slot->RefreshSupportedAlgorithms();
        j.BeginObject();
        // The index is the position in this list and is what --slot expects; the id is the
        // module's own number. With slot ids 0 and 5, the second slot is chosen by --slot 1, not
        // --slot 5.
        j.Key("index").Unsigned(i).Key("id").Unsigned(slot->SlotID());
        j.Key("description").String(slot->SlotDescription());
        j.Key("manufacturer").String(slot->SlotManufacturerID());
        // Token fields are written even when this is false, so check it before relying on the
        // label, model or serial.
        j.Key("token_present").Bool(slot->TokenPresent());
        j.Key("label").String(slot->TokenLabel());
        j.Key("token_manufacturer").String(slot->TokenManufacturerID());
        j.Key("model").String(slot->TokenModel());
        j.Key("serial").String(slot->TokenSerial());
        j.Key("flags").Unsigned(slot->TokenFlags());
        j.Key("mechanisms").BeginArray();
        for (std::size_t k = 0; k < slot->GetSupportedPKCS11MechanismCount(); ++k) {
            // PKCS#11 leaves the unit of the key sizes to the mechanism: RSA sizes are in bits,
            // AES sizes in bytes. The numbers are printed unconverted.
            const CK_MECHANISM_INFO& info = slot->GetSupportedPKCS11MechanismInfo(k);
            j.BeginObject()
                .Key("type")
                .Unsigned(slot->GetSupportedPKCS11Mechanism(k))
                .Key("min")
                .Unsigned(info.ulMinKeySize)
                .Key("max")
                .Unsigned(info.ulMaxKeySize)
                .Key("flags")
                .Unsigned(info.flags)
                .EndObject();
        }
        j.EndArray();
        j.Key("max_rsa_bits").Number(slot->GetMaxKeySizeForMechanism(CKM_RSA_PKCS));
        j.EndObject();
    }
    j.EndArray().EndObject();
    // Must come after the last use of m and the slots, which belong to the storage, and before
    // printing, so that a clean-up failure leaves no listing on standard output.
    token.Release();
    PrintJson(j);
    return kExitOk;
}

const Command kReadersCommand = {"readers", "list the token module's slots, tokens and mechanisms",
                                 RunReaders};

} // namespace qr::tool
