// The scriptable test module. Built three times: complete, without
// C_GetFunctionList (QR_MOCK_NO_FUNCTION_LIST), and without C_WaitForSlotEvent
// (QR_MOCK_NO_WAIT_FOR_SLOT_EVENT) for the lookup of entry points by name.
#include "P11Mock.h"

#include "crypto/SHA1.h"
#include "crypto/SHA256.h"

#ifdef _WIN32
#include "crypto/RSAPublic.h"
#else
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

using namespace p11mock;

namespace {

// Built on first use and shared by the entry points and, through qrmock_state, by the test that
// scripts them.
State& S() {
    static State state;
    return state;
}

// Two lowercase digits per byte with the leading zero kept, so the bytes 0A FF give "0aff". With n
// zero, p is not read and the result is empty. The buffer holds two digits and the terminator.
std::string Hex(const void* p, CK_ULONG n) {
    std::string s;
    char buf[3];
    for (CK_ULONG i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<const unsigned char*>(p)[i]);
        s += buf;
    }
    return s;
}

std::string U(CK_ULONG v) {
    return std::to_string(v);
}

// Runs before Scripted in each entry point, since failAt is compared with the number of calls
// recorded so far, the current one included.
void Record(std::string call) {
    S().calls.push_back(std::move(call));
}

// Decides whether the script answers a call in place of the entry point's own code; nullopt means
// the code goes on. The failAt index is checked first and leaves the queue of answers untouched.
// It counts from zero: failAt 2 hits when three calls are recorded, that is, on the third.
std::optional<CK_RV> Scripted(const char* fn) {
    if (S().failAt >= 0 && S().calls.size() == static_cast<std::size_t>(S().failAt) + 1)
        return S().failWith;
    auto it = S().answers.find(fn);
    if (it == S().answers.end() || it->second.empty())
        return std::nullopt;
    // Each queued answer serves one call, and an empty queue brings back the normal behaviour. A
    // queued CKR_OK also ends the call early, so outputs that the entry point would write further
    // down stay as the caller left them.
    CK_RV rv = it->second.front();
    it->second.pop_front();
    // Pulls the token from every slot at the moment this function gives a queued answer. An answer
    // from failAt returns earlier and does not do this.
    if (S().tokensLeaveWith == fn)
        for (Slot& slot : S().slots)
            slot.tokenPresent = false;
    return rv;
}

// The pointer leads into S().slots itself, so changes through it last, and it must not be kept
// across a change of that container. Null when no slot has the id.
Slot* FindSlot(CK_SLOT_ID id) {
    for (auto& s : S().slots)
        if (s.id == id)
            return &s;
    return nullptr;
}

Session* FindSession(CK_SESSION_HANDLE h) {
    auto it = S().sessions.find(h);
    return it == S().sessions.end() ? nullptr : &it->second;
}

// A private object can be seen only while its slot is logged in. A slot with no entry in loggedIn
// yet gets one here, set to false.
bool Visible(const Slot& slot, const Object& o) {
    return !o.privateObject || S().loggedIn[slot.id];
}

// Searches only the slot of the session. A private object hidden by a missing login gives null
// just like an unknown handle, so callers can't tell the two apart.
Object* FindObject(Session& session, CK_OBJECT_HANDLE h) {
    Slot* slot = FindSlot(session.slot);
    if (!slot)
        return nullptr;
    for (auto& o : slot->objects)
        if (o.handle == h && Visible(*slot, o))
            return &o;
    return nullptr;
}

// Cryptoki text fields are padded with blanks and carry no terminator. A 5-byte label in a 32-byte
// field is followed by 27 blanks; a source longer than N is cut to N bytes.
template <std::size_t N> void CopyField(CK_UTF8CHAR (&dst)[N], const Bytes& src) {
    std::memset(dst, ' ', N);
    std::memcpy(dst, src.data(), std::min(N, src.size()));
}

// Returns from the entry point that uses it. It stands before NEED_INIT, so a scripted answer wins
// even when the module is not initialized.
#define SCRIPTED(fn)                                                                               \
    if (auto scripted = Scripted(fn))                                                              \
        return *scripted;
#define NEED_INIT()                                                                                \
    if (!S().initialized)                                                                          \
        return CKR_CRYPTOKI_NOT_INITIALIZED;

