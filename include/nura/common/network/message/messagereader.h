#pragma once
// MessageReader: reads the typed items a MessageBuilder wrote. With tags on, each
// read first checks the item's tag and logs a Message entry when it is missing or
// another one. Reading never throws: every read answers false when a tag does not
// match or the item is not whole (a count larger than the bytes left is refused
// before any memory is taken for it). After a failed read the position is left
// where the failure was found; abandon the message.
//
// Wide strings: a WSTRING item holds UTF-16 units. A BasicString<wchar_t> gets
// them as this system's wide strings hold text: on Windows (16-bit wchar_t) unit
// for unit, on Linux (32-bit wchar_t) with each valid surrogate pair joined into
// one character and any other unit kept as it is. A BasicString<char16_t> gets the
// units as they are on every system.
//
// long and unsigned long: see read(long&).
#include <nura/common/basicstring.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/network/message/streamids.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Network { namespace Message {

class NURA_API MessageReader {
public:
    // The stream is not owned; it is rewound to its start.
    MessageReader(IO::Stream* stream, bool useType);

    IO::Stream* getStream() const { return m_stream; }
    bool getUseType() const { return m_useType; }
    void setUseType(bool useType) { m_useType = useType; }

    bool read(bool& value);
    bool read(signed char& value);
    bool read(short& value);
    bool read(int& value);
    bool read(long long& value);
    // A long is written as the integer of its width (INT64 on Linux, INT32 on
    // Windows). With tags on, either form is read: a 32-bit item always fits, a
    // 64-bit one that does not fit this system's long is refused (false, with a
    // Message log entry) rather than cut. With tags off, the form of its width.
    // The same holds for unsigned long with UINT32 and UINT64.
    bool read(long& value);
    bool read(unsigned char& value);
    bool read(unsigned short& value);
    bool read(unsigned int& value);
    bool read(unsigned long long& value);
    bool read(unsigned long& value);
    bool read(float& value);
    bool read(double& value);
    bool read(BasicString<char>& value);
    bool read(BasicString<wchar_t>& value);
    bool read(BasicString<char16_t>& value);
    bool read(Math::Vec2<float>& value);
    bool read(Math::Vec2<double>& value);
    bool read(Math::Vec2<int>& value);
    bool read(Math::Vec2<unsigned int>& value);
    bool read(Math::Vec3<float>& value);
    bool read(Math::Vec3<double>& value);
    bool read(Math::Vec3<int>& value);
    bool read(Math::Vec3<unsigned int>& value);
    // A code travels as a STREAM_TYPE_UINT08 item; any byte value is accepted.
    bool read(ItemTag& value);

    // An array item of any scalar type (std::vector<bool> included). On failure the
    // vector holds what was read before it.
    template <typename T, typename A>
    bool read(std::vector<T, A>& values) {
        std::uint32_t count = 0;
        if (!beginArray(StreamIDOf<T>::value, minimumBareSize(StreamIDOf<T>::value), count)) return false;
        return fillArray(values, count);
    }

    // Reads a value of the type `code` names into what `value` points at (arrays:
    // Container::Vector of the element type); false for an unknown code.
    bool read(void* value, ItemTag code);
    // Reads one tag byte, then the value of that type into what `value` points at
    // (which must be of that type), with tags inverted for the value: a reader with
    // tags on reads the bare value after the tag it has just taken. False when no
    // tag byte is left or the code is unknown.
    bool read(void* value);
    // As read by code, with tags switched on or off for this one item.
    bool readForceUseType(void* value, ItemTag code, bool useType);

    // Reads an array of unsigned bytes (tag 133 when tags are on) and copies its
    // bytes to the target's position.
    bool readStream(IO::Stream* target);
    // Copies `count` raw bytes to the target; copies nothing and answers false
    // when fewer are left.
    bool readToStream(IO::Stream* target, std::uint64_t count);

    // True when the position is at the end of the stream.
    bool isFinished() const;
    // Bytes left after the position (the largest value for a stream that cannot
    // tell its length).
    std::uint64_t getRemaining() const;

    // The bare decodings (no tag), public for generic code.
    bool readBare(bool& value);
    bool readBare(signed char& value);
    bool readBare(short& value);
    bool readBare(int& value);
    bool readBare(long long& value);
    bool readBare(unsigned char& value);
    bool readBare(unsigned short& value);
    bool readBare(unsigned int& value);
    bool readBare(unsigned long long& value);
    bool readBare(float& value);
    bool readBare(double& value);
    bool readBare(BasicString<char>& value);
    bool readBare(BasicString<wchar_t>& value);
    bool readBare(BasicString<char16_t>& value);
    bool readBare(Math::Vec2<float>& value);
    bool readBare(Math::Vec2<double>& value);
    bool readBare(Math::Vec2<int>& value);
    bool readBare(Math::Vec2<unsigned int>& value);
    bool readBare(Math::Vec3<float>& value);
    bool readBare(Math::Vec3<double>& value);
    bool readBare(Math::Vec3<int>& value);
    bool readBare(Math::Vec3<unsigned int>& value);

private:
    // With tags on: reads one byte and compares it with `code`, logging a mismatch
    // or a missing byte. With tags off: true at once.
    bool verifyGivenType(std::uint8_t code);
    // As above, accepting either `code` or `other`; `found` tells which (`code`
    // with tags off).
    bool verifyGivenType(std::uint8_t code, std::uint8_t other, std::uint8_t& found);
    // The 32-bit or 64-bit integer item into a long or unsigned long (see read(long&)).
    template <typename T>
    bool readLongInteger(T& value);
    // A WSTRING's count and units into a string of 16-bit or 32-bit units.
    template <typename String>
    bool readUnits(String& value);
    // Tag and count of an array whose elements take at least `elementSize` bytes;
    // refuses counts that cannot fit the bytes left.
    bool beginArray(ItemTag elementCode, std::uint32_t elementSize, std::uint32_t& count);
    static std::uint32_t minimumBareSize(ItemTag code);
    bool readBytes(void* dst, std::uint64_t count);
    // Grows the vector as elements arrive, so a count is never trusted for memory.
    template <typename T, typename A>
    bool fillArray(std::vector<T, A>& values, std::uint32_t count);

    IO::Stream* m_stream;
    bool m_useType;
    bool m_readFirst;
};

template <typename T, typename A>
bool MessageReader::fillArray(std::vector<T, A>& values, std::uint32_t count) {
    values.clear();
    try {
        // Fixed-size elements take no more memory than their bytes on the wire,
        // which have arrived (beginArray checked) when the stream knows its
        // length; strings, and anything from a stream that does not, grow one by one.
        const bool known = getRemaining() != std::numeric_limits<std::uint64_t>::max();
        if constexpr (std::is_same<T, unsigned char>::value || std::is_same<T, signed char>::value) {
            // Bytes need no conversion: one read takes them all.
            if (known) {
                values.resize(count);
                if (readBytes(values.data(), count)) return true;
                values.clear();
                return false;
            }
        }
        if (!std::is_same<T, BasicString<char>>::value && !std::is_same<T, BasicString<wchar_t>>::value &&
            !std::is_same<T, BasicString<char16_t>>::value && known)
            values.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            T element{};
            if (!readBare(element)) return false;
            values.push_back(std::move(element));
        }
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    } catch (...) {
        return false;
    }
    return true;
}

}}  // namespace Network::Message
}}  // namespace NURA::Common
