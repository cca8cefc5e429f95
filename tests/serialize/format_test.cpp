// The binary serialize storage: the exact bytes of a small stream, round trips of
// every item type in both byte orders and with every combination of flags, name
// tables, UTF-16 wide strings, positions, and the limits of 16-bit counts.
#include <nura/common/serialize/binaryserializestorage.h>

#include "serialize_test_util.h"
#include "support/library_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace NURA::Common;
using namespace serializetest;
using Serialize::BinarySerializeStorage;
using Serialize::SerializeStorage;

namespace {

class SerializeFormatTest : public nuratest::LibraryTest {};

// Copies a value's bytes into a zeroed 64-bit integer so floating-point results compare bit for
// bit, which tells -0.0 from 0.0 where == does not.
template <typename T>
std::uint64_t bitsOf(T value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

// One of every item, with extreme values, written and then checked in order.
void writeEverything(SerializeStorage& s) {
    // Repeats the name "flag" so its name index is reused, and takes each type's extremes: the
    // minimum signed values, -0.0, infinity, a tiny float and the double just above 1.0, which
    // differs from 1.0 only in the last mantissa bit.
    s.writeBool("flag", true);
    s.writeBool("flag", false);
    s.writeUInt08("u8", 0xFE);
    s.writeInt08("i8", -128);
    s.writeUInt16("u16", 0xBEEF);
    s.writeInt16("i16", -32768);
    s.writeUInt32("u32", 0xDEADBEEFu);
    s.writeInt32("i32", std::numeric_limits<int>::min());
    s.writeUInt64("u64", 0x0123456789ABCDEFull);
    s.writeInt64("i64", std::numeric_limits<long long>::min() + 7);
    s.writeFloat32("f32", -1.5e-30f);
    s.writeFloat64("f64", std::nextafter(1.0, 2.0));
    s.writeFloat32("f32", std::numeric_limits<float>::infinity());
    s.writeFloat64("f64", -0.0);
    s.writeClassEnter("object", "Vec3<float>", "Datatype", 3);
    // The text is built with an explicit length of 8, so the NUL inside it is part of the string
    // and must come back in full.
    s.writeBString("text", String("with\0nul", 8));
    // An empty name is a real table entry: readEverything expects "" back for it, not null.
    s.writeBString("", String());
    s.writeWString("wide", WString(L"A\u00e9\u20ac\U0001F600z"));
    // The nested class swaps the outer pair of type names, so both reuse the same two type name
    // indices, and carries the largest uint32 as its value.
    s.writeClassEnter("inner", "Datatype", "Vec3<float>", 0xFFFFFFFFu);
    s.writeClassExit();
    s.writeClassExit();
    s.writeUInt32("u32", 7);
}

// Reads the items of writeEverything in the same order; when names is set every name must match,
// otherwise every read must set name to null.
void readEverything(SerializeStorage& s, bool names) {
    const char* name = "unset";
    auto expectName = [&](const char* expected) {
        if (names) {
            EXPECT_STREQ(name, expected);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        // Resetting to "unset" after each check makes a read that leaves name untouched fail the
        // next check in both modes.
        name = "unset";
    };
    bool b = false;
    s.readBool(name, b);
    EXPECT_TRUE(b);
    expectName("flag");
    s.readBool(name, b);
    EXPECT_FALSE(b);
    expectName("flag");
    unsigned char u8 = 0;
    s.readUInt08(name, u8);
    EXPECT_EQ(u8, 0xFE);
    expectName("u8");
    signed char i8 = 0;
    s.readInt08(name, i8);
    EXPECT_EQ(i8, -128);
    expectName("i8");
    unsigned short u16 = 0;
    s.readUInt16(name, u16);
    EXPECT_EQ(u16, 0xBEEF);
    expectName("u16");
    short i16 = 0;
    s.readInt16(name, i16);
    EXPECT_EQ(i16, -32768);
    expectName("i16");
    unsigned int u32 = 0;
    s.readUInt32(name, u32);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    expectName("u32");
    int i32 = 0;
    s.readInt32(name, i32);
    EXPECT_EQ(i32, std::numeric_limits<int>::min());
    expectName("i32");
    unsigned long long u64 = 0;
    s.readUInt64(name, u64);
    EXPECT_EQ(u64, 0x0123456789ABCDEFull);
    expectName("u64");
    long long i64 = 0;
    s.readInt64(name, i64);
    EXPECT_EQ(i64, std::numeric_limits<long long>::min() + 7);
    expectName("i64");
    float f32 = 0;
    s.readFloat32(name, f32);
    EXPECT_EQ(bitsOf(f32), bitsOf(-1.5e-30f));
    expectName("f32");
    double f64 = 0;
    s.readFloat64(name, f64);
    EXPECT_EQ(bitsOf(f64), bitsOf(std::nextafter(1.0, 2.0)));
    expectName("f64");
    s.readFloat32(name, f32);
    EXPECT_EQ(f32, std::numeric_limits<float>::infinity());
    expectName("f32");
    s.readFloat64(name, f64);
    EXPECT_EQ(bitsOf(f64), bitsOf(-0.0));
    expectName("f64");
    const char* type1 = nullptr;
    const char* type2 = nullptr;
    s.readClassEnter(name, type1, type2, u32);
    EXPECT_STREQ(type1, "Vec3<float>");
    EXPECT_STREQ(type2, "Datatype");
    EXPECT_EQ(u32, 3u);
    expectName("object");
    // Starts non-empty so both reads must replace the text, the second with an empty one.
    String text("junk");
    s.readBString(name, text);
    EXPECT_EQ(text, String("with\0nul", 8));
    expectName("text");
    s.readBString(name, text);
    EXPECT_TRUE(text.empty());
    expectName("");
    WString wide;
    s.readWString(name, wide);
    EXPECT_EQ(wide, WString(L"A\u00e9\u20ac\U0001F600z"));
    expectName("wide");
    s.readClassEnter(name, type1, type2, u32);
    EXPECT_STREQ(type1, "Datatype");
    EXPECT_STREQ(type2, "Vec3<float>");
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    expectName("inner");
    s.readClassExit();
    s.readClassExit();
    s.readUInt32(name, u32);
    EXPECT_EQ(u32, 7u);
    expectName("u32");
}

}  // namespace

// Checks every byte of a one-item stream: an 18-byte header holding the order byte 1, the flags
// and the 8-byte absolute offset 27 (18 header bytes plus the 9-byte item) of the tables; the item
// as tag 6, a 4-byte instance name index and the value; then a 4-byte name count with 16-bit
// length-prefixed names, and an empty type table.
TEST_F(SerializeFormatTest, OneItemStreamHasTheDocumentedBytes) {
    Memory::MemoryStream stream("out", 16);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT, Platform::Endian::SystemOrder);
    EXPECT_EQ(writer.getFlags(), 3u);
    ASSERT_TRUE(writer.open(&stream));
    writer.writeUInt32("count", 2);
    writer.close();
    EXPECT_FALSE(writer.isOpen());
    const Bytes expected = {0x12, 0x01, 0x03, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,                         // header
                            0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,             // item
                            0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 'c',  'o',  'u',  'n',  't',  // instance names
                            0x00, 0x00, 0x00, 0x00};                                          // type names
    EXPECT_EQ(contents(stream), expected);
    EXPECT_EQ(stream.getPosition(), stream.getLength()) << "close leaves the stream at its end";

    // Read back: name and value; the wrong type is a mismatch naming both types.
    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT, Platform::Endian::SystemOrder);
    ASSERT_TRUE(reader.open(&stream));
    // Opening consumes just the 18-byte header, leaving the stream at the first item even though
    // the name tables further on are known to the reader.
    EXPECT_EQ(stream.getPosition(), 18u);
    SerializeStorage::PositionPtr start = reader.getPosition();
    const char* name = nullptr;
    unsigned int value = 0;
    reader.readUInt32(name, value);
    EXPECT_STREQ(name, "count");
    EXPECT_EQ(value, 2u);

