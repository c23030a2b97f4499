// The agent's settings: the RA's three addresses, the token's module and the
// request's hash, read once at start from the shared settings file and never
// written.
#pragma once

#include "formats/AlgorithmIdentifier.h"
#include "platform/Text.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qr {

// The build's RA base address, default of the three address keys.
UString DefaultRABaseURL();
// The module loaded when the settings name none.
#ifdef _WIN32
inline constexpr char16_t kDefaultModuleName[] = u"cmp11.dll";
#else
inline constexpr char16_t kDefaultModuleName[] = u"libcmp11.so";
#endif

struct AppSettings {
    std::string Path; // the settings file that was read
    UString RequestURL;
    UString InstallURL;
    UString InstallStatusURL;
    UString ModuleName;
    // The certificate algorithm number the request is signed with: SHA-1 with
    // RSA, as the RA protocol has it, unless REQUEST_HASH says SHA256.
    std::int32_t RequestSignatureAlgorithm = CERT_ALGORITHM_SHA1_RSA;
    // "LOG": the diagnostics log is written.
    bool Log = false;
    // What an RA or an administrator turns on; off, the agent behaves as the
    // RAs have always seen it.
    // "PLAIN_WORDS": a token failure INSTALL shows starts with a line in the
    // user's words.
    bool PlainWords = false;
    // "PIN_RETRY": a wrong PIN asks for the PIN again instead of ending.
    bool PinRetry = false;
    // "WAIT_FOR_CARD": a reader without a card cannot be chosen.
    bool WaitForCard = false;
};

// A settings value the agent cannot work with. The start-up stops and shows
// the message, which names the key, the value and the file.
class ESettingsError : public std::runtime_error {
public:
    explicit ESettingsError(const UString& message)
        : std::runtime_error(Utf16ToUtf8(message)), FMessage(message) {}
    const UString& Message() const noexcept { return FMessage; }

private:
    UString FMessage;
};

// The index in Words of the word that the key of section "CONFIG" holds,
// compared without regard to case; nullopt when the file, the section or the
// key is missing or the value is empty. Any other value raises
// ESettingsError naming the key, the value, the file and the words.
std::optional<std::size_t> ReadSettingWord(const std::string& path, std::u16string_view key,
                                           std::span<const std::u16string_view> words);

// One word an enumerated key accepts, and what it stands for.
template <typename T> struct TSettingWord {
    std::u16string_view Word;
    T Value;
};

// An enumerated key: Default when it is missing or empty, the value of its
// word otherwise; ESettingsError for a word that is not one of Words.
template <typename T>
T ReadEnumeratedSetting(const std::string& path, std::u16string_view key,
                        std::initializer_list<TSettingWord<T>> words, T Default) {
    std::vector<std::u16string_view> texts;
    for (const TSettingWord<T>& w : words)
        texts.push_back(w.Word);
    const std::optional<std::size_t> i = ReadSettingWord(path, key, texts);
    return i ? words.begin()[*i].Value : Default;
}

// The common application-data folder followed by "/VELDANORIX/veldan.ini".
std::string SettingsPath();

// Reads section "CONFIG": "URL_REQUEST", "URL_INSTALL", "URL_INSTALL_STATUS"
// (each defaulting to the RA base address), "PKCS11_MODULE" (which, when
// present and not empty, replaces the default module name) and
// "REQUEST_HASH" (SHA1 or SHA256), and "LOG", "PLAIN_WORDS", "PIN_RETRY" and
// "WAIT_FOR_CARD" (each 0 or 1). ESettingsError for a value none of these can
// take.
AppSettings ReadSettings(const std::string& path = SettingsPath());

} // namespace qr
