// Text to value conversions of the standard datatypes.
#include <nura/common/reflection/stringconversion.h>

#include "common/reflection/stringconversion_internal.h"
#include "reflection_test_util.h"

#include <clocale>
#include <cmath>
#include <limits>

using namespace reflectiontest;
namespace D = R::Datatype;

namespace {

// Fixture whose read helper runs one stringTo* conversion and hands back the result by value.
class StringConversionTest : public nuratest::LibraryTest {
protected:
    // Converts, copies the value out and frees it through the temporary allocator.
    template <typename T>
    T read(T* (*convert)(const Text&, const D::Alloc&), const char* text) {
        // convert and deleteValue get the same null allocator, so the value is released the way it
        // was made; it is copied out first because made is invalid after deleteValue.
        T* made = convert(text, nullptr);
        T value = *made;
        D::Detail::deleteValue(made, nullptr);
        return value;
    }
};

}  // namespace

// Only "1" and "true" in any letter case read as true; the whole text must match, so "yes", "0",
// an empty text and "true " with a trailing blank all read as false.
TEST_F(StringConversionTest, Booleans) {
    EXPECT_TRUE(read(D::stringToBool, "1"));
    EXPECT_TRUE(read(D::stringToBool, "true"));
    EXPECT_TRUE(read(D::stringToBool, "TrUe"));
    EXPECT_FALSE(read(D::stringToBool, "yes"));
    EXPECT_FALSE(read(D::stringToBool, "0"));
    EXPECT_FALSE(read(D::stringToBool, ""));
    EXPECT_FALSE(read(D::stringToBool, "true "));
}

// Like atoi: leading blanks are skipped, a sign is accepted, reading stops at the first non-digit
// and text without digits gives 0; values out of range clamp to the type's limits, so "-300" read
// into an 8-bit integer gives -128.
TEST_F(StringConversionTest, IntegersReadLikeAtoi) {
    EXPECT_EQ(read(D::stringToInt32, "  -42xyz"), -42);
    EXPECT_EQ(read(D::stringToInt32, "+17"), 17);
    EXPECT_EQ(read(D::stringToInt32, "abc"), 0);
    EXPECT_EQ(read(D::stringToInt32, "99999999999"), std::numeric_limits<int>::max());
    EXPECT_EQ(read(D::stringToInt32, "-99999999999"), std::numeric_limits<int>::min());
    EXPECT_EQ(read(D::stringToInt08, "-300"), -128);
    EXPECT_EQ(read(D::stringToInt16, "1234"), 1234);
    EXPECT_EQ(read(D::stringToInt64, "-9223372036854775808"), std::numeric_limits<long long>::min());
    EXPECT_EQ(read(D::stringToInt64, "123456789012"), 123456789012LL);
    // Unsigned types keep the bit pattern of negative numbers and read large ones
    // in full.
    EXPECT_EQ(read(D::stringToUInt32, "-1"), 4294967295u);
    EXPECT_EQ(read(D::stringToUInt32, "4294967295"), 4294967295u);
    // Above the largest value an unsigned type clamps to its maximum instead of wrapping:
    // 5000000000 gives 4294967295.
    EXPECT_EQ(read(D::stringToUInt32, "5000000000"), 4294967295u);
    EXPECT_EQ(read(D::stringToUInt08, "-1"), 255);
    EXPECT_EQ(read(D::stringToUInt16, "65535"), 65535);
    EXPECT_EQ(read(D::stringToUInt64, "18446744073709551615"), 18446744073709551615ull);
    // "-2" keeps its bit pattern: 2^64 - 2 = 18446744073709551614.
    EXPECT_EQ(read(D::stringToUInt64, "-2"), 18446744073709551614ull);
}

