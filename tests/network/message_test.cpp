// Typed items: bytes on the wire for every type in both directions, the reader's
// checks and texts, truncated input, and the dispatcher.
#include <nura/common/container/containers.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/network/message/dispatcher.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/reflectioninterface.h>

#include "support/library_fixture.h"
#include "support/wire_client.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace NURA::Common;
using namespace NURA::Common::Network::Message;
using nuratest::buildPayload;
using nuratest::Bytes;
using nuratest::PayloadReader;

namespace {

class MessageTest : public nuratest::LibraryTest {};

// Writes one value with its type tag; the write must succeed.
template <typename T>
Bytes tagged(const T& value) {
    return buildPayload([&](MessageBuilder& b) { EXPECT_TRUE(b.write(value)); });
}

// Checks the tagged bytes of a value, the same without the tag, reading both back,
// and the by-code forms of writing and reading.
template <typename T>
void checkItem(const T& value, const Bytes& expected) {
    SCOPED_TRACE(getStreamIDName(getStreamID<T>()).str());
    EXPECT_EQ(tagged(value), expected);
    // The tagged form minus its first byte, the tag.
    const Bytes bare(expected.begin() + 1, expected.end());
    // The second argument false builds the payload without tags, and the result must equal the
    // tagged bytes without the tag.
    EXPECT_EQ(buildPayload([&](MessageBuilder& b) { b.write(value); }, false), bare);
    EXPECT_EQ(buildPayload([&](MessageBuilder& b) { EXPECT_TRUE(b.write(&value, getStreamID<T>())); }), expected);
    // Wrapped as a byte array (how variable values and history records carry it),
    // with and without the inner tag; the count is the wrapped item's size.
    for (const Bytes* inner : {&expected, &bare}) {
        // The wrapped size fits in one byte for every checked type; the largest, a Vec3 of
        // doubles, is 25 bytes. So the big-endian 4-byte count is 0, 0, 0, n.
        const auto n = static_cast<unsigned char>(inner->size());
        // 0x85 is the tag of an unsigned byte array: the byte tag 0x05 plus the array flag 0x80.
        Bytes wrapped{0x85, 0, 0, 0, n};
        wrapped.insert(wrapped.end(), inner->begin(), inner->end());
        EXPECT_EQ(buildPayload([&](MessageBuilder& b) {
                      EXPECT_TRUE(b.writeAsStreamForceUseType(&value, getStreamID<T>(), inner == &expected));
                  }),
                  wrapped);
    }
    {
        PayloadReader in(expected);
        T back{};
        EXPECT_TRUE(in.reader().read(back));
        EXPECT_TRUE(back == value);
        EXPECT_TRUE(in.reader().isFinished());
    }
    {
        PayloadReader in(bare, false);
        T back{};
        EXPECT_TRUE(in.reader().read(&back, getStreamID<T>()));
        EXPECT_TRUE(back == value);
    }
    {
        // A tag-driven read: the reader takes the tag, then the bare value.
        PayloadReader in(expected);
        T back{};
        // Through a void pointer the reader has no static type, so it reads the tag and uses it to
        // choose how to read the value.
        EXPECT_TRUE(in.reader().read(static_cast<void*>(&back)));
        EXPECT_TRUE(back == value);
    }
    // Every shorter prefix is a truncated item: a clean failure.
    for (std::size_t n = 0; n < expected.size(); ++n) {
        PayloadReader in(Bytes(expected.begin(), expected.begin() + n));
        T back{};
        EXPECT_FALSE(in.reader().read(back)) << "prefix of " << n << " bytes";
    }
    // Arrays of the type: tag + 128, a count, the elements without tags.
    Container::Vector<T> values;
    values.push_back(value);
    values.push_back(value);
    // For the two-element array, the tag is the element tag plus 0x80 and the count is 0, 0, 0, 2.
    // Each element then follows without its tag.
    Bytes array = {static_cast<std::uint8_t>(expected[0] + 0x80), 0, 0, 0, 2};
    array.insert(array.end(), bare.begin(), bare.end());
    array.insert(array.end(), bare.begin(), bare.end());
    EXPECT_EQ(tagged(values), array);
    EXPECT_EQ(buildPayload([&](MessageBuilder& b) {
                  // Writing through the array code (element code plus STREAM_TYPE_ARRAY) must give
                  // the same bytes as the typed vector write.
                  b.write(&values, static_cast<ItemTag>(getStreamID<T>() + STREAM_TYPE_ARRAY));
              }),
              array);
    {
        PayloadReader in(array);
        Container::Vector<T> back;
        EXPECT_TRUE(in.reader().read(back));
        EXPECT_TRUE(back == values);
        EXPECT_TRUE(in.reader().isFinished());
    }
    {
        // Dropping only the last byte of the second element makes the whole array read fail.
        PayloadReader in(Bytes(array.begin(), array.end() - 1));
        Container::Vector<T> back;
        EXPECT_FALSE(in.reader().read(back));
    }
}

}  // namespace

