// The binary serialize storage facing unsuitable streams, damaged and hostile
// bytes, misuse, and memory that runs out: a false open with its report, or the
// storage's exceptions, never a crash, hang or unbounded allocation.
#include <nura/common/serialize/binaryserializestorage.h>

#include "serialize_test_util.h"
#include "support/library_fixture.h"

#include <cstring>

using namespace NURA::Common;
using namespace serializetest;
using Serialize::BinarySerializeStorage;
using Serialize::SerializeStorage;

namespace {

// Each test runs inside the library fixture, which the tests rely on for the log reporter, the log
// manager that LogCapture registers with, and the memory used by the out-of-memory run.
class SerializeRobustnessTest : public nuratest::LibraryTest {};

// Writes one item of every kind the readers below walk: a class enter with two type names, the
// count and two signed values inside it, a narrow string, a wide string holding a character
// outside the basic plane, a double and a bool. flags defaults to 3; the tests also pass 0 and 1
// to get streams without the tagged layout.
Bytes sampleStream(unsigned int flags = 3) {
    Memory::MemoryStream stream("sample", 64);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    // Flags must be set before open: MisuseIsRefused shows that setFlags on an open storage throws
    // InvalidStateException.
    writer.setFlags(flags);
    writer.open(&stream);
    writer.writeClassEnter("vector", "Vector", "Int32", 2);
    writer.writeUInt32("count", 2);
    writer.writeInt32("value", -1);
    writer.writeInt32("value", 5);
    writer.writeClassExit();
    writer.writeBString("label", String("hello"));
    writer.writeWString("wide", WString(L"h\U0001F600"));
    writer.writeFloat64("x", 0.25);
    writer.writeBool("ok", true);
    // Closing writes the lookup tables and their offset; DamagedTables treats an offset of 0 as a
    // writer that was never closed, so the returned bytes would not open without this call.
    writer.close();
    // contents reads from the start and then puts the stream's position back, so the stream is
    // left as it was.
    return contents(stream);
}

// Reads items of every kind, led by the stored tags when there are any, until
// the first exception; returns it (null when the items ran out cleanly).
Exceptions::Exception* readUntilFailure(BinarySerializeStorage& reader) {
    const char* name = nullptr;
    const char* t1 = nullptr;
    const char* t2 = nullptr;
    String s;
    WString w;
    unsigned int u = 0;
    double d = 0;
    // The 1000-item bound ends the walk even if damaged bytes let reads keep succeeding; the
    // sample holds far fewer items than that.
    for (unsigned int i = 0; i < 1000; ++i) {
        Exceptions::Exception* e = thrownBy([&] {
            // With tags, each step follows the peeked item type. Without them, the step index
            // cycles through 1..15, so i = 0 gives 1 and goes to skipItem, i = 10 gives 11
            // (readFloat64) and i = 13 gives 14 (readClassEnter).
            const unsigned int tag =
                (reader.getFlags() & BinarySerializeStorage::FLAG_TAGS) ? reader.peekItemType() : i % 15 + 1;
            switch (tag) {
            // A peeked tag of 0 ends the walk with a SerializeException of its own. The callers
            // accept that exception like any other serialize exception.
            case 0: throw new Serialize::SerializeException("end");
            case 12: reader.readBString(name, s); break;
            case 13: reader.readWString(name, w); break;
            case 14: reader.readClassEnter(name, t1, t2, u); break;
            case 15: reader.readClassExit(); break;
            case 11: reader.readFloat64(name, d); break;
            // All other tags, including unknown values from damaged bytes, go to skipItem.
            // Untagged, the very first step lands here, and skipItem without tags throws
            // NotSupportedException.
            default: {
                unsigned int tagOut = 0;
                reader.skipItem(name, tagOut);
            }
            }
        });
        // The caller takes ownership of the returned exception and deletes it.
        if (e) return e;
    }
    return nullptr;
}

}  // namespace

