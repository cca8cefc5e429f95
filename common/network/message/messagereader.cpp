// MessageReader: typed items back out of a payload, never reading past its end.
#include <nura/common/network/message/messagereader.h>

#include <nura/common/container/containers.h>
#include <nura/common/debug/log.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/io/stream.h>

#include "common/serialize/utf16.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace NURA { namespace Common { namespace Network { namespace Message {

namespace {

// These are the reverse of the builder's put16, put32 and put64, and read big-endian bytes.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
std::uint64_t get64(const unsigned char* p) { return (static_cast<std::uint64_t>(get32(p)) << 32) | get32(p + 4); }
// The bits are copied back with memcpy, so a float or double returns exactly the bit pattern that
// was written.
float floatFrom(std::uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}
double doubleFrom(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Calls `f` with the value `value` points at, typed by `code`; false for unknown codes.
template <typename F>
bool withTypedPointer(void* value, int code, F&& f) {
    using namespace Math;
    switch (code) {
    case STREAM_TYPE_BOOL: return f(*static_cast<bool*>(value));
    case STREAM_TYPE_INT08: return f(*static_cast<signed char*>(value));
    case STREAM_TYPE_INT16: return f(*static_cast<short*>(value));
    case STREAM_TYPE_INT32: return f(*static_cast<int*>(value));
    case STREAM_TYPE_INT64: return f(*static_cast<long long*>(value));
    case STREAM_TYPE_UINT08: return f(*static_cast<unsigned char*>(value));
    case STREAM_TYPE_UINT16: return f(*static_cast<unsigned short*>(value));
    case STREAM_TYPE_UINT32: return f(*static_cast<unsigned int*>(value));
    case STREAM_TYPE_UINT64: return f(*static_cast<unsigned long long*>(value));
    case STREAM_TYPE_FLOAT32: return f(*static_cast<float*>(value));
    case STREAM_TYPE_FLOAT64: return f(*static_cast<double*>(value));
    case STREAM_TYPE_BSTRING: return f(*static_cast<BasicString<char>*>(value));
    case STREAM_TYPE_WSTRING: return f(*static_cast<BasicString<wchar_t>*>(value));
    case STREAM_TYPE_VEC_2_FLOAT32: return f(*static_cast<Vec2<float>*>(value));
    case STREAM_TYPE_VEC_2_FLOAT64: return f(*static_cast<Vec2<double>*>(value));
    case STREAM_TYPE_VEC_2_INT32: return f(*static_cast<Vec2<int>*>(value));
    case STREAM_TYPE_VEC_2_UINT32: return f(*static_cast<Vec2<unsigned int>*>(value));
    case STREAM_TYPE_VEC_3_FLOAT32: return f(*static_cast<Vec3<float>*>(value));
    case STREAM_TYPE_VEC_3_FLOAT64: return f(*static_cast<Vec3<double>*>(value));
    case STREAM_TYPE_VEC_3_INT32: return f(*static_cast<Vec3<int>*>(value));
    case STREAM_TYPE_VEC_3_UINT32: return f(*static_cast<Vec3<unsigned int>*>(value));
#define NURA_ARRAY_CASE(code, T) \
    case code: return f(*static_cast<Container::Vector<T>*>(value));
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

MessageReader::MessageReader(IO::Stream* stream, bool useType)
    : m_stream(stream),
      m_useType(useType),
      // Exactly a memory stream: its reads stop at its end and never wait, so
      // reading past the end is harmless. Other streams may wait for bytes beyond
      // it (a network stream asks its client), so they are asked for no more than
      // they hold.
      m_readFirst(stream && typeid(*stream) == typeid(Memory::MemoryStream)) {
    // Rewinding makes each new reader start at the first byte of its payload. Dispatcher relies on
    // this when it builds a fresh reader in knows and again in dispatch.
    if (!m_stream) return;
    try {
        m_stream->seek(0, IO::Stream::SORIGIN_BEGIN);
    } catch (Exceptions::Exception* e) {
        // A stream that cannot seek is read from where it stands.
        delete e;
    }
}

// A stream that cannot seek reports the largest value, so every size check against it passes and
// the read itself decides. An error reports 0, so every size check fails.
std::uint64_t MessageReader::getRemaining() const {
    if (!m_stream) return 0;
    try {
        if (!m_stream->canSeek()) return std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t length = m_stream->getLength();
        const std::uint64_t position = m_stream->getPosition();
        // A position past the end counts as nothing left, not as a wrapped huge number.
        return position < length ? length - position : 0;
    } catch (Exceptions::Exception* e) {
        delete e;
        return 0;
    }
}

// A missing stream, or one that throws, counts as finished, so loops over the items stop.
bool MessageReader::isFinished() const {
    if (!m_stream) return true;
    try {
        return m_stream->getPosition() == m_stream->getLength();
    } catch (Exceptions::Exception* e) {
        delete e;
        return true;
    }
}

bool MessageReader::readBytes(void* dst, std::uint64_t count) {
    if (count == 0) return true;
    if (!m_stream) return false;
    try {
        // getRemaining throws nothing, because it catches internally, so for streams other than
        // memory streams this check costs no exception.
        if (!m_readFirst && getRemaining() < count) return false;
        // A memory stream is read first and checked after: one call for every
        // item, not four. The part of an item that breaks off at the end is given
        // back.
        const std::uint64_t got = m_stream->read(dst, count);
        // Only a complete item counts. A short read returns false, so the caller does not store
        // the value.
        if (got == count) return true;
        if (got > 0 && got < count && m_readFirst)
            m_stream->seek(-static_cast<std::int64_t>(got), IO::Stream::SORIGIN_CURRENT);
        return false;
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
}

// With tags off, this checks nothing and reads no byte.
bool MessageReader::verifyGivenType(std::uint8_t code) {
    std::uint8_t found;
    return verifyGivenType(code, code, found);
}

bool MessageReader::verifyGivenType(std::uint8_t code, std::uint8_t other, std::uint8_t& found) {
    found = code;
    // Without tags, the reader trusts that the caller asks for the item type that was written, and
    // found reports the expected code.
    if (!m_useType) return true;
    unsigned char tag = 0;
    if (!readBytes(&tag, 1)) {
        NURA_LOG(Debug::Message, "NURA::Common::Network::Message::MessageReader::verifyGivenType",
                 "Type couldn't be verified by MessageReader: couldn't read the type out of the stream");
        return false;
    }
    // Two accepted codes let readLongInteger take either a 32-bit or a 64-bit item.
    if (tag == code || tag == other) {
        found = tag;
        return true;
    }
    NURA_LOG(Debug::Message, "NURA::Common::Network::Message::MessageReader::verifyGivenType",
             "MessageReader verification found wrong type: expected(" + getStreamIDName(code) + ") found(" +
                 getStreamIDName(tag) + ")");
    return false;
}

// For example, a FLOAT64 item needs 8 bytes, a string needs 4 for its count, and a code with no
// fixed size needs at least 1.
std::uint32_t MessageReader::minimumBareSize(ItemTag code) {
    // Strings start with their 4-byte count; anything else takes at least a byte.
    if (code == STREAM_TYPE_BSTRING || code == STREAM_TYPE_WSTRING) return 4;
    const std::uint32_t size = getFixedValueSize(code);
    return size ? size : 1;
}

// For example, 1000 elements of 4 bytes need 4000 bytes left. The product is taken in 64 bits, so
// a count near 2^32 times a large element size cannot wrap around. For a stream that cannot seek,
// getRemaining gives the largest value and the check always passes.
bool MessageReader::beginArray(ItemTag elementCode, std::uint32_t elementSize, std::uint32_t& count) {
    if (!verifyGivenType(static_cast<std::uint8_t>(elementCode + STREAM_TYPE_ARRAY))) return false;
    if (!readBare(count)) return false;
    // Every element takes at least elementSize bytes: a count the bytes left cannot
    // hold is a broken item, refused before any memory is taken for it.
    return static_cast<std::uint64_t>(count) * elementSize <= getRemaining();
}

// ---- bare values -----------------------------------------------------------------

bool MessageReader::readBare(bool& value) {
    // Any nonzero byte reads as true, which matches the builder writing 1 for true.
    unsigned char b;
    if (!readBytes(&b, 1)) return false;
    value = b != 0;
    return true;
}
bool MessageReader::readBare(signed char& value) { return readBytes(&value, 1); }
bool MessageReader::readBare(unsigned char& value) { return readBytes(&value, 1); }
// The bits are read as unsigned and then cast, which undoes the builder's cast. FF FE reads as -2.
bool MessageReader::readBare(short& value) {
    unsigned short v;
    if (!readBare(v)) return false;
    value = static_cast<short>(v);
    return true;
}
bool MessageReader::readBare(unsigned short& value) {
    unsigned char b[2];
    if (!readBytes(b, 2)) return false;
    value = get16(b);
    return true;
}
bool MessageReader::readBare(int& value) {
    unsigned int v;
    if (!readBare(v)) return false;
    value = static_cast<int>(v);
    return true;
}
bool MessageReader::readBare(unsigned int& value) {
    unsigned char b[4];
    if (!readBytes(b, 4)) return false;
    value = get32(b);
    return true;
}
bool MessageReader::readBare(long long& value) {
    unsigned long long v;
    if (!readBare(v)) return false;
    value = static_cast<long long>(v);
    return true;
}
bool MessageReader::readBare(unsigned long long& value) {
    unsigned char b[8];
    if (!readBytes(b, 8)) return false;
    value = get64(b);
    return true;
}
bool MessageReader::readBare(float& value) {
    unsigned int bits;
    if (!readBare(bits)) return false;
    value = floatFrom(bits);
    return true;
}
bool MessageReader::readBare(double& value) {
    unsigned long long bits;
    if (!readBare(bits)) return false;
    value = doubleFrom(bits);
    return true;
}

bool MessageReader::readBare(BasicString<char>& value) {
    unsigned int count;
    if (!readBare(count)) return false;
    // A count larger than the bytes left is refused before any memory is taken.
    if (count > getRemaining()) return false;
    try {
        // The text grows as its bytes arrive: a stream that cannot tell its
        // length must not make a count alone take memory.
        BasicString<char> text;
        // For example, a count of 10000 is read in chunks of 4096, 4096 and 1808 bytes.
        char chunk[4096];
        for (unsigned int left = count; left;) {
            const unsigned int n = left < sizeof chunk ? left : static_cast<unsigned int>(sizeof chunk);
            if (!readBytes(chunk, n)) return false;
            text.append(chunk, n);
            left -= n;
        }
        // The result is swapped in only after all bytes have arrived, so a failed read leaves
        // value unchanged.
        value.swap(text);
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    return true;
}

template <typename String>
bool MessageReader::readUnits(String& value) {
    unsigned int count;
    if (!readBare(count)) return false;
    // Each unit takes 2 bytes. The product is taken in 64 bits, so a count near 2^32 cannot wrap
    // to a small size.
    if (static_cast<std::uint64_t>(count) * 2 > getRemaining()) return false;
    try {
        String text;
        // Space is reserved only for a seekable stream, whose length makes the count believable.
        // Otherwise the text grows as its units arrive.
        if (static_cast<std::uint64_t>(count) * 2 <= getRemaining() && m_stream->canSeek()) text.reserve(count);
        unsigned char chunk[512];
        // The unit reader turns UTF-16 units into characters of String. Units that need a
        // following unit are held until it arrives, and finish then handles any unit still held at
        // the end.
        Serialize::Utf16::UnitReader<String> units;
        unsigned int left = count;
        while (left) {
            // Each chunk holds up to 256 units, which is 512 bytes.
            const unsigned int n = left < sizeof chunk / 2 ? left : static_cast<unsigned int>(sizeof chunk / 2);
            if (!readBytes(chunk, n * 2)) return false;
            left -= n;
            for (unsigned int i = 0; i < n; ++i) units.put(text, get16(chunk + 2 * i));
        }
        units.finish(text);
        value.swap(text);
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    return true;
}

bool MessageReader::readBare(BasicString<wchar_t>& value) { return readUnits(value); }
bool MessageReader::readBare(BasicString<char16_t>& value) { return readUnits(value); }

// Components are read in order into a scratch array. The vector is assigned only once all of them
// have arrived, so a short read leaves value unchanged.
template <typename T, unsigned int N>
static bool readComponents(MessageReader& reader, T (&out)[N]) {
    for (unsigned int i = 0; i < N; ++i)
        if (!reader.readBare(out[i])) return false;
    return true;
}

#define NURA_VEC2_READ(T)                                \
    bool MessageReader::readBare(Math::Vec2<T>& value) { \
        T c[2];                                          \
        if (!readComponents(*this, c)) return false;     \
        value = Math::Vec2<T>(c[0], c[1]);               \
        return true;                                     \
    }
#define NURA_VEC3_READ(T)                                \
    bool MessageReader::readBare(Math::Vec3<T>& value) { \
        T c[3];                                          \
        if (!readComponents(*this, c)) return false;     \
        value = Math::Vec3<T>(c[0], c[1], c[2]);         \
        return true;                                     \
    }
NURA_VEC2_READ(float)
NURA_VEC2_READ(double)
NURA_VEC2_READ(int)
NURA_VEC2_READ(unsigned int)
NURA_VEC3_READ(float)
NURA_VEC3_READ(double)
NURA_VEC3_READ(int)
NURA_VEC3_READ(unsigned int)
#undef NURA_VEC2_READ
#undef NURA_VEC3_READ

// ---- typed items ---------------------------------------------------------------------

#define NURA_TYPED_READ(T) \
    bool MessageReader::read(T& value) { return verifyGivenType(StreamIDOf<T>::value) && readBare(value); }
NURA_TYPED_READ(bool)
NURA_TYPED_READ(signed char)
NURA_TYPED_READ(short)
NURA_TYPED_READ(int)
NURA_TYPED_READ(long long)
NURA_TYPED_READ(unsigned char)
NURA_TYPED_READ(unsigned short)
NURA_TYPED_READ(unsigned int)
NURA_TYPED_READ(unsigned long long)
NURA_TYPED_READ(float)
NURA_TYPED_READ(double)
NURA_TYPED_READ(BasicString<char>)
NURA_TYPED_READ(BasicString<wchar_t>)
NURA_TYPED_READ(BasicString<char16_t>)
NURA_TYPED_READ(Math::Vec2<float>)
NURA_TYPED_READ(Math::Vec2<double>)
NURA_TYPED_READ(Math::Vec2<int>)
NURA_TYPED_READ(Math::Vec2<unsigned int>)
NURA_TYPED_READ(Math::Vec3<float>)
NURA_TYPED_READ(Math::Vec3<double>)
NURA_TYPED_READ(Math::Vec3<int>)
NURA_TYPED_READ(Math::Vec3<unsigned int>)
#undef NURA_TYPED_READ

template <typename T>
bool MessageReader::readLongInteger(T& value) {
    using Narrow = std::conditional_t<std::is_signed<T>::value, int, unsigned int>;
    using Wide = std::conditional_t<std::is_signed<T>::value, long long, unsigned long long>;
    // Reads a long or unsigned long, whose width depends on the platform. It accepts either a
    // 32-bit or a 64-bit item of the same signedness.
    std::uint8_t found;
    if (!verifyGivenType(StreamIDOf<Narrow>::value, StreamIDOf<Wide>::value, found)) return false;
    // With tags off, no tag tells the width, so the width of T itself decides which branch reads
    // the value.
    if (!m_useType) found = StreamIDOf<T>::value;
    if (found == StreamIDOf<Narrow>::value) {
        Narrow v;
        if (!readBare(v)) return false;
        value = v;
        return true;
    }
    Wide v;
    if (!readBare(v)) return false;
    // For a T narrower than 64 bits, a 64-bit value out of its range is refused and logged, not
    // cut short. For example, 2^31 does not fit a 32-bit signed long.
    if constexpr (sizeof(T) < sizeof(Wide)) {
        if (v < static_cast<Wide>(std::numeric_limits<T>::min()) ||
            v > static_cast<Wide>(std::numeric_limits<T>::max())) {
            NURA_LOG(Debug::Message, "NURA::Common::Network::Message::MessageReader::read",
                     "MessageReader: the value " + BasicString<char>(std::to_string(v)) + " of a " +
                         getStreamIDName(found) + " item does not fit a " + std::to_string(8 * sizeof(T)).c_str() +
                         "-bit " + (std::is_signed<T>::value ? "long" : "unsigned long"));
            return false;
        }
    }
    value = static_cast<T>(v);
    return true;
}

bool MessageReader::read(long& value) { return readLongInteger(value); }
bool MessageReader::read(unsigned long& value) { return readLongInteger(value); }

// The tag travels as a UINT08 item, the form the builder's write(ItemTag) uses.
bool MessageReader::read(ItemTag& value) {
    unsigned char v;
    if (!read(v)) return false;
    value = static_cast<ItemTag>(v);
    return true;
}

bool MessageReader::read(void* value, ItemTag code) {
    if (!value) return false;
    return withTypedPointer(value, code, [this](auto& v) { return read(v); });
}

// Unlike the builder's version, there is no try block, so the saved flag is restored only when
// read returns.
bool MessageReader::readForceUseType(void* value, ItemTag code, bool useType) {
    const bool saved = m_useType;
    m_useType = useType;
    const bool result = read(value, code);
    m_useType = saved;
    return result;
}

// Reads a code byte first and picks the value's type from it. Codes that isValidStreamID rejects
// fail before anything else is read.
bool MessageReader::read(void* value) {
    unsigned char code;
    if (!value || !readBytes(&code, 1)) return false;
    if (!isValidStreamID(code)) return false;
    // With tags on, the byte just read was the item's tag, so the value follows bare. With tags
    // off, a tag is still expected before the value.
    return readForceUseType(value, static_cast<ItemTag>(code), !m_useType);
}

bool MessageReader::readToStream(IO::Stream* target, std::uint64_t count) {
    // The count is checked against the bytes left, so a memory stream is never asked for more than
    // it holds. A stream that cannot seek passes this check.
    if (!target || getRemaining() < count) return false;
    try {
        m_stream->readToStream(target, count);
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    return true;
}

bool MessageReader::readStream(IO::Stream* target) {
    unsigned int length;
    // Reads the header writeStream writes when raw is false, then copies that many bytes into
    // target.
    if (!verifyGivenType(STREAM_TYPE_ARRAY_UINT08) || !readBare(length)) return false;
    return readToStream(target, length);
}

}}}}  // namespace NURA::Common::Network::Message
