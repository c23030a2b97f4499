/*
 * Converts between UTF-16 text and a named code page with iconv, and upper-cases text with the
 * user's locale. Both conversions run a Converter until it stops, put a replacement where it
 * stopped, step over the offending input and go on, so bad input never ends a conversion early.
 * UTF-16 passes through iconv as little-endian bytes, which are built and read back by hand.
 * Locales are opened per call and freed on return, leaving the global one untouched.
 */
#include "platform/AnsiCodePage.h"

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <memory>

namespace qr {

namespace {

// Owns one locale_t.
struct LocaleDeleter {
    void operator()(locale_t l) const noexcept { freelocale(l); }
};
using LocalePtr = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

LocalePtr UserLocale(int mask) {
    LocalePtr l(newlocale(mask, "", nullptr));
    // The C locale stands in so that callers still get a usable object; they test for null all the
    // same.
    if (!l) // the environment names a locale that is not installed
        l.reset(newlocale(mask, "C", nullptr));
    return l;
}

// Owns one iconv descriptor.
class Converter {
public:
    Converter(const std::string& to, const std::string& from)
        : cd_(iconv_open(to.c_str(), from.c_str())) {
        // iconv_open reports failure as -1, not null. Throwing from the constructor also keeps the
        // destructor from closing that value. One side is UTF-16LE, so the message names the
        // other, which is the caller's code page.
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw ECodePageError("unknown code page: " + (to == "UTF-16LE" ? from : to));
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts as much as possible; returns errno of the stop (0 when done).
    int Run(const char*& in, std::size_t& inLeft, std::string& out) {
        char buf[256];
        // iconv moves in and inLeft past what it consumed, so after an error the caller finds in
        // at the offending input. Output made before the stop is appended before the error is
        // looked at. E2BIG only means that buf is full, and the loop goes on with it emptied.
        while (inLeft > 0) {
            char* dst = buf;
            std::size_t dstLeft = sizeof buf;
            const std::size_t r = iconv(cd_, const_cast<char**>(&in), &inLeft, &dst, &dstLeft);
            out.append(buf, static_cast<std::size_t>(dst - buf));
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG)
                return errno;
        }
        return 0;
    }
    // Null input asks iconv for the bytes that return a stateful encoding to its initial shift
    // state. Encodings without such a state add nothing.
    void Flush(std::string& out) {
        char buf[64];
        char* dst = buf;
        std::size_t dstLeft = sizeof buf;
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
        out.append(buf, static_cast<std::size_t>(dst - buf));
    }

private:
    iconv_t cd_;
};

// The byte order is fixed by hand, so it matches the name "UTF-16LE" on a host of either
// endianness: U+0141 becomes 41 01.
std::string Utf16Le(std::u16string_view text) {
    std::string s;
    s.reserve(text.size() * 2);
    for (char16_t c : text) {
        s.push_back(static_cast<char>(c & 0xFF));
        s.push_back(static_cast<char>(c >> 8));
    }
    return s;
}

} // namespace

std::string SystemAnsiCodePage() {
    LocalePtr l = UserLocale(LC_CTYPE_MASK);
    const char* cs = l ? nl_langinfo_l(CODESET, l.get()) : nullptr;
    // The name is copied into the returned string before l frees the locale that may hold it.
    return cs && *cs ? cs : "ANSI_X3.4-1968";
}

ByteString ToAnsi(std::u16string_view text, const std::string& codePage) {
    Converter conv(codePage, "UTF-16LE");
    const std::string in = Utf16Le(text);
    std::string out;
    const char* p = in.data();
    std::size_t left = in.size();
    while (left > 0) {
        const int err = conv.Run(p, left, out);
        if (err == 0)
            break;
        // An unrepresentable character (or a lone surrogate): one "?" in its
        // place, converted like any other character, then go on.
        std::size_t skip = 2;
        const auto unit = static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                                static_cast<unsigned char>(p[1]) << 8);
        // A full surrogate pair is one character and gets one "?": for U+1F600, stored as 3D D8 00
        // DE, all 4 bytes are skipped.
        if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) {
            const auto next = static_cast<char16_t>(static_cast<unsigned char>(p[2]) |
                                                    static_cast<unsigned char>(p[3]) << 8);
            if (next >= 0xDC00 && next <= 0xDFFF)
                skip = 4;
        }
        if (skip > left)
            skip = left;
        p += skip;
        left -= skip;
        const char q[2] = {'?', 0};
        const char* qp = q;
        std::size_t qLeft = 2;
        // Going through the same converter keeps its shift state in step with the output. The raw
        // byte is a last resort for a code page that refuses even "?".
        if (conv.Run(qp, qLeft, out) != 0)
            out.push_back('?');
    }
    conv.Flush(out);
    return ToBytes(out);
}

UString FromAnsi(std::string_view bytes, const std::string& codePage) {
    Converter conv("UTF-16LE", codePage);
    std::string out;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        if (conv.Run(p, left, out) == 0)
            break;
        // Undefined or truncated sequence: one replacement character per byte.
        out.append("\xFD\xFF", 2);
        // Stepping a single byte lets decoding resume at the next valid character: 41 FF 42 read
        // as UTF-8 gives "A", U+FFFD, "B".
        ++p;
        --left;
    }
    UString text;
    text.reserve(out.size() / 2);
    for (std::size_t i = 0; i + 1 < out.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                             static_cast<unsigned char>(out[i + 1]) << 8));
    return text;
}

UString FromAnsi(const ByteString& bytes, const std::string& codePage) {
    return FromAnsi(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    codePage);
}

// Maps one code point to one code point, so "ß" stays as it is instead of growing to "SS".
UString AnsiUpperCase(std::u16string_view text) {
    LocalePtr l = UserLocale(LC_CTYPE_MASK);
    const char* cs = l ? nl_langinfo_l(CODESET, l.get()) : "";
    if (std::string(cs) == "ANSI_X3.4-1968") {
        if (LocalePtr utf8{newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)})
            l = std::move(utf8);
    }
    UString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        const bool pair = cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() &&
                          text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        // The halves are joined because case mapping needs the whole code point: D801 DC28 gives
        // 0x10000 + 0x400 + 0x28 = U+10428. Its capital U+10400 is split again below into D801
        // DC00.
        if (pair)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.push_back(static_cast<char16_t>(cp)); // lone surrogate stays as it is
            continue;
        }
        char32_t up = l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), l.get())) : cp;
        // A mapping result that UTF-16 cannot encode is dropped in favour of the original
        // character.
        if (up > 0x10FFFF || (up >= 0xD800 && up <= 0xDFFF))
            up = cp;
        if (up >= 0x10000) {
            up -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (up >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (up & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(up));
        }
        // The low half was consumed together with the high one.
        if (pair)
            ++i;
    }
    return out;
}

} // namespace qr
