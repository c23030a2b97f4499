/*
 * Builds DER elements from plain values and, separately, reports encoded bytes as a stream of
 * events. Apart from a few fixed forms, the writers end in WritePrimitive or WritePrimitiveSeq,
 * which check the content length before emitting identifier, length and content. The reader pulls
 * bytes through OnRead, announces each header, then hands over the element and descends into
 * definite-length constructed content unless the receiver declines. ReadByte, ReadExact and Skip
 * all advance FReadSize, from which header and element sizes are worked out. The content of an
 * indefinite-length element arrives through further ReadElement calls, and the receiver does the
 * pairing.
 */
#include "formats/ASN1.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace qr {

// ---- Direct writers ----

namespace {

// Must run before AppendSize, whose longest form has two length bytes: 65536 would come out as 82
// 00 00.
void CheckDirectLength(std::size_t len) {
    if (len > kMaxDirectContentLength)
        throw EASN1Error("ASN.1 content of " + std::to_string(len) +
                         " bytes is too long for a direct writer (at most 65535)");
}

// Appends the length bytes of a length already checked against the limit.
void AppendSize(ByteString& out, std::size_t len) {
    if (len <= 0x7F) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    }
}

// Counts what AppendSize will emit, so the thresholds in both have to change together.
std::size_t SizeOfSize(std::size_t len) {
    return len <= 0x7F ? 1 : len <= 0xFF ? 2 : 3;
}

// Gives the shortest content that reads as a non-negative INTEGER: leading zeros are dropped, then
// one is put back if the top bit would make the value negative. 00 00 80 becomes 00 80, 00 7F
// becomes 7F, and empty or all-zero input becomes a single 00.
ByteString NormalisedInteger(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && p[i] == 0)
        ++i;
    ByteString content;
    if (i == n) {
        content.push_back(0x00);
    } else {
        content.reserve(n - i + 1);
        if (p[i] & 0x80)
            content.push_back(0x00);
        content.insert(content.end(), p + i, p + n);
    }
    return content;
}

} // namespace

ByteString WriteSize(std::size_t Len) {
    CheckDirectLength(Len);
    ByteString out;
    AppendSize(out, Len);
    return out;
}

ByteString WritePrimitive(std::uint8_t Tag, const std::uint8_t* Data, std::size_t Size) {
    CheckDirectLength(Size);
    ByteString out;
    out.reserve(1 + SizeOfSize(Size) + Size);
    out.push_back(Tag);
    AppendSize(out, Size);
    if (Size != 0)
        out.insert(out.end(), Data, Data + Size);
    return out;
}

ByteString WritePrimitive(std::uint8_t Tag, const ByteString& Data) {
    return WritePrimitive(Tag, Data.data(), Data.size());
}

ByteString WriteStringPrimitive(std::uint8_t Tag, std::u16string_view S) {
    return WritePrimitive(Tag, LowBytes(S));
}

ByteString WriteStringPrimitive(std::uint8_t Tag, const ByteString& S) {
    return WritePrimitive(Tag, S);
}

ByteString WriteInteger(const ByteString& Data, std::uint8_t Tag) {
    return WritePrimitive(Tag, NormalisedInteger(Data.data(), Data.size()));
}

ByteString WriteInteger(std::uint32_t Value, std::uint8_t Tag) {
    // Big-endian whatever the machine's byte order; 65537 is 00 01 00 01 and is written as 02 03
    // 01 00 01 with the default tag.
    const std::uint8_t be[4] = {
        static_cast<std::uint8_t>(Value >> 24), static_cast<std::uint8_t>(Value >> 16),
        static_cast<std::uint8_t>(Value >> 8), static_cast<std::uint8_t>(Value)};
    return WritePrimitive(Tag, NormalisedInteger(be, 4));
}

ByteString WriteOID(const ByteString& Data) {
    return WritePrimitive(0x06, Data);
}

ByteString WriteBitString(const ByteString& Data) {
    // The unused-bits byte counts towards the limit, so Data can have 65534 bytes at most; longer
    // input is refused before it is copied.
    CheckDirectLength(Data.size() + 1);
    ByteString content;
    content.reserve(Data.size() + 1);
    content.push_back(0x00);
    content.insert(content.end(), Data.begin(), Data.end());
    return WritePrimitive(0x03, content);
}

ByteString WriteNULL() {
    return {0x05, 0x00};
}

ByteString WriteBoolean(bool Value) {
    return {0x01, 0x01, static_cast<std::uint8_t>(Value ? 0xFF : 0x00)};
}

