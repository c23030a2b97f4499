// DER building blocks: the direct element writers and the event-driven reader
// that the tag tree and the certificate loaders are built on.
#pragma once

#include "platform/SecurityError.h"
#include "platform/Text.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// Malformed DER, or a request the writers cannot express.
class EASN1Error : public ESecurityError {
public:
    explicit EASN1Error(const std::string& message) : ESecurityError(message) {}
};

// DER that ends early or states a length the data cannot hold.
class EASN1ReadError : public ESecurityError {
public:
    explicit EASN1ReadError(const std::string& message) : ESecurityError(message) {}
};

// An ordered list of byte strings (encoded elements, OIDs, values).
using TBufferTypeList = std::vector<ByteString>;

// Largest content one direct-writer call can express (two length bytes).
inline constexpr std::size_t kMaxDirectContentLength = 65535;

// The reader's own recursion limit.
inline constexpr std::int32_t MAX_ASN1_DEPTH = 1000;

// ---- Direct writers: each returns one complete element. ----
// Content over kMaxDirectContentLength bytes throws EASN1Error rather than
// writing a length field that cannot hold it.

// The length bytes alone, shortest form, at most 0x82 hh ll.
ByteString WriteSize(std::size_t Len);
ByteString WritePrimitive(std::uint8_t Tag, const ByteString& Data);
ByteString WritePrimitive(std::uint8_t Tag, const std::uint8_t* Data, std::size_t Size);
// Text form: one byte per UTF-16 code unit, its low 8 bits.
ByteString WriteStringPrimitive(std::uint8_t Tag, std::u16string_view S);
ByteString WriteStringPrimitive(std::uint8_t Tag, const ByteString& S);
// Data read as an unsigned big-endian number; never gives a negative INTEGER.
ByteString WriteInteger(const ByteString& Data, std::uint8_t Tag = 0x02);
ByteString WriteInteger(std::uint32_t Value, std::uint8_t Tag = 0x02);
// Data is already encoded OID content (see StrToOID).
ByteString WriteOID(const ByteString& Data);
// No unused bits: 0x00 then Data.
ByteString WriteBitString(const ByteString& Data);
ByteString WriteNULL();
ByteString WriteBoolean(bool Value);
ByteString WriteOctetString(std::u16string_view S);
ByteString WriteOctetString(const ByteString& S);
// Text form: UTF-8 of S.
ByteString WriteUTF8String(std::u16string_view S);
ByteString WriteUTF8String(const ByteString& S);
ByteString WritePrintableString(std::u16string_view S);
ByteString WritePrintableString(const ByteString& S);
ByteString WriteIA5String(std::u16string_view S);
ByteString WriteIA5String(const ByteString& S);
ByteString WriteVisibleString(std::u16string_view S);
ByteString WriteUTCTime(std::u16string_view S);
// YYYYMMDDHHMMSSZ in UTC.
ByteString WriteGeneralizedTime(std::chrono::sys_seconds T);
// Data is an already encoded element, wrapped in [0] constructed.
ByteString WriteExplicit(const ByteString& Data);
// The list's elements concatenated in order under one identifier.
ByteString WritePrimitiveSeq(std::uint8_t Tag, const TBufferTypeList& List);
ByteString WriteSequence(const TBufferTypeList& List);
ByteString WriteSet(const TBufferTypeList& List); // no sorting
ByteString WriteA0(const TBufferTypeList& List);

// ---- Reader ----

enum TASN1TagType { asn1tUniversal, asn1tApplication, asn1tSpecific, asn1tPrivate, asn1tEOC };

class TASN1Parser;

// Size: in, bytes wanted; out, bytes delivered (0 at the end of the data).
using TASN1ReadEvent =
    std::function<void(TASN1Parser& Sender, std::uint8_t* Buffer, std::int64_t& Size)>;
// TagLen is 0 for the indefinite form.
using TASN1TagHeaderEvent =
    std::function<void(TASN1Parser& Sender, std::uint8_t TagID, std::int64_t TagLen,
                       std::int32_t HeaderLen, bool UndefLen)>;
// Data holds the content of a primitive element (the receiver may take it);
// for a BIT STRING it excludes the unused-bits byte, which is BitRest. The
// receiver sets Valid to false when the reader is not to descend.
using TASN1TagEvent = std::function<void(
    TASN1Parser& Sender, TASN1TagType TagType, bool TagConstrained, const std::uint8_t* Tag,
    std::int32_t TagSize, std::int64_t Size, ByteString& Data, std::uint8_t BitRest, bool& Valid)>;
// Count: in, bytes to skip; out, bytes skipped.
using TASN1SkipEvent = std::function<void(TASN1Parser& Sender, std::int64_t& Count)>;

// Walks encoded bytes obtained through OnRead and reports every element.
class TASN1Parser {
public:
    TASN1ReadEvent OnRead;
    TASN1TagHeaderEvent OnTagHeader;
    TASN1TagEvent OnTag;
    TASN1SkipEvent OnSkip;

    bool RaiseOnEOC() const { return FRaiseOnEOC; }
    void SetRaiseOnEOC(bool v) { FRaiseOnEOC = v; }
    std::int64_t MaxDataLength() const { return FMaxDataLength; }
    void SetMaxDataLength(std::int64_t v) { FMaxDataLength = v; }
    std::int32_t MaxSimpleTagLength() const { return FMaxSimpleTagLength; }
    void SetMaxSimpleTagLength(std::int32_t v) { FMaxSimpleTagLength = v; }
    std::int64_t ReadSize() const { return FReadSize; }

    // Reads one element (descending where the receiver allows) and returns
    // the bytes it occupied; 0 when the data ended before it began.
    std::int64_t ReadElement();
    // Reads elements at the top level until the data ends.
    void Parse();

private:
    bool ReadByte(std::uint8_t& b);
    void ReadExact(std::uint8_t* buf, std::int64_t n);
    void Skip(std::int64_t n);

    std::int64_t FReadSize = 0; // bytes consumed so far
    bool FRaiseOnEOC = false;
    std::int64_t FMaxDataLength = INT64_MAX;
    std::int32_t FMaxSimpleTagLength = 0;
    std::int32_t FCurrDepth = 0;
};

} // namespace qr
