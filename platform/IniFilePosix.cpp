/*
 * Looks up one value by reading the whole file, converting it to UTF-16 and scanning it line by
 * line until the key turns up or its section ends. The scan works on views into the converted
 * text, so that text must outlive them; the result is copied out on return. Both outcomes, found
 * and not found, leave through ReadProfileString.
 */
#include "platform/IniFile.h"

#include <fstream>
#include <iterator>

namespace qr {

namespace {

bool IsBlank(char16_t c) {
    // Carriage return counts as a blank, which is how CR LF files lose it at the end of a line.
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - u'a' + u'A');
    return c;
}

// Names of sections and keys are ASCII in practice; beyond ASCII, exact match.
bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

} // namespace

UString ReadProfileString(const std::string& path, std::u16string_view section,
                          std::u16string_view key, std::u16string_view defaultValue) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return UString(defaultValue);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (raw.rfind("\xEF\xBB\xBF", 0) == 0)
        raw.erase(0, 3);
    const UString text = Utf8ToUtf16(raw);
    const std::u16string_view all(text);

    const std::u16string_view wantedSection = Trim(section);
    const std::u16string_view wantedKey = Trim(key);
    bool sectionSeen = false; // the first matching section has begun
    bool inSection = false;
    std::size_t pos = 0;
    // With pos equal to the size, one last empty line is handled; pos then becomes size + 1 and
    // the loop ends.
    while (pos <= all.size()) {
        std::size_t end = all.find(u'\n', pos);
        if (end == std::u16string_view::npos)
            end = all.size();
        const std::u16string_view line = Trim(all.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == u';')
            continue;
        if (line.front() == u'[') {
            if (inSection)
                break; // only the first matching section counts
            std::u16string_view name = line.substr(1);
            // Without a closing bracket, find gives npos and the rest of the line is taken as the
            // name.
            name = name.substr(0, name.find(u']'));
            inSection = !sectionSeen && SameName(Trim(name), wantedSection);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection)
            continue;
        // The first "=" splits the line, so "url=a=b" gives the value "a=b".
        const std::size_t eq = line.find(u'=');
        if (eq == std::u16string_view::npos || !SameName(Trim(line.substr(0, eq)), wantedKey))
            continue;
        std::u16string_view value = Trim(line.substr(eq + 1));
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Cut after the quotes are removed, so they do not count towards the limit.
        return UString(value.substr(0, kMaxProfileValue));
    }
    return UString(defaultValue);
}

} // namespace qr