    // Rewinds to the saved item start so the same item can be read again as the wrong type.
    reader.setPosition(start);
    int wrong = 0;
    Exceptions::Exception* e = thrownBy([&] { reader.readInt32(name, wrong); });
    ASSERT_NE(e, nullptr);
    auto* mismatch = dynamic_cast<Serialize::TypeMismatchException*>(e);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->getName(), "TypeMismatchException");
    EXPECT_EQ(mismatch->getMessage(), "Expected an item of type: 'int32' but found an item of type: 'uint32'");
    Exceptions::ParameterList parameters = mismatch->getParameters();
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters.front().first, "FoundType");
    EXPECT_EQ(parameters.front().second, "uint32");
    EXPECT_EQ(parameters.back().first, "ExpectedType");
    EXPECT_EQ(parameters.back().second, "int32");
    delete e;
    // The mismatch is found from the tag alone, so the position moved by one byte to 19 and the
    // name index and value are left unread.
    EXPECT_EQ(stream.getPosition(), 19u) << "only the tag byte is consumed";
    reader.close();
}

// Eight combinations, two byte orders times flags 0 to 3; each stream is read by a reader with its
// own different settings, which must take order and flags from the header and then read every item
// back.
TEST_F(SerializeFormatTest, EveryItemTypeRoundTripsInBothOrdersWithEveryFlagSet) {
    for (Platform::Endian::Endiness order : {Platform::Endian::SystemOrder, Platform::Endian::ReversedOrder}) {
        for (unsigned int flags = 0; flags <= 3; ++flags) {
            SCOPED_TRACE(testing::Message() << "order " << order << " flags " << flags);
            Memory::MemoryStream stream("roundtrip", 100);
            BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT, order);
            writer.setFlags(flags);
            ASSERT_TRUE(writer.open(&stream));
            writeEverything(writer);
            writer.close();

            LogCapture log;
            stream.seek(0, IO::Stream::SORIGIN_BEGIN);
            // The reader's own order and flags do not matter: the stream's are adopted.
            BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT, Platform::Endian::SystemOrder);
            ASSERT_TRUE(reader.open(&stream));
            EXPECT_EQ(reader.getFlags(), flags);
            EXPECT_EQ(reader.getEndiness(), order);
            readEverything(reader, (flags & BinarySerializeStorage::FLAG_NAMES) != 0);
            if (flags & BinarySerializeStorage::FLAG_TAGS) {
                // With tags on, peekItemType returns 0 once the items are used up.
                EXPECT_EQ(reader.peekItemType(), 0) << "end of the items";
            }
            reader.close();

            // Opening a stream of the other byte order logs exactly one warning from open; a
            // system-order stream logs nothing.
            if (order == Platform::Endian::SystemOrder) {
                EXPECT_TRUE(log.entries.empty());
            } else {
                ASSERT_EQ(log.entries.size(), 1u);
                EXPECT_EQ(log.entries[0].first, static_cast<unsigned int>(Debug::Warning));
                EXPECT_EQ(log.entries[0].second,
                          "PERFORMANCE WARNING: Stream stored has not the same endiness as the current system, byte "
                          "swapping enabled !");
                EXPECT_EQ(log.functions[0], "NURA::Common::Serialize::BinarySerializeStorage::open");
                EXPECT_EQ(log.files[0], "common/serialize/binaryserializestorage");
            }
        }
    }
}

