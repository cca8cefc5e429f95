// MessageBuilder: typed items, big-endian, at the stream's position.
#include <nura/common/network/message/messagebuilder.h>

#include <nura/common/container/containers.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>

#include "common/serialize/utf16.h"

#include <cstring>

namespace NURA { namespace Common { namespace Network { namespace Message {

namespace {

// The largest count a 4-byte big-endian count field can hold. Longer strings, arrays and streams
// are refused.
constexpr std::uint64_t MaxCount = 0xFFFFFFFFull;

// Most significant byte first. For example, put32 of 0x01020304 stores the bytes 01 02 03 04.
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
void put64(unsigned char* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p + 4, static_cast<std::uint32_t>(v));
}
// memcpy copies the IEEE bit pattern into an integer without breaking aliasing rules. The bits
// then go out as an ordinary 32-bit or 64-bit big-endian value.
std::uint32_t floatBits(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
}
std::uint64_t doubleBits(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits;
}

// The count of UTF-16 units of a wide string; false when a character has no
// UTF-16 form or the count does not fit 32 bits.
template <typename String>
bool utf16Units(const String& value, std::uint64_t& units) {
    return Serialize::Utf16::countUnits(value.data(), value.size(), units) && units <= MaxCount;
}

// Narrow strings are sent byte for byte, so only their length must fit the 32-bit count.
bool encodable(const BasicString<char>& value) { return value.size() <= MaxCount; }
// Wide and UTF-16 strings are counted in UTF-16 units, and that unit count is what goes on the
// wire.
template <typename String>
bool encodable(const String& value) {
    std::uint64_t units;
    return utf16Units(value, units);
}

// Calls `f` with the value `value` points at, typed by `code`; false for unknown codes.
template <typename F>
bool withTypedPointer(const void* value, int code, F&& f) {
    using namespace Math;
    switch (code) {
    case STREAM_TYPE_BOOL: return f(*static_cast<const bool*>(value));
    case STREAM_TYPE_INT08: return f(*static_cast<const signed char*>(value));
    case STREAM_TYPE_INT16: return f(*static_cast<const short*>(value));
    case STREAM_TYPE_INT32: return f(*static_cast<const int*>(value));
    case STREAM_TYPE_INT64: return f(*static_cast<const long long*>(value));
    case STREAM_TYPE_UINT08: return f(*static_cast<const unsigned char*>(value));
    case STREAM_TYPE_UINT16: return f(*static_cast<const unsigned short*>(value));
    case STREAM_TYPE_UINT32: return f(*static_cast<const unsigned int*>(value));
    case STREAM_TYPE_UINT64: return f(*static_cast<const unsigned long long*>(value));
    case STREAM_TYPE_FLOAT32: return f(*static_cast<const float*>(value));
    case STREAM_TYPE_FLOAT64: return f(*static_cast<const double*>(value));
    case STREAM_TYPE_BSTRING: return f(*static_cast<const BasicString<char>*>(value));
    case STREAM_TYPE_WSTRING: return f(*static_cast<const BasicString<wchar_t>*>(value));
    case STREAM_TYPE_VEC_2_FLOAT32: return f(*static_cast<const Vec2<float>*>(value));
    case STREAM_TYPE_VEC_2_FLOAT64: return f(*static_cast<const Vec2<double>*>(value));
    case STREAM_TYPE_VEC_2_INT32: return f(*static_cast<const Vec2<int>*>(value));
    case STREAM_TYPE_VEC_2_UINT32: return f(*static_cast<const Vec2<unsigned int>*>(value));
    case STREAM_TYPE_VEC_3_FLOAT32: return f(*static_cast<const Vec3<float>*>(value));
    case STREAM_TYPE_VEC_3_FLOAT64: return f(*static_cast<const Vec3<double>*>(value));
    case STREAM_TYPE_VEC_3_INT32: return f(*static_cast<const Vec3<int>*>(value));
    case STREAM_TYPE_VEC_3_UINT32: return f(*static_cast<const Vec3<unsigned int>*>(value));
#define NURA_ARRAY_CASE(code, T) \
    case code: return f(*static_cast<const Container::Vector<T>*>(value));
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_BOOL, bool)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_INT08, signed char)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_INT16, short)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_INT32, int)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_INT64, long long)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_UINT08, unsigned char)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_UINT16, unsigned short)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_UINT32, unsigned int)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_UINT64, unsigned long long)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_FLOAT32, float)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_FLOAT64, double)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_BSTRING, BasicString<char>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_WSTRING, BasicString<wchar_t>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_2_FLOAT32, Vec2<float>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_2_FLOAT64, Vec2<double>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_2_INT32, Vec2<int>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_2_UINT32, Vec2<unsigned int>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_3_FLOAT32, Vec3<float>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_3_FLOAT64, Vec3<double>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_3_INT32, Vec3<int>)
        NURA_ARRAY_CASE(STREAM_TYPE_ARRAY_VEC_3_UINT32, Vec3<unsigned int>)
