/*
 * Puts a Polish sentence for the user above the technical text of a token failure. PlainWordsLine
 * maps the PKCS#11 return code to a sentence, and WithPlainWords joins the two; an empty sentence
 * means that the technical text is returned unchanged.
 */
#include "app/PlainWords.h"

#include "pkcs11/Cryptoki.h"

namespace qr {

UString PlainWordsLine(std::int32_t FailureCode, bool CardRemoved) {
    // A code such as -2 stands for a failure without a PKCS#11 code; the cast to the unsigned
    // CK_RV would make a huge value of it.
    if (FailureCode <= 0)
        return {};
    switch (static_cast<CK_RV>(FailureCode)) {
    case CKR_PIN_INCORRECT:
        return u"Błędny kod PIN.";
    case CKR_PIN_LOCKED:
        return u"Kod PIN jest zablokowany.";
    case CKR_PIN_EXPIRED:
        return u"Kod PIN wygasł.";
    // These codes name the missing card themselves, so CardRemoved is not consulted.
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
        return u"Karta została wyjęta z czytnika.";
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
        // A session is also lost for reasons of the module's own.
        return CardRemoved ? u"Karta została wyjęta z czytnika." : u"";
    case CKR_TOKEN_NOT_RECOGNIZED:
        return u"Karta w czytniku nie jest obsługiwana.";
    case CKR_TOKEN_WRITE_PROTECTED:
        return u"Karta jest zabezpieczona przed zapisem.";
    case CKR_DEVICE_MEMORY:
        return u"Na karcie brakuje miejsca.";
    case CKR_USER_PIN_NOT_INITIALIZED:
        return u"Na karcie nie ustawiono kodu PIN.";
    case CKR_FUNCTION_CANCELED:
        return u"Operacja została anulowana.";
    default:
        return {};
    }
}

UString WithPlainWords(const UString& Technical, std::int32_t FailureCode, bool CardRemoved) {
    const UString line = PlainWordsLine(FailureCode, CardRemoved);
    if (line.empty() || Technical == line)
        return Technical;
    return line + u"\n" + Technical;
}

} // namespace qr
