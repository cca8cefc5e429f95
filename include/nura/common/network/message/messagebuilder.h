#pragma once
// MessageBuilder: writes typed items (an optional one-byte tag, then the value,
// numbers big-endian) at the current position of a stream. Every debugger
// message is built with tags on.
//
// Strings: a BasicString<char> goes as a 32-bit count and its bytes; a
// BasicString<wchar_t> as a 32-bit count of UTF-16 units and the units. On Linux
// (32-bit wchar_t, one character per unit) characters above U+FFFF become
// surrogate pairs; on Windows (16-bit wchar_t) the string already holds UTF-16 and
// its units go as they are. A BasicString<char16_t> goes unit for unit on every
// system. The bytes are the same on both systems. Arrays: a 32-bit element count,
// then the elements without tags.
//
// long and unsigned long go as the integer of their width: INT64 / UINT64 on
// Linux, INT32 / UINT32 on Windows (Reflection::Datatype::LongEquivalent).
//
// A write answers false, and writes nothing, when the value cannot be encoded
// (a count beyond 32 bits, a wide character beyond U+10FFFF, an unknown code).
// Failures of the stream itself are thrown as the stream throws them.
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/network/message/streamids.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Network { namespace Message {

class NURA_API MessageBuilder {
public:
    // The stream is not owned.
    MessageBuilder(IO::Stream* stream, bool useType);

    IO::Stream* getStream() const { return m_stream; }
    bool getUseType() const { return m_useType; }
    void setUseType(bool useType) { m_useType = useType; }

    bool write(bool value);
    bool write(signed char value);
    bool write(short value);
    bool write(int value);
    bool write(long long value);
    bool write(long value) { return write(static_cast<Reflection::Datatype::LongEquivalent>(value)); }
    bool write(unsigned char value);
    bool write(unsigned short value);
    bool write(unsigned int value);
    bool write(unsigned long long value);
    bool write(unsigned long value) { return write(static_cast<Reflection::Datatype::UnsignedLongEquivalent>(value)); }
    bool write(float value);
    bool write(double value);
    bool write(const BasicString<char>& value);
    bool write(const BasicString<wchar_t>& value);
    bool write(const BasicString<char16_t>& value);
    // Text as a BSTRING / WSTRING item (null writes the empty string).
    bool write(const char* text);
    bool write(const wchar_t* text);
    bool write(const Math::Vec2<float>& value);
    bool write(const Math::Vec2<double>& value);
    bool write(const Math::Vec2<int>& value);
    bool write(const Math::Vec2<unsigned int>& value);
    bool write(const Math::Vec3<float>& value);
    bool write(const Math::Vec3<double>& value);
    bool write(const Math::Vec3<int>& value);
    bool write(const Math::Vec3<unsigned int>& value);
    // A code travels as a STREAM_TYPE_UINT08 item.
    bool write(ItemTag value);

    // An array item of any scalar type (std::vector<bool> included).
    template <typename T, typename A>
    bool write(const std::vector<T, A>& values) {
        if constexpr (std::is_same<T, BasicString<char>>::value || std::is_same<T, BasicString<wchar_t>>::value ||
                      std::is_same<T, BasicString<char16_t>>::value) {
            for (const T& v : values)
                if (!canEncode(v)) return false;
        }
        if (!beginArray(StreamIDOf<T>::value, values.size())) return false;
        if constexpr (std::is_same<T, bool>::value) {
            for (bool v : values) writeBare(v);
        } else if constexpr (std::is_same<T, unsigned char>::value || std::is_same<T, signed char>::value) {
            // Bytes need no conversion: one write takes them all.
            writeBareBytes(values.data(), values.size());
        } else {
            for (const T& v : values) writeBare(v);
        }
        return true;
    }

    // Writes the value `value` points at as the type `code` names (arrays:
    // Container::Vector of the element type). Unknown codes write nothing.
    bool write(const void* value, ItemTag code);
    // As write by code, with tags switched on or off for this one item.
    bool writeForceUseType(const void* value, ItemTag code, bool useType);

    // Copies `length` bytes from the source's current position. Unless `raw`, they
    // go as an array of unsigned bytes (tag 133 when tags are on, 32-bit count).
    // False when the length does not fit the count, or the source ends early (the
    // bytes copied so far stay written: abandon the message).
    bool writeStream(IO::Stream* source, std::uint64_t length, bool raw);

    // Wraps one value as an array of unsigned bytes so that a reader can skip it or
    // copy it unparsed; the value itself is written with tags as `useType` says.
    bool writeAsStreamForceUseType(const void* value, ItemTag code, bool useType);

    // Whether a string fits its encoding (see above).
    static bool canEncode(const BasicString<char>& value);
    static bool canEncode(const BasicString<wchar_t>& value);
    static bool canEncode(const BasicString<char16_t>& value);

    // The bare encodings (no tag), public for generic code.
    void writeBare(bool value);
    void writeBare(signed char value);
    void writeBare(short value);
    void writeBare(int value);
    void writeBare(long long value);
    void writeBare(unsigned char value);
    void writeBareBytes(const void* data, std::uint64_t size);
    void writeBare(unsigned short value);
    void writeBare(unsigned int value);
    void writeBare(unsigned long long value);
    void writeBare(float value);
    void writeBare(double value);
    // Strings here must fit the encoding (see write); unsuitable strings are cut
    // to nothing rather than written wrongly.
    void writeBare(const BasicString<char>& value);
    void writeBare(const BasicString<wchar_t>& value);
    void writeBare(const BasicString<char16_t>& value);
    void writeBare(const Math::Vec2<float>& value);
    void writeBare(const Math::Vec2<double>& value);
    void writeBare(const Math::Vec2<int>& value);
    void writeBare(const Math::Vec2<unsigned int>& value);
    void writeBare(const Math::Vec3<float>& value);
    void writeBare(const Math::Vec3<double>& value);
    void writeBare(const Math::Vec3<int>& value);
    void writeBare(const Math::Vec3<unsigned int>& value);

private:
    void writeTag(std::uint8_t code);
    bool beginArray(ItemTag elementCode, std::size_t count);
    template <typename String>
    bool writeUnits(const String& value);
    template <typename String>
    void writeBareUnits(const String& value);

    IO::Stream* m_stream;
    bool m_useType;
};

}}  // namespace Network::Message
}}  // namespace NURA::Common