#undef NURA_ARRAY_CASE
    default: return false;
    }
}

}  // namespace

// A caller can use these to test a string before writing it. The typed write refuses a string that
// fails this test, and writes nothing.
bool MessageBuilder::canEncode(const BasicString<char>& value) { return encodable(value); }
bool MessageBuilder::canEncode(const BasicString<wchar_t>& value) { return encodable(value); }
bool MessageBuilder::canEncode(const BasicString<char16_t>& value) { return encodable(value); }

MessageBuilder::MessageBuilder(IO::Stream* stream, bool useType) : m_stream(stream), m_useType(useType) {}

// Writes a single tag byte. Callers check m_useType themselves before calling it.
void MessageBuilder::writeTag(std::uint8_t code) { m_stream->write(&code, 1); }

// Writes only the array header: an optional tag, then the 4-byte element count. The caller then
// writes each element bare. A count above MaxCount returns false with nothing written.
bool MessageBuilder::beginArray(ItemTag elementCode, std::size_t count) {
    if (count > MaxCount) return false;
    unsigned char head[5];
    unsigned int size = 0;
    // Array tags are their element tag plus STREAM_TYPE_ARRAY, and MessageReader::beginArray uses
    // the same sum.
    if (m_useType) head[size++] = static_cast<unsigned char>(elementCode + STREAM_TYPE_ARRAY);
    // Without a tag, size is 0 and the count starts at head[0]. The write below then sends 4 bytes
    // instead of 5.
    put32(head + size, static_cast<std::uint32_t>(count));
    m_stream->write(head, size + 4);
    return true;
}

// ---- bare values -------------------------------------------------------------

void MessageBuilder::writeBare(bool value) {
    // Any true value goes out as exactly 1, and false as 0.
    const unsigned char b = value ? 1 : 0;
    m_stream->write(&b, 1);
}
void MessageBuilder::writeBare(signed char value) { m_stream->write(&value, 1); }
void MessageBuilder::writeBare(unsigned char value) { m_stream->write(&value, 1); }
void MessageBuilder::writeBareBytes(const void* data, std::uint64_t size) {
    if (size > 0) m_stream->write(data, size);
}
// Casting to the unsigned type of the same width keeps the two's-complement bits. For example, -2
// as a short is written FF FE.
void MessageBuilder::writeBare(short value) { writeBare(static_cast<unsigned short>(value)); }
void MessageBuilder::writeBare(unsigned short value) {
    unsigned char b[2];
    put16(b, value);
    m_stream->write(b, 2);
}
void MessageBuilder::writeBare(int value) { writeBare(static_cast<unsigned int>(value)); }
void MessageBuilder::writeBare(unsigned int value) {
    unsigned char b[4];
    put32(b, value);
    m_stream->write(b, 4);
}
void MessageBuilder::writeBare(long long value) { writeBare(static_cast<unsigned long long>(value)); }
void MessageBuilder::writeBare(unsigned long long value) {
    unsigned char b[8];
    put64(b, value);
    m_stream->write(b, 8);
}
void MessageBuilder::writeBare(float value) { writeBare(floatBits(value)); }
void MessageBuilder::writeBare(double value) { writeBare(static_cast<unsigned long long>(doubleBits(value))); }