#ifndef QR_MOCK_NO_FUNCTION_LIST
// Declared ahead because C_GetFunctionList needs it, while its definition names entry points that
// come later.
CK_FUNCTION_LIST& List();
#endif

} // namespace

extern "C" QRMOCK_EXPORT State* qrmock_state() {
    return &S();
}

// Assigns over the existing object, so a pointer obtained earlier from qrmock_state stays valid
// and shows the fresh state.
extern "C" QRMOCK_EXPORT void qrmock_reset() {
    S() = State();
}

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (!a) {
        Record("C_Initialize(null)");
    } else {
        // Each double negation gives 0 or 1, so the sum is the number of callbacks set. Only a
        // full set of four is exercised; a partial one, say 2, is just recorded.
        const int callbacks =
            !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
        // Exercise the callbacks the way a threaded library would.
        if (callbacks == 4) {
            void* m = nullptr;
            // The chain stops at the first callback that fails. This return comes before Record,
            // so such a call leaves no entry in the list of calls and uses up no scripted answer.
            if (a->CreateMutex(&m) != CKR_OK || a->LockMutex(m) != CKR_OK ||
                a->UnlockMutex(m) != CKR_OK || a->DestroyMutex(m) != CKR_OK)
                return CKR_GENERAL_ERROR;
        }
        Record("C_Initialize(callbacks=" + std::to_string(callbacks) + ",flags=" + U(a->flags) +
               ")");
    }
    SCRIPTED("C_Initialize");
    if (S().initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    S().initialized = true;
    return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR) {
    Record("C_Finalize()");
    SCRIPTED("C_Finalize");
    NEED_INIT();
    // Sessions and logins go and session numbering restarts, but slots, their objects and the
    // recorded calls stay. Objects created before C_Finalize are therefore still there after the
    // next C_Initialize.
    S().initialized = false;
    S().sessions.clear();
    S().loggedIn.clear();
    S().nextSession = 1;
    return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    Record("C_GetInfo()");
    SCRIPTED("C_GetInfo");
    NEED_INIT();
    *info = CK_INFO{};
    info->cryptokiVersion = S().cryptokiVersion;
    CopyField(info->manufacturerID, Field("Quorvel tests", 32));
    CopyField(info->libraryDescription, S().libraryDescription);
    return CKR_OK;
}

