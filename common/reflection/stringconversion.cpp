// Text to value conversions of the standard datatypes.
#include <nura/common/reflection/stringconversion.h>

#include <nura/common/reflection/datatype.h>

#include "common/reflection/stringconversion_internal.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace NURA { namespace Common { namespace Reflection { namespace Datatype {

namespace Parse {

namespace {
// Skips the six blank characters of the C locale's isspace. The terminating NUL is not among them,
// so the scan always stops at the end of the text.
const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    return p;
}

// Sign and magnitude of the leading decimal number; the magnitude saturates.
void readDecimal(const Text& text, bool& negative, unsigned long long& magnitude) {
    // Takes leading blanks and at most one sign. The digits end at the first non-digit, and text
    // without digits gives magnitude 0, so "  -12ab" yields negative with 12 and "abc" yields 0.
    const char* p = skipBlanks(text.c_str());
    negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    magnitude = 0;
    const unsigned long long limit = std::numeric_limits<unsigned long long>::max();
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // True exactly when magnitude * 10 + digit would exceed the limit. The magnitude then
        // stays at the limit for every further digit, so "99999999999999999999999" reads as the
        // largest unsigned long long.
        if (magnitude > (limit - digit) / 10)
            magnitude = limit;
        else
            magnitude = magnitude * 10 + digit;
    }
}

// Tries the three layouts in order. The first one that converts all N components wins; otherwise
// the first layout that converted at least one is used, with the missing components zero. "(1,2)"
// fails the blank layout at "(" and is read whole by the comma layout, "5" gives (5, 0), and text
// matching no layout gives the zero vector.
template <typename V, typename S, int N>
V readVectorForms(const Text& text, const char* const (&forms)[3]) {
    V best{};
    int bestCount = 0;
    for (const char* form : forms) {
        // Zeroed so that components sscanf did not reach read as 0.
        S c[3] = {S(), S(), S()};
        const int n = std::sscanf(text.c_str(), form, &c[0], &c[1], &c[2]);
        // sscanf returns 0 when the first conversion fails and EOF, a negative value, on empty
        // input; both skip the layout.
        if (n <= 0) continue;
        V value{};
        value.x = c[0];
        value.y = c[1];
        if constexpr (N == 3) value.z = c[2];
        // Text after the last component, such as a missing ")" or a fourth number, is not checked.
        if (n >= N) return value;
        // Only the first partial match is kept; a later partial one does not replace it even when
        // it converts more components.
        if (bestCount == 0) {
            best = value;
            bestCount = n;
        }
    }
    return best;
}

constexpr const char* Vec2fForms[3] = {"%f %f", "(%f,%f)", "(%f/%f)"};
constexpr const char* Vec2dForms[3] = {"%lf %lf", "(%lf,%lf)", "(%lf/%lf)"};
// %i accepts a base prefix as strtol with base 0 does, so "0x10 010" reads as 16 and 8.
constexpr const char* Vec2iForms[3] = {"%i %i", "(%i,%i)", "(%i/%i)"};
constexpr const char* Vec2uForms[3] = {"%u %u", "(%u,%u)", "(%u/%u)"};
constexpr const char* Vec3fForms[3] = {"%f %f %f", "(%f,%f,%f)", "(%f/%f/%f)"};
constexpr const char* Vec3dForms[3] = {"%lf %lf %lf", "(%lf,%lf,%lf)", "(%lf/%lf/%lf)"};
constexpr const char* Vec3iForms[3] = {"%i %i %i", "(%i,%i,%i)", "(%i/%i/%i)"};
constexpr const char* Vec3uForms[3] = {"%u %u %u", "(%u,%u,%u)", "(%u/%u/%u)"};
}  // namespace

// No blanks are trimmed. Only exactly "1", or "true" of four characters in any case, is true; "0",
// "yes", "2" and " true" are false.
bool toBool(const Text& text) {
    if (text.size() == 1) return text[0] == '1';
    if (text.size() != 4) return false;
    static const char word[] = "true";
    // The cast keeps characters above 127 from reaching tolower as negative values.
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
}

