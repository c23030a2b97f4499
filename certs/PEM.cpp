/*
 * Writes and reads PEM text in buffers the caller owns, plain or in the encrypted form with
 * Proc-Type and DEK-Info headers. Encode encrypts first if asked, then measures the whole text
 * before it writes a byte. Decode finds the BEGIN line, takes the label, and hands the rest to
 * DecodeEncrypted when it starts with Proc-Type, otherwise to DecodeBody. On entry outSize is the
 * buffer's capacity and on success the size written; a null or short buffer gets the needed size
 * instead, so a caller can ask first and call again.
 */
#include "certs/PEM.h"

#include "certs/PEMCipher.h"
#include "formats/Encoding.h"
#include "platform/SecureBuffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace qr {
namespace PEM {

namespace {

using Bytes = std::basic_string_view<std::uint8_t>;

// Takes all N bytes of the array, so a view is as long as the sizeof that Encode and Decode count
// with. The overload for C strings stops at the terminating zero.
template <std::size_t N> constexpr Bytes View(const std::uint8_t (&a)[N]) {
    return {a, N};
}
Bytes View(const char* s) {
    return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)};
}

constexpr std::size_t npos = Bytes::npos;

// Matched without its colon, while kDekInfo includes one, so that the DEK-Info value starts right
// behind the match.
constexpr char kProcType[] = "Proc-Type";
constexpr char kDekInfo[] = "DEK-Info:";
// The cipher this writer uses for the encrypted form.
constexpr char kWriteCipher[] = "DES-EDE3-CBC";

// Checks no bounds: Encode must have compared the capacity with the full size before the first
// call.
std::uint8_t* Put(std::uint8_t* out, Bytes b) {
    std::memcpy(out, b.data(), b.size());
    return out + b.size();
}

// Hex digits of a header value, upper case as the traditional form writes them.
std::string UpperHex(const ByteString& b) {
    std::string h = ToHex(b);
    // Only a to f move, by 32: 'a' (97) becomes 'A' (65), and digits stay.
    std::transform(h.begin(), h.end(), h.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c); });
    return h;
}

// The body between the start and the first END line, decoded liberally into
// the caller's buffer with the Base64 result turned into a PEM result.
int DecodeBody(Bytes body, std::uint8_t* outBuf, std::size_t& outSize) {
    const int r = Base64Decode(body.data(), body.size(), outBuf, outSize, true);
    if (r == BASE64_DECODE_OK)
        return PEM_DECODE_RESULT_OK;
    if (r == BASE64_DECODE_NOT_ENOUGH_SPACE)
        return PEM_DECODE_RESULT_NOT_ENOUGH_SPACE;
    // Only a short buffer leaves the decoder's size in outSize; bad input reports 0.
    outSize = 0;
    return PEM_DECODE_RESULT_INVALID_FORMAT;
}

// The pass phrase as bytes, one per UTF-16 code unit, kept in wiped memory.
SecureBuffer PassBytes(const UString& passPhrase) {
    SecureBuffer bytes;
    // The cast keeps the low byte: U+0105 gives 05. Encode and DecodeEncrypted both derive their
    // key from these bytes, so a change here makes texts already written unreadable.
    for (char16_t c : passPhrase)
        bytes.PushBack(static_cast<std::uint8_t>(c));
    return bytes;
}

int Fail(int code, std::size_t& outSize) {
    outSize = 0;
    return code;
}