#ifndef QR_MOCK_NO_FUNCTION_LIST
// Works without C_Initialize, since a caller fetches the list first. The pointer is stored before
// the script is asked, so a scripted failure still leaves it set.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    Record("C_GetFunctionList()");
    if (list)
        *list = &List();
    SCRIPTED("C_GetFunctionList");
    return CKR_OK;
}
#endif

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Record(std::string("C_GetSlotList(") + (list ? "list" : "null") + ")");
    SCRIPTED("C_GetSlotList");
    NEED_INIT();
    // Collected anew on each call, so a size query and the call that follows it can see different
    // slots.
    std::vector<CK_SLOT_ID> ids;
    for (const auto& s : S().slots)
        if (!tokenPresent || s.tokenPresent)
            ids.push_back(s.id);
    // Only the size query lies; a call with a buffer goes by the true number. This early return
    // also keeps a slot waiting in pluggedAfterSizeQuery from being plugged in.
    if (!list && S().slotCountLie != 0) {
        *count = S().slotCountLie;
        return CKR_OK;
    }
    if (list) {
        // A buffer that is too small gets the needed count and no ids, so the caller can enlarge
        // it and ask again.
        if (*count < ids.size()) {
            *count = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), list);
    }
    *count = ids.size();
    // The count is already written, so the new slot appears just after the caller has learnt the
    // size. With one slot, the query answers 1; if the new slot passes the token filter, a
    // following call with room for 1 gets CKR_BUFFER_TOO_SMALL and the count 2. Each size query
    // plugs in one slot until the queue is empty.
    if (!list && !S().pluggedAfterSizeQuery.empty()) {
        S().slots.push_back(S().pluggedAfterSizeQuery.front());
        S().pluggedAfterSizeQuery.pop_front();
    }
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    Record("C_GetSlotInfo(" + U(id) + ")");
    SCRIPTED("C_GetSlotInfo");
    NEED_INIT();
    Slot* s = FindSlot(id);
    if (!s)
        return CKR_SLOT_ID_INVALID;
    *info = CK_SLOT_INFO{};
    CopyField(info->slotDescription, s->slotDescription);
    CopyField(info->manufacturerID, s->manufacturerID);
    info->flags = CKF_REMOVABLE_DEVICE | (s->tokenPresent ? CKF_TOKEN_PRESENT : 0);
    // The version numbers here and in C_GetTokenInfo all differ, so a value read from the wrong
    // field shows.
    info->hardwareVersion = {1, 2};
    info->firmwareVersion = {3, 4};
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    Record("C_GetTokenInfo(" + U(id) + ")");
    SCRIPTED("C_GetTokenInfo");
    NEED_INIT();
    Slot* s = FindSlot(id);
    if (!s)
        return CKR_SLOT_ID_INVALID;
    // The answer for an empty slot is set per slot here, while C_OpenSession has the fixed
    // CKR_TOKEN_NOT_PRESENT.
    if (!s->tokenPresent)
        return s->absentAnswer;
    *info = CK_TOKEN_INFO{};
    CopyField(info->label, s->label);
    CopyField(info->manufacturerID, s->tokenManufacturerID);
    CopyField(info->model, s->model);
    CopyField(info->serialNumber, s->serial);
    // The same writeProtected makes C_OpenSession refuse read-write sessions, so the flag and the
    // behaviour agree.
    info->flags = s->tokenFlags | (s->writeProtected ? CKF_WRITE_PROTECTED : 0);
    info->hardwareVersion = {5, 6};
    info->firmwareVersion = {7, 8};
    return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    Record("C_GetMechanismList(" + U(id) + (list ? ",list)" : ",null)"));
    SCRIPTED("C_GetMechanismList");
    NEED_INIT();
    Slot* s = FindSlot(id);
    if (!s)
        return CKR_SLOT_ID_INVALID;
    if (list) {
        // Follows the same convention as C_GetSlotList: when the buffer is short, only the needed
        // count is written.
        if (*count < s->mechanisms.size()) {
            *count = s->mechanisms.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        for (std::size_t i = 0; i < s->mechanisms.size(); ++i)
            list[i] = s->mechanisms[i].type;
    }
    *count = s->mechanisms.size();
    return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    Record("C_GetMechanismInfo(" + U(id) + "," + U(type) + ")");
    SCRIPTED("C_GetMechanismInfo");
    NEED_INIT();
    Slot* s = FindSlot(id);
    if (!s)
        return CKR_SLOT_ID_INVALID;
    for (const auto& m : s->mechanisms) {
        if (m.type != type)
            continue;
        // Lets a mechanism appear in C_GetMechanismList and still be refused here, with the same
        // code as one the slot does not have.
        if (m.infoFails)
            return CKR_MECHANISM_INVALID;
        info->ulMinKeySize = m.minKeySize;
        info->ulMaxKeySize = m.maxKeySize;
        info->flags = m.flags;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR session) {
    Record("C_OpenSession(" + U(id) + ",flags=" + U(flags) +
           ",app=" + (application ? "set" : "null") + ",notify=" + (notify ? "set" : "null") + ")");
    SCRIPTED("C_OpenSession");
    NEED_INIT();
    // The checks go from slot to token to flags and the first failure decides: an empty slot
    // answers CKR_TOKEN_NOT_PRESENT whatever the flags. A refused call uses up no session number.
    Slot* s = FindSlot(id);
    if (!s)
        return CKR_SLOT_ID_INVALID;
    if (!s->tokenPresent)
        return CKR_TOKEN_NOT_PRESENT;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (s->writeProtected && (flags & CKF_RW_SESSION))
        return CKR_TOKEN_WRITE_PROTECTED;
    *session = S().NewHandle(S().nextSession++);
    Session& ses = S().sessions[*session];
    ses.slot = id;
    ses.flags = flags;
    ses.application = application;
    ses.notify = notify;
    return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
    Record("C_CloseSession(" + U(h) + ")");
    SCRIPTED("C_CloseSession");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    // Copied first, because erasing the session destroys the record that ses points to, and the
    // slot is still needed for the logout below.
    const CK_SLOT_ID slot = ses->slot;
    S().sessions.erase(h);
    // The token logs out with its last session.
    if (std::none_of(S().sessions.begin(), S().sessions.end(),
                     [&](const auto& e) { return e.second.slot == slot; }))
        S().loggedIn[slot] = false;
    return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    Record("C_GetSessionInfo(" + U(h) + ")");
    SCRIPTED("C_GetSessionInfo");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    // The read-write half of the state belongs to the session, the login half to the slot. One
    // C_Login thus changes the state reported for every session on that slot.
    const bool rw = ses->flags & CKF_RW_SESSION;
    const bool in = S().loggedIn[ses->slot];
    info->slotID = ses->slot;
    info->flags = ses->flags;
    info->state = in ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                     : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    // The PIN is recorded as hex so that a test can compare the exact bytes: the PIN "12" gives
    // pin=3132,len=2. The user type is recorded but plays no part in the checks below.
    Record("C_Login(" + U(h) + ",user=" + U(user) + ",pin=" + (pin ? Hex(pin, len) : "null") +
           ",len=" + U(len) + ")");
    SCRIPTED("C_Login");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    Slot* s = FindSlot(ses->slot);
    // Checked before the PIN, so a wrong PIN on a slot already logged in gives
    // CKR_USER_ALREADY_LOGGED_IN.
    if (S().loggedIn[ses->slot])
        return CKR_USER_ALREADY_LOGGED_IN;
    // A given PIN is compared over exactly len bytes, even when the token has the protected
    // authentication path. A null PIN is accepted only with that flag, as if the user had typed it
    // on the device.
    if (pin ? std::string(reinterpret_cast<char*>(pin), len) != s->userPin
            : !(s->tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH))
        return CKR_PIN_INCORRECT;
    S().loggedIn[ses->slot] = true;
    return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE h) {
    Record("C_Logout(" + U(h) + ")");
    SCRIPTED("C_Logout");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!S().loggedIn[ses->slot])
        return CKR_USER_NOT_LOGGED_IN;
    // The sessions of the slot stay open, but its private objects can no longer be found through
    // any of them.
    S().loggedIn[ses->slot] = false;
    return CKR_OK;
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ULONG_PTR size) {
    Record("C_GetObjectSize(" + U(h) + "," + U(obj) + ")");
    SCRIPTED("C_GetObjectSize");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    Object* o = FindObject(*ses, obj);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    *size = 0;
    // The size is the sum of the value lengths alone: values of 4 and 128 bytes give 132.
    for (const auto& a : o->attrs)
        *size += a.second.size();
    return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count) {
    // Built before the template is changed, so it shows what the caller passed: for each attribute
    // the type in decimal and whether a buffer came with it.
    std::string rec = "C_GetAttributeValue(" + U(h) + "," + U(obj);
    for (CK_ULONG i = 0; i < count; ++i)
        rec += ",type=" + U(tmpl[i].type) + (tmpl[i].pValue ? ",buf" : ",null");
    Record(rec + ")");
    SCRIPTED("C_GetAttributeValue");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    Object* o = FindObject(*ses, obj);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    // One bad attribute does not stop the loop: the others are still answered, and rv keeps the
    // last problem met. A missing attribute followed by a short buffer gives CKR_BUFFER_TOO_SMALL.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = o->attrs.find(tmpl[i].type);
        if (it == o->attrs.end()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!tmpl[i].pValue) {
            // The false length is given only to size queries; a read into a buffer below reports
            // the true one.
            tmpl[i].ulValueLen =
                S().attributeLengthLie != 0 ? S().attributeLengthLie : it->second.size();
        } else if (tmpl[i].ulValueLen < it->second.size()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            // An empty value may have a null data pointer, which must not reach memcpy.
            if (!it->second.empty())
                std::memcpy(tmpl[i].pValue, it->second.data(), it->second.size());
            tmpl[i].ulValueLen = it->second.size();
        }
    }
    return rv;
}

CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR handle) {
    // The template is copied before the script and the checks run, so S().created also holds the
    // templates of refused calls.
    CreatedTemplate t;
    t.oneBlock = tmpl != nullptr;
    // The first value may start right after the attribute array, and each later one no earlier
    // than the end of the one before it, aligned to CK_ULONG. With 8-byte alignment, a 5-byte
    // value at offset 48 moves the end to 53: a next value at 56 passes, one at 53 does not. Gaps
    // are allowed.
    const auto* end = reinterpret_cast<const std::uint8_t*>(tmpl + count);
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* v = static_cast<const std::uint8_t*>(tmpl[i].pValue);
        t.attrs.emplace_back(tmpl[i].type, v ? Bytes(v, v + tmpl[i].ulValueLen) : Bytes());
        // One value that is null, out of order or misaligned clears oneBlock for good, but the
        // loop goes on so that the remaining attributes are still copied.
        if (!v || v < end || reinterpret_cast<std::uintptr_t>(v) % sizeof(CK_ULONG) != 0)
            t.oneBlock = false;
        else
            end = v + tmpl[i].ulValueLen;
    }
    S().created.push_back(t);
    Record("C_CreateObject(" + U(h) + ",count=" + U(count) + ")");
    SCRIPTED("C_CreateObject");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!(ses->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    Object o;
    o.handle = S().NewHandle(S().nextObject++);
    for (const auto& [type, value] : t.attrs) {
        // When a type occurs twice, the object keeps the later value, while the recorded template
        // keeps both.
        o.attrs[type] = value;
        if (type == CKA_PRIVATE)
            o.privateObject = value == Bytes{CK_TRUE};
    }
    // The object belongs to the slot, not to the session, so other sessions on the slot see it and
    // it outlives this one.
    FindSlot(ses->slot)->objects.push_back(o);
    *handle = o.handle;
    return CKR_OK;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    Record("C_FindObjectsInit(" + U(h) + "," + (tmpl ? "tmpl" : "null") + "," + U(count) + ")");
    SCRIPTED("C_FindObjectsInit");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    // A session runs one search at a time; C_FindObjectsFinal must end it before the next can
    // start.
    if (ses->finding)
        return CKR_OPERATION_ACTIVE;
    Slot* s = FindSlot(ses->slot);
    ses->found.clear();
    // The result is fixed here: objects added after this call, or made visible by a later login,
    // are not part of the search.
    for (const auto& o : s->objects) {
        if (!Visible(*s, o))
            continue;
        bool match = true;
        // An object must match every attribute of the template in length and in bytes. With count
        // zero nothing is compared, so every visible object is found.
        for (CK_ULONG i = 0; i < count && match; ++i) {
            auto it = o.attrs.find(tmpl[i].type);
            // The lengths are compared first, so memcmp reads no more than the template value
            // holds. Empty values match without a call to memcmp, as their pointers may be null.
            match = it != o.attrs.end() && it->second.size() == tmpl[i].ulValueLen &&
                    (it->second.empty() ||
                     std::memcmp(it->second.data(), tmpl[i].pValue, it->second.size()) == 0);
        }
        if (match)
            ses->found.push_back(o.handle);
    }
    ses->findPos = 0;
    ses->finding = true;
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR list, CK_ULONG max,
                    CK_ULONG_PTR count) {
    // The batch is worked out before the call is recorded, because the record includes its size. A
    // scripted answer therefore comes after the handles are written and the position has moved,
    // but before the count is stored.
    Session* ses = FindSession(h);
    CK_ULONG n = 0;
    // Fills the whole batch with the first handle and leaves findPos alone, so the search has no
    // end. A search that found nothing takes the normal branch and answers 0.
    if (ses && ses->finding && S().endlessFind && !ses->found.empty()) {
        n = max;
        std::fill_n(list, n, ses->found.front());
    } else if (ses && ses->finding) {
        // With 5 objects found and max 2, successive calls give 2, 2, 1 and then 0, which tells
        // the caller that the search is over.
        n = std::min<CK_ULONG>(max, ses->found.size() - ses->findPos);
        std::copy_n(ses->found.begin() + ses->findPos, n, list);
        ses->findPos += n;
    }
    Record("C_FindObjects(" + U(h) + ",max=" + U(max) + ")->" + U(n));
    SCRIPTED("C_FindObjects");
    NEED_INIT();
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!ses->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    *count = n;
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
    Record("C_FindObjectsFinal(" + U(h) + ")");
    SCRIPTED("C_FindObjectsFinal");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!ses->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Only the flag is cleared; the old handles stay until the next C_FindObjectsInit empties
    // them.
    ses->finding = false;
    return CKR_OK;
}

} // extern "C"