// A bare string is a 4-byte byte count followed by the raw bytes, with no terminator.
void MessageBuilder::writeBare(const BasicString<char>& value) {
    // A string too long to count is written as an empty one. The 0 count keeps the bytes that
    // follow in step for the reader.
    if (!encodable(value)) {
        writeBare(0u);
        return;
    }
    writeBare(static_cast<unsigned int>(value.size()));
    if (!value.empty()) m_stream->write(value.data(), value.size());
}

// Writes the UTF-16 unit count, then each unit as two big-endian bytes. The count comes from
// countUnits and must match the number of units forEachUnit yields, or the reader would split the
// items in the wrong place.
template <typename String>
void MessageBuilder::writeBareUnits(const String& value) {
    std::uint64_t units = 0;
    if (!utf16Units(value, units)) {
        writeBare(0u);
        return;
    }
    writeBare(static_cast<unsigned int>(units));
    // The units are gathered in a 512-byte buffer, 256 units per stream write, instead of one
    // write per unit.
    unsigned char chunk[512];
    unsigned int fill = 0;
    Serialize::Utf16::forEachUnit(value.data(), value.size(), [&](std::uint16_t unit) {
        // The buffer is flushed before a unit is added to a full one. The last, partly filled
        // buffer is written after the loop.
        if (fill == sizeof chunk) {
            m_stream->write(chunk, fill);
            fill = 0;
        }
        put16(chunk + fill, unit);
        fill += 2;
    });
    if (fill) m_stream->write(chunk, fill);
}

void MessageBuilder::writeBare(const BasicString<wchar_t>& value) { writeBareUnits(value); }
void MessageBuilder::writeBare(const BasicString<char16_t>& value) { writeBareUnits(value); }

// Vectors go out as their components in order, x then y (then z), each encoded as the scalar of
// its type. The whole vector is sent in one write.
void MessageBuilder::writeBare(const Math::Vec2<float>& v) {
    unsigned char b[8];
    put32(b, floatBits(v.x));
    put32(b + 4, floatBits(v.y));
    m_stream->write(b, sizeof b);
}
void MessageBuilder::writeBare(const Math::Vec2<double>& v) {
    unsigned char b[16];
    put64(b, doubleBits(v.x));
    put64(b + 8, doubleBits(v.y));
    m_stream->write(b, sizeof b);
}
void MessageBuilder::writeBare(const Math::Vec2<int>& v) {
    unsigned char b[8];
    put32(b, static_cast<std::uint32_t>(v.x));
    put32(b + 4, static_cast<std::uint32_t>(v.y));
    m_stream->write(b, sizeof b);
}
void MessageBuilder::writeBare(const Math::Vec2<unsigned int>& v) {
    unsigned char b[8];
    put32(b, v.x);
    put32(b + 4, v.y);
    m_stream->write(b, sizeof b);
}
void MessageBuilder::writeBare(const Math::Vec3<float>& v) {
    unsigned char b[12];
    put32(b, floatBits(v.x));
    put32(b + 4, floatBits(v.y));
    put32(b + 8, floatBits(v.z));
    m_stream->write(b, sizeof b);
}
void MessageBuilder::writeBare(const Math::Vec3<double>& v) {
    unsigned char b[24];
    put64(b, doubleBits(v.x));
    put64(b + 8, doubleBits(v.y));
    put64(b + 16, doubleBits(v.z));
    m_stream->write(b, sizeof b);
}
void MessageBuilder::writeBare(const Math::Vec3<int>& v) {
    unsigned char b[12];
    put32(b, static_cast<std::uint32_t>(v.x));
    put32(b + 4, static_cast<std::uint32_t>(v.y));
    put32(b + 8, static_cast<std::uint32_t>(v.z));
    m_stream->write(b, sizeof b);
}
void MessageBuilder::writeBare(const Math::Vec3<unsigned int>& v) {
    unsigned char b[12];
    put32(b, v.x);
    put32(b + 4, v.y);
    put32(b + 8, v.z);
    m_stream->write(b, sizeof b);
}

// ---- typed items ---------------------------------------------------------------