TEST_F(SerializeRobustnessTest, UnsuitableStreamsAreRefusedWithTheirReports) {
    struct Case {
        SerializeStorage::SerializeMode mode;
        bool read, write, seek;
        const char* report;
    };
    // Each case leaves out one capability its mode needs: output needs write and seek, input needs
    // read and seek. The expected report names the missing one.
    const Case cases[] = {
        {SerializeStorage::SMODE_OUTPUT, true, false, true,
         "IO stream has to be writable for an output serialize stream"},
        {SerializeStorage::SMODE_OUTPUT, true, true, false,
         "IO stream has to be seekable for an output serialize stream"},
        {SerializeStorage::SMODE_INPUT, false, true, true,
         "IO stream has to be readable for an input serialize stream"},
        {SerializeStorage::SMODE_INPUT, true, true, false,
         "IO stream has to be seekable for an input serialize stream"},
    };
    // Each case gets its own LogCapture, so the entries are only those of this open.
    for (const Case& c : cases) {
        LogCapture log;
        LimitedStream stream(c.read, c.write, c.seek);
        BinarySerializeStorage storage(c.mode);
        EXPECT_FALSE(storage.open(&stream));
        EXPECT_FALSE(storage.isOpen());
        // A refused open is reported exactly once, as an error, from BinarySerializeStorage::open
        // itself.
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].first, static_cast<unsigned int>(Debug::Error));
        EXPECT_EQ(log.entries[0].second, c.report);
        EXPECT_EQ(log.functions[0], "NURA::Common::Serialize::BinarySerializeStorage::open");
        // A length of 0 shows that the refused open wrote nothing to the stream, not even a
        // header.
        EXPECT_EQ(stream.getLength(), 0u);
    }
    // A reporter whose mask leaves out errors stays silent.
    Library::getLogReporter()->enableLogType(Debug::Error, false);
    // This stream has none of the three capabilities, so open fails whichever check it makes
    // first; with errors masked, nothing may reach the dispatcher.
    LogCapture log;
    LimitedStream stream(false, false, false);
    BinarySerializeStorage storage(SerializeStorage::SMODE_INPUT);
    EXPECT_FALSE(storage.open(&stream));
    EXPECT_TRUE(log.entries.empty());
    // Turns error reports back on for what follows.
    Library::getLogReporter()->enableLogType(Debug::Error, true);
}

TEST_F(SerializeRobustnessTest, WrongMagicShortHeaderAndWrongVersionGiveAFalseOpen) {
    Bytes good = sampleStream();
    Bytes wrongMagic = good;
    // Changing the first byte alone must make open refuse the stream.
    wrongMagic[0] = 0x13;
    Bytes wrongVersion = good;
    // Byte 2 is read as the version: the expected report quotes the 4 written here against the 3
    // the storage expects.
    wrongVersion[2] = 4;
    // These are the cases of a false open with a report: an empty stream, a changed first byte,
    // only the first 10 bytes (the table offset alone spans bytes 6..13) and a wrong version.
    const std::pair<Bytes, const char*> cases[] = {
        {Bytes{}, "Wrong stream, this is no BinarySerializeStorage stream !"},
        {wrongMagic, "Wrong stream, this is no BinarySerializeStorage stream !"},
        {Bytes(good.begin(), good.begin() + 10), "Wrong stream, this is no BinarySerializeStorage stream !"},
        {wrongVersion,
         "The input stream has a wrong version for this serialize storage. We found version '4' but expected version "
         "'3'"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // fill opens the stream, writes the bytes and rewinds, so the reader starts at byte 0.
        Memory::MemoryStream stream("in", 32);
        fill(stream, c.first);
        BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
        EXPECT_FALSE(reader.open(&stream));
        EXPECT_FALSE(reader.isOpen());
        ASSERT_FALSE(log.entries.empty());
        // Only the last entry is checked against the expected report.
        EXPECT_EQ(log.entries.back().second, c.second);
        const char* name = nullptr;
        unsigned int value = 0;
        // After a false open, a read must throw InvalidStateException rather than touch the stream
        // left behind.
        Exceptions::Exception* e = thrownBy([&] { reader.readUInt32(name, value); });
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getName(), "InvalidStateException") << "no usable stream is kept";
        delete e;
    }
}