// Reversed output turns every multi-byte number around, header included: flags, the table offset
// 0x31 (18 header bytes plus items of 9, 13 and 9), the 4-byte name indices, the 16-bit lengths
// and counts, and the UTF-16 unit 0x0102 stored as 01 02; the order byte is 2 and single bytes
// such as tags stay as they are.
TEST_F(SerializeFormatTest, ReversedOrderStoresEveryNumberByteReversed) {
    Memory::MemoryStream stream("reversed", 64);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT, Platform::Endian::ReversedOrder);
    ASSERT_TRUE(writer.open(&stream));
    writer.writeUInt32("count", 2);
    writer.writeFloat64("d", 1.0);
    writer.writeWString("w", WString(L"\u0102"));
    writer.close();
    const Bytes bytes = contents(stream);
    const Bytes expected = {0x12, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x31, 0x00, 0x00, 0x00, 0x03,                                               // header
                            0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,                       // uint32
                            0x0B, 0x00, 0x00, 0x00, 0x01, 0x3F, 0xF0, 0,    0,    0,    0,    0,    0,  // float64
                            0x0D, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x01, 0x02,                       // WString
                            0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 'c',  'o',  'u',  'n',  't',  0x00, 0x01,
                            'd',  0x00, 0x01, 'w',  0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes, expected);
}

