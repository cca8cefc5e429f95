// Values as text and back: every kind of item, the ranges of the integer types,
// floats that read back exactly, strings with escapes and UTF-16, vectors and
// arrays, and bytes that do not hold a whole item.
#include "client/client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace NuraClient;

namespace {

// Text -> value -> text.
std::string roundTrip(std::uint8_t tag, const std::string& text) {
    // Returns the parse error as "error: ..." rather than failing, so a failed parse shows up as a
    // mismatch in the comparison that called it.
    Value value;
    std::string error;
    if (!parseValue(tag, text, value, error)) return "error: " + error;
    return formatValue(value);
}

// The mirror of roundTrip: it returns the error text, or "accepted as" plus the formatted value
// when a parse that should fail succeeds.
std::string refusal(std::uint8_t tag, const std::string& text) {
    Value value;
    std::string error;
    return parseValue(tag, text, value, error) ? "accepted as " + formatValue(value) : error;
}

}  // namespace

TEST(ClientValues, ScalarsReadBackAsTheyWereWrittenAndOutOfRangeIntegersAreRefused) {
    EXPECT_EQ(roundTrip(Tag::Bool, "true"), "true");
    // Formatting renders the stored value and does not echo the input: "0" reads back as "false".
    EXPECT_EQ(roundTrip(Tag::Bool, "0"), "false");
    // Each integer type is tried at its extreme, the most negative signed or the largest unsigned
    // value, which must parse without overflow.
    EXPECT_EQ(roundTrip(Tag::Int8, "-128"), "-128");
    EXPECT_EQ(roundTrip(Tag::Int16, "-2"), "-2");
    EXPECT_EQ(roundTrip(Tag::Int32, "-2147483648"), "-2147483648");
    EXPECT_EQ(roundTrip(Tag::Int64, "-9223372036854775808"), "-9223372036854775808");
    EXPECT_EQ(roundTrip(Tag::UInt8, "255"), "255");
    EXPECT_EQ(roundTrip(Tag::UInt32, "4294967295"), "4294967295");
    EXPECT_EQ(roundTrip(Tag::UInt64, "18446744073709551615"), "18446744073709551615");
    // Hexadecimal input is accepted and formatted in decimal: 0x10 reads as 16.
    EXPECT_EQ(roundTrip(Tag::UInt32, "0x10"), "16");

    // One past each range is refused: 128 for Int8, 2^31 for Int32, 2^64 for UInt64; a minus sign
    // on an unsigned type is refused rather than wrapped.
    EXPECT_EQ(refusal(Tag::Int8, "128"), "'128' is not an integer of 8 bits");
    EXPECT_EQ(refusal(Tag::Int32, "2147483648"), "'2147483648' is not an integer of 32 bits");
    EXPECT_EQ(refusal(Tag::UInt32, "-1"), "'-1' is not an unsigned integer of 32 bits");
    EXPECT_EQ(refusal(Tag::UInt64, "18446744073709551616"),
              "'18446744073709551616' is not an unsigned integer of 64 bits");
    EXPECT_EQ(refusal(Tag::Int32, "1.5"), "'1.5' is not an integer of 32 bits");
    EXPECT_EQ(refusal(Tag::Bool, "yes"), "'yes' is not true or false");
    // Text after a complete value is refused, naming the first extra token.
    EXPECT_EQ(refusal(Tag::Int32, "5 6"), "unexpected '6' after the value");
    EXPECT_EQ(refusal(Tag::Int32, ""), "missing number");

    // Big-endian on the wire.
    Value value;
    std::string error;
    ASSERT_TRUE(parseValue(Tag::Int32, "-2", value, error));
    // -2 in 32-bit two's complement is 0xFFFFFFFE, stored most significant byte first.
    EXPECT_EQ(value.bytes, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(ClientValues, FloatsTakeTheShortestTextThatReadsBackToTheSameNumber) {
    EXPECT_EQ(roundTrip(Tag::Float32, "0.1"), "0.1");
    EXPECT_EQ(roundTrip(Tag::Float32, "5.5"), "5.5");
    // 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so it becomes 16777216 and that is
    // what is formatted.
    EXPECT_EQ(roundTrip(Tag::Float32, "16777217"), "16777216");  // the nearest float
    EXPECT_EQ(roundTrip(Tag::Float64, "0.1"), "0.1");
    // This double needs 17 significant digits; fewer would read back as a different number.
    EXPECT_EQ(roundTrip(Tag::Float64, "0.30000000000000004"), "0.30000000000000004");
    EXPECT_EQ(roundTrip(Tag::Float64, "-inf"), "-inf");
    EXPECT_EQ(roundTrip(Tag::Float32, "nan"), "nan");
    EXPECT_EQ(refusal(Tag::Float32, "1.5x"), "'1.5x' is not a number");
    // Every float of a spread of bit patterns reads back from its text exactly.
    for (std::uint32_t bits = 0x00000001; bits < 0x7F800000; bits += 0x00FEDCBA) {
        Value v{Tag::Float32,
                {std::uint8_t(bits >> 24), std::uint8_t(bits >> 16), std::uint8_t(bits >> 8), std::uint8_t(bits)}};
        Value back;
        std::string error;
        ASSERT_TRUE(parseValue(Tag::Float32, formatValue(v), back, error)) << error;
        EXPECT_EQ(back.bytes, v.bytes) << formatValue(v);
    }
}

TEST(ClientValues, StringsAreQuotedWithEscapesAndWideStringsKeepCharactersOutsideTheBasicPlane) {
    EXPECT_EQ(roundTrip(Tag::BString, "plain words"), "\"plain words\"");
    EXPECT_EQ(roundTrip(Tag::BString, "\"say \\\"hi\\\"\\n\""), "\"say \\\"hi\\\"\\n\"");
    // Single quotes are accepted on input, but the formatted text is in double quotes.
    EXPECT_EQ(roundTrip(Tag::BString, "'single'"), "\"single\"");
    // Control bytes such as 0x01 and 0x7F are written as \x escapes, and read back from them.
    EXPECT_EQ(roundTrip(Tag::BString, "\"\\x01\\x7F\""), "\"\\x01\\x7F\"");
    EXPECT_EQ(roundTrip(Tag::BString, "\"\""), "\"\"");
    EXPECT_EQ(refusal(Tag::BString, "\"open"), "unterminated string");
    EXPECT_EQ(refusal(Tag::BString, "\"a\" b"), "unexpected 'b' after the value");

    // U+00E9 and U+1F600 (a surrogate pair in UTF-16).
    const std::string text = "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"";
    Value value;
    std::string error;
    ASSERT_TRUE(parseValue(Tag::WString, text, value, error)) << error;
    // The leading 32-bit count is 7 UTF-16 units: c, a, f, é, space, and the surrogate pair D83D
    // DE00 for U+1F600; each unit is big-endian.
    EXPECT_EQ(value.bytes,
              (std::vector<std::uint8_t>{0, 0, 0, 7, 0, 'c', 0, 'a', 0, 'f', 0, 0xE9, 0, ' ', 0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(formatValue(value), text);
    // 0xC3 starts a two-byte UTF-8 sequence that never finishes, so it is refused.
    EXPECT_EQ(refusal(Tag::WString, "\"\xC3\""), "the string is not UTF-8");
}

TEST(ClientValues, VectorsAndArraysTakeBracketsOrNoneAndCountTheirElements) {
    EXPECT_EQ(roundTrip(Tag::Vec3Float32, "(1, 2.5, -3)"), "(1, 2.5, -3)");
    // Components may be bare and space-separated; the output is always in parentheses with ", "
    // between them.
    EXPECT_EQ(roundTrip(Tag::Vec3Float32, "1 2.5 -3"), "(1, 2.5, -3)");
    EXPECT_EQ(roundTrip(Tag::Vec2Int32, "(-1,2)"), "(-1, 2)");
    EXPECT_EQ(refusal(Tag::Vec2UInt32, "(1, -2)"), "'-2' is not an unsigned integer of 32 bits");
    EXPECT_EQ(refusal(Tag::Vec3Float32, "(1, 2)"), "missing number");
    // Too few components report a missing number; too many report the ')' expected after the
    // type's count.
    EXPECT_EQ(refusal(Tag::Vec2Float32, "(1, 2, 3)"), "')' expected after 2 components");

    // An array tag is the element tag plus Tag::Array.
    const std::uint8_t arrayUInt32 = Tag::Array + Tag::UInt32;
    EXPECT_EQ(roundTrip(arrayUInt32, "[1, 2, 3]"), "[1, 2, 3]");
    EXPECT_EQ(roundTrip(arrayUInt32, "4 5"), "[4, 5]");
    // Both "[]" and empty text give an empty array.
    EXPECT_EQ(roundTrip(arrayUInt32, "[]"), "[]");
    EXPECT_EQ(roundTrip(arrayUInt32, ""), "[]");
    EXPECT_EQ(refusal(arrayUInt32, "[1, 2"), "']' expected");
    EXPECT_EQ(refusal(arrayUInt32, "[1, x]"), "'x' is not an unsigned integer of 32 bits");
    // A quoted element keeps its comma as one element, and the bare c becomes a quoted string.
    EXPECT_EQ(roundTrip(Tag::Array + Tag::BString, "[\"a, b\", c]"), "[\"a, b\", \"c\"]");
    EXPECT_EQ(roundTrip(Tag::Array + Tag::Vec2Float32, "[(1, 2), (3, 4)]"), "[(1, 2), (3, 4)]");
    EXPECT_EQ(refusal(Tag::Array + Tag::BString, "a ) b"), "unexpected ')' in the array");

    Value value;
    std::string error;
    ASSERT_TRUE(parseValue(arrayUInt32, "[7, 8]", value, error));
    // The bytes are a 32-bit element count followed by each element big-endian with no tag of its
    // own; formatElements gives the texts without brackets.
    EXPECT_EQ(value.bytes, (std::vector<std::uint8_t>{0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8}));
    EXPECT_EQ(formatElements(value), (std::vector<std::string>{"7", "8"}));
}

TEST(ClientValues, BytesThatDoNotHoldAWholeItemAreRefusedWithoutReadingPastThem) {
    Value value;
    std::size_t used = 0;
    // An array announcing four billion elements in nine bytes.
    const std::vector<std::uint8_t> huge = {Tag::Array + Tag::UInt32, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1};
    EXPECT_FALSE(readItem(huge.data(), huge.size(), value, used));
    // A string whose count runs past the end, a short scalar, an unknown tag.
    const std::vector<std::uint8_t> string = {Tag::BString, 0, 0, 0, 5, 'a', 'b'};
    EXPECT_FALSE(readItem(string.data(), string.size(), value, used));
    const std::vector<std::uint8_t> shortInt = {Tag::Int32, 0, 0, 1};
    EXPECT_FALSE(readItem(shortInt.data(), shortInt.size(), value, used));
    const std::vector<std::uint8_t> unknown = {13, 0};
    EXPECT_FALSE(readItem(unknown.data(), unknown.size(), value, used));
    EXPECT_FALSE(readItem(nullptr, 0, value, used));

    // Two items back to back: readItem takes only the first, the UInt16 0x0102 = 258, and sets
    // used to 3, its tag plus two bytes, so the Bool can be read from offset 3.
    const std::vector<std::uint8_t> two = {Tag::UInt16, 1, 2, Tag::Bool, 1};
    ASSERT_TRUE(readItem(two.data(), two.size(), value, used));
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(formatValue(value), "258");

    // A value whose bytes do not match its tag is shown as malformed, never read past.
    EXPECT_EQ(formatValue(Value{Tag::Int32, {1, 2}}), "<malformed INT32>");
    // The array announces 3 elements but holds 1, so it is malformed too, and formatElements
    // yields nothing for it.
    EXPECT_EQ(formatValue(Value{Tag::Array + Tag::Int32, {0, 0, 0, 3, 0, 0, 0, 1}}), "<malformed ARRAY_INT32>");
    EXPECT_TRUE(formatElements(Value{Tag::Array + Tag::Int32, {0, 0, 0, 3}}).empty());
}

TEST(ClientValues, DatatypeNamesMapToTheItemTagsTheirValuesCarry) {
    std::uint8_t tag = 0;
    ASSERT_TRUE(tagOfDatatype("Integer32", tag));
    EXPECT_EQ(tag, Tag::Int32);
    ASSERT_TRUE(tagOfDatatype("UnsignedInteger32", tag));
    EXPECT_EQ(tag, Tag::UInt32);
    ASSERT_TRUE(tagOfDatatype("Vec3f", tag));
    EXPECT_EQ(tag, Tag::Vec3Float32);
    EXPECT_FALSE(tagOfDatatype("Container", tag));
    // An array tag maps to its element's datatype name, so "Boolean" stands for Array + Bool as
    // well; tagName spells out the array, and an unknown tag becomes "?" and its number.
    EXPECT_EQ(datatypeOfTag(Tag::Float64), "Double");
    EXPECT_EQ(datatypeOfTag(Tag::Array + Tag::Bool), "Boolean");
    EXPECT_EQ(tagName(Tag::Array + Tag::Vec3Float32), "ARRAY_VEC_3_FLOAT32");
    EXPECT_EQ(tagName(14), "?14");
}