TEST_F(SerializeRobustnessTest, DamagedTablesThrowTheirSerializeExceptions) {
    const Bytes good = sampleStream();
    std::uint64_t tableOffset = 0;
    // The table offset is the 8 bytes at 6, read in host byte order. The sample's own offset
    // locates the table, and withCount overwrites that table's first 4 bytes, which open reads as
    // the instance table's count.
    std::memcpy(&tableOffset, good.data() + 6, 8);
    auto withOffset = [&](std::uint64_t offset) {
        Bytes b = good;
        std::memcpy(b.data() + 6, &offset, 8);
        return b;
    };
    auto withCount = [&](std::uint32_t count) {
        Bytes b = good;
        std::memcpy(b.data() + tableOffset, &count, 4);
        return b;
    };
    const char* noTable = "Stream is corrupted, no lookup table stored in the stream";
    const char* badInstances = "The stream is corrupted. The instance name lookup table is not valid";
    const char* badTypes = "The stream is corrupted. The type name lookup table is not valid";
    // An offset of 0, one past the end, all ones or 3 (inside the header) finds no table. A count
    // of 0xFFFFFFFF or 1000 must be refused, not allocated. Cutting 1 or 6 bytes off the end
    // breaks the type table. An offset exactly at the end leaves no instance table to read.
    const std::pair<Bytes, const char*> cases[] = {
        {withOffset(0), noTable},  // a writer that was never closed
        {withOffset(good.size() + 1), noTable},
        {withOffset(~0ull), noTable},
        {withOffset(3), noTable},
        {withCount(0xFFFFFFFFu), badInstances},
        {withCount(1000), badInstances},
        {Bytes(good.begin(), good.end() - 1), badTypes},
        {Bytes(good.begin(), good.end() - 6), badTypes},
        {withOffset(good.size()), badInstances},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        Memory::MemoryStream stream("in", 32);
        fill(stream, c.first);
        BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
        // Table damage is thrown as a SerializeException, unlike the header damage above, which
        // only gives a false open.
        Exceptions::Exception* e = thrownBy([&] { reader.open(&stream); });
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getName(), "SerializeException");
        EXPECT_EQ(e->getMessage(), c.second);
        delete e;
        // The throw must not leave the storage half open.
        EXPECT_FALSE(reader.isOpen());
    }
}