// A tag (when tags are on) and the value. Scalars go out in one stream write.
#define NURA_TYPED_WRITE(T, code, size, encode) \
    bool MessageBuilder::write(T value) {       \
        unsigned char b[1 + size];              \
        unsigned int at = 0;                    \
        if (m_useType) b[at++] = code;          \
        encode;                                 \
        m_stream->write(b, at + size);          \
        return true;                            \
    }
// Each expansion builds the optional tag and the big-endian value in one buffer, then sends it in
// one write. ItemTag goes out under the UINT08 tag, which MessageReader::read(ItemTag) reads back
// as an unsigned char item.
NURA_TYPED_WRITE(bool, STREAM_TYPE_BOOL, 1, b[at] = value ? 1 : 0)
NURA_TYPED_WRITE(signed char, STREAM_TYPE_INT08, 1, b[at] = static_cast<unsigned char>(value))
NURA_TYPED_WRITE(unsigned char, STREAM_TYPE_UINT08, 1, b[at] = value)
NURA_TYPED_WRITE(ItemTag, STREAM_TYPE_UINT08, 1, b[at] = static_cast<unsigned char>(value))
NURA_TYPED_WRITE(short, STREAM_TYPE_INT16, 2, put16(b + at, static_cast<std::uint16_t>(value)))
NURA_TYPED_WRITE(unsigned short, STREAM_TYPE_UINT16, 2, put16(b + at, value))
NURA_TYPED_WRITE(int, STREAM_TYPE_INT32, 4, put32(b + at, static_cast<std::uint32_t>(value)))
NURA_TYPED_WRITE(unsigned int, STREAM_TYPE_UINT32, 4, put32(b + at, value))
NURA_TYPED_WRITE(long long, STREAM_TYPE_INT64, 8, put64(b + at, static_cast<std::uint64_t>(value)))
NURA_TYPED_WRITE(unsigned long long, STREAM_TYPE_UINT64, 8, put64(b + at, value))
NURA_TYPED_WRITE(float, STREAM_TYPE_FLOAT32, 4, put32(b + at, floatBits(value)))
NURA_TYPED_WRITE(double, STREAM_TYPE_FLOAT64, 8, put64(b + at, doubleBits(value)))
#undef NURA_TYPED_WRITE

bool MessageBuilder::write(const BasicString<char>& value) {
    // Unlike writeBare, the typed write checks first and returns false with no byte written, not
    // even the tag.
    if (!encodable(value)) return false;
    if (m_useType) writeTag(STREAM_TYPE_BSTRING);
    writeBare(value);
    return true;
}

template <typename String>
bool MessageBuilder::writeUnits(const String& value) {
    if (!encodable(value)) return false;
    // Wide and char16_t strings share the WSTRING tag, because both carry the same UTF-16 units on
    // the wire.
    if (m_useType) writeTag(STREAM_TYPE_WSTRING);
    writeBareUnits(value);
    return true;
}

bool MessageBuilder::write(const BasicString<wchar_t>& value) { return writeUnits(value); }
bool MessageBuilder::write(const BasicString<char16_t>& value) { return writeUnits(value); }

// A temporary string is built from the pointer, so it must point at terminated text.
bool MessageBuilder::write(const char* text) { return write(BasicString<char>(text)); }
bool MessageBuilder::write(const wchar_t* text) { return write(BasicString<wchar_t>(text)); }

// StreamIDOf picks the tag from the vector's type, so each expansion writes the tag that matches
// its bare layout.
#define NURA_TYPED_VEC_WRITE(T)                        \
    bool MessageBuilder::write(const T& value) {       \
        if (m_useType) writeTag(StreamIDOf<T>::value); \
        writeBare(value);                              \
        return true;                                   \
    }
NURA_TYPED_VEC_WRITE(Math::Vec2<float>)
NURA_TYPED_VEC_WRITE(Math::Vec2<double>)
NURA_TYPED_VEC_WRITE(Math::Vec2<int>)
NURA_TYPED_VEC_WRITE(Math::Vec2<unsigned int>)
NURA_TYPED_VEC_WRITE(Math::Vec3<float>)
NURA_TYPED_VEC_WRITE(Math::Vec3<double>)
NURA_TYPED_VEC_WRITE(Math::Vec3<int>)
NURA_TYPED_VEC_WRITE(Math::Vec3<unsigned int>)
#undef NURA_TYPED_VEC_WRITE

