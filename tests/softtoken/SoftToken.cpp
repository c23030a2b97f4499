// qr-soft-token: a software Cryptoki module with one token, for the tests.
//
// Its objects live in the folder named by QR_SOFT_TOKEN_DIR (one file,
// rewritten after every change, so they outlast the process). When the folder
// holds no token at C_Initialize, one initialised token is created, labelled
// QR_SOFT_TOKEN_LABEL ("qr-soft") with the user PIN QR_SOFT_TOKEN_PIN ("1234").
// RSA comes from libgcrypt, which Debian builds for Linux and for mingw-w64
// alike. It is a test component: the file keeps the private keys in the
// clear. Of the PIN it keeps only a salted hash, in the file and in memory, so
// that a search of the memory of the program using it finds the program's
// copies of the PIN, not the token's.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gcrypt.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <p11-kit/pkcs11.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Attributes = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// The one ID C_GetSlotList hands out; the slot calls the token offers answer any other with
// CKR_SLOT_ID_INVALID.
constexpr CK_SLOT_ID kSlot = 0;
constexpr CK_ULONG kMinKeyBits = 512;
constexpr CK_ULONG kMaxKeyBits = 4096;
// Reported by C_GetTokenInfo. C_Login does not look at the length; a PIN outside the range simply
// fails the comparison of hashes.
constexpr CK_ULONG kMinPin = 4, kMaxPin = 64;

// Values are kept as the raw bytes a template carries, so a CK_ULONG has the native width and byte
// order in memory, and a search can compare plain bytes.
struct Object {
    Attributes attrs;
    CK_SESSION_HANDLE session = 0; // a session object's session; 0 for token objects
};

// One open session with at most one search and one signing operation at a time: C_FindObjectsInit
// and C_SignInit refuse to start a second. Both end with the session.
struct Session {
    CK_FLAGS flags = 0;
    std::vector<CK_OBJECT_HANDLE> found; // C_FindObjects results not yet handed out
    bool finding = false;
    CK_OBJECT_HANDLE signKey = CK_INVALID_HANDLE; // a signing operation is active
    // Filled at once by C_Sign or piece by piece by C_SignUpdate, and emptied when FinishSign ends
    // the operation.
    Bytes signData;
};

// What the token file holds, with one difference: the object map also has the session objects,
// which Save leaves out.
struct Token {
    std::string label;
    std::string pinSalt;
    std::string pinHash; // SHA-256 of the salt and the PIN
    // Starts at 1 because 0 is CK_INVALID_HANDLE. It is saved with the token, so that handles
    // given out after a restart do not collide with those of stored objects.
    CK_ULONG nextHandle = 1;
    std::map<CK_OBJECT_HANDLE, Object> objects;
};

// The state of the whole library, to be touched only while lock is held. There is one login flag
// for all sessions, since PKCS#11 shares a login among the sessions of an application.
struct Module {
    std::mutex lock;
    bool initialised = false;
    std::filesystem::path file;
    Token token;
    bool loggedIn = false;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    // Not reset by C_Finalize, so a handle from before it does not name a new session after the
    // next C_Initialize.
    CK_SESSION_HANDLE nextSession = 1;
};

// Built on first use, whichever entry point comes first, and C++ makes that construction safe
// between threads.
Module& M() {
    static Module m;
    return m;
}

// ---------------------------------------------------------------- helpers

Bytes ULongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes BoolBytes(bool v) {
    return Bytes{static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)};
}

// Empty when the attribute is absent and also when its size is wrong; C_GenerateKeyPair tells the
// two apart with a second lookup. The bytes are copied out because a byte vector promises no
// alignment for a CK_ULONG.
std::optional<CK_ULONG> GetULong(const Attributes& a, CK_ATTRIBUTE_TYPE t) {
    auto it = a.find(t);
    if (it == a.end() || it->second.size() != sizeof(CK_ULONG))
        return std::nullopt;
    CK_ULONG v = 0;
    std::memcpy(&v, it->second.data(), sizeof v);
    return v;
}

// The fallback also answers for a value that is not exactly one byte long. A byte other than 0
// counts as true, not just CK_TRUE.
bool GetBool(const Attributes& a, CK_ATTRIBUTE_TYPE t, bool fallback) {
    auto it = a.find(t);
    if (it == a.end() || it->second.size() != 1)
        return fallback;
    return it->second[0] != CK_FALSE;
}

// PKCS#11 text fields are filled up with blanks and have no terminating zero. In a 32-byte label
// field, "qr-soft" becomes 7 letters and 25 blanks; longer text is cut at the width.
void Pad(CK_UTF8CHAR* field, std::size_t width, std::string_view text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// A label or PIN from the environment, as the UTF-8 that PKCS#11 speaks; on
// Windows not through the ANSI code page, which would lose letters.
std::string Env(const char* name, const char* fallback) {
#ifdef _WIN32
    // The names passed in are ASCII, so widening them byte by byte gives the right wide string.
    const std::wstring wideName(name, name + std::strlen(name));
    const wchar_t* v = _wgetenv(wideName.c_str());
    if (!v || !*v)
        return fallback;
    // A path takes the wide value and turns it into UTF-8. In C++20 that is a string of char8_t,
    // hence the copy into an ordinary string.
    const std::u8string utf8 = std::filesystem::path(v).u8string();
    return std::string(utf8.begin(), utf8.end());
#else
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
#endif
}

std::optional<std::filesystem::path> TokenFolder() {
#ifdef _WIN32
    const wchar_t* v = _wgetenv(L"QR_SOFT_TOKEN_DIR");
#else
    const char* v = std::getenv("QR_SOFT_TOKEN_DIR");
#endif
    // Unset and empty are the same, and there is no default folder: C_Initialize fails when this
    // returns nothing.
    if (!v || !*v)
        return std::nullopt;
    return std::filesystem::path(v);
}

// Attributes no caller ever reads: the private key's secret parts.
bool IsSecret(CK_ATTRIBUTE_TYPE t) {
    // C_GetAttributeValue withholds these types and C_SetAttributeValue refuses to change them.
    // The modulus and the public exponent are left out on purpose of the code's callers: they are
    // public values even on the private key object, and readers need them there.
    switch (t) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
        return true;
    default:
        return false;
    }
}