TEST_F(SerializeRobustnessTest, BadIndicesAndTruncatedItemsThrow) {
    const Bytes good = sampleStream();
    // Item layout: class enter at 18 (tag, name, two type indices, value).
    auto read = [&](const Bytes& bytes, auto body) {
        Memory::MemoryStream stream("in", 32);
        fill(stream, bytes);
        BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
        EXPECT_TRUE(reader.open(&stream));
        Exceptions::Exception* e = thrownBy([&] { body(reader); });
        if (!e) return std::string("no exception");
        const std::string message = e->getMessage().str();
        delete e;
        return message;
    };
    auto enter = [](BinarySerializeStorage& r) {
        const char *n, *a, *b;
        unsigned int v;
        r.readClassEnter(n, a, b, v);
    };
    Bytes badName = good;
    // Per the layout comment, byte 19 follows the class-enter tag at 18 and starts the instance
    // name index. Per the expected message, 9 is an index the instance table does not hold.
    badName[19] = 9;
    EXPECT_EQ(read(badName, enter), "The stream is corrupted. The instance name lookup table is not valid");
    Bytes badType = good;
    // Byte 27 falls among the type indices of the class enter. The sample writes just two type
    // names, Vector and Int32, and the expected message shows that 2 is not a valid index.
    badType[27] = 2;
    EXPECT_EQ(read(badType, enter), "The stream is corrupted. The type name lookup table is not valid");
    Bytes unknownTag = good;
    // 0x2A is 42, which is not an item type. readClassEnter reports a mismatch naming 'unknown
    // (42)', while skipItem reports the stream as corrupted.
    unknownTag[18] = 0x2A;
    EXPECT_EQ(read(unknownTag, enter),
              "Expected an item of type: 'Class enter' but found an item of type: 'unknown (42)'");
    EXPECT_EQ(read(unknownTag,
                   [](BinarySerializeStorage& r) {
                       const char* n;
                       unsigned int t;
                       r.skipItem(n, t);
                   }),
              "The stream is corrupted. Unknown item type: 'unknown (42)'");

    // A string count beyond the end of the stream: no read past it, no huge buffer.
    Memory::MemoryStream stream("trunc", 32);
    // This writer fills the stream that the two string reads below take apart.
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    // Without tags, the reader cannot tell the UInt16 from a string and takes 0xFFFF as a string's
    // length.
    writer.setFlags(0);
    writer.open(&stream);
    writer.writeUInt16(nullptr, 0xFFFF);
    writer.close();
    // The stream holds the header, the two value bytes and the tables, far fewer bytes than 0xFFFF
    // characters would need.
    Bytes lying = contents(stream);
    // Both the wide and the narrow read must stop with an unexpected end, without reading past the
    // stream or allocating for the full count.
    EXPECT_EQ(read(lying,
                   [](BinarySerializeStorage& r) {
                       WString w;
                       const char* n;
                       r.readWString(n, w);
                   }),
              "The stream is corrupted. Unexpected end of the stream");
    EXPECT_EQ(read(lying,
                   [](BinarySerializeStorage& r) {
                       String s;
                       const char* n;
                       r.readBString(n, s);
                   }),
              "The stream is corrupted. Unexpected end of the stream");
}

TEST_F(SerializeRobustnessTest, EverySingleByteDamageEndsCleanly) {
    // Flags 0 and 3 give the untagged and the tagged layout, so each is damaged in turn.
    for (unsigned int flags : {0u, 3u}) {
        const Bytes good = sampleStream(flags);
        for (std::size_t at = 0; at < good.size(); ++at) {
            // Every position gets six values, which makes 6 × size streams per layout. Where a
            // value equals the original byte, that run reads the undamaged stream.
            for (std::uint8_t value : {0x00, 0x01, 0x0F, 0x7F, 0x80, 0xFF}) {
                Bytes damaged = good;
                damaged[at] = value;
                Memory::MemoryStream stream("damaged", 16);
                fill(stream, damaged);
                BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
                Exceptions::Exception* e = thrownBy([&] {
                    // Header damage gives a false open and nothing is read. Table damage throws
                    // from open. Otherwise the items are read until the first exception, which is
                    // deleted here.
                    if (reader.open(&stream)) delete readUntilFailure(reader);
                });
                // Only a serialize exception, or NotSupportedException from skipItem without tags,
                // may come out. Any other exception fails, and so would a crash or a hang.
                if (e) {
                    EXPECT_EQ(dynamic_cast<Serialize::SerializeException*>(e) != nullptr ||
                                  e->getName() == "NotSupportedException",
                              true)
                        << e->getName() << ": " << e->getMessage();
                    delete e;
                }
            }
        }
    }
}