namespace {

// Types are decimal and values hex, with semicolons between: CKA_TOKEN set to true and the label
// "ab" give "[1:01;3:6162]". No attributes give "[]".
std::string TemplateText(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    std::string out = "[";
    for (CK_ULONG i = 0; i < count; ++i) {
        if (i)
            out += ";";
        out += U(tmpl[i].type) + ":" + Hex(tmpl[i].pValue, tmpl[i].ulValueLen);
    }
    return out + "]";
}

// The signature length of the key: its modulus length.
CK_ULONG SignatureLength(Session& ses) {
    // Looked up anew each time. The length is 0 when the key can no longer be seen or has no
    // modulus.
    Object* key = FindObject(ses, ses.signKey);
    if (!key)
        return 0;
    auto it = key->attrs.find(CKA_MODULUS);
    return it == key->attrs.end() ? 0 : it->second.size();
}

// RSASSA-PKCS1-v1_5 with the test key over what CKM_RSA_PKCS is given (a
// DigestInfo): the block 00 01 FF...FF 00 input raised to the private
// exponent. OpenSSL does it where it is at hand (fast under the sanitizers);
// the Windows build uses the agent's own modular exponentiation. Empty when
// the key is not the test key or the input does not fit.
Bytes RealSignature(Session& ses, const Bytes& input) {
    Object* key = FindObject(ses, ses.signKey);
    const Bytes modulus = MockModulus();
    // The 11 bytes are the three fixed ones of the block and at least eight of FF. A 256-byte
    // modulus thus takes an input of up to 245 bytes.
    if (!key || key->attrs[CKA_MODULUS] != modulus || input.size() + 11 > modulus.size())
        return {};
#ifdef _WIN32
    // Starts as the padding alone, filled with FF, and then gets its fixed bytes. For a 256-byte
    // modulus and a 51-byte input it is 205 bytes long: 00 01, 202 times FF, 00. The input then
    // brings it to the modulus length.
    Bytes block(modulus.size() - input.size(), 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block.back() = 0x00;
    block.insert(block.end(), input.begin(), input.end());
    return qr::RSAPublicOperation(block, modulus, FromHexText(kMockKeyPrivateExponent))
        .value_or(Bytes{});
#else
    BIO* pem = BIO_new_mem_buf(kMockKeyPem, -1);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    Bytes sig(modulus.size());
    std::size_t size = sig.size();
    // No digest is set on the context, so OpenSSL pads and signs the input as given, which is what
    // CKM_RSA_PKCS means. A failure in any step sets the size to 0, and the result becomes empty.
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &size, input.data(), input.size()) != 1)
        size = 0;
    sig.resize(size);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return sig;
#endif
}