ByteString WriteOctetString(std::u16string_view S) {
    return WriteStringPrimitive(0x04, S);
}
ByteString WriteOctetString(const ByteString& S) {
    return WritePrimitive(0x04, S);
}
ByteString WriteUTF8String(std::u16string_view S) {
    return WritePrimitive(0x0C, Utf16ToUtf8Bytes(S));
}
ByteString WriteUTF8String(const ByteString& S) {
    return WritePrimitive(0x0C, S);
}
ByteString WritePrintableString(std::u16string_view S) {
    return WriteStringPrimitive(0x13, S);
}
ByteString WritePrintableString(const ByteString& S) {
    return WritePrimitive(0x13, S);
}
ByteString WriteIA5String(std::u16string_view S) {
    return WriteStringPrimitive(0x16, S);
}
ByteString WriteIA5String(const ByteString& S) {
    return WritePrimitive(0x16, S);
}
ByteString WriteVisibleString(std::u16string_view S) {
    return WriteStringPrimitive(0x1A, S);
}
ByteString WriteUTCTime(std::u16string_view S) {
    return WriteStringPrimitive(0x17, S);
}

ByteString WriteGeneralizedTime(std::chrono::sys_seconds T) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is not negative for dates before 1970; one
    // second before the epoch gives 19691231235959Z.
    const auto day = floor<days>(T);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{T - day};
    char text[40];
    const int n = std::snprintf(
        text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
        static_cast<int>(hms.seconds().count()));
    return WritePrimitive(0x18, reinterpret_cast<const std::uint8_t*>(text),
                          static_cast<std::size_t>(n));
}

ByteString WriteExplicit(const ByteString& Data) {
    return WritePrimitive(0xA0, Data);
}

// Adds up the sizes first because the length goes ahead of the items. Items are copied as they
// stand, so each must already be a complete element; an empty list gives the tag and a zero
// length.
ByteString WritePrimitiveSeq(std::uint8_t Tag, const TBufferTypeList& List) {
    std::size_t total = 0;
    for (const auto& item : List) {
        total += item.size();
        CheckDirectLength(total); // checked per item so the sum cannot wrap
    }
    ByteString out;
    out.reserve(1 + SizeOfSize(total) + total);
    out.push_back(Tag);
    AppendSize(out, total);
    for (const auto& item : List)
        out.insert(out.end(), item.begin(), item.end());
    return out;
}

ByteString WriteSequence(const TBufferTypeList& List) {
    return WritePrimitiveSeq(0x30, List);
}
ByteString WriteSet(const TBufferTypeList& List) {
    return WritePrimitiveSeq(0x31, List);
}
ByteString WriteA0(const TBufferTypeList& List) {
    return WritePrimitiveSeq(0xA0, List);
}

// ---- Reader ----