std::string_view Chars(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view Trim(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

int DecodeEncrypted(Bytes rest, std::uint8_t* outBuf, const UString& passPhrase,
                    std::size_t& outSize) {
    // The header block ends at the first empty line.
    std::size_t headerEnd = npos, blank = 0;
    for (const char* sep : {"\r\r\n\r\r\n", "\n\n", "\r\n\r\n"}) {
        headerEnd = rest.find(View(sep));
        if (headerEnd != npos) {
            // The separator is 6, 2 or 4 characters long, and the body starts that far behind
            // headerEnd.
            blank = std::strlen(sep);
            break;
        }
    }
    if (headerEnd == npos)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);
    const std::string_view headers = Chars(rest.substr(0, headerEnd));
    const std::size_t dek = headers.find(kDekInfo);
    if (dek == std::string_view::npos)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);
    std::string_view value = headers.substr(dek + std::strlen(kDekInfo));
    // When DEK-Info is the last header no line feed follows it, as headers stops before the blank
    // line; find then gives npos and substr keeps the whole value. Trim removes a leftover CR.
    value = value.substr(0, value.find('\n'));
    const std::size_t comma = value.find(',');
    // Without a comma the whole value is the name, so an unknown cipher is reported before a
    // missing IV.
    const std::string_view name = Trim(value.substr(0, comma));
    const PEMCipher* cipher = FindPEMCipher(name);
    if (cipher == nullptr)
        return Fail(PEM_DECODE_RESULT_UNKNOWN_CIPHER, outSize);
    ByteString iv;
    // The comma test must come first: npos + 1 wraps to 0, and the cipher's name would be read as
    // hex. The length is settled here because DerivePEMKey gets only a pointer to the IV.
    if (comma == std::string_view::npos || !FromHex(Trim(value.substr(comma + 1)), iv) ||
        iv.size() != cipher->ivSize)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);

    Bytes body = rest.substr(headerEnd + blank);
    const std::size_t end = body.find(View(EndLine));
    if (end == npos)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);
    body = body.substr(0, end);
    std::size_t size = 0;
    // With no buffer this call only asks for the size; the real decode below reports bad input.
    Base64Decode(body.data(), body.size(), nullptr, size, true);
    const ByteString room(size);
    SecureBuffer data(room.data(), room.size());
    if (Base64Decode(body.data(), body.size(), data.data(), size, true) != BASE64_DECODE_OK)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);

    const SecureBuffer key = DerivePEMKey(PassBytes(passPhrase), iv.data(), cipher->keySize);
    // Goes in as the ciphertext's size and comes back as the size without padding; the data is
    // decrypted in place.
    std::size_t plainSize = size;
    switch (PEMDecrypt(*cipher, key, iv, data.data(), plainSize)) {
    case PEMCipherResult::Ok:
        break;
    case PEMCipherResult::BadLength:
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);
    case PEMCipherResult::BadPadding:
        // Bad padding is the sign of a wrong pass phrase, but damaged ciphertext can end here too.
        return Fail(PEM_DECODE_RESULT_INVALID_PASSPHRASE, outSize);
    }
    // An empty payload needs no room, buffer or not, as in the plain form.
    if (plainSize > 0 && (outBuf == nullptr || outSize < plainSize)) {
        // The exact size is known only after decryption, so even a size query needs the right pass
        // phrase.
        outSize = plainSize;
        return PEM_DECODE_RESULT_NOT_ENOUGH_SPACE;
    }
    if (plainSize > 0)
        std::memcpy(outBuf, data.data(), plainSize);
    outSize = plainSize;
    return PEM_DECODE_RESULT_OK;
}

} // namespace

// Returns quietly for the OK code, so a caller can pass it any result of Decode.
void RaisePEMError(int code) {
    switch (code) {
    case PEM_DECODE_RESULT_OK:
        return;
    case PEM_DECODE_RESULT_INVALID_FORMAT:
        throw EPEMError("Invalid file format (possibly not a PEM?)");
    case PEM_DECODE_RESULT_INVALID_PASSPHRASE:
        throw EPEMError("Incorrect password");
    case PEM_DECODE_RESULT_NOT_ENOUGH_SPACE:
        throw EPEMError("Not enough buffer space");
    case PEM_DECODE_RESULT_UNKNOWN_CIPHER:
        throw EPEMError("Unsupported data encryption method");
    default:
        throw EPEMError("Unknown PEM error " + std::to_string(code));
    }
}