// CKM_SHA1_RSA_PKCS and CKM_SHA256_RSA_PKCS sign the DigestInfo of the hash
// of what they were given; other mechanisms sign it as it is.
Bytes HashAndSignInput(CK_MECHANISM_TYPE mechanism, const Bytes& data) {
    Bytes info;
    if (mechanism == CKM_SHA1_RSA_PKCS) {
        // These 15 bytes and the 20 of the digest make an input of 35 bytes.
        info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
        const qr::TSHA1Digest digest = qr::SHA1(data);
        info.insert(info.end(), digest.begin(), digest.end());
    } else if (mechanism == CKM_SHA256_RSA_PKCS) {
        // These 19 bytes and the 32 of the digest make an input of 51 bytes.
        info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        const qr::TSHA256Digest digest = qr::SHA256(data);
        info.insert(info.end(), digest.begin(), digest.end());
    } else {
        info = data;
    }
    return info;
}

// Answers like a token: a size query leaves the operation running, a short
// buffer gives CKR_BUFFER_TOO_SMALL, a signature ends it. With the test key
// the signature is real; with any other key the bytes are a fixed pattern
// (tests of the traffic need no mathematics).
CK_RV FinishSignature(Session& ses, const Bytes& input, CK_BYTE_PTR sig, CK_ULONG_PTR len) {
    // A false length replaces the real one throughout: in the size query, in the buffer check and
    // in the number of bytes written.
    const CK_ULONG need =
        S().signatureLengthLie != 0 ? S().signatureLengthLie : SignatureLength(ses);
    if (!sig) {
        *len = need;
        return CKR_OK;
    }
    if (*len < need) {
        *len = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    const Bytes real = RealSignature(ses, input);
    // A real signature is used only if it covers the needed length; a smaller false length cuts it
    // short. Otherwise the pattern runs from A0 to AF and starts over, so byte 17 is A1.
    for (CK_ULONG i = 0; i < need; ++i)
        sig[i] = real.size() >= need ? real[i] : static_cast<CK_BYTE>(0xA0 + i % 16);
    *len = need;
    // The two returns above skip this, so the caller can ask for the size or retry with a larger
    // buffer without another C_SignInit.
    ses.signing = false;
    return CKR_OK;
}

} // namespace

