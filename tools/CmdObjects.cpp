// objects: the objects a read-write session on one slot sees.
#include "pkcs11/PKCS11Errors.h"
#include "platform/Console.h"
#include "tools/Commands.h"
#include "tools/TokenSupport.h"

#include <cstdio>
#include <unistd.h>

namespace qr::tool {

namespace {

// Opens a session on one slot and prints the objects it sees as a JSON array. RunObjects settles
// the options, opens the module through TokenScope, logs in if asked, and refuses to go on when
// the object listing was cut short. For each object it then combines the handle and class with the
// name from TypeName and two attributes fetched through ReadOrEmpty. The token is released before
// anything is printed, so the output appears only after a successful clean-up.
const char* TypeName(TPKCS11ObjectType type) {
    switch (type) {
    case otData:
        return "data";
    case otCertificate:
        return "certificate";
    case otX509Certificate:
        return "X.509 certificate";
    case otWTLSCertificate:
        return "WTLS certificate";
    case otX509AttributeCertificate:
        return "X.509 attribute certificate";
    case otPublicKey:
        return "public key";
    case otPrivateKey:
        return "private key";
    case otSecretKey:
        return "secret key";
    case otHardwareFeature:
        return "hardware feature";
    case otDomainParameters:
        return "domain parameters";
    case otMechanism:
        return "mechanism";
    case otVendorDefined:
        return "vendor defined";
    // An object type without a case above is still listed, under this name, rather than failing
    // the command.
    default:
        return "unknown";
    }
}

// Attributes an object class may lack read as empty.
ByteString ReadOrEmpty(const TPKCS11Object& o, CK_ATTRIBUTE_TYPE attribute) {
    // A failed read and an attribute that is present but empty give the same result, so an empty
    // "id" or "label" does not prove that the attribute is missing.
    try {
        return o.ReadAttribute(attribute);
    } catch (const ESecurityError&) {
        return {};
    }
}

} // namespace

int RunObjects(const CommandArgs& argv) {
    Args args(argv, {"--login"}, {"--slot", "--module"});
    if (args.Help()) {
        std::printf("usage: quorvel-riza-tool objects --slot N [--login] [--module NAME]\n\n"
                    "Opens a read-write session on the slot at index N and lists the objects\n"
                    "it sees. With --login the user PIN is read from the terminal without\n"
                    "echo, or from standard input when that is not a terminal.\n");
        return kExitOk;
    }
    args.ExpectPositional(0, 0);
    // The slot number is checked before the module is opened, so a usage fault never touches the
    // token.
    const int slot = SlotIndexOption(args);
    TokenScope token(ModuleName(args));
    TPKCS11SessionInfo* session = token.Storage().OpenSession(slot, false);
    // Login comes before the objects are counted and walked, since PKCS#11 shows private objects
    // only to a session whose user is logged in. Without the flag the list holds what a public
    // session sees.
    if (args.Flag("--login")) {
        SecureBuffer pin;
        // When no line can be read the command stops without a login attempt, which matters
        // because tokens usually count failed PIN tries. The exception leaves through token, whose
        // clean-up closes the storage.
        if (!ReadSecretLine(STDIN_FILENO, "PIN: ", pin))
            throw std::runtime_error("no PIN given");
        session->Login(utUser, pin);
    }
    // The storage goes on with what a cut listing found, as the flows do; a
    // listing shown as the token's objects must be all of them.
    if (session->ObjectListCut())
        PKCS11ImpossibleAnswer(&CK_FUNCTION_LIST::C_FindObjects, "more objects than",
                               PKCS11_MAX_OBJECTS);
    Json j;
    j.BeginObject().Key("objects").BeginArray();
    for (std::size_t i = 0; i < session->GetObjectCount(); ++i) {
        // The reference points to an object held by the session, so the loop must finish before
        // token.Release() below.
        const TPKCS11Object& o = *session->GetObjects(i);
        j.BeginObject();
        j.Key("handle").Unsigned(o.Handle());
        j.Key("class").Number(o.ObjectClass());
        j.Key("type").String(TypeName(o.ObjectType()));
        j.Key("id").Hex(ReadOrEmpty(o, CKA_ID));
        j.Key("label").String(Utf8BytesToUtf16(ReadOrEmpty(o, CKA_LABEL)));
        j.EndObject();
    }
    j.EndArray().EndObject();
    // Releasing explicitly lets a clean-up failure reach the caller as an exception, and doing it
    // before PrintJson means that no listing is printed in that case.
    token.Release();
    PrintJson(j);
    return kExitOk;
}

const Command kObjectsCommand = {"objects", "list the objects a session on one slot sees",
                                 RunObjects};

} // namespace qr::tool