// Like atof: blanks, an exponent, trailing junk, a bare leading point and hex ("0x10" is 16) are
// accepted, text without a number gives 0, and a value too large for the type gives infinity, as
// 1e300 does for a 32-bit float.
TEST_F(StringConversionTest, FloatsReadLikeAtofWhateverTheLocale) {
    EXPECT_FLOAT_EQ(read(D::stringToFloat32, "1.5"), 1.5f);
    EXPECT_DOUBLE_EQ(read(D::stringToFloat64, " -2.5e3abc"), -2500.0);
    EXPECT_DOUBLE_EQ(read(D::stringToFloat64, "+.25"), 0.25);
    EXPECT_DOUBLE_EQ(read(D::stringToFloat64, "0x10"), 16.0);
    EXPECT_EQ(read(D::stringToFloat64, "x1"), 0.0);
    EXPECT_TRUE(std::isinf(read(D::stringToFloat64, "1e999")));
    EXPECT_TRUE(std::isinf(read(D::stringToFloat32, "1e300")));
    // Under a locale whose decimal separator is not the point, "3.75" must still read as 3.75;
    // when the locale is not installed setlocale returns null and the check runs in the current
    // locale.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_DOUBLE_EQ(read(D::stringToFloat64, "3.75"), 3.75);
    // LC_NUMERIC is set back to "C" only when the switch took effect.
    if (previous) std::setlocale(LC_NUMERIC, "C");
}

// A vector is read as blank-separated numbers, as "(a,b)" or as "(a/b)"; components missing from
// the text are 0 and unreadable text gives the zero vector.
TEST_F(StringConversionTest, VectorsAcceptThreeForms) {
    const Vec2f blank = read(D::stringToVec2f, "1.5 -2");
    EXPECT_EQ(blank, Vec2f(1.5f, -2.f));
    EXPECT_EQ(read(D::stringToVec2f, "(1.5,-2)"), blank);
    // The slash form is read in full although the comma form reads its first number.
    EXPECT_EQ(read(D::stringToVec2f, "(1.5/-2)"), blank);
    EXPECT_EQ(read(D::stringToVec2f, "7"), Vec2f(7.f, 0.f));
    EXPECT_EQ(read(D::stringToVec2f, "junk"), Vec2f());
    EXPECT_EQ(read(D::stringToVec2d, "(0.125/8)"), Vec2d(0.125, 8.0));
    // Integer components follow the integer rules, so "0x10" gives 16, and unsigned components
    // read up to the full 32-bit range.
    EXPECT_EQ(read(D::stringToVec2i32, "(0x10,-3)"), Vec2i(16, -3));
    EXPECT_EQ(read(D::stringToVec2u32, "4000000000 1"), Vec2u(4000000000u, 1u));
    EXPECT_EQ(read(D::stringToVec3f, "(1/2/3)"), Vec3f(1.f, 2.f, 3.f));
    EXPECT_EQ(read(D::stringToVec3d, "1 2"), Vec3d(1.0, 2.0, 0.0));
    EXPECT_EQ(read(D::stringToVec3i32, "(-1,-2,-3)"), Vec3i(-1, -2, -3));
    EXPECT_EQ(read(D::stringToVec3u32, "5 6 7"), Vec3u(5u, 6u, 7u));
}

