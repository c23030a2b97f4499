// A Cryptoki module for the agent's runs on a real token: it loads the module
// named by QR_FWD_MODULE (SoftHSMv2 in the tests) and forwards every call to
// it, changing what a card reader would change:
//
// - QR_FWD_TOKEN_FLAGS (a number, 0x... allowed) is added to the flags of
//   every C_GetTokenInfo answer: PIN counters, a locked PIN, a PIN pad;
// - QR_FWD_PAD_PIN is what the reader's keypad "types": a C_Login without a
//   PIN is forwarded with it;
// - QR_FWD_LOGIN_DELAY_MS makes C_Login block that long first, as a card
//   that waits for its keypad or works slowly does;
// - QR_FWD_TOKEN_FILE, when set, keeps every token out of its reader until
//   that file exists: the user inserts the card while the agent runs;
// - QR_FWD_EMPTY_SLOT (a 0-based position in the full slot list) is a reader
//   with no token in it, whatever the real module holds there;
// - QR_FWD_HIDE_MECHANISM (a number, 0x... allowed) is left out of the
//   mechanism list, as a token that does not offer it;
// - QR_FWD_LOG receives one line per call: the function, the calling thread,
//   for C_Login whether a PIN came (never the PIN itself), for C_SignInit the
//   mechanism.
#include "ForwardingBase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qr::p11forward::Real;

std::mutex g_logMutex;

const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

void Log(const std::string& line) {
    const char* path = Env("QR_FWD_LOG");
    if (path == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(g_logMutex);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s thread=%ld\n", line.c_str(), static_cast<long>(syscall(SYS_gettid)));
        std::fclose(f);
    }
}

// Every call the module does not change is logged and forwarded.
struct TLogged {
    template <class F> static CK_RV Around(const char* name, F forward) {
        Log(name);
        return forward();
    }
};

// The real slot list, tokens or not.
std::vector<CK_SLOT_ID> AllSlots() {
    CK_ULONG n = 0;
    if (Real().C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK)
        return {};
    std::vector<CK_SLOT_ID> all(n);
    if (Real().C_GetSlotList(CK_FALSE, all.data(), &n) != CKR_OK)
        return {};
    all.resize(n);
    return all;
}

bool TokenInserted(CK_SLOT_ID slot) {
    if (const char* empty = Env("QR_FWD_EMPTY_SLOT")) {
        const std::vector<CK_SLOT_ID> all = AllSlots();
        const std::size_t index = std::strtoul(empty, nullptr, 10);
        if (index < all.size() && all[index] == slot)
            return false;
    }
    const char* file = Env("QR_FWD_TOKEN_FILE");
    struct stat st {};
    return file == nullptr || stat(file, &st) == 0;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Log("C_GetSlotList");
    if (tokenPresent == CK_FALSE)
        return Real().C_GetSlotList(tokenPresent, list, count);
    std::vector<CK_SLOT_ID> present = AllSlots();
    std::erase_if(present, [](CK_SLOT_ID slot) { return !TokenInserted(slot); });
    const CK_ULONG room = *count;
    *count = present.size();
    if (list == nullptr)
        return CKR_OK;
    if (room < present.size())
        return CKR_BUFFER_TOO_SMALL;
    std::copy(present.begin(), present.end(), list);
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    Log("C_GetSlotInfo");
    const CK_RV rv = Real().C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && !TokenInserted(slot))
        info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    Log("C_GetTokenInfo");
    if (!TokenInserted(slot))
        return CKR_TOKEN_NOT_PRESENT;
    const CK_RV rv = Real().C_GetTokenInfo(slot, info);
    if (rv == CKR_OK)
        if (const char* flags = Env("QR_FWD_TOKEN_FLAGS"))
            info->flags |= std::strtoul(flags, nullptr, 0);
    return rv;
}

// The hidden mechanism, or none.
std::optional<CK_MECHANISM_TYPE> Hidden() {
    const char* m = Env("QR_FWD_HIDE_MECHANISM");
    if (m == nullptr)
        return std::nullopt;
    return std::strtoul(m, nullptr, 0);
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    Log("C_GetMechanismList");
    const auto hidden = Hidden();
    if (!hidden)
        return Real().C_GetMechanismList(slot, list, count);
    CK_ULONG n = 0;
    CK_RV rv = Real().C_GetMechanismList(slot, nullptr, &n);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_MECHANISM_TYPE> all(n);
    if ((rv = Real().C_GetMechanismList(slot, all.data(), &n)) != CKR_OK)
        return rv;
    all.resize(n);
    std::erase(all, *hidden);
    const CK_ULONG room = *count;
    *count = all.size();
    if (list == nullptr)
        return CKR_OK;
    if (room < all.size())
        return CKR_BUFFER_TOO_SMALL;
    std::copy(all.begin(), all.end(), list);
    return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    Log("C_GetMechanismInfo");
    if (Hidden() == type)
        return CKR_MECHANISM_INVALID;
    return Real().C_GetMechanismInfo(slot, type, info);
}

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    char text[40];
    std::snprintf(text, sizeof text, "C_SignInit mech=0x%lx",
                  mechanism == nullptr ? 0UL : static_cast<unsigned long>(mechanism->mechanism));
    Log(text);
    return Real().C_SignInit(session, mechanism, key);
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    Log("C_OpenSession");
    if (!TokenInserted(slot))
        return CKR_TOKEN_NOT_PRESENT;
    return Real().C_OpenSession(slot, flags, app, notify, session);
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    Log(std::string("C_Login pin=") + (pin == nullptr ? "null" : "given") +
        " len=" + std::to_string(len));
    if (const char* delay = Env("QR_FWD_LOGIN_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(delay, nullptr, 10)));
    if (pin == nullptr)
        if (const char* pad = Env("QR_FWD_PAD_PIN"))
            return Real().C_Login(session, user,
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pad)),
                                  std::string(pad).size());
    return Real().C_Login(session, user, pin, len);
}

void PlayTheReader(CK_FUNCTION_LIST& list) {
    qr::p11forward::AroundEveryCall<TLogged>(list);
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_Login = Login;
    list.C_GetMechanismList = GetMechanismList;
    list.C_GetMechanismInfo = GetMechanismInfo;
    list.C_SignInit = SignInit;
}

} // namespace

const qr::p11forward::TModule qr::p11forward::kModule = {"QR_FWD_MODULE", &PlayTheReader};
