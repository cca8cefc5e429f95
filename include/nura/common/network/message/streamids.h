#pragma once
// The type tags of the typed items every message payload is made of: one byte
// before each item, scalars 0 to 23, the array of a scalar type 128 + its code.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/reflection/reflectionids.h>

#include <cstdint>
#include <vector>

namespace NURA { namespace Common { namespace Network { namespace Message {

enum ItemTag : std::uint8_t {
    STREAM_TYPE_BOOL = 0,
    STREAM_TYPE_INT08 = 1,
    STREAM_TYPE_INT16 = 2,
    STREAM_TYPE_INT32 = 3,
    STREAM_TYPE_INT64 = 4,
    STREAM_TYPE_UINT08 = 5,
    STREAM_TYPE_UINT16 = 6,
    STREAM_TYPE_UINT32 = 7,
    STREAM_TYPE_UINT64 = 8,
    STREAM_TYPE_FLOAT32 = 9,
    STREAM_TYPE_FLOAT64 = 10,
    STREAM_TYPE_BSTRING = 11,
    STREAM_TYPE_WSTRING = 12,
    STREAM_TYPE_VEC_2_FLOAT32 = 16,
    STREAM_TYPE_VEC_2_FLOAT64 = 17,
    STREAM_TYPE_VEC_2_INT32 = 18,
    STREAM_TYPE_VEC_2_UINT32 = 19,
    STREAM_TYPE_VEC_3_FLOAT32 = 20,
    STREAM_TYPE_VEC_3_FLOAT64 = 21,
    STREAM_TYPE_VEC_3_INT32 = 22,
    STREAM_TYPE_VEC_3_UINT32 = 23,