long long toSigned(const Text& text, long long minimum, long long maximum) {
    bool negative;
    unsigned long long magnitude;
    readDecimal(text, negative, magnitude);
    if (negative) {
        // The magnitude of minimum is computed in unsigned arithmetic, so negating the most
        // negative long long cannot overflow; for signed char (-128) it is 128. minimum must be
        // negative, as readSigned passes it.
        const unsigned long long limit = 0ull - static_cast<unsigned long long>(minimum);
        // At or beyond the limit the minimum is returned directly, which also avoids negating
        // 2^63. As signed char, "-200" gives -128 and "-5" gives -5.
        return magnitude >= limit ? minimum : -static_cast<long long>(magnitude);
    }
    // As signed char, "300" saturates to 127.
    return magnitude >= static_cast<unsigned long long>(maximum) ? maximum : static_cast<long long>(magnitude);
}

unsigned long long toUnsigned(const Text& text, unsigned long long maximum) {
    bool negative;
    unsigned long long magnitude;
    readDecimal(text, negative, magnitude);
    // A negative number wraps like a C conversion, relying on maximum being all ones: as unsigned
    // char, "-1" gives 255 and "-256" gives 0.
    if (negative) return (0ull - magnitude) & maximum;
    // Positive numbers saturate: as unsigned char, "300" gives 255.
    return magnitude > maximum ? maximum : magnitude;
}

double toDouble(const Text& text) {
    const char* p = skipBlanks(text.c_str());
    const char* end = text.c_str() + text.size();
    bool negative = false;
    // from_chars accepts a leading '-' but never '+', so the sign is taken here and applied at the
    // end.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // A second sign, as in "--5" or "+-5", makes the text no number. Without this check from_chars
    // would accept the second "-", and the two minus signs would cancel.
    if (*p == '+' || *p == '-') return 0.0;
    double value = 0.0;
    std::from_chars_result r;
    // from_chars in hex format does not accept the "0x" prefix, so it is stepped over: " -0x1p3"
    // gives -8. p[1] is readable because p[0] is not the terminator.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        r = std::from_chars(p + 2, end, value, std::chars_format::hex);
    else
        r = std::from_chars(p, end, value, std::chars_format::general);
    // from_chars leaves value untouched when the result is out of range, so strtod recomputes it
    // from the same unsigned text.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as atof does.
        value = std::strtod(p, nullptr);
    } else if (r.ec != std::errc()) {
        // Text with no number gives 0. Trailing text after a number is ignored, so "2.5kg" gives
        // 2.5.
        value = 0.0;
    }
    return negative ? -value : value;
}

Math::Vec2<float> toVec2f(const Text& t) { return readVectorForms<Math::Vec2<float>, float, 2>(t, Vec2fForms); }
Math::Vec2<double> toVec2d(const Text& t) { return readVectorForms<Math::Vec2<double>, double, 2>(t, Vec2dForms); }
Math::Vec2<int> toVec2i(const Text& t) { return readVectorForms<Math::Vec2<int>, int, 2>(t, Vec2iForms); }
Math::Vec2<unsigned int> toVec2u(const Text& t) {
    return readVectorForms<Math::Vec2<unsigned int>, unsigned int, 2>(t, Vec2uForms);
}
Math::Vec3<float> toVec3f(const Text& t) { return readVectorForms<Math::Vec3<float>, float, 3>(t, Vec3fForms); }
Math::Vec3<double> toVec3d(const Text& t) { return readVectorForms<Math::Vec3<double>, double, 3>(t, Vec3dForms); }
Math::Vec3<int> toVec3i(const Text& t) { return readVectorForms<Math::Vec3<int>, int, 3>(t, Vec3iForms); }
Math::Vec3<unsigned int> toVec3u(const Text& t) {
    return readVectorForms<Math::Vec3<unsigned int>, unsigned int, 3>(t, Vec3uForms);
}

}  // namespace Parse

