#pragma once
// Values of the wire as the library's native types (int, Math::Vec3<float>,
// BasicString<wchar_t> ...), for a tool that computes with them: `nura dap` hands
// them to the formula engine. A native wide string holds the system's wide text:
// one character per element on Linux, UTF-16 on Windows; on the wire it is UTF-16,
// a character beyond U+FFFF a surrogate pair.
#include "client/client.h"

#include <nura/common/basicstring.h>
#include <nura/common/math/vec.h>

namespace NuraClient {

// Calls `f` with a value-initialised object of the native type of a scalar or vector
// tag and answers what `f` answers; false for any other tag (arrays included).
template <typename F>
bool withNativeType(std::uint8_t tag, F&& f) {
    using NURA::Common::BasicString;
    namespace Math = NURA::Common::Math;
    switch (tag) {
    case Tag::Bool: return f(bool());
    case Tag::Int8: return f(static_cast<signed char>(0));
    case Tag::Int16: return f(static_cast<short>(0));
    case Tag::Int32: return f(0);
    case Tag::Int64: return f(0LL);
    case Tag::UInt8: return f(static_cast<unsigned char>(0));
    case Tag::UInt16: return f(static_cast<unsigned short>(0));
    case Tag::UInt32: return f(0u);
    case Tag::UInt64: return f(0ULL);
    case Tag::Float32: return f(0.0f);
    case Tag::Float64: return f(0.0);
    case Tag::BString: return f(BasicString<char>());
    case Tag::WString: return f(BasicString<wchar_t>());
    case Tag::Vec2Float32: return f(Math::Vec2<float>());
    case Tag::Vec2Float64: return f(Math::Vec2<double>());
    case Tag::Vec2Int32: return f(Math::Vec2<int>());
    case Tag::Vec2UInt32: return f(Math::Vec2<unsigned int>());
    case Tag::Vec3Float32: return f(Math::Vec3<float>());
    case Tag::Vec3Float64: return f(Math::Vec3<double>());
    case Tag::Vec3Int32: return f(Math::Vec3<int>());
    case Tag::Vec3UInt32: return f(Math::Vec3<unsigned int>());
    default: return false;
    }
}

// The value as a native T (one of the types withNativeType names); false, `out`
// unchanged, when the value's tag is not T's or its bytes are not one whole value.
template <typename T>
bool toNative(const Value& value, T& out);
// A native value as it travels; false when it cannot (a wide character beyond
// U+10FFFF, a string longer than a count can say).
template <typename T>
bool fromNative(const T& native, Value& out);

}  // namespace NuraClient
