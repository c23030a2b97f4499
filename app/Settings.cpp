/*
 * Reads the agent's configuration from section "CONFIG" of an ini file into one AppSettings.
 * Free-text keys come straight from ReadProfileString, while enumerated keys pass through
 * ReadSettingWord, which turns a word into its index in the accepted list. The first unknown word
 * throws, so a caller gets a complete AppSettings or none.
 */
#include "app/Settings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"

#ifndef QR_RA_BASE_URL
#error "QR_RA_BASE_URL must be defined by the build"
#endif

namespace qr {

UString DefaultRABaseURL() {
    return Utf8ToUtf16(QR_RA_BASE_URL);
}

std::string SettingsPath() {
    return SettingsFilePath();
}

std::optional<std::size_t> ReadSettingWord(const std::string& path, std::u16string_view key,
                                           std::span<const std::u16string_view> words) {
    // With an empty default, a missing key and an empty value look alike and both give nullopt.
    const UString value = ReadProfileString(path, u"CONFIG", key, u"");
    if (value.empty())
        return std::nullopt;
    // For example, "sha256" against SHA1 and SHA256 returns 1.
    for (std::size_t i = 0; i < words.size(); ++i)
        if (EqualIgnoringAsciiCase(value, words[i]))
            return i;
    UString allowed;
    // The separator is skipped while the list is still empty, giving "SHA1, SHA256".
    for (std::u16string_view w : words)
        allowed += (allowed.empty() ? u"" : u", ") + UString(w);
    throw ESettingsError(u"Nieprawidłowa wartość „" + value + u"” klucza " + UString(key) +
                         u" w pliku ustawień " + Utf8ToUtf16(path) + u". Dozwolone wartości: " +
                         allowed + u".");
}

AppSettings ReadSettings(const std::string& path) {
    const UString base = DefaultRABaseURL();
    AppSettings s;
    s.Path = path;
    s.RequestURL = ReadProfileString(path, u"CONFIG", u"URL_REQUEST", base);
    s.InstallURL = ReadProfileString(path, u"CONFIG", u"URL_INSTALL", base);
    s.InstallStatusURL = ReadProfileString(path, u"CONFIG", u"URL_INSTALL_STATUS", base);
    s.ModuleName = ReadProfileString(path, u"CONFIG", u"PKCS11_MODULE", u"");
    // Checked after the read so that a key present but empty also gets the default module.
    if (s.ModuleName.empty())
        s.ModuleName = kDefaultModuleName;
    s.RequestSignatureAlgorithm = ReadEnumeratedSetting<std::int32_t>(
        path, u"REQUEST_HASH",
        {{u"SHA1", CERT_ALGORITHM_SHA1_RSA}, {u"SHA256", CERT_ALGORITHM_SHA256_RSA}},
        CERT_ALGORITHM_SHA1_RSA);
    // Only "0" and "1" are accepted: "yes" throws, and a missing key means false.
    const auto flag = [&](std::u16string_view key) {
        return ReadEnumeratedSetting<bool>(path, key, {{u"0", false}, {u"1", true}}, false);
    };
    s.Log = flag(u"LOG");
    s.PlainWords = flag(u"PLAIN_WORDS");
    s.PinRetry = flag(u"PIN_RETRY");
    s.WaitForCard = flag(u"WAIT_FOR_CARD");
    return s;
}

} // namespace qr
