/*
 * Turns Cryptoki codes and call arguments into readable text and writes the log line for a
 * finished call. Two constant tables give attribute and mechanism codes their names, and a code
 * found in neither is shown in hexadecimal. The describing functions append to a string owned by
 * the caller, in a form that fits the Details argument of LogCall, which puts it after the
 * function name, result and time. Nothing here keeps state between calls.
 */
#include "pkcs11/PKCS11Trace.h"

#include "pkcs11/PKCS11Errors.h"
#include "platform/DiagnosticLog.h"

#include <cstdio>
#include <utility>

namespace qr {

namespace {

// The attributes the agent reads and writes, and those a helpdesk meets in
// templates of other tokens.
constexpr std::pair<CK_ATTRIBUTE_TYPE, const char*> kAttributeNames[] = {
    {CKA_CLASS, "CKA_CLASS"},
    {CKA_TOKEN, "CKA_TOKEN"},
    {CKA_PRIVATE, "CKA_PRIVATE"},
    {CKA_LABEL, "CKA_LABEL"},
    {CKA_APPLICATION, "CKA_APPLICATION"},
    {CKA_VALUE, "CKA_VALUE"},
    {CKA_OBJECT_ID, "CKA_OBJECT_ID"},
    {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE"},
    {CKA_ISSUER, "CKA_ISSUER"},
    {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER"},
    {CKA_TRUSTED, "CKA_TRUSTED"},
    {CKA_CERTIFICATE_CATEGORY, "CKA_CERTIFICATE_CATEGORY"},
    {CKA_KEY_TYPE, "CKA_KEY_TYPE"},
    {CKA_SUBJECT, "CKA_SUBJECT"},
    {CKA_ID, "CKA_ID"},
    {CKA_SENSITIVE, "CKA_SENSITIVE"},
    {CKA_ENCRYPT, "CKA_ENCRYPT"},
    {CKA_DECRYPT, "CKA_DECRYPT"},
    {CKA_WRAP, "CKA_WRAP"},
    {CKA_UNWRAP, "CKA_UNWRAP"},
    {CKA_SIGN, "CKA_SIGN"},
    {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER"},
    {CKA_VERIFY, "CKA_VERIFY"},
    {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER"},
    {CKA_DERIVE, "CKA_DERIVE"},
    {CKA_START_DATE, "CKA_START_DATE"},
    {CKA_END_DATE, "CKA_END_DATE"},
    {CKA_MODULUS, "CKA_MODULUS"},
    {CKA_MODULUS_BITS, "CKA_MODULUS_BITS"},
    {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT"},
    {CKA_PRIVATE_EXPONENT, "CKA_PRIVATE_EXPONENT"},
    {CKA_PRIME_1, "CKA_PRIME_1"},
    {CKA_PRIME_2, "CKA_PRIME_2"},
    {CKA_EXPONENT_1, "CKA_EXPONENT_1"},
    {CKA_EXPONENT_2, "CKA_EXPONENT_2"},
    {CKA_COEFFICIENT, "CKA_COEFFICIENT"},
    {CKA_EXTRACTABLE, "CKA_EXTRACTABLE"},
    {CKA_LOCAL, "CKA_LOCAL"},
    {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE"},
    {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE"},
    {CKA_KEY_GEN_MECHANISM, "CKA_KEY_GEN_MECHANISM"},
    {CKA_MODIFIABLE, "CKA_MODIFIABLE"},
    {CKA_ALWAYS_AUTHENTICATE, "CKA_ALWAYS_AUTHENTICATE"},
    {CKA_WRAP_WITH_TRUSTED, "CKA_WRAP_WITH_TRUSTED"},
};

// Searched from the top, like the attribute table. A mechanism needs no entry to be logged:
// without one, its line shows the number instead of the name.
constexpr std::pair<CK_MECHANISM_TYPE, const char*> kMechanismNames[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {CKM_RSA_PKCS, "CKM_RSA_PKCS"},
    {CKM_RSA_X_509, "CKM_RSA_X_509"},
    {CKM_MD5_RSA_PKCS, "CKM_MD5_RSA_PKCS"},
    {CKM_SHA1_RSA_PKCS, "CKM_SHA1_RSA_PKCS"},
    {CKM_RSA_PKCS_PSS, "CKM_RSA_PKCS_PSS"},
    {CKM_SHA256_RSA_PKCS, "CKM_SHA256_RSA_PKCS"},
    {CKM_SHA384_RSA_PKCS, "CKM_SHA384_RSA_PKCS"},
    {CKM_SHA512_RSA_PKCS, "CKM_SHA512_RSA_PKCS"},
    {CKM_SHA_1, "CKM_SHA_1"},
    {CKM_SHA256, "CKM_SHA256"},
};

} // namespace

// A linear search, cheap enough for a table this short. A vendor-defined type such as 0x80000001
// matches no entry and comes back as the text "0x80000001".
std::string AttributeTypeName(CK_ATTRIBUTE_TYPE Type) {
    for (const auto& [type, name] : kAttributeNames)
        if (type == Type)
            return name;
    return HexText(Type);
}

std::string MechanismName(CK_MECHANISM_TYPE Type) {
    for (const auto& [type, name] : kMechanismNames)
        if (type == Type)
            return name;
    return HexText(Type);
}

std::string VersionText(CK_VERSION Version) {
    // Both parts are single bytes, so the longest text is "255.255" and its terminator, 8
    // characters. The minor part is not padded: major 2 and minor 1 give "2.1".
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u", static_cast<unsigned>(Version.major),
                  static_cast<unsigned>(Version.minor));
    return text;
}

std::string HexText(unsigned long long Value) {
    // Room for "0x", the 16 digits of a 64-bit value and the terminator, 19 characters in all.
    // Zero gives "0x0".
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", Value);
    return text;
}

namespace trace {

// Appends to Out and never clears it; the leading space separates the list from whatever stands
// before it. A CKA_TOKEN of 1 byte and a CKA_ID of 20 give " [CKA_TOKEN:1 CKA_ID:20]". pValue is
// not touched, so no attribute value can reach the log.
void DescribeTemplate(std::string& Out, const CK_ATTRIBUTE* Template, unsigned long long Count) {
    Out += " [";
    // The count is the module's to honour; a template is never longer than
    // the few attributes the agent builds, so a larger count is shown, not read.
    constexpr unsigned long long kMostShown = 64;
    // A null template skips the loop whatever the count, which leaves empty brackets for a small
    // count.
    for (unsigned long long i = 0; Template && i < Count && i < kMostShown; ++i) {
        if (i > 0)
            Out += ' ';
        Out += AttributeTypeName(Template[i].type);
        Out += ':';
        // CK_UNAVAILABLE_INFORMATION after a failed read.
        Out += Template[i].ulValueLen == static_cast<CK_ULONG>(-1)
                   ? std::string("unavailable")
                   : std::to_string(static_cast<unsigned long long>(Template[i].ulValueLen));
    }
    // The number is the whole count, not the remainder: for 70 attributes the first 64 are listed,
    // then " ... 70 attributes".
    if (Count > kMostShown)
        Out.append(" ... ").append(std::to_string(Count)).append(" attributes");
    Out += ']';
}

// A null mechanism adds nothing. Only the type is named; the mechanism's parameter is left out.
void DescribeMechanism(std::string& Out, const CK_MECHANISM* Mechanism) {
    if (Mechanism)
        Out.append(" ").append(MechanismName(Mechanism->mechanism));
}

void LogCall(int FuncIndex, CK_RV Result, std::chrono::steady_clock::duration Took,
             const std::string& Details) {
    // Counted in fractional milliseconds, so short calls keep their detail: 1234 microseconds
    // become 1.234.
    const double ms = std::chrono::duration<double, std::milli>(Took).count();
    char time[32];
    std::snprintf(time, sizeof time, " %.3f ms", ms);
    // Both bounds are tested before the cast, since a negative index turned into size_t would
    // point far outside the name table.
    const char* function = FuncIndex >= 0 && FuncIndex < PKCS11_FUNC_COUNT
                               ? PKCS11_FuncNames[static_cast<std::size_t>(FuncIndex)]
                               : "UNKNOWN";
    // Every result at one level: answers such as CKR_TOKEN_NOT_PRESENT are a
    // slot's ordinary state; what failed the flow is said where it ends.
    diag::Info(std::string("Cryptoki ") + function + " " + GetPKCS11ErrorNameByCode(Result) + time +
               Details);
}

} // namespace trace

} // namespace qr
