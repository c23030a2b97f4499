/*
 * Takes the launch link's text apart in two steps that StartUp calls in order. SplitDelimitedText
 * walks the text once with one index and returns the items still escaped; URLDecode then turns a
 * single item into text. It collects bytes first and converts them at the end, since one character
 * may be spread over several escapes. Neither keeps state between calls, and a bad escape is
 * raised as EURLDecodeError.
 */
#include "app/LinkText.h"

namespace qr {

std::vector<UString> SplitDelimitedText(std::u16string_view text, char16_t delimiter,
                                        char16_t quote) {
    std::vector<UString> items;
    // The class library reads a NUL-terminated string: a NUL ends the text.
    text = text.substr(0, text.find(u'\0'));
    const std::size_t n = text.size();
    std::size_t p = 0;
    auto skipBlanks = [&] {
        while (p < n && text[p] >= 1 && text[p] <= 32)
            ++p;
    };
    skipBlanks();
    // A pass starts on a character that is no blank and consumes at least that one, even when the
    // item is empty and it is the delimiter, so the loop ends.
    while (p < n) {
        UString item;
        if (text[p] == quote) {
            ++p;
            // A quote left open runs to the end of the text.
            while (p < n) {
                if (text[p] == quote) {
                    if (p + 1 < n && text[p + 1] == quote) {
                        item.push_back(quote);
                        p += 2;
                        continue;
                    }
                    ++p; // the closing quote
                    break;
                }
                item.push_back(text[p++]);
            }
        } else {
            const std::size_t start = p;
            // A blank ends the item too: "CN=A B|1" gives "CN=A", "B" and "1".
            while (p < n && text[p] > 32 && text[p] != delimiter)
                ++p;
            item.assign(text.substr(start, p - start));
        }
        items.push_back(std::move(item));
        skipBlanks();
        if (p < n && text[p] == delimiter) {
            // "a|" gives "a" and an empty item, but "a| " only "a", as the delimiter is not the
            // last character.
            if (p + 1 == n)
                items.emplace_back();
            ++p;
            skipBlanks();
        }
    }
    return items;
}

namespace {

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

UString Number(std::size_t n) {
    const std::string s = std::to_string(n);
    return UString(s.begin(), s.end());
}

} // namespace

UString URLDecode(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char16_t c = text[i];
        if (c == u'+') {
            bytes.push_back(' ');
            ++i;
        } else if (c == u'%') {
            // Checked before the hex digits, so "%%41" gives "%41" and not an error.
            if (i + 1 < n && text[i + 1] == u'%') {
                bytes.push_back('%');
                i += 2;
                continue;
            }
            // Positions count from 1: "a%4" fails at position 2.
            if (i + 2 >= n)
                throw EURLDecodeError(
                    u"Error decoding URL style (%XX) encoded string at position " + Number(i + 1));
            const int hi = HexValue(text[i + 1]);
            const int lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                throw EURLDecodeError(u"Invalid URL encoded character (%" +
                                      UString(text.substr(i + 1, 2)) + u") at position " +
                                      Number(i + 1));
            bytes.push_back(static_cast<char>(hi << 4 | lo));
            i += 3;
        } else if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
            ++i;
        } else {
            // A run of non-ASCII units is encoded together, so that a
            // surrogate pair gives the four bytes of its code point.
            std::size_t j = i;
            while (j < n && text[j] >= 0x80)
                ++j;
            bytes += Utf16ToUtf8(text.substr(i, j - i));
            i = j;
        }
    }
    // Converted whole: "%C5%82" is two bytes but one character, U+0142.
    return Utf8ToUtf16(bytes);
}

} // namespace qr