    STREAM_TYPE_ARRAY = 0x80,  // added to a scalar code
    STREAM_TYPE_ARRAY_BOOL = 128,
    STREAM_TYPE_ARRAY_INT08 = 129,
    STREAM_TYPE_ARRAY_INT16 = 130,
    STREAM_TYPE_ARRAY_INT32 = 131,
    STREAM_TYPE_ARRAY_INT64 = 132,
    STREAM_TYPE_ARRAY_UINT08 = 133,
    STREAM_TYPE_ARRAY_UINT16 = 134,
    STREAM_TYPE_ARRAY_UINT32 = 135,
    STREAM_TYPE_ARRAY_UINT64 = 136,
    STREAM_TYPE_ARRAY_FLOAT32 = 137,
    STREAM_TYPE_ARRAY_FLOAT64 = 138,
    STREAM_TYPE_ARRAY_BSTRING = 139,
    STREAM_TYPE_ARRAY_WSTRING = 140,
    STREAM_TYPE_ARRAY_VEC_2_FLOAT32 = 144,
    STREAM_TYPE_ARRAY_VEC_2_FLOAT64 = 145,
    STREAM_TYPE_ARRAY_VEC_2_INT32 = 146,
    STREAM_TYPE_ARRAY_VEC_2_UINT32 = 147,
    STREAM_TYPE_ARRAY_VEC_3_FLOAT32 = 148,
    STREAM_TYPE_ARRAY_VEC_3_FLOAT64 = 149,
    STREAM_TYPE_ARRAY_VEC_3_INT32 = 150,
    STREAM_TYPE_ARRAY_VEC_3_UINT32 = 151
};

// The tags' former name, kept for hosts written against it.
using StreamIDs = ItemTag;

// The enumerator's name ("STREAM_TYPE_BOOL" ...), or "UNKNOWN Type " and the
// value in decimal for a value that is no enumerator (STREAM_TYPE_ARRAY alone
// included).
NURA_API BasicString<char> getStreamIDName(int code);

// True for the 42 codes that name a value type.
NURA_API bool isValidStreamID(int code);

// The encoded size of a value of a fixed-size type (scalars and vectors) without
// its tag; 0 for strings, arrays and codes that name no value type.
NURA_API std::uint32_t getFixedValueSize(int code);

// The code of a native value type. Defined for the scalar types of the tag table,
// for long and unsigned long (the integers of their width on this system: 64-bit
// on Linux, 32-bit on Windows, see Reflection::Datatype::LongEquivalent), for
// BasicString<char16_t> (a WSTRING item with its units as they travel) and for
// std::vector (Container::Vector) of each scalar type.
template <typename T>
struct StreamIDOf;

#define NURA_NETWORK_STREAM_ID(T, code)        \
    template <>                                \
    struct StreamIDOf<T> {                     \
        static constexpr ItemTag value = code; \
    };
NURA_NETWORK_STREAM_ID(bool, STREAM_TYPE_BOOL)
NURA_NETWORK_STREAM_ID(signed char, STREAM_TYPE_INT08)
NURA_NETWORK_STREAM_ID(short, STREAM_TYPE_INT16)
NURA_NETWORK_STREAM_ID(int, STREAM_TYPE_INT32)
NURA_NETWORK_STREAM_ID(long long, STREAM_TYPE_INT64)
NURA_NETWORK_STREAM_ID(unsigned char, STREAM_TYPE_UINT08)
NURA_NETWORK_STREAM_ID(unsigned short, STREAM_TYPE_UINT16)
NURA_NETWORK_STREAM_ID(unsigned int, STREAM_TYPE_UINT32)
NURA_NETWORK_STREAM_ID(unsigned long long, STREAM_TYPE_UINT64)
NURA_NETWORK_STREAM_ID(float, STREAM_TYPE_FLOAT32)
NURA_NETWORK_STREAM_ID(double, STREAM_TYPE_FLOAT64)
NURA_NETWORK_STREAM_ID(BasicString<char>, STREAM_TYPE_BSTRING)
NURA_NETWORK_STREAM_ID(BasicString<wchar_t>, STREAM_TYPE_WSTRING)
NURA_NETWORK_STREAM_ID(BasicString<char16_t>, STREAM_TYPE_WSTRING)
NURA_NETWORK_STREAM_ID(Math::Vec2<float>, STREAM_TYPE_VEC_2_FLOAT32)
NURA_NETWORK_STREAM_ID(Math::Vec2<double>, STREAM_TYPE_VEC_2_FLOAT64)
NURA_NETWORK_STREAM_ID(Math::Vec2<int>, STREAM_TYPE_VEC_2_INT32)
NURA_NETWORK_STREAM_ID(Math::Vec2<unsigned int>, STREAM_TYPE_VEC_2_UINT32)
NURA_NETWORK_STREAM_ID(Math::Vec3<float>, STREAM_TYPE_VEC_3_FLOAT32)
NURA_NETWORK_STREAM_ID(Math::Vec3<double>, STREAM_TYPE_VEC_3_FLOAT64)
NURA_NETWORK_STREAM_ID(Math::Vec3<int>, STREAM_TYPE_VEC_3_INT32)
NURA_NETWORK_STREAM_ID(Math::Vec3<unsigned int>, STREAM_TYPE_VEC_3_UINT32)
#undef NURA_NETWORK_STREAM_ID

template <>
struct StreamIDOf<long> {
    static constexpr ItemTag value = StreamIDOf<Reflection::Datatype::LongEquivalent>::value;
};
template <>
struct StreamIDOf<unsigned long> {
    static constexpr ItemTag value = StreamIDOf<Reflection::Datatype::UnsignedLongEquivalent>::value;
};

template <typename T, typename A>
struct StreamIDOf<std::vector<T, A>> {
    static constexpr ItemTag value = static_cast<ItemTag>(StreamIDOf<T>::value + STREAM_TYPE_ARRAY);
};

template <typename T>
constexpr ItemTag getStreamID() {
    return StreamIDOf<T>::value;
}

// The code of a registered datatype of the process-wide datatype manager: a scalar
// code, or the scalar code + 128 for the container of that type. False (out
// unchanged) when the id is none of the 42, or reflection is not initialised.
NURA_API bool getStreamIDFromDatatypeID(ItemTag& out, Reflection::Datatype::DatatypeID datatype);

}}}}  // namespace NURA::Common::Network::Message
