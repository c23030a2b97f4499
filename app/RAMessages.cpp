#include "app/RAMessages.h"

#include "platform/Text.h"

#include <optional>
#include <rapidjson/reader.h>
#include <string>
#include <string_view>

namespace qr {

namespace {

UString Decimal(std::int32_t code) {
    const std::string s = std::to_string(code);
    return UString(s.begin(), s.end());
}

// Fixed pieces of the texts, as the RA expects them byte for byte.
constexpr char16_t kFetchHead[] = u"{\n\t\t\t\t \"UID\":\"";
constexpr char16_t kFetchTail[] = u"\"\n\t\t\t\t }";
constexpr char16_t kStatusHead[] = u"{\n\t\t\t\t \"id\":\"";
constexpr char16_t kStatusMiddle[] = u"\",\n\t\t\t\t \"error\":\"";
constexpr char16_t kStatusTail[] = u"\"\n\t\t\t\t }";
constexpr char16_t kRequestHead[] = u"{  \"id\" : \"";
constexpr char16_t kRequestCsr[] = u"\",  \"CSR\" : \"";
constexpr char16_t kRequestError[] = u"\",  \"Error\" : \"";
constexpr char16_t kRequestTail[] = u"\" }";

enum class Kind { String, Number, Other };

struct Member {
    Kind kind = Kind::Other;
    std::string text;
};

// Looks at the top level only: whether the root is an object, and the first
// "Status" and "Cert" members with their kind and text. Only those two values
// are copied; every other string is looked at in the reader's own buffer.
class TopLevelMembers : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TopLevelMembers> {
public:
    bool rootIsObject = false;
    std::optional<Member> status;
    std::optional<Member> cert;

    bool Default() { return Value(Kind::Other, {}); }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return Value(Kind::String, std::string_view(s, n));
    }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        return Value(Kind::Number, std::string_view(s, n));
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (depth_ == 1) {
            const std::string_view key(s, n);
            key_ = key == "Status" ? Wanted::Status : key == "Cert" ? Wanted::Cert : Wanted::None;
        }
        return true;
    }
    bool StartObject() {
        if (depth_ == 0)
            rootIsObject = true;
        Value(Kind::Other, {});
        ++depth_;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --depth_;
        return true;
    }
    bool StartArray() {
        Value(Kind::Other, {});
        ++depth_;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --depth_;
        return true;
    }

private:
    enum class Wanted { None, Status, Cert };

    bool Value(Kind kind, std::string_view text) {
        if (depth_ != 1)
            return true;
        if (key_ == Wanted::Status && !status)
            status = Member{kind, std::string(text)};
        else if (key_ == Wanted::Cert && !cert)
            cert = Member{kind, std::string(text)};
        key_ = Wanted::None;
        return true;
    }

    // Nesting needs no bound of its own here: the iterative parse keeps its
    // state on the heap, and the answer's size is capped by the HTTP client.
    std::size_t depth_ = 0;
    Wanted key_ = Wanted::None;
};

} // namespace

UString JsonStringContent(std::u16string_view value) {
    UString out;
    out.reserve(value.size());
    for (char16_t c : value) {
        switch (c) {
        case u'"':
            out += u"\\\"";
            break;
        case u'\\':
            out += u"\\\\";
            break;
        case u'\n':
            out += u"\\n";
            break;
        case u'\r':
            out += u"\\r";
            break;
        case u'\t':
            out += u"\\t";
            break;
        case u'\b':
            out += u"\\b";
            break;
        case u'\f':
            out += u"\\f";
            break;
        default:
            if (c < 0x20) {
                static constexpr char16_t hex[] = u"0123456789abcdef";
                out += u"\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

UString CertificateFetchJson(std::u16string_view identifier) {
    return kFetchHead + JsonStringContent(identifier) + kFetchTail;
}

UString InstallStatusJson(std::u16string_view identifier, std::int32_t code) {
    return kStatusHead + JsonStringContent(identifier) + kStatusMiddle + Decimal(code) +
           kStatusTail;
}

UString CertificateRequestJson(std::u16string_view rawIdentifier, std::u16string_view pem,
                               std::int32_t code) {
    // The PEM text holds only Base64, dashes, blanks and line breaks; its
    // line breaks are the one thing the RA expects escaped.
    const UString csr = ReplaceAll(ReplaceAll(pem, u"\n", u"\\n"), u"\r", u"\\r");
    return kRequestHead + JsonStringContent(rawIdentifier) + kRequestCsr + csr + kRequestError +
           Decimal(code) + kRequestTail;
}

CertificateAnswer CheckCertificateAnswer(const UString& responseText) {
    CertificateAnswer answer;
    const std::string utf8 = Utf16ToUtf8(responseText);
    rapidjson::StringStream stream(utf8.c_str());
    rapidjson::Reader reader;
    TopLevelMembers members;
    // Numbers are kept as written, so that "Status" compares as the RA wrote it.
    // The iterative parse keeps nesting on the heap: the recursive one runs out
    // of stack on an answer of a few tens of thousands of "[".
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag;
    const bool parsed = !reader.Parse<kFlags>(stream, members).IsError();
    // A NUL inside the answer would end the parser's input early.
    const bool whole = stream.Tell() == utf8.size();
    if (!parsed || !whole || !members.rootIsObject || !members.status) {
        answer.Message = kJsonObjectNullMessage;
        return answer;
    }
    const Member& status = *members.status;
    if (status.kind == Kind::Other || status.text != "0" || !members.cert ||
        members.cert->kind != Kind::String) {
        answer.Message = kJsonErrorMessage;
        return answer;
    }
    answer.Usable = true;
    answer.Cert = Utf8ToUtf16(members.cert->text);
    return answer;
}

} // namespace qr
