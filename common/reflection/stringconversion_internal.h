#pragma once
// Value parsers behind the string conversions, returning by value.
#include <nura/common/basicstring.h>
#include <nura/common/math/vec.h>

#include "common/serialize/utf16.h"

namespace NURA { namespace Common { namespace Reflection { namespace Datatype { namespace Parse {

using Text = BasicString<char>;

bool toBool(const Text& text);
// The leading decimal number, saturated at [minimum, maximum].
long long toSigned(const Text& text, long long minimum, long long maximum);
// The leading decimal number; negative numbers keep their bit pattern (masked with
// `maximum`, an all-ones value), larger ones saturate at `maximum`.
unsigned long long toUnsigned(const Text& text, unsigned long long maximum);
double toDouble(const Text& text);
Math::Vec2<float> toVec2f(const Text& text);
Math::Vec2<double> toVec2d(const Text& text);
Math::Vec2<int> toVec2i(const Text& text);
Math::Vec2<unsigned int> toVec2u(const Text& text);
Math::Vec3<float> toVec3f(const Text& text);
Math::Vec3<double> toVec3d(const Text& text);
Math::Vec3<int> toVec3i(const Text& text);
Math::Vec3<unsigned int> toVec3u(const Text& text);
// UTF-8 into a wide string (bytes that are not UTF-8 as Latin-1 characters):
// UTF-16 for 16-bit units (wchar_t on Windows, char16_t), one character per unit
// for 32-bit units (wchar_t on Linux).
template <typename Unit = wchar_t>
BasicString<Unit> toWide(const Text& text) {
    return Serialize::Utf16::fromUtf8<BasicString<Unit>>(text.data(), text.size());
}

}}}}}  // namespace NURA::Common::Reflection::Datatype::Parse
