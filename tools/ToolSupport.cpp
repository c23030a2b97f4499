/*
 * Turns a command's words into options and arguments, loads its input as bytes and builds the JSON
 * it prints. Parsing happens entirely in the Args constructor; the accessors afterwards only look
 * up, convert or count what it stored and report misuse as UsageError. The JSON builder appends to
 * one string as the calls arrive, so they must come in document order, and a stack with one flag
 * per open container decides where commas go.
 */
#include "tools/ToolSupport.h"

#include "platform/Process.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace qr::tool {

Args::Args(const std::vector<std::string>& argv, std::set<std::string> flags,
           std::set<std::string> valued) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // The marker counts only before the first positional argument; a later "--" is kept as an
        // argument itself.
        if (!optionsEnded && positional_.empty() && a == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is not an option, so it can reach ReadInput, which takes it as standard
        // input.
        const bool looksLikeOption = a.size() > 1 && a[0] == '-' && a != "-";
        if (optionsEnded || !positional_.empty() || !looksLikeOption) {
            positional_.push_back(a);
            continue;
        }
        if (a == "--help" || a == "-h") {
            help_ = true;
            continue;
        }
        std::string name = a;
        std::optional<std::string> inlineValue;
        // Only long options are split, at the first equals sign: "--name=a=b" gives "--name" and
        // "a=b", while "-n=a" is looked up whole.
        if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = a.substr(0, eq);
            inlineValue = a.substr(eq + 1);
        }
        // A flag written as "--flag=x" fails this test and, unless it is also a valued option,
        // ends as unknown.
        if (flags.count(name) && !inlineValue) {
            flags_.insert(name);
        } else if (valued.count(name)) {
            if (inlineValue) {
                values_[name] = *inlineValue;
            } else {
                if (i + 1 >= argv.size())
                    throw UsageError("option " + name + " needs a value");
                // The next word is taken whatever it looks like, even with a leading dash. When an
                // option is repeated, the last value stays.
                values_[name] = argv[++i];
            }
        } else {
            throw UsageError("unknown option " + a);
        }
    }
}

std::optional<std::string> Args::Value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::string Args::Required(const std::string& name) const {
    auto v = Value(name);
    if (!v)
        throw UsageError("option " + name + " is required");
    return *v;
}

std::optional<long long> Args::Number(const std::string& name) const {
    auto v = Value(name);
    if (!v)
        return std::nullopt;
    long long n = 0;
    const char* first = v->data();
    const char* last = first + v->size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    // from_chars stops at the first character it cannot use, so "12x" leaves ptr at the x and is
    // refused, and a number too large for long long sets ec. A leading minus is accepted; a plus
    // or a space is not.
    if (ec != std::errc() || ptr != last || v->empty())
        throw UsageError("option " + name + " needs a whole number, not \"" + *v + "\"");
    return n;
}

void Args::ExpectPositional(std::size_t min, std::size_t max) const {
    if (positional_.size() < min)
        throw UsageError("missing argument");
    if (positional_.size() > max)
        throw UsageError("too many arguments");
}

ByteString ReadInput(const std::string& path) {
    if (path == "-") {
        std::cin >> std::noskipws;
        // The extra parentheses make this a variable; without them the line would declare a
        // function.
        std::string data((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
        return ToBytes(data);
    }
    std::ifstream in(CommandLinePath(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    return ToBytes(data);
}

// Runs before each key and value. In {"a":1,"b":2}, key a finds the flag true, writes no comma and
// clears it; the 1 only uses up afterKey_; key b finds the flag false and writes the comma.
// Outside any container nothing is added.
void Json::Separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_.push_back(',');
        first_.back() = false;
    }
}

Json& Json::BeginObject() {
    Separate();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Json& Json::EndObject() {
    out_.push_back('}');
    // This uncovers the parent's flag, which BeginObject's Separate already cleared if there is a
    // parent, so the next sibling gets its comma. It needs a matching Begin: pop_back on an empty
    // vector is undefined.
    first_.pop_back();
    return *this;
}

Json& Json::BeginArray() {
    Separate();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Json& Json::EndArray() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

Json& Json::Key(std::string_view key) {
    String(key);
    out_.push_back(':');
    // Set only after String has run, because String calls Separate for the key itself and would
    // use up the mark meant for the value.
    afterKey_ = true;
    return *this;
}

Json& Json::String(std::string_view utf8) {
    // Round trip through UTF-16 to replace invalid sequences.
    return String(std::u16string_view(Utf8ToUtf16(utf8)));
}

Json& Json::String(std::u16string_view text) {
    Separate();
    const std::string s = Utf16ToUtf8(text);
    out_.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
        case '"':
            out_ += "\\\"";
            break;
        case '\\':
            out_ += "\\\\";
            break;
        case '\n':
            out_ += "\\n";
            break;
        case '\r':
            out_ += "\\r";
            break;
        case '\t':
            out_ += "\\t";
            break;
        default:
            // Every control escaped, DEL and the C1 controls (U+0080 to
            // U+009F) too, so the output is safe on a terminal as well.
            unsigned cp = static_cast<unsigned char>(c);
            bool control = cp < 0x20 || cp == 0x7F;
            if (cp == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
                cp = static_cast<unsigned char>(s[++i]);
                control = true;
            }
            if (control) {
                // The escape takes six characters and a terminating zero, as cp is at most 0x9F
                // here.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", cp);
                out_ += buf;
            } else {
                out_.push_back(c);
            }
        }
    }
    out_.push_back('"');
    return *this;
}

Json& Json::Hex(const ByteString& bytes) {
    Separate();
    out_ += '"' + ToHex(bytes) + '"';
    return *this;
}

Json& Json::Number(long long value) {
    Separate();
    out_ += std::to_string(value);
    return *this;
}

Json& Json::Unsigned(unsigned long long value) {
    Separate();
    out_ += std::to_string(value);
    return *this;
}

Json& Json::Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
    return *this;
}

Json& Json::Null() {
    Separate();
    out_ += "null";
    return *this;
}

void PrintJson(const Json& json) {
    std::fwrite(json.Text().data(), 1, json.Text().size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintError(std::FILE* stream, const std::string& message, long long code) {
    Json j;
    j.BeginObject().Key("error").String(message).Key("code").Number(code).EndObject();
    std::fprintf(stream, "%s\n", j.Text().c_str());
    std::fflush(stream);
}

} // namespace qr::tool
