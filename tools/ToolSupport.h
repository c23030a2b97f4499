// Shared plumbing of the inspection tool: option parsing, input files and
// JSON output. No logic about the formats or tokens lives here.
#pragma once

#include "platform/Text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qr::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A wrong command line: the tool prints the message and the usage, exits 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options come before positional arguments; "--" ends the options.
class Args {
public:
    // flags: options without a value; valued: options that take one.
    Args(const std::vector<std::string>& argv, std::set<std::string> flags,
         std::set<std::string> valued);

    bool Help() const { return help_; }
    bool Flag(const std::string& name) const { return flags_.count(name) != 0; }
    std::optional<std::string> Value(const std::string& name) const;
    // Value that must be present.
    std::string Required(const std::string& name) const;
    // A valued option parsed as a whole decimal number.
    std::optional<long long> Number(const std::string& name) const;
    const std::vector<std::string>& Positional() const { return positional_; }
    // Checks the count of positional arguments.
    void ExpectPositional(std::size_t min, std::size_t max) const;

private:
    bool help_ = false;
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

// Reads a whole file, or standard input for "-". Throws std::runtime_error.
ByteString ReadInput(const std::string& path);

// Builds one JSON text. Strings are given as UTF-8 (invalid sequences become
// U+FFFD, so the output is always valid JSON).
class Json {
public:
    Json& BeginObject();
    Json& EndObject();
    Json& BeginArray();
    Json& EndArray();
    Json& Key(std::string_view key);
    Json& String(std::string_view utf8);
    Json& String(std::u16string_view text);
    Json& Hex(const ByteString& bytes);
    Json& Number(long long value);
    Json& Unsigned(unsigned long long value);
    Json& Bool(bool value);
    Json& Null();

    const std::string& Text() const { return out_; }

private:
    void Separate();
    std::string out_;
    std::vector<bool> first_; // per open container: no member written yet
    bool afterKey_ = false;
};

// Writes the JSON text and a newline to standard output, flushed.
void PrintJson(const Json& json);
// Writes a failure as {"error":"…","code":N} to the given stream.
void PrintError(std::FILE* stream, const std::string& message, long long code);

} // namespace qr::tool
