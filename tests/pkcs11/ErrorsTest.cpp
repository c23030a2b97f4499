/*
 * Checks how PKCS#11 result codes, entry points and fixed-width text fields are turned into
 * readable text. No module is loaded: codes, member pointers and byte arrays go straight into the
 * helper functions. The error tests join two lookups, result code to name and function position to
 * name, because the raised message is built from both. The function name table and PKCS11FuncIndex
 * must agree on order, or errors would name the wrong call.
 */
#include "pkcs11/PKCS11Base.h"

#include <gtest/gtest.h>

using namespace qr;

TEST(PKCS11Errors, NamesOfResults) {
    // A code without a name becomes '#' and its unsigned decimal value, so 0x80000000 gives
    // "#2147483648" and not a negative number.
    const std::pair<CK_RV, const char*> cases[] = {
        {0x000, "CKR_OK"},
        {0x0A0, "CKR_PIN_INCORRECT"},
        {0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
        {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
        {0x80000001, "CKR_PKCS11PROXY_UNHANDLED_EXCEPTION"},
        // Not named: left out on purpose, newer than 2.20, gaps and vendor values.
        {0x130, "#304"},
        {0x01B, "#27"},
        {0x004, "#4"},
        {0x1A2, "#418"},
        {0x80000000, "#2147483648"},
    };
    for (const auto& [rv, name] : cases)
        EXPECT_EQ(GetPKCS11ErrorNameByCode(rv), name) << rv;
}

TEST(PKCS11Errors, CheckErrorRaisesTemplateAndCode) {
    EXPECT_NO_THROW(PKCS11CheckError(&CK_FUNCTION_LIST::C_Login, CKR_OK));
    try {
        PKCS11CheckError(&CK_FUNCTION_LIST::C_Login, CKR_PIN_INCORRECT);
        FAIL() << "no failure raised";
    } catch (const EPKCS11Error& e) {
        EXPECT_STREQ(e.what(), "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
        EXPECT_EQ(e.ErrorCode(), 160);
    }
    try {
        // Valid positions end at 67, so 68 is the first one past the table and must come out as
        // UNKNOWN instead of being used as an index.
        PKCS11CheckError(68, 0x80000001);
        FAIL() << "no failure raised";
    } catch (const ESecurityError& e) {
        EXPECT_STREQ(e.what(),
                     "PKCS#11 error CKR_PKCS11PROXY_UNHANDLED_EXCEPTION in function UNKNOWN");
        // The code is kept as a signed 32-bit number: 0x80000001 reads back as -2147483647 with
        // its bits unchanged.
        EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(0x80000001u));
    }
}

TEST(PKCS11Errors, FunctionNamesFollowTheFunctionList) {
    ASSERT_EQ(PKCS11_FuncNames.size(), 68u);
    EXPECT_STREQ(PKCS11_FuncNames[0], "C_Initialize");
    // The position comes from the entry point itself.
    const std::pair<int, const char*> entries[] = {
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_GetInfo), "C_GetInfo"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_GetSlotList), "C_GetSlotList"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_OpenSession), "C_OpenSession"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_Login), "C_Login"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_GetObjectSize), "C_GetObjectSize"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_FindObjectsFinal), "C_FindObjectsFinal"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_SignInit), "C_SignInit"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_GenerateKeyPair), "C_GenerateKeyPair"},
        {PKCS11FuncIndex(&CK_FUNCTION_LIST::C_WaitForSlotEvent), "C_WaitForSlotEvent"},
    };
    // The range is asserted before the lookup, since a bad index would read outside the table.
    for (const auto& [index, name] : entries) {
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 68);
        EXPECT_STREQ(PKCS11_FuncNames[index], name);
    }
    EXPECT_EQ(PKCS11FuncIndex(&CK_FUNCTION_LIST::C_Login), 18);
    EXPECT_STREQ(PKCS11_FuncNames[67], "C_WaitForSlotEvent");
}

TEST(PKCS11Errors, TextFieldRule) {
    // Text ends at the first NUL, then trailing spaces go while leading ones stay: "ab\0cd" gives
    // "ab". That case passes its length explicitly, because a plain literal would already stop at
    // the NUL.
    const std::pair<std::string, std::u16string> cases[] = {
        {std::string(32, ' '), u""},
        {std::string(32, '\0'), u""},
        {"abcdefgh" + std::string(24, ' '), u"abcdefgh"},
        {"abcdefgh" + std::string(24, '\0'), u"abcdefgh"},
        {"ab  " + std::string(28, '\0'), u"ab"},
        {std::string("ab\0cd", 5) + std::string(27, ' '), u"ab"},
        {"  lead" + std::string(26, ' '), u"  lead"},
        {"Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87" + std::string(22, ' '), u"Zażółć"},
    };
    for (const auto& [field, text] : cases) {
        ASSERT_EQ(field.size(), 32u);
        EXPECT_EQ(GetPKCS11String(reinterpret_cast<const CK_UTF8CHAR*>(field.data()), 32), text);
    }
}
