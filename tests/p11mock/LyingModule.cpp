// A Cryptoki module for tests of the agent executable: it loads the real
// module named by QR_LIE_MODULE (SoftHSMv2), hands out its function list, and
// tells the one lie QR_LIE names, as a broken or hostile module would:
//   slot-count        the size query of C_GetSlotList answers 10^9 slots
//   endless-find      C_FindObjects never ends: every batch comes back full
//                     (of handles that name nothing)
//   repeating-find    the same with the first object found filling every
//                     batch: a search of real objects that never ends
//   attribute-length  every size query of C_GetAttributeValue answers 2^40 bytes
//   short-signature   C_Sign gives the first 100 bytes of the signature
// Any other QR_LIE (or none) forwards every call unchanged.
#include "ForwardingBase.h"

#include <cstdlib>
#include <string>

namespace {

using qr::p11forward::Real;

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    const CK_RV rv = Real().C_GetSlotList(present, list, count);
    if (rv == CKR_OK && list == nullptr)
        *count = 1000000000;
    return rv;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR list, CK_ULONG max,
                  CK_ULONG_PTR count) {
    const CK_RV rv = Real().C_FindObjects(session, list, max, count);
    if (rv != CKR_OK || list == nullptr)
        return rv;
    // Handles that name nothing fill each batch: cheap to list, and no end.
    for (CK_ULONG i = *count; i < max; ++i)
        list[i] = CK_INVALID_HANDLE;
    *count = max;
    return rv;
}

CK_RV RepeatingFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR list, CK_ULONG max,
                           CK_ULONG_PTR count) {
    static CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
    const CK_RV rv = Real().C_FindObjects(session, list, max, count);
    if (rv != CKR_OK || list == nullptr)
        return rv;
    if (*count > 0)
        first = list[0];
    if (first == CK_INVALID_HANDLE)
        return rv;
    for (CK_ULONG i = *count; i < max; ++i)
        list[i] = first;
    *count = max;
    return rv;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    const CK_RV rv = Real().C_GetAttributeValue(session, object, attributes, count);
    for (CK_ULONG i = 0; i < count; ++i)
        if (attributes[i].pValue == nullptr &&
            attributes[i].ulValueLen != CK_UNAVAILABLE_INFORMATION)
            attributes[i].ulValueLen = CK_ULONG{1} << 40;
    return rv;
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
    const CK_RV rv = Real().C_Sign(session, data, length, signature, signatureLength);
    if (rv == CKR_OK && signature != nullptr && *signatureLength > 100)
        *signatureLength = 100;
    return rv;
}

void TellTheLie(CK_FUNCTION_LIST& list) {
    const char* named = std::getenv("QR_LIE");
    const std::string lie = named != nullptr ? named : "";
    if (lie == "slot-count")
        list.C_GetSlotList = GetSlotList;
    else if (lie == "endless-find")
        list.C_FindObjects = FindObjects;
    else if (lie == "repeating-find")
        list.C_FindObjects = RepeatingFindObjects;
    else if (lie == "attribute-length")
        list.C_GetAttributeValue = GetAttributeValue;
    else if (lie == "short-signature")
        list.C_Sign = Sign;
}

} // namespace

const qr::p11forward::TModule qr::p11forward::kModule = {"QR_LIE_MODULE", &TellTheLie};