TEST_F(SerializeRobustnessTest, MisuseIsRefused) {
    Memory::MemoryStream stream("misuse", 32);
    BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
    auto nameOf = [](Exceptions::Exception* e) {
        std::string n = e ? e->getName().str() : "none";
        delete e;
        return n;
    };
    // Before open, writes and getPosition are refused as state errors.
    EXPECT_EQ(nameOf(thrownBy([&] { writer.writeBool("b", true); })), "InvalidStateException");
    EXPECT_EQ(nameOf(thrownBy([&] { writer.getPosition(); })), "InvalidStateException");
    // A flags value of 4 is refused as out of range even before open, whereas 0, 1 and 3 are
    // accepted by the tests above.
    EXPECT_EQ(nameOf(thrownBy([&] { writer.setFlags(4); })), "ArgumentOutOfRangeException");
    // A null stream gives a false open rather than an exception.
    EXPECT_FALSE(writer.open(nullptr));
    ASSERT_TRUE(writer.open(&stream));
    // Once open, the flags are fixed.
    EXPECT_EQ(nameOf(thrownBy([&] { writer.setFlags(0); })), "InvalidStateException");
    // An output storage refuses reads.
    EXPECT_EQ(nameOf(thrownBy([&] {
                  const char* n;
                  bool b;
                  writer.readBool(n, b);
              })),
              "InvalidStateException");
    // An empty position pointer is refused as a bad argument, not as a state error.
    EXPECT_EQ(nameOf(thrownBy([&] { writer.setPosition(SerializeStorage::PositionPtr()); })), "ArgumentException");
    writer.writeBool(nullptr, true);  // a null name is the empty name
    writer.close();
    writer.close();  // closing twice does nothing more

    // The reader shares the stream the writer filled, so the stream is rewound to its first byte.
    stream.seek(0, IO::Stream::SORIGIN_BEGIN);
    BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
    ASSERT_TRUE(reader.open(&stream));
    EXPECT_EQ(nameOf(thrownBy([&] { reader.writeBool("b", true); })), "InvalidStateException");
    const char* name = nullptr;
    bool value = false;
    // The bool written under a null name comes back under the empty name, with its value.
    reader.readBool(name, value);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(value);
    reader.close();
    // Closing leaves the storage reusable: it opens again below on another stream.
    EXPECT_FALSE(reader.isOpen());

    // skipItem needs tags.
    Memory::MemoryStream bare("bare", 32);
    // A stream written with flags 1 has no tags, as the NotSupportedException from skipItem below
    // shows.
    fill(bare, sampleStream(1));
    ASSERT_TRUE(reader.open(&bare));
    unsigned int tag = 0;
    EXPECT_EQ(nameOf(thrownBy([&] { reader.skipItem(name, tag); })), "NotSupportedException");
}

TEST_F(SerializeRobustnessTest, RunningOutOfMemoryGivesOutOfMemoryAndLeaksNothing) {
    // Whatever allocation fails, the only exception allowed out of the body is
    // OutOfMemoryException, and any run may also finish without one.
    const unsigned int runs = nuratest::forEachAllocationFailure(memory(), [&] {
        Exceptions::Exception* e = thrownBy([&] {
            Memory::MemoryStream stream("oom", 32);
            BinarySerializeStorage writer(SerializeStorage::SMODE_OUTPUT);
            writer.open(&stream);
            // Forty distinct names grow the instance name table, so its growth allocates too.
            for (int i = 0; i < 40; ++i) writer.writeInt32(("name" + std::to_string(i)).c_str(), i);
            writer.writeClassEnter("c", "TypeA", "TypeB", 1);
            writer.writeWString("w", WString(L"wide text that is long enough for the heap"));
            writer.close();
            stream.seek(0, IO::Stream::SORIGIN_BEGIN);
            BinarySerializeStorage reader(SerializeStorage::SMODE_INPUT);
            reader.open(&stream);
            delete readUntilFailure(reader);
        });
        if (e) {
            EXPECT_EQ(e->getName(), "OutOfMemoryException") << e->getMessage();
            delete e;
        }
    });
    // The library's free lists take memory from the host in chunks, so only a few
    // of the storage's allocations reach the host at all.
    EXPECT_GE(runs, 2u);
}