TEST_F(SerializeFormatTest, EveryOrderByteReadsBackAndOnlyOneMeansTheSystemOrder) {
    // Writers store 1 or 2, but a stream may carry any byte there: every byte but 1
    // means byte-reversed numbers. Each variant is read fully, so a wrong swap
    // decision shows as wrong values, not just a wrong flag.
    Bytes native, reversed;
    for (Platform::Endian::Endiness order : {Platform::Endian::SystemOrder, Platform::Endian::ReversedOrder}) {
        Memory::MemoryStream stream("order", 100);
        BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT, order);
        ASSERT_TRUE(writer.open(&stream));
        writeEverything(writer);
        writer.close();
        (order == Platform::Endian::SystemOrder ? native : reversed) = contents(stream);
    }
    for (unsigned int byte = 0; byte <= 255; ++byte) {
        SCOPED_TRACE(testing::Message() << "order byte " << byte);
        // The order byte picks which captured stream is patched, so the body's byte order always
        // agrees with what the reader derives from that byte: native for 1, reversed for every
        // other value.
        Bytes bytes = byte == 1 ? native : reversed;
        // Byte 1 of the storage is the order byte.
        bytes[1] = static_cast<unsigned char>(byte);
        Memory::MemoryStream stream("order", 100);
        fill(stream, bytes);

        LogCapture log;
        BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
        ASSERT_TRUE(reader.open(&stream));
        // getOrderByte reports the raw stored byte, even for values no writer produces.
        EXPECT_EQ(reader.getOrderByte(), byte);
        EXPECT_EQ(reader.getEndiness(), byte == 1 ? Platform::Endian::SystemOrder : Platform::Endian::ReversedOrder);
        readEverything(reader, true);
        reader.close();
        EXPECT_EQ(log.entries.size(), byte == 1 ? 0u : 1u) << "the performance warning";
    }
}

// With flags 0 the writer stores neither tags nor names: the float is its 4 bytes alone, the class
// exit writes nothing at all, and the names passed are dropped.
TEST_F(SerializeFormatTest, WithoutTagsAndNamesItemsAreBarePayloads) {
    Memory::MemoryStream stream("bare", 64);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    writer.setFlags(0);
    ASSERT_TRUE(writer.open(&stream));
    writer.writeFloat32("ignored", 1.0f);
    writer.writeClassEnter("ignored", "A", "B", 9);
    writer.writeClassExit();
    writer.close();
    const Bytes bytes = contents(stream);
    // header, 4 float bytes, class enter (two type indices and the value), tables:
    // no instance names, but the two type names all the same.
    ASSERT_EQ(bytes.size(), 18u + 4 + 12 + 4 + 4 + 2 + 1 + 2 + 1);
    // 1.0f is 0x3F800000, stored here low byte first.
    EXPECT_EQ(Bytes(bytes.begin() + 18, bytes.begin() + 22), (Bytes{0x00, 0x00, 0x80, 0x3F}));
    // The tables after byte 34: instance count 0, then type count 2 and the names "A" and "B",
    // each behind a 16-bit length.
    EXPECT_EQ(Bytes(bytes.begin() + 34, bytes.end()), (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 'A', 1, 0, 'B'}));

    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    const char* name = "unset";
    unsigned int bits = 0;
    reader.readUInt32(name, bits);  // a float read as uint32, without complaint
    EXPECT_EQ(bits, 0x3F800000u);
    // Without names a read sets name to null.
    EXPECT_EQ(name, nullptr);
}

// With tags and names each item is its tag, a 4-byte name index and the value; "b" gets index 0
// and "a" index 1 in order of first use, and the class enter's type names start their own table,
// where "b" is again index 0.
TEST_F(SerializeFormatTest, NamesGetIndicesInOrderOfFirstUseSeparatelyPerTable) {
    Memory::MemoryStream stream("names", 64);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    ASSERT_TRUE(writer.open(&stream));
    writer.writeUInt08("b", 1);
    writer.writeUInt08("a", 2);
    writer.writeUInt08("b", 3);
    writer.writeClassEnter("a", "b", "b", 0);
    // Two distinct instance names, "b" and "a", and one type name, "b" used twice.
    EXPECT_EQ(writer.getInstanceNameCount(), 2u);
    EXPECT_EQ(writer.getTypeNameCount(), 1u);
    // close is called while the class is still entered; the class enter sits in the items as tag
    // 14, instance index 1, type indices 0 and 0, value 0.
    writer.close();
    const Bytes bytes = contents(stream);
    const Bytes items = {2,  0, 0, 0, 0, 1, 2, 1, 0, 0, 0, 2, 2, 0, 0, 0, 0, 3,
                         14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(bytes.begin() + 18, bytes.begin() + 18 + items.size()), items);
    EXPECT_EQ(Bytes(bytes.begin() + 18 + items.size(), bytes.end()),
              (Bytes{2, 0, 0, 0, 1, 0, 'b', 1, 0, 'a', 1, 0, 0, 0, 1, 0, 'b'}));
}