extern "C" {

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTmpl,
                        CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                        CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) {
    Record("C_GenerateKeyPair(" + U(h) + ",mech=" + (mech ? U(mech->mechanism) : "null") + ",pub=" +
           TemplateText(pubTmpl, pubCount) + ",priv=" + TemplateText(privTmpl, privCount) + ")");
    SCRIPTED("C_GenerateKeyPair");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!S().loggedIn[ses->slot])
        return CKR_USER_NOT_LOGGED_IN;
    Slot* slot = FindSlot(ses->slot);
    // A scripted exponent comes first. If it is empty, make takes the exponent from the first
    // template that has one, the public template being read before the private one.
    Bytes exponent = S().generatedExponent;
    auto make = [&](CK_OBJECT_CLASS cls, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
        Object o;
        o.handle = S().NewHandle(S().nextObject++);
        for (CK_ULONG i = 0; i < count; ++i) {
            const auto* v = static_cast<const std::uint8_t*>(tmpl[i].pValue);
            o.attrs[tmpl[i].type] = Bytes(v, v + tmpl[i].ulValueLen);
        }
        if (exponent.empty() && o.attrs.count(CKA_PUBLIC_EXPONENT))
            exponent = o.attrs[CKA_PUBLIC_EXPONENT];
        // Set after the template is copied, so class, key type and modulus replace whatever the
        // caller gave for them.
        o.attrs[CKA_CLASS] = ULongBytes(cls);
        o.attrs[CKA_KEY_TYPE] = ULongBytes(CKK_RSA);
        o.attrs[CKA_MODULUS] = S().generatedModulus;
        o.privateObject = cls == CKO_PRIVATE_KEY;
        return o;
    };
    Object pub = make(CKO_PUBLIC_KEY, pubTmpl, pubCount);
    Object priv = make(CKO_PRIVATE_KEY, privTmpl, privCount);
    // Both halves get the same exponent, even when only one template carried it.
    pub.attrs[CKA_PUBLIC_EXPONENT] = exponent;
    priv.attrs[CKA_PUBLIC_EXPONENT] = exponent;
    *pubKey = pub.handle;
    *privKey = priv.handle;
    // Nothing is added to the slot before this point, so a refused call leaves no half of a pair
    // behind.
    slot->objects.push_back(std::move(pub));
    slot->objects.push_back(std::move(priv));
    return CKR_OK;
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    Record("C_SignInit(" + U(h) + ",mech=" + (mech ? U(mech->mechanism) : "null") +
           ",key=" + U(key) + ")");
    SCRIPTED("C_SignInit");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (ses->signing)
        return CKR_OPERATION_ACTIVE;
    // A private key needs a login on the slot first, as without one FindObject does not see it.
    if (!FindObject(*ses, key))
        return CKR_KEY_HANDLE_INVALID;
    ses->signing = true;
    ses->signKey = key;
    // Kept for C_SignFinal, which chooses the hash by it; a null mechanism is stored as 0.
    ses->signMechanism = mech ? mech->mechanism : 0;
    // Drops the pieces of an earlier multi-part signature, which are not cleared when that one
    // ends.
    ses->signData.clear();
    return CKR_OK;
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
             CK_ULONG_PTR sigLen) {
    // For a real buffer the record shows the size the caller announced, taken before
    // FinishSignature overwrites it.
    Record("C_Sign(" + U(h) + ",data=" + Hex(data, len) +
           ",buf=" + (sig ? U(*sigLen) : std::string("null")) + ")");
    SCRIPTED("C_Sign");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!ses->signing)
        return CKR_OPERATION_NOT_INITIALIZED;
    return FinishSignature(*ses, Bytes(data, data + len), sig, sigLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    Record("C_SignUpdate(" + U(h) + ",data=" + Hex(data, len) + ")");
    SCRIPTED("C_SignUpdate");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!ses->signing)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The pieces are only collected here; any hashing waits until C_SignFinal has them all.
    ses->signData.insert(ses->signData.end(), data, data + len);
    return CKR_OK;
}

CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    Record("C_SignFinal(" + U(h) + ",buf=" + (sig ? U(*sigLen) : std::string("null")) + ")");
    SCRIPTED("C_SignFinal");
    NEED_INIT();
    Session* ses = FindSession(h);
    if (!ses)
        return CKR_SESSION_HANDLE_INVALID;
    if (!ses->signing)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The collected data is left in place, so a size query and the call after it work on the same
    // bytes.
    return FinishSignature(*ses, HashAndSignInput(ses->signMechanism, ses->signData), sig, sigLen);
}

#ifndef QR_MOCK_NO_WAIT_FOR_SLOT_EVENT
// Does not ask the script, so queued answers for it have no effect, but the recorded call still
// counts towards failAt.
CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    Record("C_WaitForSlotEvent()");
    return CKR_FUNCTION_NOT_SUPPORTED;
}
#endif

// The list in unsupported.inc is expanded twice: here each name becomes a function that records
// itself and refuses, and in List() it becomes an entry of the table. A scripted answer can still
// replace the refusal.
#define UNSUPPORTED(name, params)                                                                  \
    CK_RV name params {                                                                            \
        Record(#name "()");                                                                        \
        SCRIPTED(#name);                                                                           \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                         \
    }
#include "unsupported.inc"
#undef UNSUPPORTED

} // extern "C"

#ifndef QR_MOCK_NO_FUNCTION_LIST
namespace {

CK_FUNCTION_LIST& List() {
    // The table is filled once, on the first call, by member name. Entries not named here stay
    // null from the empty initializer, as C_WaitForSlotEvent does in the build without it.
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST l{};
        // The version of the list itself, separate from the one a test can set for C_GetInfo.
        l.version = {2, 20};
#define ENTRY(name) l.name = name;
        ENTRY(C_Initialize)
        ENTRY(C_Finalize)
        ENTRY(C_GetInfo)
#ifndef QR_MOCK_NO_FUNCTION_LIST
        ENTRY(C_GetFunctionList)
#endif
        ENTRY(C_GetSlotList)
        ENTRY(C_GetSlotInfo)
        ENTRY(C_GetTokenInfo)
        ENTRY(C_GetMechanismList)
        ENTRY(C_GetMechanismInfo)
        ENTRY(C_OpenSession)
        ENTRY(C_CloseSession)
        ENTRY(C_GetSessionInfo)
        ENTRY(C_Login)
        ENTRY(C_Logout)
        ENTRY(C_GetObjectSize)
        ENTRY(C_GetAttributeValue)
        ENTRY(C_CreateObject)
        ENTRY(C_FindObjectsInit)
        ENTRY(C_FindObjects)
        ENTRY(C_FindObjectsFinal)
        ENTRY(C_GenerateKeyPair)
        ENTRY(C_SignInit)
        ENTRY(C_Sign)
        ENTRY(C_SignUpdate)
        ENTRY(C_SignFinal)
#ifndef QR_MOCK_NO_WAIT_FOR_SLOT_EVENT
        ENTRY(C_WaitForSlotEvent)
#endif
#define UNSUPPORTED(name, params) ENTRY(name)
#include "unsupported.inc"
#undef UNSUPPORTED
#undef ENTRY
        return l;
    }();
    // Chosen again on every call, so a test can change its mind after the table is built. Leaving
    // the entry null takes precedence over a foreign function. The table is shared, so callers
    // that already hold it see the change too.
    list.C_GetFunctionList = S().listWithoutGetFunctionList ? nullptr
                             : S().foreignGetFunctionList   ? S().foreignGetFunctionList
                                                            : C_GetFunctionList;
    return list;
}

} // namespace
#endif