TEST_F(MessageTest, ExamplesAreByteExact) {
    // The tag 0x07 is followed by the value in big-endian order.
    EXPECT_EQ(tagged(0x01000004u), (Bytes{0x07, 0x01, 0x00, 0x00, 0x04}));
    // 1.0f is the IEEE-754 bit pattern 0x3F800000, also big-endian.
    EXPECT_EQ(tagged(1.0f), (Bytes{0x09, 0x3F, 0x80, 0x00, 0x00}));
    EXPECT_EQ(tagged(true), (Bytes{0x00, 0x01}));
    // A string is its tag, a 4-byte big-endian count, then the bytes themselves, with no
    // terminator. A plain C string literal writes exactly the same bytes as String.
    EXPECT_EQ(tagged(String("ab")), (Bytes{0x0B, 0, 0, 0, 2, 0x61, 0x62}));
    EXPECT_EQ(tagged("ab"), (Bytes{0x0B, 0, 0, 0, 2, 0x61, 0x62}));
    EXPECT_EQ(tagged(String()), (Bytes{0x0B, 0, 0, 0, 0}));
    // A wide string goes out as UTF-16 big-endian, so L"A" becomes 0x00, 0x41 with a count of one
    // unit.
    EXPECT_EQ(tagged(WString(L"A")), (Bytes{0x0C, 0, 0, 0, 1, 0x00, 0x41}));
    Container::Vector<unsigned char> bytes;
    for (unsigned char c : {1, 2, 3}) bytes.push_back(c);
    EXPECT_EQ(tagged(bytes), (Bytes{0x85, 0, 0, 0, 3, 1, 2, 3}));

    const Bytes message = buildPayload([](MessageBuilder& b) {
        b.write(0x0100000Fu);
        b.write(static_cast<unsigned char>(0));
        b.write("ab");
    });
    // Items in one message are simply concatenated, with no separator or outer length.
    EXPECT_EQ(message, (Bytes{0x07, 0x01, 0x00, 0x00, 0x0F, 0x05, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62}));

    const int five = 5;
    // Forced into a byte array with its inner tag, the int is 1 tag byte plus 4 value bytes, so
    // the count is 5.
    EXPECT_EQ(buildPayload(
                  [&](MessageBuilder& b) { EXPECT_TRUE(b.writeAsStreamForceUseType(&five, STREAM_TYPE_INT32, true)); }),
              (Bytes{0x85, 0, 0, 0, 5, 0x03, 0, 0, 0, 5}));
    // Without the inner tag the count drops to 4.
    EXPECT_EQ(buildPayload([&](MessageBuilder& b) { b.writeAsStreamForceUseType(&five, STREAM_TYPE_INT32, false); }),
              (Bytes{0x85, 0, 0, 0, 4, 0, 0, 0, 5}));
    // A code travels as an unsigned byte item.
    EXPECT_EQ(tagged(STREAM_TYPE_ARRAY_UINT32), (Bytes{0x05, 135}));
}

