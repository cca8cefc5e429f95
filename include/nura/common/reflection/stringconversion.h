#pragma once
// Text to value conversions of the standard datatypes. Each returns a new value
// made from `allocator` (null: the temporary allocator); give it back with the
// datatype's deleteValue for the same allocator.
//
// Scalars: a Boolean is true when the text, lower-cased, is "1" or "true".
// Integers are read as atoi reads them (leading blanks, an optional sign, decimal
// digits, anything after them ignored; no digits gives 0). Signed types saturate at
// their range, as the runtime's atoi does; the unsigned types take the bit pattern
// of the number read, so "-1" is their largest value, and values above the signed
// range are read in full. Floating-point values are read as atof reads them, in
// the "C" notation whatever the process locale.
//
// Vectors start at zero and accept, tried in this order, "x y[ z]", "(x,y[,z])" and
// "(x/y[/z])"; the first form that reads every component wins, else the first that
// reads at least one (the rest stay zero). Float vectors read like "%f", integer
// ones like "%i" (so 0x1F and 017 are hexadecimal and octal), unsigned ones "%u".
//
// Wide strings are decoded from UTF-8; bytes that are not UTF-8 are taken as
// Latin-1 characters. The result holds UTF-16 on Windows (a character above
// U+FFFF becomes a surrogate pair) and one character per wchar_t on Linux.
//
// Containers: an empty text is an empty container. Otherwise the first character
// (the opening bracket) is skipped, a closing "]" at the end is dropped, and the
// rest is split at each ";"; every piece is read as one element of the type
// (Boolean pieces have their surrounding blanks removed first; string pieces are
// taken exactly). "[]" is an empty container.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/math/vec.h>
#include <nura/common/memory/allocator.h>

#include <cstdint>

namespace NURA { namespace Common { namespace Reflection { namespace Datatype {

using Alloc = SharedPtr<Memory::Allocator>;
using Text = BasicString<char>;

NURA_API bool* stringToBool(const Text& text, const Alloc& allocator);
NURA_API signed char* stringToInt08(const Text& text, const Alloc& allocator);
NURA_API short* stringToInt16(const Text& text, const Alloc& allocator);
NURA_API int* stringToInt32(const Text& text, const Alloc& allocator);
NURA_API long long* stringToInt64(const Text& text, const Alloc& allocator);
NURA_API unsigned char* stringToUInt08(const Text& text, const Alloc& allocator);
NURA_API unsigned short* stringToUInt16(const Text& text, const Alloc& allocator);
NURA_API unsigned int* stringToUInt32(const Text& text, const Alloc& allocator);
NURA_API unsigned long long* stringToUInt64(const Text& text, const Alloc& allocator);
NURA_API float* stringToFloat32(const Text& text, const Alloc& allocator);
NURA_API double* stringToFloat64(const Text& text, const Alloc& allocator);
NURA_API Math::Vec2<float>* stringToVec2f(const Text& text, const Alloc& allocator);
NURA_API Math::Vec2<double>* stringToVec2d(const Text& text, const Alloc& allocator);
NURA_API Math::Vec2<int>* stringToVec2i32(const Text& text, const Alloc& allocator);
NURA_API Math::Vec2<unsigned int>* stringToVec2u32(const Text& text, const Alloc& allocator);
NURA_API Math::Vec3<float>* stringToVec3f(const Text& text, const Alloc& allocator);
NURA_API Math::Vec3<double>* stringToVec3d(const Text& text, const Alloc& allocator);
NURA_API Math::Vec3<int>* stringToVec3i32(const Text& text, const Alloc& allocator);
NURA_API Math::Vec3<unsigned int>* stringToVec3u32(const Text& text, const Alloc& allocator);
NURA_API BasicString<char>* stringToString(const Text& text, const Alloc& allocator);
NURA_API BasicString<wchar_t>* stringToWString(const Text& text, const Alloc& allocator);

NURA_API Container::Vector<bool>* stringToVectorBool(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<signed char>* stringToVectorInt08(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<short>* stringToVectorInt16(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<int>* stringToVectorInt32(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<long long>* stringToVectorInt64(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<unsigned char>* stringToVectorUInt08(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<unsigned short>* stringToVectorUInt16(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<unsigned int>* stringToVectorUInt32(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<unsigned long long>* stringToVectorUInt64(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<float>* stringToVectorFloat32(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<double>* stringToVectorFloat64(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec2<float>>* stringToVectorVec2f(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec2<double>>* stringToVectorVec2d(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec2<int>>* stringToVectorVec2i32(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec2<unsigned int>>* stringToVectorVec2u32(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec3<float>>* stringToVectorVec3f(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec3<double>>* stringToVectorVec3d(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec3<int>>* stringToVectorVec3i32(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<Math::Vec3<unsigned int>>* stringToVectorVec3u32(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<BasicString<char>>* stringToVectorString(const Text& text, const Alloc& allocator);
NURA_API Container::Vector<BasicString<wchar_t>>* stringToVectorWString(const Text& text, const Alloc& allocator);

}}}}  // namespace NURA::Common::Reflection::Datatype