namespace {

// The pieces of a container text: the first character skipped, a final "]"
// dropped, the rest split at ";".
template <typename X, typename Reader>
Container::Vector<X>* readContainer(const Text& text, const Alloc& allocator, Reader read) {
    // The container is created first, so that even empty text yields one. The caller receives it,
    // allocated from allocator.
    Container::Vector<X>* values = Detail::newValue<Container::Vector<X>>(allocator);
    try {
        // Empty text gives an empty container.
        if (text.empty()) return values;
        // The first character is dropped whatever it is, normally "["; the closing "]" is
        // optional.
        Text body = text.substr(1);
        if (!body.empty() && body.back() == ']') body.pop_back();
        if (body.empty()) return values;
        std::size_t start = 0;
        // Each ";" ends a piece, and an empty piece still becomes an element. "[1;2;3]" gives 1,
        // 2, 3, "[]" gives none, and "[1;;2;]" gives four integers: 1, 0, 2, 0.
        for (;;) {
            const std::size_t end = body.find(';', start);
            values->push_back(read(body.substr(start, end == Text::npos ? Text::npos : end - start)));
            if (end == Text::npos) break;
            // After a trailing ";", start equals the body size, and substr there gives the empty
            // last piece.
            start = end + 1;
        }
    } catch (...) {
        Detail::deleteValue(values, allocator);
        throw;
    }
    return values;
}

// Only space, tab, CR and LF are trimmed; text made only of these gives an empty string.
Text trimBlanks(const Text& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == Text::npos) return Text();
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

template <typename T>
T readSigned(const Text& t) {
    // Saturates at the bounds of T, so the narrowing cast never changes the value:
    // readSigned<short>("40000") gives 32767.
    return static_cast<T>(Parse::toSigned(t, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
template <typename T>
T readUnsigned(const Text& t) {
    // The maximum of an unsigned type is all ones, as the mask in toUnsigned needs.
    return static_cast<T>(Parse::toUnsigned(t, std::numeric_limits<T>::max()));
}
}  // namespace

// Each conversion returns a new value allocated through the given allocator.
bool* stringToBool(const Text& t, const Alloc& a) { return Detail::newValue<bool>(a, Parse::toBool(t)); }
signed char* stringToInt08(const Text& t, const Alloc& a) {
    return Detail::newValue<signed char>(a, readSigned<signed char>(t));
}
short* stringToInt16(const Text& t, const Alloc& a) { return Detail::newValue<short>(a, readSigned<short>(t)); }
int* stringToInt32(const Text& t, const Alloc& a) { return Detail::newValue<int>(a, readSigned<int>(t)); }
long long* stringToInt64(const Text& t, const Alloc& a) {
    return Detail::newValue<long long>(a, readSigned<long long>(t));
}
unsigned char* stringToUInt08(const Text& t, const Alloc& a) {
    return Detail::newValue<unsigned char>(a, readUnsigned<unsigned char>(t));
}
unsigned short* stringToUInt16(const Text& t, const Alloc& a) {
    return Detail::newValue<unsigned short>(a, readUnsigned<unsigned short>(t));
}
unsigned int* stringToUInt32(const Text& t, const Alloc& a) {
    return Detail::newValue<unsigned int>(a, readUnsigned<unsigned int>(t));
}
unsigned long long* stringToUInt64(const Text& t, const Alloc& a) {
    return Detail::newValue<unsigned long long>(a, readUnsigned<unsigned long long>(t));
}
float* stringToFloat32(const Text& t, const Alloc& a) {
    // Read at double precision, then rounded to float.
    return Detail::newValue<float>(a, static_cast<float>(Parse::toDouble(t)));
}
double* stringToFloat64(const Text& t, const Alloc& a) { return Detail::newValue<double>(a, Parse::toDouble(t)); }
Math::Vec2<float>* stringToVec2f(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec2<float>>(a, Parse::toVec2f(t));
}
Math::Vec2<double>* stringToVec2d(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec2<double>>(a, Parse::toVec2d(t));
}
Math::Vec2<int>* stringToVec2i32(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec2<int>>(a, Parse::toVec2i(t));
}
Math::Vec2<unsigned int>* stringToVec2u32(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec2<unsigned int>>(a, Parse::toVec2u(t));
}
Math::Vec3<float>* stringToVec3f(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec3<float>>(a, Parse::toVec3f(t));
}
Math::Vec3<double>* stringToVec3d(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec3<double>>(a, Parse::toVec3d(t));
}
Math::Vec3<int>* stringToVec3i32(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec3<int>>(a, Parse::toVec3i(t));
}
Math::Vec3<unsigned int>* stringToVec3u32(const Text& t, const Alloc& a) {
    return Detail::newValue<Math::Vec3<unsigned int>>(a, Parse::toVec3u(t));
}
// Copied verbatim, blanks included.
BasicString<char>* stringToString(const Text& t, const Alloc& a) { return Detail::newValue<BasicString<char>>(a, t); }
BasicString<wchar_t>* stringToWString(const Text& t, const Alloc& a) {
    // The UTF-8 text is decoded into wide units by toWide.
    return Detail::newValue<BasicString<wchar_t>>(a, Parse::toWide<wchar_t>(t));
}

Container::Vector<bool>* stringToVectorBool(const Text& t, const Alloc& a) {
    // Pieces are trimmed here because toBool compares exact lengths: "[true; 1; no]" gives true,
    // true, false.
    return readContainer<bool>(t, a, [](const Text& p) { return Parse::toBool(trimBlanks(p)); });
}
Container::Vector<signed char>* stringToVectorInt08(const Text& t, const Alloc& a) {
    return readContainer<signed char>(t, a, readSigned<signed char>);
}
Container::Vector<short>* stringToVectorInt16(const Text& t, const Alloc& a) {
    return readContainer<short>(t, a, readSigned<short>);
}
Container::Vector<int>* stringToVectorInt32(const Text& t, const Alloc& a) {
    return readContainer<int>(t, a, readSigned<int>);
}
Container::Vector<long long>* stringToVectorInt64(const Text& t, const Alloc& a) {
    return readContainer<long long>(t, a, readSigned<long long>);
}
Container::Vector<unsigned char>* stringToVectorUInt08(const Text& t, const Alloc& a) {
    return readContainer<unsigned char>(t, a, readUnsigned<unsigned char>);
}
Container::Vector<unsigned short>* stringToVectorUInt16(const Text& t, const Alloc& a) {
    return readContainer<unsigned short>(t, a, readUnsigned<unsigned short>);
}
Container::Vector<unsigned int>* stringToVectorUInt32(const Text& t, const Alloc& a) {
    return readContainer<unsigned int>(t, a, readUnsigned<unsigned int>);
}
Container::Vector<unsigned long long>* stringToVectorUInt64(const Text& t, const Alloc& a) {
    return readContainer<unsigned long long>(t, a, readUnsigned<unsigned long long>);
}
Container::Vector<float>* stringToVectorFloat32(const Text& t, const Alloc& a) {
    return readContainer<float>(t, a, [](const Text& p) { return static_cast<float>(Parse::toDouble(p)); });
}
Container::Vector<double>* stringToVectorFloat64(const Text& t, const Alloc& a) {
    return readContainer<double>(t, a, Parse::toDouble);
}
Container::Vector<Math::Vec2<float>>* stringToVectorVec2f(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec2<float>>(t, a, Parse::toVec2f);
}
Container::Vector<Math::Vec2<double>>* stringToVectorVec2d(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec2<double>>(t, a, Parse::toVec2d);
}
Container::Vector<Math::Vec2<int>>* stringToVectorVec2i32(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec2<int>>(t, a, Parse::toVec2i);
}
Container::Vector<Math::Vec2<unsigned int>>* stringToVectorVec2u32(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec2<unsigned int>>(t, a, Parse::toVec2u);
}
Container::Vector<Math::Vec3<float>>* stringToVectorVec3f(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec3<float>>(t, a, Parse::toVec3f);
}
Container::Vector<Math::Vec3<double>>* stringToVectorVec3d(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec3<double>>(t, a, Parse::toVec3d);
}
Container::Vector<Math::Vec3<int>>* stringToVectorVec3i32(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec3<int>>(t, a, Parse::toVec3i);
}
Container::Vector<Math::Vec3<unsigned int>>* stringToVectorVec3u32(const Text& t, const Alloc& a) {
    return readContainer<Math::Vec3<unsigned int>>(t, a, Parse::toVec3u);
}
Container::Vector<BasicString<char>>* stringToVectorString(const Text& t, const Alloc& a) {
    // Pieces are kept verbatim: "[a; b]" gives "a" and " b".
    return readContainer<BasicString<char>>(t, a, [](const Text& p) { return p; });
}
Container::Vector<BasicString<wchar_t>>* stringToVectorWString(const Text& t, const Alloc& a) {
    // Each piece is decoded from UTF-8 on its own.
    return readContainer<BasicString<wchar_t>>(t, a, Parse::toWide<wchar_t>);
}

}}}}  // namespace NURA::Common::Reflection::Datatype