bool Encode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
            std::size_t& outSize, const UString& label, bool encrypt, const UString& passPhrase) {
    const ByteString labelBytes = LowBytes(label);
    const Bytes labelView(labelBytes.data(), labelBytes.size());

    // What goes into the Base64 lines, and the header lines before them.
    SecureBuffer cipherText;
    std::string headers;
    const std::uint8_t* data = inBuf;
    std::size_t dataSize = inSize;
    if (encrypt) {
        // kWriteCipher must be a name FindPEMCipher knows, as the result is dereferenced at once.
        const PEMCipher& cipher = *FindPEMCipher(kWriteCipher);
        // Drawn anew on each call, so a size query and the call that follows it encrypt
        // separately.
        const ByteString iv = RandomPEMIV(cipher.ivSize);
        const SecureBuffer key = DerivePEMKey(PassBytes(passPhrase), iv.data(), cipher.keySize);
        cipherText = PEMEncrypt(cipher, key, iv, inBuf, inSize);
        // Points into cipherText, which is declared outside this block so that it lives until the
        // Base64 is written.
        data = cipherText.data();
        dataSize = cipherText.size();
        headers = "Proc-Type: 4,ENCRYPTED\r\nDEK-Info: " + std::string(kWriteCipher) + "," +
                  UpperHex(iv) + "\r\n\r\n";
    }

    std::size_t b64Size = 0;
    Base64Encode(data, dataSize, nullptr, b64Size, true);
    // The terms follow the writes below in order: each 2 is a CRLF, the 1 is the lone CR before
    // EndLine, and the label counts twice. Whatever is added to the output must be added here.
    const std::size_t needed = sizeof(BeginLine) + labelView.size() + sizeof(FiveHyphens) + 2 +
                               headers.size() + b64Size + 1 + sizeof(EndLine) + labelView.size() +
                               sizeof(FiveHyphens) + 2;
    if (outBuf == nullptr || outSize < needed) {
        outSize = needed;
        return false;
    }
    std::uint8_t* o = outBuf;
    o = Put(o, View(BeginLine));
    o = Put(o, labelView);
    o = Put(o, View(FiveHyphens));
    o = Put(o, View(CRLFByteArray));
    o = Put(o, View(headers.c_str()));
    std::size_t written = b64Size;
    Base64Encode(data, dataSize, o, written, true);
    o += written;
    *o++ = '\r';
    o = Put(o, View(EndLine));
    o = Put(o, labelView);
    o = Put(o, View(FiveHyphens));
    o = Put(o, View(CRLFByteArray));
    outSize = static_cast<std::size_t>(o - outBuf);
    return true;
}

int Decode(const std::uint8_t* inBuf, std::size_t inSize, std::uint8_t* outBuf,
           const UString& passPhrase, std::size_t& outSize, UString& label) {
    label.clear();
    // A null input counts as empty and ends as an invalid format.
    const Bytes in(inBuf, inBuf == nullptr ? 0 : inSize);
    // Text before the BEGIN line is skipped.
    const std::size_t begin = in.find(View(BeginLine));
    if (begin == npos)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);
    const std::size_t labelStart = begin + sizeof(BeginLine);

    // The first line break: the earliest of CR CR LF, CR LF and LF.
    const std::size_t lf = in.find('\n', labelStart);
    if (lf == npos)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);
    std::size_t lineBreak = lf;
    if (lineBreak > labelStart && in[lineBreak - 1] == '\r') {
        --lineBreak;
        if (lineBreak > labelStart && in[lineBreak - 1] == '\r')
            --lineBreak;
    }
    // The label stops before the closing hyphens, which are not checked.
    if (lineBreak >= labelStart + sizeof(FiveHyphens)) {
        // For "-----BEGIN KEY-----" the label starts at 11 and the line break is at 19, so 19 - 5
        // - 11 = 3 characters remain: "KEY". A shorter line leaves the label empty and is no
        // error.
        const Bytes l = in.substr(labelStart, lineBreak - sizeof(FiveHyphens) - labelStart);
        label.assign(l.begin(), l.end());
    }

    const Bytes rest = in.substr(lf + 1);
    // substr shortens the count at the end of the text, so a short rest simply compares unequal.
    if (rest.substr(0, std::strlen(kProcType)) == View(kProcType))
        return DecodeEncrypted(rest, outBuf, passPhrase, outSize);
    const std::size_t end = rest.find(View(EndLine));
    // Without an END line at the start of a line the text is cut short.
    if (end == npos)
        return Fail(PEM_DECODE_RESULT_INVALID_FORMAT, outSize);
    // The body still holds the CR that Encode puts before EndLine, so the decoder has to tolerate
    // it. The pass phrase plays no part here.
    return DecodeBody(rest.substr(0, end), outBuf, outSize);
}

} // namespace PEM
} // namespace qr