// Copies the values, so nothing kept here refers to the caller's memory after the call. A null
// pValue becomes an empty value, and a type given twice keeps the last one.
Attributes FromTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    Attributes a;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(tmpl[i].pValue);
        a[tmpl[i].type] = p ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
    }
    return a;
}

// ---------------------------------------------------------------- the file

void PutU64(std::string& out, std::uint64_t v) {
    // Lowest byte first on every machine: 0x0102 becomes 02 01 and six zero bytes. Reader::U64
    // puts them together the same way.
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// The length goes first, so a value may hold any bytes, zeros included, without an end mark.
void PutBytes(std::string& out, const void* data, std::size_t n) {
    PutU64(out, n);
    out.append(static_cast<const char*>(data), n);
}

// Attributes whose value is a CK_ULONG: 8 bytes in the file whatever the
// system's width (4 bytes on Windows), so both builds read one folder.
bool HoldsULong(CK_ATTRIBUTE_TYPE t) {
    // A type with a CK_ULONG value that is missing here would be stored in the writer's width, and
    // GetULong would reject it in a build with the other width.
    switch (t) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_MODULUS_BITS:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
        return true;
    default:
        return false;
    }
}

// Takes apart what PutU64 and PutBytes wrote. Each read first asks Need whether enough bytes are
// left, which throws if not; Load turns the exception into a plain false.
class Reader {
public:
    explicit Reader(std::string data) : data_(std::move(data)) {}
    std::uint64_t U64() {
        Need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        pos_ += 8;
        return v;
    }
    std::string Text() {
        const std::uint64_t n = U64();
        Need(n);
        std::string s = data_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    // Load insists on this, so bytes left over at the end spoil the file just as missing ones do.
    bool AtEnd() const { return pos_ == data_.size(); }

private:
    void Need(std::uint64_t n) const {
        // pos_ does not pass the size, so the subtraction cannot wrap. Testing pos_ + n instead
        // could overflow with a huge length from a damaged file and let it through.
        if (n > data_.size() - pos_)
            throw std::runtime_error("token file cut short");
    }
    std::string data_;
    std::size_t pos_ = 0;
};

// The first bytes of the file, which Load checks before it reads on. A change of the layout needs
// a change here, or files of the old layout would be misread. The array ends in a zero that is not
// written, hence sizeof kMagic - 1 in Load.
constexpr char kMagic[] = "qr-soft-token 2\n";

// Gives the 32 raw bytes of SHA-256 over the salt followed by the PIN, or an empty string when
// hashing fails. C_Initialize and C_Login must both come through here to get comparable values.
std::string PinHash(const std::string& salt, const void* pin, std::size_t len) {
    // Hashed from where they lie: no buffer of ours ever holds salt and PIN.
    gcry_buffer_t parts[2] = {};
    parts[0].size = parts[0].len = salt.size();
    // The casts are there because gcry_buffer_t has no const pointer; hashing only reads the data.
    parts[0].data = const_cast<char*>(salt.data());
    parts[1].size = parts[1].len = len;
    parts[1].data = const_cast<void*>(pin);
    std::string digest(32, '\0');
    if (gcry_md_hash_buffers(GCRY_MD_SHA256, 0, digest.data(), parts, 2) != 0)
        digest.clear();
    return digest;
}

// Writes the magic, label, salt, PIN hash, next handle and number of objects, then for each object
// its handle, its number of attributes and the pairs of type and value. Load reads in exactly this
// order, so the two have to change together.
bool Save(const Module& m) {
    std::string out(kMagic);
    PutBytes(out, m.token.label.data(), m.token.label.size());
    PutBytes(out, m.token.pinSalt.data(), m.token.pinSalt.size());
    PutBytes(out, m.token.pinHash.data(), m.token.pinHash.size());
    PutU64(out, m.token.nextHandle);
    // The number stands in front of the objects and must match what the next loop writes, so both
    // loops leave out session objects by the same test.
    std::size_t count = 0;
    for (const auto& [h, o] : m.token.objects)
        count += o.session == 0;
    PutU64(out, count);
    for (const auto& [h, o] : m.token.objects) {
        if (o.session != 0)
            continue;
        PutU64(out, h);
        PutU64(out, o.attrs.size());
        for (const auto& [t, v] : o.attrs) {
            PutU64(out, t);
            // On a system with 4-byte CK_ULONG, a value of 2048 is still written as length 8 and
            // then 2048 in eight bytes. A value of unexpected size takes the other branch and is
            // kept as it is.
            if (HoldsULong(t) && v.size() == sizeof(CK_ULONG)) {
                CK_ULONG value = 0;
                std::memcpy(&value, v.data(), sizeof value);
                PutU64(out, 8);
                PutU64(out, value);
            } else {
                PutBytes(out, v.data(), v.size());
            }
        }
    }
    // Written beside and renamed over, so a reader never sees half a file.
    const std::filesystem::path temp = m.file.string() + ".new";
    {
        // The block closes the stream before the rename, because Windows does not rename a file
        // that is still open this way.
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!f.write(out.data(), static_cast<std::streamsize>(out.size())))
            return false;
    }
    // Done while the file still has its temporary name, so that the restriction comes before the
    // final name.
    std::error_code ec;
    std::filesystem::permissions(
        temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
    std::filesystem::rename(temp, m.file, ec);
    return !ec;
}

// Reads into a Token of its own and moves it into the module once the last byte is accounted for,
// so a damaged file leaves m.token as it was.
bool Load(Module& m) {
    std::ifstream f(m.file, std::ios::binary);
    if (!f)
        return false;
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.rfind(kMagic, 0) != 0)
        return false;
    try {
        Reader r(data.substr(sizeof kMagic - 1));
        Token t;
        t.label = r.Text();
        t.pinSalt = r.Text();
        t.pinHash = r.Text();
        t.nextHandle = static_cast<CK_ULONG>(r.U64());
        const std::uint64_t count = r.U64();
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto h = static_cast<CK_OBJECT_HANDLE>(r.U64());
            Object& o = t.objects[h];
            const std::uint64_t n = r.U64();
            for (std::uint64_t k = 0; k < n; ++k) {
                const auto type = static_cast<CK_ATTRIBUTE_TYPE>(r.U64());
                const std::string v = r.Text();
                if (HoldsULong(type) && v.size() == 8) {
                    // Back from the file's eight bytes to this build's CK_ULONG, the form that
                    // GetULong and the byte comparison in C_FindObjectsInit expect.
                    std::uint64_t value = 0;
                    for (int i = 0; i < 8; ++i)
                        value |= std::uint64_t(static_cast<unsigned char>(v[i])) << (8 * i);
                    o.attrs[type] = ULongBytes(static_cast<CK_ULONG>(value));
                } else {
                    o.attrs[type] = Bytes(v.begin(), v.end());
                }
            }
        }
        if (!r.AtEnd())
            return false;
        m.token = std::move(t);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---------------------------------------------------------------- RSA

struct MpiDeleter {
    // With libgcrypt's numbers and expressions owned by unique_ptr, the early returns in the RSA
    // functions free whatever was made up to that point.
    void operator()(gcry_mpi_t p) const noexcept { gcry_mpi_release(p); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiDeleter>;
struct SexpDeleter {
    void operator()(gcry_sexp_t p) const noexcept { gcry_sexp_release(p); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

// The first call has no buffer and only tells the length, the second writes. The format is
// unsigned, highest byte first and without leading zeros, so the result can be shorter than the
// modulus; SignRSA makes up for that.
Bytes MpiBytes(gcry_mpi_t v) {
    std::size_t n = 0;
    gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, v);
    Bytes b(n);
    gcry_mpi_print(GCRYMPI_FMT_USG, b.data(), b.size(), &n, v);
    b.resize(n);
    return b;
}

// Null when libgcrypt cannot take the bytes, which SignRSA checks for all three of its numbers
// together.
Mpi BytesMpi(const Bytes& b) {
    gcry_mpi_t v = nullptr;
    if (gcry_mpi_scan(&v, GCRYMPI_FMT_USG, b.data(), b.size(), nullptr) != 0)
        return nullptr;
    return Mpi(v);
}

// Finds the sublist that starts with the name, such as (e ...), and reads element 1, the number
// after the name. Null when there is no such part.
Mpi Part(gcry_sexp_t key, const char* name) {
    Sexp s(gcry_sexp_find_token(key, name, 0));
    return Mpi(s ? gcry_sexp_nth_mpi(s.get(), 1, GCRYMPI_FMT_USG) : nullptr);
}

// Adds the numbers of a new key to both attribute sets, over any values the templates gave for
// them. All checks come before the first assignment, so a false return leaves both sets unchanged.
bool GenerateRSA(CK_ULONG bits, CK_ULONG exponent, Attributes& pub, Attributes& priv) {
    gcry_sexp_t params = nullptr;
    // The casts lose nothing: C_GenerateKeyPair lets through at most 4096 bits and an exponent of
    // at most four bytes.
    if (gcry_sexp_build(&params, nullptr, "(genkey (rsa (nbits %u) (rsa-use-e %u)))",
                        static_cast<unsigned>(bits), static_cast<unsigned>(exponent)) != 0)
        return false;
    Sexp p(params);
    gcry_sexp_t keyPair = nullptr;
    if (gcry_pk_genkey(&keyPair, p.get()) != 0)
        return false;
    Sexp key(keyPair);
    Sexp privateKey(gcry_sexp_find_token(key.get(), "private-key", 0));
    if (!privateKey)
        return false;
    Mpi n = Part(privateKey.get(), "n"), e = Part(privateKey.get(), "e"),
        d = Part(privateKey.get(), "d"), pp = Part(privateKey.get(), "p"),
        q = Part(privateKey.get(), "q");
    if (!n || !e || !d || !pp || !q)
        return false;
    // The exponent is read back from the finished key, not copied from the request. The private
    // key gets the modulus as well, because SignRSA and FinishSign look for it there.
    const Bytes modulus = MpiBytes(n.get()), publicExponent = MpiBytes(e.get());
    pub[CKA_MODULUS] = priv[CKA_MODULUS] = modulus;
    pub[CKA_PUBLIC_EXPONENT] = priv[CKA_PUBLIC_EXPONENT] = publicExponent;
    pub[CKA_MODULUS_BITS] = ULongBytes(bits);
    priv[CKA_PRIVATE_EXPONENT] = MpiBytes(d.get());
    priv[CKA_PRIME_1] = MpiBytes(pp.get());
    priv[CKA_PRIME_2] = MpiBytes(q.get());
    return true;
}

// PKCS #1 v1.5 signature (block type 1) of data that the caller has already
// wrapped (a DigestInfo, as CKM_RSA_PKCS takes it).
CK_RV SignRSA(const Attributes& key, const Bytes& data, Bytes& out) {
    // Modulus and private exponent are all the calculation uses; the primes are stored but not
    // needed for it.
    const auto n = key.find(CKA_MODULUS), d = key.find(CKA_PRIVATE_EXPONENT);
    if (n == key.end() || d == key.end())
        return CKR_KEY_TYPE_INCONSISTENT;
    const std::size_t k = n->second.size();
    // The 11 bytes are 00 01, at least eight bytes FF, and the 00 before the data. With a 1024-bit
    // key k is 128, which leaves room for 117 bytes; a DigestInfo with SHA-256 has 51.
    if (data.size() + 11 > k)
        return CKR_DATA_LEN_RANGE;
    // With k = 128 and 51 bytes of data: 00 01 at the front, FF from 2 to 75, 00 at 128 - 51 - 1 =
    // 76, and the data from 77 to 127.
    Bytes em(k, 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), em.end() - static_cast<std::ptrdiff_t>(data.size()));
    Mpi m = BytesMpi(em), modulus = BytesMpi(n->second), exponent = BytesMpi(d->second);
    if (!m || !modulus || !exponent)
        return CKR_GENERAL_ERROR;
    Mpi s(gcry_mpi_new(0));
    gcry_mpi_powm(s.get(), m.get(), exponent.get(), modulus.get());
    const Bytes raw = MpiBytes(s.get());
    // A signature has to be exactly as long as the modulus, but MpiBytes drops leading zeros. A
    // result of 127 bytes under a 128-byte modulus gets one zero in front.
    out.assign(k - raw.size(), 0);
    out.insert(out.end(), raw.begin(), raw.end());
    return CKR_OK;
}

// ---------------------------------------------------------------- checks

bool Visible(const Module& m, const Object& o) {
    // An object without CKA_PRIVATE counts as public. The login is looked up each time, so logging
    // out hides private objects at once without touching them.
    return m.loggedIn || !GetBool(o.attrs, CKA_PRIVATE, false);
}

Session* FindSession(Module& m, CK_SESSION_HANDLE h) {
    auto it = m.sessions.find(h);
    return it == m.sessions.end() ? nullptr : &it->second;
}

// A hidden private object and a handle that does not exist give the same null, so callers answer
// both alike. The pointer leads into the map and is good until that object is erased.
Object* FindObject(Module& m, CK_OBJECT_HANDLE h) {
    auto it = m.token.objects.find(h);
    return it == m.token.objects.end() || !Visible(m, it->second) ? nullptr : &it->second;
}

// Adds an object; token objects need a read/write session and, when private,
// the user's login.
CK_RV AddObject(Module& m, CK_SESSION_HANDLE sh, const Session& s, Attributes attrs,
                CK_OBJECT_HANDLE& handle) {
    const bool onToken = GetBool(attrs, CKA_TOKEN, false);
    if (onToken && !(s.flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    if (GetBool(attrs, CKA_PRIVATE, false) && !m.loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    // Taken after the checks, so a refused object uses up no handle and leaves nothing in the map.
    // Nothing is written here: the caller persists, which lets C_GenerateKeyPair add two objects
    // and write the file once.
    handle = m.token.nextHandle++;
    Object& o = m.token.objects[handle];
    o.attrs = std::move(attrs);
    o.session = onToken ? 0 : sh;
    return CKR_OK;
}

CK_RV Persist(const Module& m) {
    return Save(m) ? CKR_OK : CKR_DEVICE_ERROR;
}

// Declares m and guard right in the calling function, so the lock is held until that function
// returns; braces around the macro would release it at once. The mutex is not recursive, so an
// entry point that uses this must not call another that does. The semicolon at the place of use
// completes the return.
#define LOCKED                                                                                     \
    Module& m = M();                                                                               \
    std::lock_guard<std::mutex> guard(m.lock);                                                     \
    if (!m.initialised)                                                                            \
    return CKR_CRYPTOKI_NOT_INITIALIZED

// Adds s, a pointer into m.sessions that is good until the session is erased. LOCKED has to come
// first, since the map may be read only under the lock.
#define SESSION(h)                                                                                 \
    LOCKED;                                                                                        \
    Session* s = FindSession(m, h);                                                                \
    if (!s)                                                                                        \
    return CKR_SESSION_HANDLE_INVALID

// Declared early because C_GetFunctionList needs it, while its body needs all the entry points
// defined in between.
CK_FUNCTION_LIST& List();

} // namespace

extern "C" {

// Goes from the arguments through libgcrypt and the folder to the token, which is loaded or newly
// made. The initialised flag is set last, so after an error return the other calls still answer
// CKR_CRYPTOKI_NOT_INITIALIZED and the caller may try again.
CK_RV C_Initialize(CK_VOID_PTR args) {
    Module& m = M();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.initialised)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (args) {
        const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
        if (a->pReserved)
            return CKR_ARGUMENTS_BAD;
        // PKCS#11 wants either all four mutex functions or none, so a count between 1 and 3 is a
        // bad argument.
        const int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                          (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
        if (given != 0 && given != 4)
            return CKR_ARGUMENTS_BAD;
        // Our own locks serve, whether or not the caller offers its own.
    }
    // libgcrypt's set-up belongs to the process, not to the module: it is skipped after C_Finalize
    // and a second C_Initialize, and when the calling program has already done it.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        if (!gcry_check_version(GCRYPT_VERSION))
            return CKR_GENERAL_ERROR;
        // libgcrypt's notes (its Windows entropy gatherer has some) would go
        // to the calling program's standard error.
        gcry_set_log_handler([](void*, int, const char*, va_list) {}, nullptr);
        // libgcrypt wants this before INITIALIZATION_FINISHED. Without it the library would look
        // for a pool of secure memory, which nothing here sets up.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    const auto folder = TokenFolder();
    if (!folder)
        return CKR_GENERAL_ERROR;
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    m.file = *folder / "token.bin";
    if (!std::filesystem::exists(m.file)) {
        m.token = Token{};
        m.token.label = Env("QR_SOFT_TOKEN_LABEL", "qr-soft");
        std::string pin = Env("QR_SOFT_TOKEN_PIN", "1234");
        m.token.pinSalt.resize(16);
        // A salt has to differ between tokens but is no secret, so the nonce generator is enough.
        gcry_create_nonce(m.token.pinSalt.data(), m.token.pinSalt.size());
        m.token.pinHash = PinHash(m.token.pinSalt, pin.data(), pin.size());
        std::fill(pin.begin(), pin.end(), '\0');
        if (!Save(m))
            return CKR_GENERAL_ERROR;
    } else if (!Load(m)) {
        return CKR_GENERAL_ERROR;
    }
    m.loggedIn = false;
    m.sessions.clear();
    m.initialised = true;
    return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    LOCKED;
    m.initialised = false;
    m.sessions.clear();
    m.loggedIn = false;
    // Session objects are gone with this. Token objects were written when they changed, and the
    // next C_Initialize reads them back from the file.
    m.token = Token{};
    return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR info) {
    LOCKED;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = CK_INFO{};
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Quorvel Riza tests");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "qr-soft-token");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list)
        return CKR_ARGUMENTS_BAD;
    *list = &List();
    return CKR_OK;
}

// The unnamed flag asks for slots with a token only, which makes no difference, as the one slot
// has its token at all times. A null slots pointer asks for the number; a count that is too small
// is corrected before the error returns.
CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    LOCKED;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    if (slots) {
        if (*count < 1) {
            *count = 1;
            return CKR_BUFFER_TOO_SMALL;
        }
        slots[0] = kSlot;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    LOCKED;
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = CK_SLOT_INFO{};
    Pad(info->slotDescription, sizeof info->slotDescription, "qr-soft-token slot");
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Quorvel Riza tests");
    info->flags = CKF_TOKEN_PRESENT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    LOCKED;
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = CK_TOKEN_INFO{};
    Pad(info->label, sizeof info->label, m.token.label);
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Quorvel Riza tests");
    Pad(info->model, sizeof info->model, "qr-soft-token");
    Pad(info->serialNumber, sizeof info->serialNumber, "0000000000000001");
    // CKF_LOGIN_REQUIRED tells callers to log in first: without it private objects stay hidden and
    // C_GenerateKeyPair refuses.
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = m.sessions.size();
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = static_cast<CK_ULONG>(
        std::count_if(m.sessions.begin(), m.sessions.end(),
                      [](const auto& s) { return (s.second.flags & CKF_RW_SESSION) != 0; }));
    info->ulMaxPinLen = kMaxPin;
    info->ulMinPinLen = kMinPin;
    // The token counts no memory, and 0 would tell the caller that it is full.
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    // No flag announces a clock, so the time is left blank; blanks rather than zeros, as in the
    // other text fields.
    Pad(info->utcTime, sizeof info->utcTime, "");
    return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    LOCKED;
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    // C_GetMechanismInfo, C_GenerateKeyPair and C_SignInit test for these types on their own, so a
    // new mechanism has to be added there too.
    const CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS};
    const CK_ULONG n = std::size(mechanisms);
    if (list) {
        if (*count < n) {
            *count = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(std::begin(mechanisms), std::end(mechanisms), list);
    }
    *count = n;
    return CKR_OK;
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    LOCKED;
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    // The flags name the one operation each mechanism serves here; verifying and encrypting are
    // refused in the function list.
    if (type == CKM_RSA_PKCS_KEY_PAIR_GEN)
        *info = {kMinKeyBits, kMaxKeyBits, CKF_GENERATE_KEY_PAIR};
    else if (type == CKM_RSA_PKCS)
        *info = {kMinKeyBits, kMaxKeyBits, CKF_SIGN};
    else
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR session) {
    LOCKED;
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    // PKCS#11 keeps this flag from its early days and requires it in each call, with this very
    // error when it is missing.
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!session)
        return CKR_ARGUMENTS_BAD;
    const CK_SESSION_HANDLE h = m.nextSession++;
    // Other bits are dropped, since C_GetSessionInfo hands the stored flags back to the caller.
    m.sessions[h].flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    *session = h;
    return CKR_OK;
}

namespace {
// Erases the session together with the objects it made. Session handles start at 1, so h does not
// match the 0 of token objects, and as session objects are not in the file, nothing has to be
// saved. When the last session goes the login ends with it, as PKCS#11 demands.
void DropSession(Module& m, CK_SESSION_HANDLE h) {
    m.sessions.erase(h);
    for (auto it = m.token.objects.begin(); it != m.token.objects.end();)
        it = it->second.session == h ? m.token.objects.erase(it) : std::next(it);
    if (m.sessions.empty())
        m.loggedIn = false;
}
} // namespace

CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
    SESSION(h);
    (void)s;
    DropSession(m, h);
    return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
    LOCKED;
    if (slot != kSlot)
        return CKR_SLOT_ID_INVALID;
    // One by one through DropSession, so that session objects and the login go too. The handle is
    // passed by value, as the map entry it comes from is erased inside.
    while (!m.sessions.empty())
        DropSession(m, m.sessions.begin()->first);
    return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    SESSION(h);
    if (!info)
        return CKR_ARGUMENTS_BAD;
    const bool rw = (s->flags & CKF_RW_SESSION) != 0;
    info->slotID = kSlot;
    // There is no state for the security officer, because C_Login does not let that user in.
    info->state = m.loggedIn ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                             : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
    info->flags = s->flags;
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    SESSION(h);
    (void)s;
    // No security officer's PIN exists here, so each attempt is answered like a wrong PIN. Other
    // user types are rejected as unknown.
    if (user != CKU_USER)
        return user == CKU_SO ? CKR_PIN_INCORRECT : CKR_USER_TYPE_INVALID;
    if (m.loggedIn)
        return CKR_USER_ALREADY_LOGGED_IN;
    if (!pin && len > 0)
        return CKR_ARGUMENTS_BAD;
    // Compared in full whatever the first difference, so the time taken does
    // not tell how much of a guess was right.
    const std::string got = PinHash(m.token.pinSalt, pin, len);
    const std::string& want = m.token.pinHash;
    // The lengths go in first: if hashing the guess failed, got would be empty and the loop would
    // not run, but 32 ^ 0 = 32 still makes the result differ.
    unsigned diff = static_cast<unsigned>(want.size() ^ got.size());
    // Each byte that differs sets bits in diff, and the OR does not clear them again, so the loop
    // needs no early exit.
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
        diff |= static_cast<unsigned>(got[i] ^ want[i]);
    if (diff != 0)
        return CKR_PIN_INCORRECT;
    m.loggedIn = true;
    return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE h) {
    SESSION(h);
    (void)s;
    if (!m.loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    // Nothing is removed: private objects drop out of sight through Visible, and a signing
    // operation begun with one fails in FinishSign.
    m.loggedIn = false;
    return CKR_OK;
}

CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object) {
    SESSION(h);
    if (!object || (!tmpl && count > 0))
        return CKR_ARGUMENTS_BAD;
    Attributes attrs = FromTemplate(tmpl, count);
    // The class is the one attribute demanded; the others are stored as the caller gave them.
    if (!GetULong(attrs, CKA_CLASS))
        return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = AddObject(m, h, *s, std::move(attrs), *object);
    // A session object changes nothing in the file, so the write is left out for it.
    if (rv == CKR_OK && m.token.objects[*object].session == 0)
        rv = Persist(m);
    return rv;
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    SESSION(h);
    Object* o = FindObject(m, object);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    // Noted before the erase, after which o must not be used.
    const bool onToken = o->session == 0;
    if (onToken && !(s->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    m.token.objects.erase(object);
    return onToken ? Persist(m) : CKR_OK;
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    SESSION(h);
    (void)s;
    const Object* o = FindObject(m, object);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!size)
        return CKR_ARGUMENTS_BAD;
    // The sum of the value lengths, without types or handles: a measure for comparing objects, not
    // the space taken in the file.
    CK_ULONG total = 0;
    for (const auto& [t, v] : o->attrs)
        total += static_cast<CK_ULONG>(v.size());
    *size = total;
    return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count) {
    SESSION(h);
    (void)s;
    const Object* o = FindObject(m, object);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!tmpl && count > 0)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    // Goes through the whole template even after an error, as PKCS#11 asks, so the caller gets
    // each value that can be had. An entry that fails is marked with the length
    // CK_UNAVAILABLE_INFORMATION.
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        const auto it = o->attrs.find(a.type);
        // Comes before the test for a null pValue, so that not even the length of a secret part is
        // told.
        if (IsSecret(a.type) && it != o->attrs.end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (it == o->attrs.end()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // Keeps an error already set by an earlier entry; a missing type is the mildest of the
            // three.
            if (rv == CKR_OK)
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!a.pValue) {
            // A length query: the caller comes back with a buffer of this size.
            a.ulValueLen = static_cast<CK_ULONG>(it->second.size());
        } else if (a.ulValueLen < it->second.size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::copy(it->second.begin(), it->second.end(), static_cast<std::uint8_t*>(a.pValue));
            a.ulValueLen = static_cast<CK_ULONG>(it->second.size());
        }
    }
    return rv;
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count) {
    SESSION(h);
    Object* o = FindObject(m, object);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!tmpl && count > 0)
        return CKR_ARGUMENTS_BAD;
    if (o->session == 0 && !(s->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    const Attributes changes = FromTemplate(tmpl, count);
    // All types are checked before the first one is changed, so a refused template leaves the
    // object as it was. The listed types decide what an object is, where it lives and who sees it,
    // which is settled when it is made.
    for (const auto& [t, v] : changes)
        if (IsSecret(t) || t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_TOKEN ||
            t == CKA_PRIVATE)
            return CKR_ATTRIBUTE_READ_ONLY;
    for (const auto& [t, v] : changes)
        o->attrs[t] = v;
    return o->session == 0 ? Persist(m) : CKR_OK;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    SESSION(h);
    if (s->finding)
        return CKR_OPERATION_ACTIVE;
    if (!tmpl && count > 0)
        return CKR_ARGUMENTS_BAD;
    // The matching handles are gathered here once, and C_FindObjects just deals them out, so an
    // object added later does not turn up in a running search.
    const Attributes wanted = FromTemplate(tmpl, count);
    s->found.clear();
    for (const auto& entry : m.token.objects) {
        // Not a structured binding: clang before 16 cannot capture one.
        const auto& o = entry.second;
        // Session objects are listed only for the session that made them.
        if (!Visible(m, o) || (o.session != 0 && o.session != h))
            continue;
        // Each wanted attribute must be present with the same bytes. An empty template matches all
        // visible objects, as all_of is true for an empty range.
        const bool match = std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) {
            const auto it = o.attrs.find(w.first);
            return it != o.attrs.end() && it->second == w.second;
        });
        if (match)
            s->found.push_back(entry.first);
    }
    s->finding = true;
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                    CK_ULONG_PTR count) {
    SESSION(h);
    if (!s->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!count || (!objects && max > 0))
        return CKR_ARGUMENTS_BAD;
    // With five handles found and max 2, the calls give 2, 2 and 1. The next gives 0, by which the
    // caller knows that the search is exhausted; it stays open until C_FindObjectsFinal.
    const CK_ULONG n = std::min<CK_ULONG>(max, static_cast<CK_ULONG>(s->found.size()));
    std::copy_n(s->found.begin(), n, objects);
    s->found.erase(s->found.begin(), s->found.begin() + n);
    *count = n;
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
    SESSION(h);
    if (!s->finding)
        return CKR_OPERATION_NOT_INITIALIZED;
    s->finding = false;
    s->found.clear();
    return CKR_OK;
}

// Checks the templates, fills in what they leave open, makes the key and adds the two objects. The
// new numbers go into the same attribute sets as the templates, so labels and IDs given by the
// caller stay with the keys.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR pubTmpl,
                        CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                        CK_OBJECT_HANDLE_PTR pubKey, CK_OBJECT_HANDLE_PTR privKey) {
    SESSION(h);
    if (!mechanism || !pubKey || !privKey || (!pubTmpl && pubCount > 0) ||
        (!privTmpl && privCount > 0))
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    if (!m.loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    Attributes pub = FromTemplate(pubTmpl, pubCount);
    Attributes priv = FromTemplate(privTmpl, privCount);
    const auto bits = GetULong(pub, CKA_MODULUS_BITS);
    // A size that is there but has the wrong length is an invalid value; one that is not there
    // makes the template incomplete.
    if (!bits)
        return pub.count(CKA_MODULUS_BITS) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE;
    if (*bits < kMinKeyBits || *bits > kMaxKeyBits)
        return CKR_KEY_SIZE_RANGE;
    CK_ULONG exponent = 65537;
    // An absent or empty exponent leaves 65537. A given one has its highest byte first: 01 00 01
    // becomes 1, then 256, then 65537. Four bytes are the limit because CK_ULONG has no more on
    // Windows.
    if (auto e = pub.find(CKA_PUBLIC_EXPONENT); e != pub.end() && !e->second.empty()) {
        if (e->second.size() > 4)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        exponent = 0;
        for (std::uint8_t b : e->second)
            exponent = exponent << 8 | b;
        // An even exponent shares the factor 2 with p - 1 and has no inverse, and 1 would leave
        // the data unchanged, so 3 is the smallest that works.
        if (exponent < 3 || exponent % 2 == 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Assigned, not filled in: class, key type and origin follow from the call itself, whatever
    // the templates say.
    pub[CKA_CLASS] = ULongBytes(CKO_PUBLIC_KEY);
    priv[CKA_CLASS] = ULongBytes(CKO_PRIVATE_KEY);
    pub[CKA_KEY_TYPE] = priv[CKA_KEY_TYPE] = ULongBytes(CKK_RSA);
    pub[CKA_LOCAL] = priv[CKA_LOCAL] = BoolBytes(true);
    // What the templates leave open, answered as a token without those uses would.
    for (auto [type, value] : {std::pair{CKA_TOKEN, false},
                               {CKA_MODIFIABLE, true},
                               {CKA_DERIVE, false},
                               {CKA_ENCRYPT, true},
                               {CKA_VERIFY, true},
                               {CKA_VERIFY_RECOVER, false},
                               {CKA_WRAP, false}})
        pub.emplace(type, BoolBytes(value));
    // emplace does nothing when the type is already there, so a value from the template wins over
    // the default. The first entry spells out std::pair to give the whole list its type.
    for (auto [type, value] : {std::pair{CKA_TOKEN, false},
                               {CKA_MODIFIABLE, true},
                               {CKA_DERIVE, false},
                               {CKA_DECRYPT, false},
                               {CKA_SIGN_RECOVER, false},
                               {CKA_UNWRAP, false},
                               {CKA_ALWAYS_AUTHENTICATE, false}})
        priv.emplace(type, BoolBytes(value));
    if (!priv.count(CKA_PRIVATE))
        priv[CKA_PRIVATE] = BoolBytes(true);
    if (!priv.count(CKA_SENSITIVE))
        priv[CKA_SENSITIVE] = BoolBytes(true);
    // Set over the template's value, because the token has no way to give out a private key:
    // C_WrapKey is refused and the secret parts are withheld.
    priv[CKA_EXTRACTABLE] = BoolBytes(false);
    // The key has just been made, so its history is the same as its present state.
    priv[CKA_ALWAYS_SENSITIVE] = priv[CKA_SENSITIVE];
    priv[CKA_NEVER_EXTRACTABLE] = BoolBytes(true);
    if (!priv.count(CKA_SIGN))
        priv[CKA_SIGN] = BoolBytes(true);
    // Placed after the checks of size and exponent, because finding primes is the slow part of the
    // call.
    if (!GenerateRSA(*bits, exponent, pub, priv))
        return CKR_FUNCTION_FAILED;
    CK_RV rv = AddObject(m, h, *s, std::move(pub), *pubKey);
    if (rv != CKR_OK)
        return rv;
    rv = AddObject(m, h, *s, std::move(priv), *privKey);
    // Can happen after the public key went in, for example when the templates ask for a public
    // session object and a private token object in a read-only session. Taking the public key out
    // again avoids half a pair; the file has not been written yet.
    if (rv != CKR_OK) {
        m.token.objects.erase(*pubKey);
        return rv;
    }
    return Persist(m);
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    SESSION(h);
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    // signKey is the mark of a running operation, so a second one has to wait until FinishSign has
    // reset it.
    if (s->signKey != CK_INVALID_HANDLE)
        return CKR_OPERATION_ACTIVE;
    if (mechanism->mechanism != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    const Object* o = FindObject(m, key);
    if (!o)
        return CKR_KEY_HANDLE_INVALID;
    // An absent attribute gives an empty optional, which is not equal to the constant, so
    // incomplete objects are refused as well.
    if (GetULong(o->attrs, CKA_CLASS) != CKO_PRIVATE_KEY ||
        GetULong(o->attrs, CKA_KEY_TYPE) != CKK_RSA)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!GetBool(o->attrs, CKA_SIGN, false))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // Just the handle is kept, not a pointer, because the object may be destroyed before the
    // signature is made; FinishSign looks it up again.
    s->signKey = key;
    s->signData.clear();
    return CKR_OK;
}

namespace {
// Ends the signing operation unless the caller only asked for the length.
CK_RV FinishSign(Module& m, Session& s, CK_BYTE_PTR signature, CK_ULONG_PTR len) {
    // Fails when the key was destroyed or the user logged out since C_SignInit, which then ends
    // the operation.
    const Object* o = FindObject(m, s.signKey);
    // The returns that go through this end the operation. The two that do not, the length query
    // and the buffer that is too small, leave it open so that the caller can repeat the call.
    auto end = [&](CK_RV rv) {
        s.signKey = CK_INVALID_HANDLE;
        s.signData.clear();
        return rv;
    };
    if (!o)
        return end(CKR_KEY_HANDLE_INVALID);
    if (!len)
        return end(CKR_ARGUMENTS_BAD);
    // The signature has the length of the modulus, so the size is known without signing.
    const CK_ULONG k = static_cast<CK_ULONG>(o->attrs.at(CKA_MODULUS).size());
    if (!signature) {
        *len = k;
        return CKR_OK;
    }
    if (*len < k) {
        *len = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    Bytes out;
    const CK_RV rv = SignRSA(o->attrs, s.signData, out);
    if (rv == CKR_OK) {
        std::copy(out.begin(), out.end(), signature);
        *len = static_cast<CK_ULONG>(out.size());
    }
    return end(rv);
}
} // namespace

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLen) {
    SESSION(h);
    if (s->signKey == CK_INVALID_HANDLE)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!data && len > 0)
        return CKR_ARGUMENTS_BAD;
    // Replaces the data instead of adding to it: a caller who first asks for the length passes the
    // same data again, and it must not be signed twice over.
    s->signData.assign(data, data + len);
    return FinishSign(m, *s, signature, signatureLen);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
    SESSION(h);
    if (s->signKey == CK_INVALID_HANDLE)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!part && len > 0)
        return CKR_ARGUMENTS_BAD;
    // Kept whole until the end, since CKM_RSA_PKCS signs the data itself and not a running hash.
    // Too much of it is noticed when SignRSA compares the length with the key.
    s->signData.insert(s->signData.end(), part, part + len);
    return CKR_OK;
}

CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR signature, CK_ULONG_PTR len) {
    SESSION(h);
    if (s->signKey == CK_INVALID_HANDLE)
        return CKR_OPERATION_NOT_INITIALIZED;
    // The gathered data survives a length query, so a second C_SignFinal with a buffer signs the
    // same input.
    return FinishSign(m, *s, signature, len);
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    SESSION(h);
    (void)s;
    if (!out && len > 0)
        return CKR_ARGUMENTS_BAD;
    gcry_randomize(out, len, GCRY_STRONG_RANDOM);
    return CKR_OK;
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
    SESSION(h);
    (void)s;
    // libgcrypt gathers its own entropy, so a caller's seed is turned down. Unlike the entries
    // made by Refused, this one checks the session first.
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
}

} // extern "C"

namespace {

// Every entry point the token does not offer answers CKR_FUNCTION_NOT_SUPPORTED.
template <typename Fn> struct Refused;
// Takes the parameter list out of the type of a function pointer, so Call fits its entry in the
// table exactly, without a stub written by hand for each function.
template <typename... Args> struct Refused<CK_RV (*)(Args...)> {
    static CK_RV Call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

// Filled once, on the first call, and static, so the pointer a caller got from C_GetFunctionList
// stays good. It takes no lock and needs no C_Initialize, because callers fetch the list before
// they can initialise the module.
CK_FUNCTION_LIST& List() {
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST l{};
        l.version = {2, 40};
        l.C_Initialize = C_Initialize;
        l.C_Finalize = C_Finalize;
        l.C_GetInfo = C_GetInfo;
        l.C_GetFunctionList = C_GetFunctionList;
        l.C_GetSlotList = C_GetSlotList;
        l.C_GetSlotInfo = C_GetSlotInfo;
        l.C_GetTokenInfo = C_GetTokenInfo;
        // decltype reads the type from the entry being filled. To offer one of these functions,
        // its Refused line is replaced by the real one; leaving an entry null would crash callers
        // that rely on a full table.
        l.C_WaitForSlotEvent = Refused<decltype(l.C_WaitForSlotEvent)>::Call;
        l.C_GetMechanismList = C_GetMechanismList;
        l.C_GetMechanismInfo = C_GetMechanismInfo;
        l.C_InitToken = Refused<decltype(l.C_InitToken)>::Call;
        l.C_InitPIN = Refused<decltype(l.C_InitPIN)>::Call;
        l.C_SetPIN = Refused<decltype(l.C_SetPIN)>::Call;
        l.C_OpenSession = C_OpenSession;
        l.C_CloseSession = C_CloseSession;
        l.C_CloseAllSessions = C_CloseAllSessions;
        l.C_GetSessionInfo = C_GetSessionInfo;
        l.C_GetOperationState = Refused<decltype(l.C_GetOperationState)>::Call;
        l.C_SetOperationState = Refused<decltype(l.C_SetOperationState)>::Call;
        l.C_Login = C_Login;
        l.C_Logout = C_Logout;
        l.C_CreateObject = C_CreateObject;
        l.C_CopyObject = Refused<decltype(l.C_CopyObject)>::Call;
        l.C_DestroyObject = C_DestroyObject;
        l.C_GetObjectSize = C_GetObjectSize;
        l.C_GetAttributeValue = C_GetAttributeValue;
        l.C_SetAttributeValue = C_SetAttributeValue;
        l.C_FindObjectsInit = C_FindObjectsInit;
        l.C_FindObjects = C_FindObjects;
        l.C_FindObjectsFinal = C_FindObjectsFinal;
        // Encryption, decryption and hashing are refused throughout, which agrees with the flags
        // in C_GetMechanismInfo.
        l.C_EncryptInit = Refused<decltype(l.C_EncryptInit)>::Call;
        l.C_Encrypt = Refused<decltype(l.C_Encrypt)>::Call;
        l.C_EncryptUpdate = Refused<decltype(l.C_EncryptUpdate)>::Call;
        l.C_EncryptFinal = Refused<decltype(l.C_EncryptFinal)>::Call;
        l.C_DecryptInit = Refused<decltype(l.C_DecryptInit)>::Call;
        l.C_Decrypt = Refused<decltype(l.C_Decrypt)>::Call;
        l.C_DecryptUpdate = Refused<decltype(l.C_DecryptUpdate)>::Call;
        l.C_DecryptFinal = Refused<decltype(l.C_DecryptFinal)>::Call;
        l.C_DigestInit = Refused<decltype(l.C_DigestInit)>::Call;
        l.C_Digest = Refused<decltype(l.C_Digest)>::Call;
        l.C_DigestUpdate = Refused<decltype(l.C_DigestUpdate)>::Call;
        l.C_DigestKey = Refused<decltype(l.C_DigestKey)>::Call;
        l.C_DigestFinal = Refused<decltype(l.C_DigestFinal)>::Call;
        l.C_SignInit = C_SignInit;
        l.C_Sign = C_Sign;
        l.C_SignUpdate = C_SignUpdate;
        l.C_SignFinal = C_SignFinal;
        l.C_SignRecoverInit = Refused<decltype(l.C_SignRecoverInit)>::Call;
        l.C_SignRecover = Refused<decltype(l.C_SignRecover)>::Call;
        // Verifying takes just the public key, whose modulus and exponent a caller can read with
        // C_GetAttributeValue and use elsewhere.
        l.C_VerifyInit = Refused<decltype(l.C_VerifyInit)>::Call;
        l.C_Verify = Refused<decltype(l.C_Verify)>::Call;
        l.C_VerifyUpdate = Refused<decltype(l.C_VerifyUpdate)>::Call;
        l.C_VerifyFinal = Refused<decltype(l.C_VerifyFinal)>::Call;
        l.C_VerifyRecoverInit = Refused<decltype(l.C_VerifyRecoverInit)>::Call;
        l.C_VerifyRecover = Refused<decltype(l.C_VerifyRecover)>::Call;
        l.C_DigestEncryptUpdate = Refused<decltype(l.C_DigestEncryptUpdate)>::Call;
        l.C_DecryptDigestUpdate = Refused<decltype(l.C_DecryptDigestUpdate)>::Call;
        l.C_SignEncryptUpdate = Refused<decltype(l.C_SignEncryptUpdate)>::Call;
        l.C_DecryptVerifyUpdate = Refused<decltype(l.C_DecryptVerifyUpdate)>::Call;
        l.C_GenerateKey = Refused<decltype(l.C_GenerateKey)>::Call;
        l.C_GenerateKeyPair = C_GenerateKeyPair;
        l.C_WrapKey = Refused<decltype(l.C_WrapKey)>::Call;
        l.C_UnwrapKey = Refused<decltype(l.C_UnwrapKey)>::Call;
        l.C_DeriveKey = Refused<decltype(l.C_DeriveKey)>::Call;
        l.C_SeedRandom = C_SeedRandom;
        l.C_GenerateRandom = C_GenerateRandom;
        l.C_GetFunctionStatus = Refused<decltype(l.C_GetFunctionStatus)>::Call;
        l.C_CancelFunction = Refused<decltype(l.C_CancelFunction)>::Call;
        return l;
    }();
    return list;
}

} // namespace