TEST_F(MessageTest, EveryTypeAndItsArrayBothWays) {
    // Scalar codes run from 0x00 (bool) to 0x0C (wide string). Negative integers are two's
    // complement, so -2 ends in 0xFE and sign-fills the bytes before it.
    checkItem(true, {0x00, 0x01});
    checkItem(false, {0x00, 0x00});
    checkItem(static_cast<signed char>(-2), {0x01, 0xFE});
    checkItem(static_cast<short>(-2), {0x02, 0xFF, 0xFE});
    checkItem(-2, {0x03, 0xFF, 0xFF, 0xFF, 0xFE});
    checkItem(-2ll, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
    checkItem(static_cast<unsigned char>(0xAB), {0x05, 0xAB});
    checkItem(static_cast<unsigned short>(0x1234), {0x06, 0x12, 0x34});
    checkItem(0x12345678u, {0x07, 0x12, 0x34, 0x56, 0x78});
    checkItem(0x0102030405060708ull, {0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    // -2.5f is 0xC0200000: the sign bit set over the pattern of 2.5.
    checkItem(-2.5f, {0x09, 0xC0, 0x20, 0x00, 0x00});
    checkItem(1.0, {0x0A, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    checkItem(String("hi"), {0x0B, 0, 0, 0, 2, 'h', 'i'});
    // \x00e9 is one UTF-16 unit and goes out as 0x00, 0xE9.
    checkItem(WString(L"h\x00e9"), {0x0C, 0, 0, 0, 2, 0, 'h', 0, 0xE9});
    // Vector codes run from 0x10 to 0x17. The components follow one after another, each
    // big-endian, with no count.
    checkItem(Math::Vec2<float>(1.0f, -2.5f), {0x10, 0x3F, 0x80, 0, 0, 0xC0, 0x20, 0, 0});
    checkItem(Math::Vec2<double>(1.0, 1.0), {0x11, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    checkItem(Math::Vec2<int>(-1, 2), {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2});
    checkItem(Math::Vec2<unsigned int>(1, 0x80000000u), {0x13, 0, 0, 0, 1, 0x80, 0, 0, 0});
    checkItem(Math::Vec3<float>(1.0f, 0.0f, -2.5f), {0x14, 0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0xC0, 0x20, 0, 0});
    checkItem(Math::Vec3<double>(1.0, 0.0, 1.0),
              {0x15, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
    checkItem(Math::Vec3<int>(-1, 0, 3), {0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 3});
    checkItem(Math::Vec3<unsigned int>(1, 2, 3), {0x17, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
}

TEST_F(MessageTest, WideStringsTravelAsUtf16OnBothLayouts) {
    // U+1F600 is a surrogate pair on the wire, counted as two units, whether the
    // wide string holds it as one unit (Linux) or as the pair (Windows).
    const WString smile(L"\U0001F600");
    // U+1F600 is the surrogate pair 0xD83D 0xDE00 in UTF-16, counted as 2 units.
    const Bytes pair{0x0C, 0, 0, 0, 2, 0xD8, 0x3D, 0xDE, 0x00};
    EXPECT_EQ(tagged(smile), pair);
    EXPECT_EQ(tagged(BasicString<char16_t>(u"\U0001F600")), pair);
    WString back;
    ASSERT_TRUE(PayloadReader(pair).reader().read(back));
    EXPECT_EQ(back, smile);
    // The read gives back one code unit per character on 32-bit wchar_t and two on 16-bit wchar_t.
    EXPECT_EQ(back.size(), sizeof(wchar_t) == 2 ? 2u : 1u);

    // A pair, a letter, a lone low and a lone high surrogate. 16-bit strings keep
    // all five units; a 32-bit wchar_t joins the pair and keeps the rest.
    const Bytes mixed{0x0C, 0, 0, 0, 5, 0xD8, 0x3D, 0xDE, 0x00, 0, 'A', 0xDC, 0x00, 0xD8, 0x00};
    const std::u16string units{0xD83D, 0xDE00, u'A', 0xDC00, 0xD800};
    BasicString<char16_t> asStored;
    ASSERT_TRUE(PayloadReader(mixed).reader().read(asStored));
    EXPECT_EQ(asStored.str(), units);
    // A char16_t string keeps the units as they came, so writing it again reproduces the input
    // exactly.
    EXPECT_EQ(tagged(asStored), mixed);
    ASSERT_TRUE(PayloadReader(mixed).reader().read(back));
    std::vector<std::uint32_t> wide(back.begin(), back.end());
    if (sizeof(wchar_t) == 2)
        EXPECT_EQ(wide, (std::vector<std::uint32_t>{0xD83D, 0xDE00, 'A', 0xDC00, 0xD800}));
    else
        EXPECT_EQ(wide, (std::vector<std::uint32_t>{0x1F600, 'A', 0xDC00, 0xD800}));
    // On 32-bit wchar_t the joined pair is split again on writing and the lone surrogates pass
    // through, so the wire bytes are the same as what was read.
    EXPECT_EQ(tagged(back), mixed);
    // Arrays of them, split over the reader's chunks.
    std::vector<BasicString<char16_t>> list(2, BasicString<char16_t>(300, u'x') + asStored);
    std::vector<BasicString<char16_t>> listBack;
    ASSERT_TRUE(PayloadReader(tagged(list)).reader().read(listBack));
    EXPECT_EQ(listBack, list);

    // A 32-bit character without a UTF-16 form is refused and nothing is written
    // (a 16-bit wchar_t cannot hold one).
    if (sizeof(wchar_t) == 4) {
        // 0x110000 lies above U+10FFFF, the highest code point UTF-16 can encode.
        const WString bad(1, static_cast<wchar_t>(0x110000));
        EXPECT_EQ(buildPayload([&](MessageBuilder& b) { EXPECT_FALSE(b.write(bad)); }), Bytes{});
        Container::Vector<WString> strings;
        strings.push_back(WString(L"ok"));
        strings.push_back(bad);
        // Even the valid first element "ok" is not written when a later element fails: the payload
        // stays empty.
        EXPECT_EQ(buildPayload([&](MessageBuilder& b) { EXPECT_FALSE(b.write(strings)); }), Bytes{});
    }
}

TEST_F(MessageTest, LongTravelsAtItsWidthAndIsNeverCutWhenRead) {
    const bool wideLong = sizeof(long) == 8;  // Linux; 32 bits on Windows
    EXPECT_EQ(tagged(-2L), wideLong ? (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})
                                    : (Bytes{0x03, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(tagged(7UL), wideLong ? (Bytes{0x08, 0, 0, 0, 0, 0, 0, 0, 7}) : (Bytes{0x07, 0, 0, 0, 7}));
    EXPECT_EQ(getStreamID<long>(), wideLong ? STREAM_TYPE_INT64 : STREAM_TYPE_INT32);
    EXPECT_EQ(getStreamID<long long>(), STREAM_TYPE_INT64);
    EXPECT_EQ(getStreamID<std::int64_t>(), STREAM_TYPE_INT64);

    // Either width is read; a 64-bit value that a 32-bit long cannot hold is
    // refused, never cut.
    long value = 1;
    // A 32-bit item fits any long.
    ASSERT_TRUE(PayloadReader(tagged(-7)).reader().read(value));
    EXPECT_EQ(value, -7);
    // A 64-bit item whose value fits 32 bits is also accepted.
    ASSERT_TRUE(PayloadReader(tagged(-5LL)).reader().read(value));
    EXPECT_EQ(value, -5);
    nuratest::LogRecorder log;
    value = 1;
    // 2^40 does not fit a 32-bit long: the read fails, logs one entry and leaves the earlier value
    // 1 in place.
    EXPECT_EQ(PayloadReader(tagged(1LL << 40)).reader().read(value), wideLong);
    EXPECT_EQ(value, wideLong ? (1LL << 40) : 1);
    EXPECT_EQ(log.entries().size(), wideLong ? 0u : 1u);
    unsigned long count = 1;
    ASSERT_TRUE(PayloadReader(tagged(0xFFFFFFFFu)).reader().read(count));
    EXPECT_EQ(count, 0xFFFFFFFFu);
    // 2^32 is one more than the largest 32-bit unsigned value, so a 32-bit unsigned long refuses
    // it and keeps 0xFFFFFFFF.
    EXPECT_EQ(PayloadReader(tagged(0x100000000ULL)).reader().read(count), wideLong);
    EXPECT_EQ(count, wideLong ? 0x100000000ULL : 0xFFFFFFFFu);
    // Another tag is still refused; without tags the width of this system's long.
    EXPECT_FALSE(PayloadReader(tagged(static_cast<short>(3))).reader().read(value));
    // Written and read without tags, both sides use this system's width of long. The reader then
    // ends exactly at the end of the payload.
    PayloadReader bare(buildPayload([](MessageBuilder& b) { b.write(-9L); }, false), false);
    ASSERT_TRUE(bare.reader().read(value));
    EXPECT_EQ(value, -9);
    EXPECT_TRUE(bare.reader().isFinished());
}

TEST_F(MessageTest, TagMismatchAndMissingTagAreLogged) {
    nuratest::LogRecorder log;
    PayloadReader in(tagged(7u));
    bool flag = false;
    EXPECT_FALSE(in.reader().read(flag));
    ASSERT_EQ(log.entries().size(), 1u);
    // The entry holds the message, the reader's function and its source path, separated by bars.
    // The type names come from getStreamIDName.
    EXPECT_EQ(log.entries()[0],
              "Message|MessageReader verification found wrong type: expected(STREAM_TYPE_BOOL) "
              "found(STREAM_TYPE_UINT32)|NURA::Common::Network::Message::MessageReader::verifyGivenType|"
              "common/network/message/messagereader");
    log.clear();

    // An empty payload fails earlier, when reading the tag, and logs a different text.
    PayloadReader empty(Bytes{});
    EXPECT_FALSE(empty.reader().read(flag));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "Type couldn't be verified by MessageReader: couldn't read the type out of the stream"});
    log.clear();

    // 0x0D (13) lies in the gap between the scalar and vector codes, so it is reported as unknown.
    PayloadReader unknown(Bytes{0x0D, 0x01});
    EXPECT_FALSE(unknown.reader().read(flag));
    EXPECT_TRUE(
        log.contains("MessageReader verification found wrong type: expected(STREAM_TYPE_BOOL) "
                     "found(UNKNOWN Type 13)"));
    log.clear();

    // Without tags any bytes are accepted and nothing is logged.
    PayloadReader untyped(Bytes{0x07, 0x01}, false);
    unsigned short word = 0;
    EXPECT_TRUE(untyped.reader().read(word));
    EXPECT_EQ(word, 0x0701);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(MessageTest, HugeCountsAreRefusedBeforeTakingMemory) {
    const unsigned long long before = memory().bytesInUse();
    // Counts far beyond the bytes that follow.
    for (const Bytes& item : {Bytes{0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, Bytes{0x0C, 0x7F, 0xFF, 0xFF, 0xFF, 0, 'a'}}) {
        PayloadReader in(item);
        String narrow;
        WString wide;
        EXPECT_FALSE(item[0] == 0x0B ? in.reader().read(narrow) : in.reader().read(wide));
    }
    // 0x8B is the string array code, announcing 0x10000000 strings (268,435,456); only one empty
    // string follows.
    PayloadReader strings(Bytes{0x8B, 0x10, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    Container::Vector<String> list;
    EXPECT_FALSE(strings.reader().read(list));
    // 0x95 is the array of Vec3 doubles, announcing 1,048,576 points of 24 bytes (24 MiB) with no
    // elements after it.
    PayloadReader doubles(Bytes{0x95, 0x00, 0x10, 0x00, 0x00});
    Container::Vector<Math::Vec3<double>> points;
    EXPECT_FALSE(doubles.reader().read(points));
    // Memory growing by less than 64 KiB shows that the counts were compared with the bytes
    // actually available before any buffer was sized from them.
    EXPECT_LT(memory().bytesInUse() - before, 64u * 1024u);
}

TEST_F(MessageTest, StreamsAsByteArrays) {
    Memory::MemoryStream source("source", 16);
    const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    source.write(content.data(), content.size());
    source.seek(2, IO::Stream::SORIGIN_BEGIN);
    // Starting at position 2, three bytes (3, 4, 5) are wrapped as a byte array with tag 0x85 and
    // count 3.
    const Bytes wrapped = buildPayload([&](MessageBuilder& b) { EXPECT_TRUE(b.writeStream(&source, 3, false)); });
    EXPECT_EQ(wrapped, (Bytes{0x85, 0, 0, 0, 3, 3, 4, 5}));
    source.seek(0, IO::Stream::SORIGIN_BEGIN);
    // With true, the two bytes go out as they are, with no tag and no count.
    EXPECT_EQ(buildPayload([&](MessageBuilder& b) { EXPECT_TRUE(b.writeStream(&source, 2, true)); }), (Bytes{1, 2}));
    // A source shorter than the length asked for is a failure, not a short item.
    source.seek(18, IO::Stream::SORIGIN_BEGIN);
    buildPayload([&](MessageBuilder& b) { EXPECT_FALSE(b.writeStream(&source, 5, false)); });

    PayloadReader in(wrapped);
    Memory::MemoryStream target("target", 16);
    ASSERT_TRUE(in.reader().readStream(&target));
    EXPECT_EQ(nuratest::streamBytes(target), (Bytes{3, 4, 5}));
    EXPECT_TRUE(in.reader().isFinished());

    // The count says 9 but only 2 bytes follow. The target must stay empty, not hold a partial
    // copy.
    PayloadReader cut(Bytes{0x85, 0, 0, 0, 9, 1, 2});
    Memory::MemoryStream nothing("nothing", 16);
    EXPECT_FALSE(cut.reader().readStream(&nothing));
    EXPECT_EQ(nothing.getLength(), 0u);

    // A value wrapped as a stream reads back through a second, typed reader.
    const Math::Vec3<float> point(1.0f, 2.0f, 3.0f);
    PayloadReader wrappedValue(buildPayload([&](MessageBuilder& b) {
        b.write(9u);
        // The wrapped item is 0x85, a count of 13, then the Vec3 tag 0x14 and 12 bytes of
        // components.
        b.writeAsStreamForceUseType(&point, STREAM_TYPE_VEC_3_FLOAT32, true);
        b.write(true);
    }));
    unsigned int before = 0;
    ASSERT_TRUE(wrappedValue.reader().read(before));
    Memory::MemoryStream inner("inner", 64);
    // readStream copies only the wrapped bytes, so the outer reader goes straight on to the bool
    // after them.
    ASSERT_TRUE(wrappedValue.reader().readStream(&inner));
    bool after = false;
    EXPECT_TRUE(wrappedValue.reader().read(after));
    EXPECT_TRUE(after);
    // The second reader works with tags, so it checks the inner 0x14 tag before the three floats.
    MessageReader innerReader(&inner, true);
    Math::Vec3<float> back;
    EXPECT_TRUE(innerReader.read(&back, STREAM_TYPE_VEC_3_FLOAT32));
    EXPECT_TRUE(back == point);
    EXPECT_TRUE(innerReader.isFinished());
}

TEST_F(MessageTest, StreamIDNames) {
    EXPECT_EQ(getStreamIDName(STREAM_TYPE_BOOL), "STREAM_TYPE_BOOL");
    EXPECT_EQ(getStreamIDName(STREAM_TYPE_WSTRING), "STREAM_TYPE_WSTRING");
    EXPECT_EQ(getStreamIDName(STREAM_TYPE_VEC_3_UINT32), "STREAM_TYPE_VEC_3_UINT32");
    // Array codes are the element code plus 128: 128 is the bool array, 135 the uint32 array and
    // 151 (0x97) the array of unsigned Vec3s.
    EXPECT_EQ(getStreamIDName(128), "STREAM_TYPE_ARRAY_BOOL");
    EXPECT_EQ(getStreamIDName(135), "STREAM_TYPE_ARRAY_UINT32");
    EXPECT_EQ(getStreamIDName(151), "STREAM_TYPE_ARRAY_VEC_3_UINT32");
    int named = 0;
    for (int code = 0; code < 256; ++code) {
        const std::string name = getStreamIDName(code).str();
        if (name.rfind("STREAM_TYPE_", 0) == 0)
            ++named;
        else
            EXPECT_EQ(name, "UNKNOWN Type " + std::to_string(code));
    }
    // 42 is 21 element codes (13 scalars from 0x00 to 0x0C and 8 vectors from 0x10 to 0x17) plus
    // an array code for each of them.
    EXPECT_EQ(named, 42);
    EXPECT_EQ(getStreamIDName(13), "UNKNOWN Type 13");
    // Values outside 0 to 255 also get the unknown text, with the number as it was given.
    EXPECT_EQ(getStreamIDName(-1), "UNKNOWN Type -1");
    EXPECT_EQ(getStreamIDName(300), "UNKNOWN Type 300");
}

TEST_F(MessageTest, StreamIDsOfRegisteredDatatypes) {
    ItemTag code = STREAM_TYPE_BOOL;
    EXPECT_FALSE(getStreamIDFromDatatypeID(code, Reflection::Datatype::DatatypeID(0)));  // not initialised
    Reflection::ReflectionInterface::init();
    auto* manager = Reflection::ReflectionInterface::getDatatypeManager();
    EXPECT_TRUE(getStreamIDFromDatatypeID(code, manager->getDatatypeIDOf<int>()));
    EXPECT_EQ(code, STREAM_TYPE_INT32);
    EXPECT_TRUE(getStreamIDFromDatatypeID(code, manager->getDatatypeIDOf<Container::Vector<bool>>()));
    EXPECT_EQ(code, STREAM_TYPE_ARRAY_BOOL);
    EXPECT_TRUE(getStreamIDFromDatatypeID(code, manager->getDatatypeIDOf<WString>()));
    EXPECT_EQ(code, STREAM_TYPE_WSTRING);
    EXPECT_TRUE(
        getStreamIDFromDatatypeID(code, manager->getDatatypeIDOf<Container::Vector<Math::Vec3<unsigned int>>>()));
    EXPECT_EQ(code, STREAM_TYPE_ARRAY_VEC_3_UINT32);
    code = STREAM_TYPE_BOOL;
    // Failed lookups leave the code as it was: it still reads STREAM_TYPE_BOOL afterwards.
    EXPECT_FALSE(getStreamIDFromDatatypeID(code, Reflection::Datatype::InvalidDatatypeID));
    EXPECT_FALSE(getStreamIDFromDatatypeID(code, Reflection::Datatype::DatatypeID(100000)));
    EXPECT_EQ(code, STREAM_TYPE_BOOL);
    // Id 0 succeeds under the default manager and the code reads STREAM_TYPE_BOOL afterwards.
    EXPECT_TRUE(getStreamIDFromDatatypeID(code, Reflection::Datatype::DatatypeID(0)));
    EXPECT_EQ(code, STREAM_TYPE_BOOL);
    Reflection::ReflectionInterface::close();

    // A later manager whose first id stands for the host's own type: what was
    // found for the earlier manager's id does not carry over.
    SharedPtr<Reflection::Datatype::DatatypeManager> mine(new (Library::getDebugAlloc())
                                                              Reflection::Datatype::DatatypeManager());
    mine->registerDatatype<Math::Vec3<double>>("Position", Math::Vec3<double>());
    Reflection::ReflectionInterface::init(mine);
    // In the new manager, id 0 is the registered Vec3 of doubles, so the lookup must go through
    // the manager that is current now.
    EXPECT_TRUE(getStreamIDFromDatatypeID(code, Reflection::Datatype::DatatypeID(0)));
    EXPECT_EQ(code, STREAM_TYPE_VEC_3_FLOAT64);
    Reflection::ReflectionInterface::close();
}

namespace {
class RecordingHandler : public MessageHandler {
public:
    // The optional counter is raised in the destructor, so the test can see whether the dispatcher
    // deleted the handler.
    RecordingHandler(std::uint32_t id, int* destroyed = nullptr) : MessageHandler(id), m_destroyed(destroyed) {}
    ~RecordingHandler() override {
        if (m_destroyed) ++*m_destroyed;
    }
    // Records the client id, then reads one string from the payload. The handler's result is
    // whether that read succeeded.
    bool handle(MessageReader& reader, std::uint32_t clientID) override {
        lastClient = clientID;
        return reader.read(lastText);
    }
    std::uint32_t lastClient = 0;
    String lastText;

private:
    int* m_destroyed;
};
}  // namespace

TEST_F(MessageTest, DispatcherHandsThePayloadOn) {
    int destroyed = 0;
    {
        Dispatcher dispatcher;
        auto* handler = new (Library::getTempAlloc()) RecordingHandler(0x01000004, &destroyed);
        ASSERT_TRUE(dispatcher.registerHandler(handler));
        // A second handler for an id that is already taken is refused, and the first registration
        // stays in place.
        RecordingHandler twin(0x01000004);
        EXPECT_FALSE(dispatcher.registerHandler(&twin));
        EXPECT_EQ(dispatcher.getHandler(0x01000004), handler);

        std::unique_ptr<Memory::MemoryStream> payload(nuratest::makeStream(buildPayload([](MessageBuilder& b) {
            b.write(0x01000004u);
            b.write("text");
        })));
        payload->seek(0, IO::Stream::SORIGIN_END);  // dispatch rewinds
        // The payload starts with the uint32 id that selects the handler. The handler reads "text"
        // after it and is given the client id 7.
        EXPECT_TRUE(dispatcher.dispatch(payload.get(), 7));
        EXPECT_EQ(handler->lastClient, 7u);
        EXPECT_EQ(handler->lastText, "text");

        // No handler for the identifier, or no identifier at all: false, nothing logged.
        nuratest::LogRecorder log;
        std::unique_ptr<Memory::MemoryStream> other(
            nuratest::makeStream(buildPayload([](MessageBuilder& b) { b.write(0x01000005u); })));
        EXPECT_FALSE(dispatcher.dispatch(other.get(), 7));
        EXPECT_TRUE(log.entries().empty());
        // The two bytes are a uint32 tag with one of its four bytes, so no id can be read.
        // lastClient staying 7 shows the handler was not called.
        std::unique_ptr<Memory::MemoryStream> broken(nuratest::makeStream(Bytes{0x07, 0x01}));
        EXPECT_FALSE(dispatcher.dispatch(broken.get(), 7));
        EXPECT_EQ(handler->lastClient, 7u);

        // Once removed, the handler no longer receives its id.
        MessageHandler* taken = dispatcher.removeHandler(0x01000004);
        EXPECT_EQ(taken, handler);
        EXPECT_FALSE(dispatcher.dispatch(payload.get(), 8));
        // Registering it again means the dispatcher's destruction deletes it once. The refused
        // twin lives on the stack and has no counter, so destroyed ends at 1.
        EXPECT_TRUE(dispatcher.registerHandler(taken));
    }
    EXPECT_EQ(destroyed, 1);
}

namespace {
// A stream that reads forward only and cannot tell its length, as a network
// stream may be.
class ForwardStream : public IO::Stream {
public:
    explicit ForwardStream(const Bytes& bytes) : m_bytes(bytes) {}
    bool canRead() const override { return true; }
    bool canWrite() const override { return false; }
    // Seeking is refused: seek ignores its arguments and reports the current position, so the
    // reader can only move forward.
    bool canSeek() const override { return false; }
    bool isClosed() const override { return false; }
    std::uint64_t getLength() const override { return m_bytes.size(); }
    std::uint64_t getPosition() const override { return m_at; }
    const String& getName() const override { return m_name; }
    std::uint64_t read(void* dst, std::uint64_t count) override {
        // Reads at most what remains, so a request past the end returns fewer bytes instead of
        // failing.
        const std::uint64_t n = std::min<std::uint64_t>(count, m_bytes.size() - m_at);
        if (n) std::memcpy(dst, m_bytes.data() + m_at, n);
        m_at += n;
        return n;
    }
    void write(const void*, std::uint64_t) override {}
    std::uint64_t seek(std::int64_t, SeekOrigin) override { return m_at; }
    void flush() override {}
    void close() override {}

private:
    Bytes m_bytes;
    std::size_t m_at = 0;
    String m_name = "forward";
};
}  // namespace

TEST_F(MessageTest, StreamsWithoutALengthNeverTrustACount) {
    const unsigned long long before = memory().bytesTaken();
    // A string count of 0xFFFFFFFF is followed by only two bytes.
    ForwardStream narrow(Bytes{0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'});
    MessageReader narrowReader(&narrow, true);
    String text;
    EXPECT_FALSE(narrowReader.read(text));
    // 0xFFFFFFFF Vec3 doubles would need about 96 GiB.
    ForwardStream points(Bytes{0x95, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
    MessageReader pointReader(&points, true);
    Container::Vector<Math::Vec3<double>> values;
    EXPECT_FALSE(pointReader.read(values));
    // bytesTaken growing by less than 1 MiB shows neither count was used to size a buffer.
    EXPECT_LT(memory().bytesTaken() - before, 1024u * 1024u);

    // Whole items read as from any other stream.
    ForwardStream good(Bytes{0x0B, 0, 0, 0, 2, 'o', 'k', 0x83, 0, 0, 0, 1, 0, 0, 0, 7});
    MessageReader goodReader(&good, true);
    ASSERT_TRUE(goodReader.read(text));
    EXPECT_EQ(text, "ok");
    Container::Vector<int> ints;
    ASSERT_TRUE(goodReader.read(ints));
    EXPECT_EQ(ints, Container::Vector<int>(1, 7));
}

// A stream that may wait for bytes beyond its end (as a network stream does) is
// never asked for them: only an exact memory stream is read before its length is
// checked. The same truncated items fail on both.
class WatchedStream : public Memory::MemoryStream {
public:
    WatchedStream() : MemoryStream("watched") {}
    // Notes any request that reaches past the bytes written so far, then reads as usual.
    std::uint64_t read(void* dst, std::uint64_t count) override {
        if (getPosition() + count > getLength()) askedPastEnd = true;
        return MemoryStream::read(dst, count);
    }
    bool askedPastEnd = false;
};

TEST_F(MessageTest, TruncatedItemsFailWithoutAskingPastTheEnd) {
    // The number is a uint32 tag with 3 of its 4 bytes; the text announces 5 bytes and has 2.
    const Bytes number = {0x07, 0, 0, 1}, text = {0x0B, 0, 0, 0, 5, 'a', 'b'};
    for (bool watched : {true, false}) {
        for (const Bytes* item : {&number, &text}) {
            SCOPED_TRACE(watched);
            WatchedStream watchedStream;
            Memory::MemoryStream plain("plain");
            Memory::MemoryStream& stream = watched ? watchedStream : plain;
            stream.write(item->data(), item->size());
            MessageReader reader(&stream, true);
            unsigned int value = 0;
            String string;
            EXPECT_FALSE(item == &number ? reader.read(value) : reader.read(string));
            // askedPastEnd is checked on watchedStream in both rounds; in the plain round that
            // stream is never read, so the check passes without a read.
            EXPECT_FALSE(watchedStream.askedPastEnd);
        }
    }
}