TEST_F(StringConversionTest, StringsAndWideStringsOfBothLayouts) {
    EXPECT_EQ(read(D::stringToString, "as is; [x]"), Text("as is; [x]"));
    EXPECT_EQ(read(D::stringToWString, "abc"), WText(L"abc"));
    // U+1F600: one wchar_t on Linux, a surrogate pair on Windows.
    const WText smile = read(D::stringToWString, "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(smile, WText(L"\u00e9\U0001F600"));
    EXPECT_EQ(smile.size(), sizeof(wchar_t) == 2 ? 3u : 2u);
    // Bytes that are not UTF-8 (a lone lead byte, an overlong form, an encoded
    // surrogate) are Latin-1.
    EXPECT_EQ(read(D::stringToWString, "a\xE9z"), WText(L"a\u00e9z"));
    EXPECT_EQ(read(D::stringToWString, "\xC0\xAF"), WText(L"\u00c0\u00af"));
    // An encoded surrogate comes out as three Latin-1 characters, not as one decoded unit.
    EXPECT_EQ(read(D::stringToWString, "\xED\xA0\x80").size(), 3u);

    // The same decoding into 16-bit and 32-bit units, whatever this system's wchar_t.
    const Text mixed("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBFx\xE9");
    // Code points above U+FFFF split into surrogate pairs in 16-bit units: U+10FFFF minus 0x10000
    // is 0xFFFFF, whose high ten bits 0x3FF give 0xDBFF and whose low ten bits give 0xDFFF; the
    // lone 0xE9 byte still reads as Latin-1.
    EXPECT_EQ(D::Parse::toWide<char16_t>(mixed).str(), (std::u16string{0xD83D, 0xDE00, 0xDBFF, 0xDFFF, u'x', 0xE9}));
    EXPECT_EQ(D::Parse::toWide<char32_t>(mixed).str(), (std::u32string{0x1F600, 0x10FFFF, U'x', 0xE9}));
}

// Containers are "[...]" with ';' between pieces, each read by its element's own rules: an empty
// text or "[]" is empty, a missing closing bracket is tolerated, an empty piece reads as zero,
// "-1" becomes 255 in 8-bit unsigned, and Vec2f pieces may use any of the three vector forms.
TEST_F(StringConversionTest, Containers) {
    EXPECT_TRUE(read(D::stringToVectorInt32, "").empty());
    EXPECT_TRUE(read(D::stringToVectorInt32, "[]").empty());
    EXPECT_EQ(read(D::stringToVectorInt32, "[1;-2;3]"), (Vec<int>{1, -2, 3}));
    EXPECT_EQ(read(D::stringToVectorUInt08, "[255;-1]"), (Vec<unsigned char>{255, 255}));
    EXPECT_EQ(read(D::stringToVectorInt64, "[1;2"), (Vec<long long>{1, 2}));
    EXPECT_EQ(read(D::stringToVectorBool, "[true; 0 ;TRUE;1]"), (Vec<bool>{true, false, true, true}));
    EXPECT_EQ(read(D::stringToVectorFloat64, "[0.5;;2]"), (Vec<double>{0.5, 0.0, 2.0}));
    EXPECT_EQ(read(D::stringToVectorVec2f, "[(1,2);(3/4);5 6]"), (Vec<Vec2f>{Vec2f(1, 2), Vec2f(3, 4), Vec2f(5, 6)}));
    EXPECT_EQ(read(D::stringToVectorVec3u32, "[1 2 3]"), (Vec<Vec3u>{Vec3u(1, 2, 3)}));
    // String pieces are taken exactly; the closing bracket is not part of the last.
    EXPECT_EQ(read(D::stringToVectorString, "[a; b ;c]"), (Vec<Text>{"a", " b ", "c"}));
    EXPECT_EQ(read(D::stringToVectorWString, "[x;\xC3\xA9]"), (Vec<WText>{L"x", L"\u00e9"}));
}

// Each run either completes, and the three pieces are checked and freed through the same temporary
// allocator, or throws an OutOfMemoryException pointer, which the catch deletes; any other
// exception escapes the lambda.
TEST_F(StringConversionTest, AllocationFailuresAreCleanErrors) {
    nuratest::forEachAllocationFailure(memory(), [] {
        try {
            auto* values = D::stringToVectorString("[a long piece that needs memory;another long piece of text;x]",
                                                   NURA::Common::Library::getTempAlloc());
            EXPECT_EQ(values->size(), 3u);
            D::Detail::deleteValue(values, NURA::Common::Library::getTempAlloc());
        } catch (NURA::Common::Exceptions::Exception* e) {
            EXPECT_EQ(e->getName(), Text("OutOfMemoryException"));
            delete e;
        }
    });
}