// A caller may build names in one buffer: the same address with new text is a
// new name, and the old text at a new address the old one.
TEST_F(SerializeFormatTest, NamesAreTheTextNotTheAddress) {
    // Seven distinct texts: "x", "yy", "xx", "position.x", "position.y", "ab", "ac"; each repeat,
    // at the same address or in another buffer, reuses the index of the equal text.
    Memory::MemoryStream stream("names", 64);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    ASSERT_TRUE(writer.open(&stream));
    char buffer[8] = "x";
    writer.writeUInt08(buffer, 1);
    std::strcpy(buffer, "yy");
    writer.writeUInt08(buffer, 2);
    std::strcpy(buffer, "x");
    writer.writeUInt08(buffer, 3);
    const std::string copy("yy");
    writer.writeUInt08(copy.c_str(), 4);
    // Text that only grows or shrinks behind the same first bytes, names longer
    // than a word, and a name ending right at the end of a page.
    std::strcpy(buffer, "xx");
    writer.writeUInt08(buffer, 5);
    std::strcpy(buffer, "x");
    writer.writeUInt08(buffer, 6);
    char longName[] = "position.x";
    writer.writeUInt08(longName, 7);
    longName[9] = 'y';
    writer.writeUInt08(longName, 8);
    std::vector<char> pages(3 * 4096);
    // pageEnd is the second 4096-byte boundary inside pages: with data 100 bytes past a boundary
    // it lands 3996 + 4096 = 8092 bytes in, within the 12288 bytes, so "ab" and its NUL fill the
    // last three bytes before it.
    char* pageEnd = pages.data() + (4096 - reinterpret_cast<std::uintptr_t>(pages.data()) % 4096) + 4096;
    std::strcpy(pageEnd - 3, "ab");
    writer.writeUInt08(pageEnd - 3, 9);
    // Turns "ab" into "ac" at the same address; it must become a new name.
    pageEnd[-2] = 'c';
    writer.writeUInt08(pageEnd - 3, 10);
    EXPECT_EQ(writer.getInstanceNameCount(), 7u);
    writer.close();
    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    const char* expected[] = {"x", "yy", "x", "yy", "xx", "x", "position.x", "position.y", "ab", "ac"};
    for (const char* text : expected) {
        const char* name = nullptr;
        unsigned char value = 0;
        reader.readUInt08(name, value);
        EXPECT_STREQ(name, text);
    }
}

// With flags 0 a wide string is a 16-bit unit count and its UTF-16 units: U+10437 minus 0x10000 is
// 0x437, giving the pair 0xD801 0xDC37, so with 'x' the item is 3 units in 8 bytes.
TEST_F(SerializeFormatTest, WideStringsAreUtf16AndOddUnitsSurviveUnitForUnitOnBothLayouts) {
    Memory::MemoryStream stream("wide", 64);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    writer.setFlags(0);
    ASSERT_TRUE(writer.open(&stream));
    // U+10437 is one wchar_t on Linux and a pair on Windows; stored as a pair.
    writer.writeWString(nullptr, WString(L"\U00010437x"));
    // writeUtf16 of the same text as char16_t must produce the identical 8 bytes.
    writer.writeUtf16(nullptr, BasicString<char16_t>(u"\U00010437x"));
    // Lone surrogates are stored as they are and come back the same way.
    WString odd;
    odd.push_back(static_cast<wchar_t>(0xDC00));
    odd.push_back(static_cast<wchar_t>(0xD800));
    odd.push_back(L'y');
    odd.push_back(static_cast<wchar_t>(0xD801));
    writer.writeWString(nullptr, odd);
    writer.close();
    const Bytes bytes = contents(stream);
    const Bytes item{3, 0, 0x01, 0xD8, 0x37, 0xDC, 'x', 0};
    EXPECT_EQ(Bytes(bytes.begin() + 18, bytes.begin() + 26), item);
    EXPECT_EQ(Bytes(bytes.begin() + 26, bytes.begin() + 34), item);

    // Read back as stored units (every system) and as wide strings: a 16-bit
    // wchar_t keeps the three units, a 32-bit one joins the pair.
    for (int asUnits = 0; asUnits < 2; ++asUnits) {
        stream.seek(0, IO::Stream::SORIGIN_BEGIN);
        BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
        ASSERT_TRUE(reader.open(&stream));
        const char* name = nullptr;
        if (asUnits) {
            BasicString<char16_t> units;
            for (int i = 0; i < 2; ++i) {
                reader.readUtf16(name, units);
                EXPECT_EQ(units.str(), (std::u16string{0xD801, 0xDC37, u'x'}));
            }
            reader.readUtf16(name, units);
            EXPECT_EQ(units.str(), (std::u16string{0xDC00, 0xD800, u'y', 0xD801}));
            continue;
        }
        WString value;
        for (int i = 0; i < 2; ++i) {
            reader.readWString(name, value);
            EXPECT_EQ(value, WString(L"\U00010437x"));
            EXPECT_EQ(value.size(), sizeof(wchar_t) == 2 ? 3u : 2u);
            EXPECT_EQ(static_cast<std::uint32_t>(value[0]), sizeof(wchar_t) == 2 ? 0xD801u : 0x10437u);
        }
        reader.readWString(name, value);
        // The odd units hold no high surrogate followed by a low one, so even a 32-bit wchar_t
        // gets the four units back unchanged.
        EXPECT_EQ(value, odd);
    }
}

