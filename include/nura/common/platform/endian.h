#pragma once
// Byte order of the running system and the byte-swapping helpers that the
// serialize storage and the network framing use to read and write values in a
// chosen order. Header only; every function is constexpr or inline.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <nura/common/compiler.h>

namespace NURA { namespace Common { namespace Platform {

class Endian {
public:
    // A byte order relative to the running system: the value 1 is the system's own
    // order; any other value (ReversedOrder by convention) means the opposite one.
    enum Endiness { SystemOrder = 1, ReversedOrder = 2 };

    // The encoding of values in memory on this system: always SystemOrder.
    static constexpr Endiness getSystemEncoding() { return SystemOrder; }

    static constexpr bool isLittleEndianSystem() { return NURA_LITTLE_ENDIAN; }

    // The Endiness that means "little endian" / "big endian" (network order) here.
    static constexpr Endiness littleEndian() { return isLittleEndianSystem() ? SystemOrder : ReversedOrder; }
    static constexpr Endiness bigEndian() { return isLittleEndianSystem() ? ReversedOrder : SystemOrder; }

    // True when values in `order` must be swapped to be used on this system.
    static constexpr bool needsSwap(Endiness order) { return order != SystemOrder; }

    static constexpr std::uint16_t swap16(std::uint16_t v) { return Compiler::byteSwap16(v); }
    static constexpr std::uint32_t swap32(std::uint32_t v) { return Compiler::byteSwap32(v); }
    static constexpr std::uint64_t swap64(std::uint64_t v) { return Compiler::byteSwap64(v); }

    // Floating-point values are swapped through their bit patterns. A swapped float
    // is only a carrier of bytes: keep it in memory (or use the Bits forms) rather
    // than computing with it.
    static std::uint32_t floatToSwappedBits(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return swap32(bits);
    }
    static float floatFromSwappedBits(std::uint32_t bits) {
        bits = swap32(bits);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    static std::uint64_t doubleToSwappedBits(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return swap64(bits);
    }
    static double doubleFromSwappedBits(std::uint64_t bits) {
        bits = swap64(bits);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    static float swapFloat(float v) {
        const std::uint32_t bits = floatToSwappedBits(v);
        float r;
        std::memcpy(&r, &bits, sizeof r);
        return r;
    }
    static double swapDouble(double v) {
        const std::uint64_t bits = doubleToSwappedBits(v);
        double r;
        std::memcpy(&r, &bits, sizeof r);
        return r;
    }

    // Reverses the bytes of any arithmetic or enumeration value of 1, 2, 4 or 8 bytes.
    template <typename T>
    static T swap(T v) {
        static_assert(std::is_arithmetic<T>::value || std::is_enum<T>::value, "swap needs a scalar type");
        static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "unsupported size");
        if (sizeof(T) == 1) return v;
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        swapBytes(bytes, sizeof(T));
        T r;
        std::memcpy(&r, bytes, sizeof(T));
        return r;
    }

    // Converts between the system's order and `order` (the same operation both ways).
    template <typename T>
    static T convert(T v, Endiness order) {
        return needsSwap(order) ? swap(v) : v;
    }

    template <typename T>
    static T toBigEndian(T v) {
        return convert(v, bigEndian());
    }
    template <typename T>
    static T fromBigEndian(T v) {
        return convert(v, bigEndian());
    }
    template <typename T>
    static T toLittleEndian(T v) {
        return convert(v, littleEndian());
    }
    template <typename T>
    static T fromLittleEndian(T v) {
        return convert(v, littleEndian());
    }

    // Reads a value stored in `order` at any (also unaligned) address.
    template <typename T>
    static T read(const void* source, Endiness order) {
        T v;
        std::memcpy(&v, source, sizeof(T));
        return convert(v, order);
    }

    // Stores a value in `order` at any (also unaligned) address.
    template <typename T>
    static void write(void* destination, T v, Endiness order) {
        v = convert(v, order);
        std::memcpy(destination, &v, sizeof(T));
    }

    // Reverses `size` bytes in place.
    static void swapBytes(void* data, std::size_t size) {
        unsigned char* p = static_cast<unsigned char*>(data);
        for (std::size_t i = 0, j = size; i + 1 < j; ++i) {
            --j;
            const unsigned char t = p[i];
            p[i] = p[j];
            p[j] = t;
        }
    }
};

}}}  // namespace NURA::Common::Platform
