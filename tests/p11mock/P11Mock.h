// A scriptable Cryptoki module for tests: slots, tokens, mechanisms, objects and
// the answer of any call are set per test, and every call is recorded.
// A test dlopen()s the same library file the code under test loads and reaches
// the one State through qrmock_state().
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <p11-kit/pkcs11.h>
#include <string>
#include <string_view>
#include <vector>

namespace p11mock {

using Bytes = std::vector<std::uint8_t>;

// A fixed-width text field: the text, then `pad` bytes up to the width.
inline Bytes Field(std::string_view text, std::size_t width, std::uint8_t pad = ' ') {
    Bytes b(text.begin(), text.end());
    b.resize(width, pad);
    return b;
}

inline Bytes ULongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    for (std::size_t i = 0; i < sizeof v; ++i)
        b[i] = reinterpret_cast<const std::uint8_t*>(&v)[i];
    return b;
}

#include "MockKey.inc"

inline Bytes FromHexText(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The modulus of the 3072-bit test key (exponent 65537) the module signs with.
inline Bytes MockModulus() {
    return FromHexText(kMockKeyModulus);
}

struct Object {
    CK_OBJECT_HANDLE handle = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
    // Visible only while the token is logged in.
    bool privateObject = false;
};

struct Mechanism {
    CK_MECHANISM_TYPE type = 0;
    CK_ULONG minKeySize = 0;
    CK_ULONG maxKeySize = 0;
    CK_FLAGS flags = 0;
    bool infoFails = false;
};

struct Slot {
    CK_SLOT_ID id = 0;
    Bytes slotDescription = Field("Mock reader", 64);
    Bytes manufacturerID = Field("Mock maker", 32);
    bool tokenPresent = true;
    // What C_GetTokenInfo answers when no token is present.
    CK_RV absentAnswer = CKR_TOKEN_NOT_PRESENT;
    Bytes label = Field("mock token", 32);
    Bytes tokenManufacturerID = Field("Mock maker", 32);
    Bytes model = Field("Mock model", 16);
    Bytes serial = Field("0001", 16);
    CK_FLAGS tokenFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    std::vector<Mechanism> mechanisms;
    std::vector<Object> objects;
    bool writeProtected = false;
    std::string userPin = "1234";
};

struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    void* application = nullptr;
    CK_NOTIFY notify = nullptr;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t findPos = 0;
    bool finding = false;
    // A signing operation started by C_SignInit.
    bool signing = false;
    CK_OBJECT_HANDLE signKey = 0;
    CK_MECHANISM_TYPE signMechanism = 0;
    std::vector<std::uint8_t> signData; // what C_SignUpdate was given
};

// A template C_CreateObject received, in order, and whether it came as one
// block: the CK_ATTRIBUTE array, then each value after it on a CK_ULONG boundary.
struct CreatedTemplate {
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> attrs;
    bool oneBlock = false;
};

struct State {
    // Configuration.
    std::vector<Slot> slots;
    CK_VERSION cryptokiVersion{2, 20};
    Bytes libraryDescription = Field("Quorvel mock module", 32);
    // Scripted answers: the next calls of a function return these, in order,
    // without doing anything else.
    std::map<std::string, std::deque<CK_RV>> answers;
    // A scripted answer of this function first takes every token out of its
    // reader: the card pulled while the call ran.
    std::string tokensLeaveWith;
    // Readers plugged in one by one: each size query of C_GetSlotList moves
    // the first of these into `slots` after answering.
    std::deque<Slot> pluggedAfterSizeQuery;
    // Fault injection: the call recorded at this position of `calls` answers
    // failWith without doing anything else (-1: none).
    long failAt = -1;
    CK_RV failWith = CKR_OK;
    // The list from C_GetFunctionList has no C_GetFunctionList entry, or one
    // that points into another library (as the global symbol scope can bind
    // a module's table entry to p11-kit's export of the name).
    bool listWithoutGetFunctionList = false;
    CK_C_GetFunctionList foreignGetFunctionList = nullptr;
    // Session and new object handles use the top of CK_ULONG, as a module
    // that hands out heap addresses (OpenSC) gives them: kWideHandles plus the
    // counter. With a 64-bit CK_ULONG they lie above 2^32 (cut to 32 bits they
    // name nothing); with a 32-bit one they have the top bit set (through an
    // int they turn negative).
    bool wideHandles = false;
    static constexpr CK_ULONG kWideHandles = sizeof(CK_ULONG) > 4 ? CK_ULONG(0x00007F3A00000000ULL)
                                                                  : CK_ULONG(0xFFFF0000UL);

    // C_GenerateKeyPair and C_CreateObject: handles of new objects are taken
    // from here on (a generated pair: public key first). Both objects get CKA_MODULUS =
    // generatedModulus and CKA_PUBLIC_EXPONENT = generatedExponent (the template's when empty).
    // By default the modulus is the test key's (MockModulus()), with which the module
    // makes real signatures; a key with any other modulus signs with a fixed pattern.
    CK_OBJECT_HANDLE nextObject = 100;
    Bytes generatedModulus = MockModulus();
    Bytes generatedExponent;

    // Lies of a broken or hostile module (0 or false: the truth). The size
    // query of C_GetSlotList answers slotCountLie slots; C_FindObjects never
    // ends, answering full batches of its first match again and again; the
    // size query of C_GetAttributeValue answers attributeLengthLie for every
    // attribute the object has; C_Sign and C_SignFinal give signatures of
    // signatureLengthLie bytes.
    CK_ULONG slotCountLie = 0;
    bool endlessFind = false;
    CK_ULONG attributeLengthLie = 0;
    CK_ULONG signatureLengthLie = 0;

    // Record of every call, e.g. "C_Login(h=1,user=1,pin=31323334,len=4)".
    std::vector<std::string> calls;
    // Every template given to C_CreateObject (scripted failures included).
    std::vector<CreatedTemplate> created;

    // Library state.
    bool initialized = false;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    std::map<CK_SLOT_ID, bool> loggedIn;
    CK_SESSION_HANDLE nextSession = 1;

    CK_ULONG NewHandle(CK_ULONG counter) const {
        return wideHandles ? kWideHandles + counter : counter;
    }

    static bool IsCallOf(const std::string& call, std::string_view fn) {
        return call.compare(0, fn.size(), fn) == 0 && call.size() > fn.size() &&
               call[fn.size()] == '(';
    }
    int Count(std::string_view fn) const {
        int n = 0;
        for (const auto& c : calls)
            if (IsCallOf(c, fn))
                ++n;
        return n;
    }
    // The recorded calls of one function, in order.
    std::vector<std::string> CallsOf(std::string_view fn) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (IsCallOf(c, fn))
                out.push_back(c);
        return out;
    }
};

} // namespace p11mock

// A DLL that exports some names explicitly (the C_ functions) exports only
// those: the test's own entries are marked too.
#ifdef _WIN32
#define QRMOCK_EXPORT __declspec(dllexport)
#else
#define QRMOCK_EXPORT
#endif
extern "C" QRMOCK_EXPORT p11mock::State* qrmock_state();
extern "C" QRMOCK_EXPORT void qrmock_reset();