// Lengths are 16-bit counts: strings, names and type names of up to 65535 units fit, one more is
// refused with a SerializeException, and unchanged stream length and name count show that the
// refusal comes before any byte or name is added.
TEST_F(SerializeFormatTest, LongestStringsFitAndLongerOnesAreRefusedBeforeAnythingIsWritten) {
    Memory::MemoryStream stream("limits", 4096);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    ASSERT_TRUE(writer.open(&stream));
    const String longest(65535, 'x');
    const String tooLong(65536, 'x');
    // The 65535-character text is also the item's name, so the longest name is covered too.
    writer.writeBString(longest.c_str(), longest);
    WString wideLongest(65535, L'w');
    writer.writeWString("w", wideLongest);
    WString astral;
    // 32767 characters of two UTF-16 units each make 65534 units; the final '.' makes 65535, the
    // largest allowed, and one more '.' is refused below.
    for (int i = 0; i < 32767; ++i) astral += L"\U0001F600";  // two units each
    astral.push_back(L'.');
    writer.writeWString("a", astral);  // 65535 units

    const std::uint64_t length = stream.getLength();
    const unsigned int names = writer.getInstanceNameCount();
    auto expectRefused = [&](auto write) {
        Exceptions::Exception* e = thrownBy(write);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getName(), "SerializeException");
        delete e;
        EXPECT_EQ(stream.getLength(), length) << "nothing of a refused item may be written";
        EXPECT_EQ(writer.getInstanceNameCount(), names);
    };
    expectRefused([&] { writer.writeBString("s", tooLong); });
    expectRefused([&] { writer.writeUInt08(tooLong.c_str(), 1); });
    expectRefused([&] { writer.writeClassEnter("c", tooLong.c_str(), "t", 1); });
    expectRefused([&] { writer.writeWString("w", WString(65536, L'w')); });
    expectRefused([&] { writer.writeWString("w", astral + L"."); });
    if (sizeof(wchar_t) == 4) {
        // Beyond U+10FFFF: only a 32-bit wchar_t holds such a value.
        expectRefused([&] { writer.writeWString("w", WString(1, static_cast<wchar_t>(0x110000))); });
        expectRefused([&] { writer.writeWString("w", WString(1, static_cast<wchar_t>(-1))); });
    }
    writer.close();

    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    const char* name = nullptr;
    String text;
    reader.readBString(name, text);
    EXPECT_EQ(text, longest);
    // The 65535-character name comes back in full from the instance table.
    EXPECT_EQ(std::string(name), longest.str());
    WString wide;
    reader.readWString(name, wide);
    EXPECT_EQ(wide, wideLongest);
    reader.readWString(name, wide);
    EXPECT_EQ(wide, astral);
}