namespace {

constexpr int kMaxTagNumberBytes = 100;
// Contents are read in pieces of this size so that a stated length the data
// cannot back never turns into one huge allocation.
constexpr std::int64_t kReadPiece = 1 << 20;

// Restores the depth on unwinding as well, so an exception from a nested element leaves the
// parser's count as it was.
struct DepthGuard {
    std::int32_t& depth;
    explicit DepthGuard(std::int32_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

} // namespace

// False means no byte was delivered: a normal end before the first byte of an element, an error
// anywhere else. Without OnRead the data counts as empty.
bool TASN1Parser::ReadByte(std::uint8_t& b) {
    std::int64_t n = 1;
    if (OnRead)
        OnRead(*this, &b, n);
    else
        n = 0;
    if (n != 1)
        return false;
    ++FReadSize;
    return true;
}

// Keeps asking because OnRead may deliver less than wanted; a delivery of nothing, or of more than
// was asked for, throws.
void TASN1Parser::ReadExact(std::uint8_t* buf, std::int64_t n) {
    while (n > 0) {
        std::int64_t got = n;
        if (OnRead)
            OnRead(*this, buf, got);
        else
            got = 0;
        if (got <= 0 || got > n)
            throw EASN1ReadError("Invalid ASN1 sequence");
        FReadSize += got;
        buf += got;
        n -= got;
    }
}

void TASN1Parser::Skip(std::int64_t n) {
    if (n <= 0)
        return;
    // OnSkip gets one call and has to cover the whole count, unlike OnRead in ReadExact.
    if (OnSkip) {
        std::int64_t count = n;
        OnSkip(*this, count);
        if (count != n)
            throw EASN1ReadError("Invalid ASN1 sequence");
        FReadSize += n;
        return;
    }
    std::array<std::uint8_t, 4096> scratch;
    while (n > 0) {
        const std::int64_t piece = std::min<std::int64_t>(n, scratch.size());
        ReadExact(scratch.data(), piece);
        n -= piece;
    }
}

std::int64_t TASN1Parser::ReadElement() {
    if (FCurrDepth > MAX_ASN1_DEPTH)
        throw EASN1Error("Maximal ASN.1 tag depth exceeded");
    const std::int64_t start = FReadSize;
    std::uint8_t id = 0;
    if (!ReadByte(id))
        return 0;

    // 00 00 is the end-of-contents marker. It counts as an element of two bytes, so an enclosing
    // definite-length loop stays in step, and it is reported only on request.
    if (id == 0x00) {
        std::uint8_t second = 0;
        if (!ReadByte(second))
            throw EASN1ReadError("Invalid ASN1 sequence");
        if (second != 0x00)
            throw EASN1Error("Invalid ASN1 Sequence");
        if (FRaiseOnEOC && OnTag) {
            ByteString none;
            bool valid = true;
            OnTag(*this, asn1tEOC, false, nullptr, 0, 0, none, 0, valid);
        }
        return 2;
    }

    const auto type = static_cast<TASN1TagType>(id >> 6);
    const bool constructed = (id & 0x20) != 0;
    std::uint8_t tag[kMaxTagNumberBytes];
    std::int32_t tagSize = 0;
    // Five set low bits announce a tag number in the following bytes, kept raw with their
    // continuation bits: 1F 81 01 stores 81 01 with a TagSize of 2.
    if ((id & 0x1F) == 0x1F) {
        std::uint8_t b = 0;
        do {
            if (tagSize == kMaxTagNumberBytes)
                throw EASN1Error("Tag size too large");
            if (!ReadByte(b))
                throw EASN1ReadError("Invalid ASN1 sequence");
            tag[tagSize++] = b;
        } while (b & 0x80);
    } else {
        tag[tagSize++] = id & 0x1F;
    }

    std::uint8_t lenByte = 0;
    if (!ReadByte(lenByte))
        throw EASN1ReadError("Invalid ASN1 sequence");
    bool undef = false;
    std::uint64_t len = 0;
    // Below 80 the byte is the length itself; 81 to 88 say how many length bytes follow, so 82 01
    // 00 means 256. Eight bytes just fill len, and 80 leaves the end open.
    if (lenByte < 0x80) {
        len = lenByte;
    } else if (lenByte == 0x80) {
        if (!constructed)
            throw EASN1Error("Invalid ASN1 sequence");
        undef = true;
    } else if (lenByte <= 0x88) {
        for (int i = 0; i < (lenByte & 0x7F); ++i) {
            std::uint8_t b = 0;
            if (!ReadByte(b))
                throw EASN1ReadError("Invalid ASN1 sequence");
            len = (len << 8) | b;
        }
    } else {
        throw EASN1Error("Block size too large");
    }
    // A negative limit counts as zero. Passing this test also proves that len fits the signed type
    // it is cast to below.
    if (len > static_cast<std::uint64_t>(std::max<std::int64_t>(FMaxDataLength, 0)))
        throw EASN1ReadError("Invalid size");
    const auto length = static_cast<std::int64_t>(len);
    // Taken before the unused-bits byte is read, so it covers identifier and length bytes alone,
    // and a receiver can subtract it from its position to find the element's start.
    const auto headerLen = static_cast<std::int32_t>(FReadSize - start);
    if (OnTagHeader)
        OnTagHeader(*this, id, length, headerLen, undef);

    // The unused-bits count of a BIT STRING is not part of its data.
    std::uint8_t bitRest = 0;
    std::int64_t dataLen = length;
    if (id == 0x03) {
        if (length == 0)
            throw EASN1Error("Invalid ASN1 sequence");
        ReadExact(&bitRest, 1);
        dataLen = length - 1;
    }

    ByteString data;
    if (!constructed && dataLen > 0) {
        const bool isInteger = tagSize == 1 && tag[0] == 2;
        // A value over the limit is skipped and reported with its true size but empty Data; a
        // limit of 0 turns this off. Integers are delivered in full whatever their length.
        if (FMaxSimpleTagLength != 0 && dataLen > FMaxSimpleTagLength && !isInteger) {
            Skip(dataLen);
        } else {
            std::int64_t done = 0;
            while (done < dataLen) {
                const std::int64_t piece = std::min(dataLen - done, kReadPiece);
                // Grows as bytes arrive: a stated 3 MiB backed by 10 bytes fails in the first 1
                // MiB piece.
                data.resize(static_cast<std::size_t>(done + piece));
                ReadExact(data.data() + done, piece);
                done += piece;
            }
        }
    }

    bool valid = true;
    if (OnTag)
        OnTag(*this, type, constructed, tag, tagSize, dataLen, data, bitRest, valid);

    // The children have to fill the stated length exactly: with length 5, children of 3 and 4
    // bytes overshoot and throw. An indefinite element returns after its header alone, whatever
    // valid says.
    if (constructed && !undef && length > 0) {
        if (valid) {
            DepthGuard guard(FCurrDepth);
            std::int64_t consumed = 0;
            while (consumed < length) {
                const std::int64_t n = ReadElement();
                if (n == 0)
                    throw EASN1Error("Unexpected stream end");
                consumed += n;
                if (consumed > length)
                    throw EASN1Error("Invalid stream data");
            }
        } else {
            Skip(length);
        }
    }
    return FReadSize - start;
}

void TASN1Parser::Parse() {
    while (ReadElement() != 0) {
    }
}

} // namespace qr