bool MessageBuilder::write(const void* value, ItemTag code) {
    if (!value) return false;
    // The generic lambda sends the value to the write overload of the type its code names. An
    // unknown code returns false with nothing written.
    return withTypedPointer(value, code, [this](const auto& v) { return write(v); });
}

// Writes one item with tags switched on or off for that item alone. The builder's own setting is
// restored afterwards, and also when a write throws.
bool MessageBuilder::writeForceUseType(const void* value, ItemTag code, bool useType) {
    const bool saved = m_useType;
    m_useType = useType;
    bool result;
    try {
        result = write(value, code);
    } catch (...) {
        m_useType = saved;
        throw;
    }
    m_useType = saved;
    return result;
}

bool MessageBuilder::writeStream(IO::Stream* source, std::uint64_t length, bool raw) {
    if (!source) return false;
    // When raw is false, a header like a UINT08 array header comes first, so
    // MessageReader::readStream can read the bytes back. When raw is true, only the bytes are
    // copied.
    if (!raw) {
        if (length > MaxCount) return false;
        unsigned char head[5];
        unsigned int size = 0;
        if (m_useType) head[size++] = STREAM_TYPE_ARRAY_UINT08;
        put32(head + size, static_cast<std::uint32_t>(length));
        m_stream->write(head, size + 4);
    }
    try {
        // This library throws its exceptions as heap pointers, so the catch below deletes the one
        // it receives.
        m_stream->writeFromStream(source, length);
    } catch (Exceptions::Exception* e) {
        // The source ended early or could not be read; the message is unusable.
        delete e;
        return false;
    }
    return true;
}

// Wraps a single item as a UINT08 byte array whose count is the item's full encoded size. The item
// inside carries its own tag only when useType is set, whatever the builder's setting.
bool MessageBuilder::writeAsStreamForceUseType(const void* value, ItemTag code, bool useType) {
    // Codes that isValidStreamID rejects are refused here, before any byte is written.
    if (!value || !isValidStreamID(code)) return false;
    if (const std::uint32_t size = getFixedValueSize(code)) {
        // Scalars and vectors: the wrapper's count is known before the value is
        // written, so the stream is never sought back (breakpoint records are
        // written this way on every passage).
        unsigned char head[5];
        unsigned int at = 0;
        if (m_useType) head[at++] = STREAM_TYPE_ARRAY_UINT08;
        // For example, a float with an inner tag gives a count of 4 + 1 = 5: the outer tag, 00 00
        // 00 05, the inner tag, then four float bytes.
        put32(head + at, size + (useType ? 1u : 0u));
        m_stream->write(head, at + 4);
        return writeForceUseType(value, code, useType);
    }
    if (m_useType) writeTag(STREAM_TYPE_ARRAY_UINT08);
    // Variable-length items, such as strings and arrays, have no known size beforehand. A
    // placeholder count is written and its position remembered, so it can be replaced once the
    // item is written.
    const std::uint64_t countAt = m_stream->getPosition();
    // The value of this placeholder does not matter, because it is always overwritten below once
    // the item is written in full.
    writeBare(0xCDu);
    const std::uint64_t start = m_stream->getPosition();
    // On failure, the tag and the placeholder count stay in the stream.
    if (!writeForceUseType(value, code, useType)) return false;
    const std::uint64_t end = m_stream->getPosition();
    // The count is the bytes written between the placeholder and the end of the item. For example,
    // a three-byte narrow string with its inner tag gives 1 + 4 + 3 = 8.
    if (end - start > MaxCount) return false;
    unsigned char count[4];
    put32(count, static_cast<std::uint32_t>(end - start));
    // Patching the count needs a seekable target. The stream is then sent back to the end of the
    // item, so later writes append after it.
    m_stream->seek(static_cast<std::int64_t>(countAt), IO::Stream::SORIGIN_BEGIN);
    m_stream->write(count, 4);
    m_stream->seek(static_cast<std::int64_t>(end), IO::Stream::SORIGIN_BEGIN);
    return true;
}

}}}}  // namespace NURA::Common::Network::Message
