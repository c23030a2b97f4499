// What the diagnostics log says of each Cryptoki call: the function, its
// result, how long it took, and the shape of its templates and mechanism.
// Only attribute types and lengths are described, never a value: a template
// may carry a key's parts, a PIN travels as a plain pointer and is skipped
// like every other argument that is not a template or a mechanism.
#pragma once

#include "pkcs11/Cryptoki.h"

#include <chrono>
#include <string>
#include <type_traits>

namespace qr {

// "CKA_ID", "CKM_RSA_PKCS", or the value in hexadecimal for a type we do
// not name.
std::string AttributeTypeName(CK_ATTRIBUTE_TYPE Type);
std::string MechanismName(CK_MECHANISM_TYPE Type);
// "2.40"; "0x1A05" (flags, handles).
std::string VersionText(CK_VERSION Version);
std::string HexText(unsigned long long Value);

namespace trace {

void DescribeTemplate(std::string& Out, const CK_ATTRIBUTE* Template, unsigned long long Count);
void DescribeMechanism(std::string& Out, const CK_MECHANISM* Mechanism);

// The arguments of one call, left to right: a template pointer and the count
// after it, a mechanism; everything else is passed over.
inline void Describe(std::string&) {}
template <typename T, typename... Rest> void Describe(std::string& Out, T, Rest... rest);
template <typename N, typename... Rest>
requires std::is_integral_v<N>
void Describe(std::string& Out, CK_ATTRIBUTE* Template, N Count, Rest... rest);
template <typename... Rest> void Describe(std::string& Out, CK_MECHANISM* Mechanism, Rest... rest);

template <typename T, typename... Rest> void Describe(std::string& Out, T, Rest... rest) {
    Describe(Out, rest...);
}
template <typename N, typename... Rest>
requires std::is_integral_v<N>
void Describe(std::string& Out, CK_ATTRIBUTE* Template, N Count, Rest... rest) {
    DescribeTemplate(Out, Template, static_cast<unsigned long long>(Count));
    Describe(Out, rest...);
}
template <typename... Rest> void Describe(std::string& Out, CK_MECHANISM* Mechanism, Rest... rest) {
    DescribeMechanism(Out, Mechanism);
    Describe(Out, rest...);
}

// Writes the call's line: "Cryptoki C_Login CKR_OK 1.234 ms" and the details.
void LogCall(int FuncIndex, CK_RV Result, std::chrono::steady_clock::duration Took,
             const std::string& Details);

} // namespace trace

} // namespace qr