// Walks the stream with peekItemType, getPosition and skipItem until peek returns 0; the tags read
// 1 bool, 2 to 9 the integers, 10 and 11 the floats, 14 class enter, 12 BString, 13 WString, 15
// class exit.
TEST_F(SerializeFormatTest, SkipPeekAndPositionsWalkAStream) {
    Memory::MemoryStream stream("walk", 64);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    ASSERT_TRUE(writer.open(&stream));
    writeEverything(writer);
    writer.close();

    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    std::vector<unsigned int> tags;
    std::vector<SerializeStorage::PositionPtr> positions;
    while (unsigned char next = reader.peekItemType()) {
        positions.push_back(reader.getPosition());
        const char* name = nullptr;
        unsigned int tag = 0;
        reader.skipItem(name, tag);
        EXPECT_EQ(tag, next);
        tags.push_back(tag);
    }
    EXPECT_EQ(tags,
              (std::vector<unsigned int>{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 10, 11, 14, 12, 12, 13, 14, 15, 15, 6}));
    const char* name = nullptr;
    unsigned int tag = 99;
    // Skipping once the items are used up throws a corruption error.
    Exceptions::Exception* e = thrownBy([&] { reader.skipItem(name, tag); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getMessage(), "The stream is corrupted. Unexpected end of the stream");
    delete e;

    // Back to the wide string, by a position taken earlier.
    reader.setPosition(positions[17]);
    EXPECT_TRUE(reader.getPosition()->equals(positions[17]));
    EXPECT_FALSE(reader.getPosition()->equals(positions[16]));
    // A default PositionPtr does not equal a real position.
    EXPECT_FALSE(reader.getPosition()->equals(SerializeStorage::PositionPtr()));
    WString wide;
    reader.readWString(name, wide);
    EXPECT_STREQ(name, "wide");
    EXPECT_EQ(wide, WString(L"A\u00e9\u20ac\U0001F600z"));
}

// The writer starts where the stream already stands, after 6 prefix bytes, and close patches the
// header there, not at the stream's start.
TEST_F(SerializeFormatTest, AStorageMayStartBehindOtherDataInTheStream) {
    Memory::MemoryStream stream("behind", 64);
    stream.write("prefix", 6);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    ASSERT_TRUE(writer.open(&stream));
    writer.writeInt16("n", -2);
    writer.close();
    const Bytes bytes = contents(stream);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "prefix") << "the header patch stays in the storage";
    // Byte 12 is the first byte of the 8-byte table offset (6 prefix and 6 header bytes in): 6 +
    // 18 + 7 = 31, the 7 being the int16 item's tag, 4-byte name index and 2-byte value.
    EXPECT_EQ(bytes[12], 6 + 18 + 7) << "the table offset is absolute";

    // The reader has to start at the storage's header, byte 6.
    stream.seek(6, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    const char* name = nullptr;
    short value = 0;
    reader.readInt16(name, value);
    EXPECT_EQ(value, -2);
    EXPECT_STREQ(name, "n");
}

// Objects made with new (allocator) pass that allocator on, and a position taken from the writer
// reports it.
TEST_F(SerializeFormatTest, StoragesAndPositionsMadeFromAnAllocatorUseIt) {
    const SharedPtr<Memory::Allocator>& allocator = Interface::getGlobalAllocator();
    Memory::MemoryStream* stream = new (allocator) Memory::MemoryStream("heap", 256);
    BinarySerializeStorage* writer =
        new (allocator) BinarySerializeStorage(SerializeStorage::SMODE_OUTPUT, Platform::Endian::SystemOrder);
    ASSERT_TRUE(writer->open(stream));
    // i % 1500 gives the names "n0" to "n1499", each used twice, so the second half reuses their
    // indices.
    for (int i = 0; i < 3000; ++i) writer->writeInt32(("n" + std::to_string(i % 1500)).c_str(), i);
    SerializeStorage::PositionPtr position = writer->getPosition();
    EXPECT_EQ(position->getAllocator(), allocator);
    writer->close();
    delete writer;

    stream->seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage* reader = new (allocator) BinarySerializeStorage(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader->open(stream));
    // The name count is known right after open, so open has already loaded the tables at the
    // stored offset.
    EXPECT_EQ(reader->getInstanceNameCount(), 1500u);
    for (int i = 0; i < 3000; ++i) {
        const char* name = nullptr;
        int value = 0;
        reader->readInt32(name, value);
        ASSERT_EQ(value, i);
        ASSERT_EQ(std::string(name), "n" + std::to_string(i % 1500));
    }
    // The reader is deleted before the stream it reads from.
    delete reader;
    delete stream;
}
