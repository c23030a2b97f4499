/*
 * Opens and closes sessions on a slot, logs in and out, and keeps the list of wrapped objects that
 * a session sees. The module owns the sessions and each session owns its wrappers, so the raw
 * pointers handed out last only as long as those lists keep the entry. Login state is counted on
 * the slot and shared by its sessions: the first login and the last logout reach the token, the
 * others only move the count. Objects enter the list by a search, by a handle from elsewhere or by
 * creation, and each must pass Load first. Lookups then walk that list, reading subject and ID
 * from the token as they go.
 */
#include "pkcs11/PKCS11Session.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qr {

namespace {

// Registered with C_OpenSession; the application pointer is the session's consumer.
CK_RV NotifyRoutine(CK_SESSION_HANDLE session, CK_NOTIFICATION event, CK_VOID_PTR application) {
    // A session may ask for notifications without naming a consumer; the event is then
    // acknowledged and dropped.
    if (!application)
        return CKR_OK;
    try {
        return static_cast<TPKCS11Consumer*>(application)->HandleNotification(session, event);
    } catch (...) {
        // Nothing may unwind into the library.
        return CKR_OK;
    }
}

// Releases a find operation however the listing ends.
class FindOperation {
public:
    FindOperation(const TPKCS11Module* module, CK_SESSION_HANDLE session)
        : module_(module), session_(session) {}
    // PKCS#11 allows one active search per session, so a search left open would make the next
    // C_FindObjectsInit fail. The result is ignored because a destructor must not throw.
    ~FindOperation() { module_->Call(&CK_FUNCTION_LIST::C_FindObjectsFinal, session_); }
    // A copy would end the same search twice.
    FindOperation(const FindOperation&) = delete;
    FindOperation& operator=(const FindOperation&) = delete;

private:
    const TPKCS11Module* module_;
    CK_SESSION_HANDLE session_;
};

// A subject that is missing, empty or an empty SEQUENCE counts as none.
bool ReadSubject(const TPKCS11Object& obj, ByteString& out) {
    switch (obj.ObjectType()) {
    case otCertificate:
    case otX509Certificate:
    case otWTLSCertificate:
    case otPublicKey:
    case otPrivateKey:
        break;
    default:
        return false;
    }
    try {
        out = obj.ReadAttribute(CKA_SUBJECT);
    } catch (const ESecurityError&) {
        return false;
    }
    // The two bytes are the DER form of an empty SEQUENCE. `out` may hold data even when the
    // answer is false, so callers have to look at the result first.
    return !out.empty() && out != ByteString{0x30, 0x00};
}

// Unlike an empty subject, an empty ID that was read successfully counts as present. The accepted
// types are also fewer: of the certificates, only X.509 ones take part.
bool ReadID(const TPKCS11Object& obj, ByteString& out) {
    switch (obj.ObjectType()) {
    case otX509Certificate:
    case otPublicKey:
    case otPrivateKey:
        break;
    default:
        return false;
    }
    try {
        out = obj.ReadAttribute(CKA_ID);
    } catch (const ESecurityError&) {
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- opening and closing

TPKCS11SessionInfo* TPKCS11Module::OpenSession(int slotIndex, bool readOnly,
                                               TPKCS11Consumer* consumer) {
    return OpenSessionEx(slotIndex, readOnly, consumer, true);
}

TPKCS11SessionInfo* TPKCS11Module::OpenSessionEx(int slotIndex, bool readOnly,
                                                 TPKCS11Consumer* consumer,
                                                 bool requestNotifications) {
    // slotIndex is a position in FSlotList, not the slot ID that the library uses. The sign is
    // tested first, since a negative number cast to size_t would become a huge one.
    if (slotIndex < 0 || static_cast<std::size_t>(slotIndex) >= FSlotList.size())
        throw EPKCS11Error("Index out of bounds", 0, kFake);
    TPKCS11SlotInfo* slot = FSlotList[slotIndex].get();
    // The session joins the list before it is opened, so that CloseSession can find and remove it
    // if Open throws.
    FSessionList.push_back(std::unique_ptr<TPKCS11SessionInfo>(new TPKCS11SessionInfo(this, slot)));
    TPKCS11SessionInfo* session = FSessionList.back().get();
    try {
        session->Open(readOnly, consumer, requestNotifications);
    } catch (...) {
        // Destroying it closes a handle that was already opened.
        CloseSession(session);
        throw;
    }
    return session;
}

void TPKCS11Module::CloseSession(TPKCS11SessionInfo* session) {
    // The pointer is only compared until it is found in the list, so null or a session already
    // closed is ignored.
    auto it = std::find_if(FSessionList.begin(), FSessionList.end(),
                           [&](const auto& s) { return s.get() == session; });
    if (it == FSessionList.end())
        return;
    session->Close();
    std::unique_ptr<TPKCS11SessionInfo> doomed = std::move(*it);
    FSessionList.erase(it);
    // Destroying the session's provider may give back the last use of this
    // module, so nothing of `this` is touched after the reset.
    doomed.reset();
}

TPKCS11SessionInfo::TPKCS11SessionInfo(TPKCS11Module* module, TPKCS11SlotInfo* slot)
    : FSlot(slot), FModule(module) {}

TPKCS11SessionInfo::~TPKCS11SessionInfo() {
    // Once the module is no longer initialised, the library must not be called; only the
    // bookkeeping is done then.
    const bool live = FModule->Initialized();
    // The order of this chain matters. The decrement comes before the handle and module tests, so
    // a session that CloseSession has already closed still gives back its login. C_Logout follows
    // only when the count reaches 0 and there is a usable handle.
    if (FLoggedIn && FSlot && FSlot->FLoggedIn > 0 && --FSlot->FLoggedIn == 0 && FHandle != 0 &&
        live)
        FModule->Call(&CK_FUNCTION_LIST::C_Logout, FHandle);
    if (FHandle != 0 && live)
        FModule->Call(&CK_FUNCTION_LIST::C_CloseSession, FHandle);
    std::unique_lock<TSharedResource> lock(FSharedResource);
    FObjectList.clear();
}

void TPKCS11SessionInfo::ComputeTokenProps() {
    // Starting from all false keeps flags of an earlier token from surviving a new Open.
    FTokenProps.fill(false);
    const UString& model = FSlot->TokenModel();
    if (model == u"Certgate microSD" ||
        (FSlot->SlotManufacturerID() == u"KOBIL Systems GmbH" && model == u"4.3B"))
        FTokenProps[kTokenPropSpecialReader] = true;
    // This match is a substring search, so models with a version or other text around the name are
    // included, whereas the comparisons above are exact.
    if (model.find(u"eToken CardOS") != UString::npos)
        FTokenProps[kTokenPropKeyFirst] = FTokenProps[kTokenPropReserved2] =
            FTokenProps[kTokenPropReserved3] = FTokenProps[kTokenPropModifiable] = true;
}

void TPKCS11SessionInfo::Open(bool readOnly, TPKCS11Consumer* consumer, bool requestNotifications) {
    // PKCS#11 requires the serial flag on every C_OpenSession; without it the call is refused.
    CK_FLAGS flags = CKF_SERIAL_SESSION;
    if (!readOnly)
        flags |= CKF_RW_SESSION;
    ComputeTokenProps();
    FSlot->FReadOnly = readOnly;
    FRequestNotifications = requestNotifications;

    CK_RV rv = FModule->Call(&CK_FUNCTION_LIST::C_OpenSession, FSlot->SlotID(), flags,
                             requestNotifications ? static_cast<CK_VOID_PTR>(consumer) : nullptr,
                             requestNotifications ? &NotifyRoutine : nullptr, &FHandle);
    if (rv != CKR_OK) {
        FHandle = 0;
        // The slot is marked read-only although the call still throws just below, so the reason
        // remains visible after the failure.
        if (rv == CKR_TOKEN_WRITE_PROTECTED)
            FSlot->FReadOnly = true;
        PKCS11CheckError(&CK_FUNCTION_LIST::C_OpenSession, rv);
    }
    CK_SESSION_INFO info{};
    // The returned details are not kept; the call proves that the new handle works. If it throws,
    // FHandle is still set, and OpenSessionEx closes it through CloseSession.
    FModule->CallChecked(&CK_FUNCTION_LIST::C_GetSessionInfo, FHandle, &info);
    FConsumer = consumer;
}

// Returns whether there was a handle to close, so a second call is harmless and gives false. The
// login count is left alone here; the destructor settles it.
bool TPKCS11SessionInfo::Close() {
    if (FHandle == 0)
        return false;
    // Whatever the library answers, the handle is gone for us.
    FModule->Call(&CK_FUNCTION_LIST::C_CloseSession, FHandle);
    FHandle = 0;
    return true;
}

// ---------------------------------------------------------------- login

void TPKCS11SessionInfo::Login(TPKCS11UserType userType, std::u16string_view pin) {
    // The converted PIN lives in a SecureBuffer, not in an ordinary string, for the length of the
    // call.
    const SecureBuffer utf8 = Utf16ToUtf8Secure(pin);
    Login(userType, utf8);
}

void TPKCS11SessionInfo::Login(TPKCS11UserType userType, const SecureBuffer& pinUtf8) {
    // PKCS#11 holds the login state per token for the whole application, so one C_Login serves all
    // its sessions. With sessions A and B, A's login calls the token and makes the count 1, and
    // B's only makes it 2. The first logout brings it back to 1 and the second, reaching 0, calls
    // C_Logout.
    if (FSlot->FLoggedIn == 0) {
        // An empty PIN that is still sent must be a valid pointer, not null.
        static CK_UTF8CHAR emptyPin = 0;
        // When no PIN is needed and none was given, null and 0 are sent, which is how PKCS#11
        // requests login through the token's own entry path, such as a PIN pad.
        CK_UTF8CHAR_PTR pin = nullptr;
        CK_ULONG pinLen = 0;
        if (FSlot->PinNeeded() || !pinUtf8.empty()) {
            pin = pinUtf8.empty() ? &emptyPin : const_cast<CK_UTF8CHAR_PTR>(pinUtf8.data());
            pinLen = pinUtf8.size();
        }
        const CK_RV rv = FModule->Call(&CK_FUNCTION_LIST::C_Login, FHandle,
                                       static_cast<CK_USER_TYPE>(userType), pin, pinLen);
        // Another application may hold the token logged in already.
        if (rv != CKR_USER_ALREADY_LOGGED_IN)
            PKCS11CheckError(&CK_FUNCTION_LIST::C_Login, rv);
        CK_SESSION_INFO info{};
        FModule->CallChecked(&CK_FUNCTION_LIST::C_GetSessionInfo, FHandle, &info);
        RescanConsumers();
    }
    // A refused PIN throws before this point and leaves the count unchanged. Each login that gets
    // here needs its own Logout.
    ++FSlot->FLoggedIn;
    FLoggedIn = true;
}

void TPKCS11SessionInfo::Logout() {
    if (FSlot->FLoggedIn > 0) {
        if (--FSlot->FLoggedIn == 0)
            FModule->CallChecked(&CK_FUNCTION_LIST::C_Logout, FHandle);
        // Consumers are told even when other sessions keep the token logged in.
        RescanConsumers();
    }
    FLoggedIn = false;
}

void TPKCS11SessionInfo::RescanConsumers() {
    // All consumers of the slot are told, not just this session's own, because login changes which
    // objects are visible to every session on the token.
    const auto consumers = FSlot->Consumers();
    for (auto* c : consumers)
        c->RescanContents(this);
}

TPKCS11LoginGuard::~TPKCS11LoginGuard() {
    // A guard without a session has nothing to undo. Otherwise the session must still exist when
    // the guard ends.
    if (!session_)
        return;
    try {
        session_->Logout();
    } catch (...) {
        // Clean-up: a failed logout must not escape a destructor.
    }
}

// ---------------------------------------------------------------- objects

void TPKCS11SessionInfo::ClearObjectInstances() {
    std::unique_lock<TSharedResource> lock(FSharedResource);
    FObjectList.clear();
}

// New wrappers are appended and the list is not emptied, so call ClearObjectInstances first when a
// fresh list is wanted. The null template with count 0 matches every object the session may see.
void TPKCS11SessionInfo::RefreshObjectList() {
    FObjectListCut = false;
    CK_RV rv = FModule->Call(&CK_FUNCTION_LIST::C_FindObjectsInit, FHandle, nullptr, 0UL);
    // Some libraries refuse the empty template; they simply list nothing.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID)
        return;
    PKCS11CheckError(&CK_FUNCTION_LIST::C_FindObjectsInit, rv);
    // Built only after a successful start, so the early return and the throw above do not end a
    // search that never began.
    FindOperation find(FModule, FHandle);
    constexpr CK_ULONG kBatch = 16;
    CK_OBJECT_HANDLE batch[kBatch];
    CK_ULONG count = 0;
    CK_ULONG total = 0;
    do {
        // A module that never ends the search would otherwise list for ever.
        if (total >= PKCS11_MAX_OBJECTS) {
            // The flag is set before the throw so that a caller who catches it can tell that the
            // list is incomplete. The bound is reached after 512 full batches of 16, and the
            // wrappers added so far stay.
            FObjectListCut = true;
            PKCS11ImpossibleAnswer(&CK_FUNCTION_LIST::C_FindObjects, "more objects than",
                                   PKCS11_MAX_OBJECTS);
        }
        // Resetting the count means that a module which leaves it untouched adds nothing, instead
        // of repeating the last batch.
        count = 0;
        if (FModule->Call(&CK_FUNCTION_LIST::C_FindObjects, FHandle, batch, kBatch, &count) !=
            CKR_OK)
            break;
        // The module reports this number; without the limit, a larger one would make the loop read
        // past the end of batch.
        count = std::min(count, kBatch);
        total += count;
        for (CK_ULONG i = 0; i < count; ++i)
            AddHandle(batch[i]);
    } while (count == kBatch);
}

void TPKCS11SessionInfo::AddHandle(CK_OBJECT_HANDLE handle) {
    const ByteString raw =
        TPKCS11Utils::GetBufferTypeAttribute(FModule, FHandle, CKA_CLASS, handle, {});
    // An unreadable class must not be taken for CKO_DATA (0): it gets the plain wrapper.
    CK_OBJECT_CLASS cls = CK_UNAVAILABLE_INFORMATION;
    std::int32_t objectClass = -1;
    if (raw.size() == sizeof(CK_ULONG)) {
        std::memcpy(&cls, raw.data(), sizeof cls);
        // Keeps the low 32 bits as a signed number, so the vendor class 0x80000000 becomes
        // -2147483648. An unreadable class stays -1.
        objectClass = static_cast<std::int32_t>(static_cast<std::uint32_t>(cls));
    }
    CK_CERTIFICATE_TYPE certType = 0;
    // Only certificates carry this attribute, so other objects are spared the call. If it cannot
    // be read, the default 0 is CKC_X_509 and the X.509 wrapper is chosen.
    if (cls == CKO_CERTIFICATE)
        certType =
            TPKCS11Utils::GetULongAttribute(FModule, FHandle, CKA_CERTIFICATE_TYPE, handle, 0);
    auto obj = TPKCS11Object::Create(cls, certType, FModule, FCryptoProvider.get(),
                                     FTokenAccessMode == tamCompatible, handle, FSlot, this);
    // This must follow Create, whose Init sets the wrapper's own number. A plain wrapper would
    // otherwise show -1 even for a class that was read, such as 6 for domain parameters.
    obj->SetObjectClass(objectClass);
    obj->Load();
    FObjectList.push_back(std::move(obj));
}

TPKCS11Object* TPKCS11SessionInfo::AddGeneratedObject(CK_OBJECT_HANDLE handle) {
    AddHandle(handle);
    // AddHandle either appends one wrapper or throws, so the last entry is the new one. The list
    // keeps ownership.
    return FObjectList.back().get();
}

std::size_t TPKCS11SessionInfo::AppendObject(std::unique_ptr<TPKCS11Object> object) {
    // Checking first keeps a wrapper without a session or handle out of the list.
    object->Load();
    FObjectList.push_back(std::move(object));
    return FObjectList.size() - 1;
}

std::size_t TPKCS11SessionInfo::AddObject(TPKCS11ObjectType objectType, bool token, bool isPrivate,
                                          bool modifiable, const TPKCS11AttributeList& attributes) {
    // Works on a copy, so the caller's list does not gain the attributes added below.
    TPKCS11AttributeList list = attributes;
    CK_OBJECT_CLASS cls = 0;
    CK_CERTIFICATE_TYPE certType = 0;
    switch (objectType) {
    case otData:
        cls = CKO_DATA;
        break;
    case otCertificate:
    case otX509Certificate:
        certType = CKC_X_509;
        list.AddULong(CKA_CERTIFICATE_TYPE, certType);
        cls = CKO_CERTIFICATE;
        break;
    case otWTLSCertificate:
        certType = CKC_WTLS;
        list.AddULong(CKA_CERTIFICATE_TYPE, certType);
        cls = CKO_CERTIFICATE;
        break;
    case otX509AttributeCertificate:
        certType = CKC_X_509_ATTR_CERT;
        list.AddULong(CKA_CERTIFICATE_TYPE, certType);
        cls = CKO_CERTIFICATE;
        break;
    case otPublicKey:
        cls = CKO_PUBLIC_KEY;
        break;
    case otPrivateKey:
        cls = CKO_PRIVATE_KEY;
        break;
    case otSecretKey:
        cls = CKO_SECRET_KEY;
        break;
    case otDomainParameters:
        cls = CKO_DOMAIN_PARAMETERS;
        break;
    default:
        // Thrown before the token is called, so an unsupported type creates nothing.
        throw EPKCS11ModuleError("Unsupported object type");
    }
    // Both inserts go to position 0, so the later one ends up first: class, token flag, the
    // caller's attributes, then the certificate type if there is one, and the private flag.
    list.InsertBool(0, CKA_TOKEN, token);
    list.InsertULong(0, CKA_CLASS, cls);
    list.AddBool(CKA_PRIVATE, isPrivate);
    if (GetTokenProp(kTokenPropModifiable))
        list.AddBool(CKA_MODIFIABLE, modifiable);

    TPKCS11Template tmpl(list);
    // Should the library report success without setting a handle, the 0 remains and Load rejects
    // the wrapper.
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = FModule->Call(&CK_FUNCTION_LIST::C_CreateObject, FHandle, tmpl.Attributes(),
                             tmpl.Count(), &handle);
    // Some tokens fail the first write after login transiently; one more try.
    if (rv == CKR_FUNCTION_FAILED)
        rv = FModule->Call(&CK_FUNCTION_LIST::C_CreateObject, FHandle, tmpl.Attributes(),
                           tmpl.Count(), &handle);
    PKCS11CheckError(&CK_FUNCTION_LIST::C_CreateObject, rv);

    auto object = TPKCS11Object::Create(cls, certType, FModule, FCryptoProvider.get(),
                                        FTokenAccessMode == tamCompatible, handle, FSlot, this);
    object->SetObjectClass(static_cast<std::int32_t>(cls));
    return AppendObject(std::move(object));
}

TPKCS11Object* TPKCS11SessionInfo::GetObjectByHandle(CK_OBJECT_HANDLE handle) const {
    for (const auto& o : FObjectList)
        if (o->Handle() == handle)
            return o.get();
    return nullptr;
}

std::vector<TPKCS11Object*>
TPKCS11SessionInfo::GetObjectsBySubjectOrID(TPKCS11ObjectType objectType, const ByteString& subject,
                                            const ByteString& id, bool subjectMustMatch,
                                            bool idMustMatch) const {
    std::vector<TPKCS11Object*> found;
    for (const auto& o : FObjectList) {
        // Testing the type first avoids two token reads for each object that cannot match. The
        // comparison is exact, so asking for otCertificate does not return X.509 certificates.
        if (o->ObjectType() != objectType)
            continue;
        ByteString objSubject, objID;
        const bool hasSubject = ReadSubject(*o, objSubject);
        const bool hasID = ReadID(*o, objID);
        const bool subjectEqual = hasSubject && objSubject == subject;
        const bool idEqual = hasID && objID == id;
        // At least one of the two values must be equal. A must-match flag rejects an object only
        // if it has that value and it differs. With subjectMustMatch set, an object with the right
        // ID but another subject is dropped, while one with the right ID and no subject is
        // accepted.
        if ((!hasSubject || subjectEqual || !subjectMustMatch) &&
            (!hasID || idEqual || !idMustMatch) && (subjectEqual || idEqual))
            found.push_back(o.get());
    }
    return found;
}

TPKCS11Object* TPKCS11SessionInfo::GetObjectBySubjectOrID(TPKCS11ObjectType objectType,
                                                          const ByteString& subject,
                                                          const ByteString& id,
                                                          bool subjectMustMatch,
                                                          bool idMustMatch) const {
    const auto found =
        GetObjectsBySubjectOrID(objectType, subject, id, subjectMustMatch, idMustMatch);
    // With several matches, the earliest in the list wins.
    return found.empty() ? nullptr : found.front();
}

bool TPKCS11SessionInfo::GetTokenProp(int index) const {
    // The bounds are tested before the array is read, so an unknown index gives false.
    return index >= 0 && index < static_cast<int>(FTokenProps.size()) && FTokenProps[index];
}

} // namespace qr
