/*
 * Tests PackedStreamDictionary, which stores named entries in one host stream. The stream holds a
 * fixed header, the entry bytes in the order they were added, and a content table written on
 * close. The tests check the exact byte layout and the entry streams that openStream hands out,
 * either a bare SectionedStream or a BufferedStream. They also cover round trips through a file,
 * reopening and appending behind other data, the name-length limit, host streams that are not
 * readable or writable, and damaged input, which must fail with a logged message and never read
 * outside an entry. Helpers read a whole stream, refill a MemoryStream, read an entry as text and
 * list entry names.
 */
#include "io_test_util.h"
#include "support/library_fixture.h"

#include <nura/common/io/bufferedstream.h>
#include <nura/common/io/filestream.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/io/packedstreamdictionary.h>
#include <nura/common/io/sectionedstream.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

using namespace NURA::Common;
using IO::PackedStreamDictionary;
using IO::Stream;
using iotest::thrown;
using Memory::MemoryStream;

namespace {

// Reads the whole stream from byte 0 and then seeks back to the saved position, so a caller can
// inspect the bytes without moving the stream; the vector is cut to the count read actually
// returned.
std::vector<unsigned char> contents(Stream& s) {
    const std::uint64_t keep = s.getPosition();
    s.seek(0, Stream::SORIGIN_BEGIN);
    std::vector<unsigned char> out(static_cast<std::size_t>(s.getLength()));
    out.resize(static_cast<std::size_t>(s.read(out.data(), out.size())));
    s.seek(static_cast<std::int64_t>(keep), Stream::SORIGIN_BEGIN);
    return out;
}

void fill(MemoryStream& s, const std::vector<unsigned char>& bytes) {
    // Closing and reopening a MemoryStream empties it, so one source can be refilled for each
    // entry; the stream is left at position 0.
    s.close();
    s.open();
    s.write(bytes.data(), bytes.size());
    s.seek(0, Stream::SORIGIN_BEGIN);
}

void fill(MemoryStream& s, const std::string& text) { fill(s, std::vector<unsigned char>(text.begin(), text.end())); }

std::string readEntry(PackedStreamDictionary& d, const std::string& name) {
    std::unique_ptr<Stream> s(d.openStream(name.c_str()));
    if (!s) return "<none>";
    std::string out(static_cast<std::size_t>(s->getLength()), '\0');
    // An empty entry is not read at all, so &out[0] is only taken on a non-empty string.
    if (!out.empty()) out.resize(static_cast<std::size_t>(s->read(&out[0], out.size())));
    return out;
}

std::vector<std::string> names(PackedStreamDictionary& d) {
    Container::List<BasicString<char>> list;
    // getStreamNames fills a library List; the tests compare the result with std::map key order,
    // so names are expected back sorted.
    d.getStreamNames(list);
    std::vector<std::string> out;
    for (auto& n : list) out.push_back(n.str());
    return out;
}

}  // namespace

class PackedDictionaryTest : public nuratest::LibraryTest {};

TEST_F(PackedDictionaryTest, EmptyDictionaryIsTwentyFiveBytes) {
    MemoryStream s("archive", 4096);
    {
        PackedStreamDictionary d;
        // The second argument asks for a new dictionary; the stream must then be writable, as
        // UnsuitableStreams shows.
        ASSERT_TRUE(d.open(&s, true));
        EXPECT_EQ(d.getName().str(), "archive");
        EXPECT_TRUE(d.isEmpty());
        EXPECT_TRUE(d.isWritable());
        d.close();
        EXPECT_TRUE(d.isClosed());
        // After close the dictionary no longer reports the host stream's name.
        EXPECT_EQ(d.getName().str(), "");
    }
    // 25 bytes: a 21-byte header whose two 8-byte offsets, at bytes 5 to 12 and 13 to 20, both
    // point to byte 21, followed by a 4-byte entry count of 0.
    const std::vector<unsigned char> expect = {0x11, 0, 0, 0, 1, 0, 0, 0,    0, 0, 0, 0, 0x15,
                                               0,    0, 0, 0, 0, 0, 0, 0x15, 0, 0, 0, 0};
    EXPECT_EQ(contents(s), expect);
    EXPECT_FALSE(s.isClosed());  // the dictionary never closes its stream
}

TEST_F(PackedDictionaryTest, TwoEntriesLayout) {
    MemoryStream s("archive", 4096);
    MemoryStream a("a", 16), b("b", 16);
    a.write("xyz", 3);
    b.write("pq", 2);
    PackedStreamDictionary d;
    ASSERT_TRUE(d.open(&s, true));
    // Added in the order b, a: bytes follow the order of adding, the table the names.
    ASSERT_TRUE(d.addStream(&a, "a"));
    ASSERT_TRUE(d.addStream(&b, "b"));
    std::uint64_t start = 0, end = 0;
    // Offsets are absolute positions in the host stream with an exclusive end: a's 3 bytes sit at
    // 21 to 24, right after the 21-byte header, and b's 2 bytes follow at 24 to 26.
    ASSERT_TRUE(d.getEntryRange("a", start, end));
    EXPECT_EQ(start, 21u);
    EXPECT_EQ(end, 24u);
    ASSERT_TRUE(d.getEntryRange("b", start, end));
    EXPECT_EQ(start, 24u);
    EXPECT_EQ(end, 26u);
    d.close();
    // Both header offsets become 26, the first byte after the data, where the table starts; the
    // count and name lengths are 4-byte big-endian, and each name is followed by its 8-byte
    // big-endian start and end.
    const std::vector<unsigned char> expect = {
        0x11, 0,   0,   0,   1,   0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0, 26,   // header
        'x',  'y', 'z', 'p', 'q',                                                     // data
        0,    0,   0,   2,                                                            // count
        0,    0,   0,   1,   'a', 0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 24,   // a
        0,    0,   0,   1,   'b', 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 26};  // b
    EXPECT_EQ(contents(s), expect);
}

TEST_F(PackedDictionaryTest, SectionsAndBufferedEntries) {
    MemoryStream s("archive", 64);
    MemoryStream e("e", 64);
    e.write("0123456789", 10);
    {
        PackedStreamDictionary d;
        ASSERT_TRUE(d.open(&s, true));
        ASSERT_TRUE(d.addStream(&e, "ten"));
        d.close();
    }
    // open reads the header at the stream's current position, so the stream is rewound first.
    s.seek(0, Stream::SORIGIN_BEGIN);
    // With a second argument of 0, openStream hands back a bare SectionedStream; a nonzero value
    // wraps it in a BufferedStream of that size, as the second half shows.
    PackedStreamDictionary bare(false, 0);
    ASSERT_TRUE(bare.open(&s, false));
    std::unique_ptr<Stream> section(bare.openStream("ten"));
    ASSERT_NE(dynamic_cast<IO::SectionedStream*>(section.get()), nullptr);
    EXPECT_FALSE(section->canWrite());
    EXPECT_EQ(section->getName().str(), "ten");
    // Seeking is confined to the entry: its end is at 10, not at the end of the host stream.
    EXPECT_EQ(section->seek(0, Stream::SORIGIN_END), 10u);
    EXPECT_EQ(thrown([&] { section->seek(1, Stream::SORIGIN_END); }),
              "ArgumentOutOfRangeException: Seeks out of the range of the stream");
    EXPECT_EQ(thrown([&] { section->seek(-1, Stream::SORIGIN_BEGIN); }),
              "ArgumentOutOfRangeException: Seeks out of the range of the stream");
    EXPECT_EQ(section->seek(3, Stream::SORIGIN_BEGIN), 3u);
    char buffer[32];
    // From offset 3 only 7 of the entry's 10 bytes remain, so the 32-byte request stops at the
    // entry end rather than running into the table.
    EXPECT_EQ(section->read(buffer, 32), 7u);  // never past the entry's end
    EXPECT_EQ(std::string(buffer, 7), "3456789");
    EXPECT_EQ(section->read(buffer, 32), 0u);
    section->write("zz", 2);  // ignored
    // An unknown name gives a null stream, not an exception.
    EXPECT_EQ(bare.openStream("none"), nullptr);

    PackedStreamDictionary buffered(false, 8192);
    s.seek(0, Stream::SORIGIN_BEGIN);
    ASSERT_TRUE(buffered.open(&s, false));
    std::unique_ptr<Stream> wrapped(buffered.openStream("ten"));
    auto* b = dynamic_cast<IO::BufferedStream*>(wrapped.get());
    ASSERT_NE(b, nullptr);
    // The buffer size passed to the constructor reaches the wrapper unchanged.
    EXPECT_EQ(b->getBufferSize(), 8192u);
    EXPECT_EQ(readEntry(buffered, "ten"), "0123456789");
}

TEST_F(PackedDictionaryTest, InterleavedReadsOfTwoSections) {
    MemoryStream s("archive", 64);
    MemoryStream one("1", 64), two("2", 64);
    std::string a(300, 'a'), b(300, 'b');
    for (int i = 0; i < 300; ++i) a[i] = static_cast<char>('a' + i % 26), b[i] = static_cast<char>('A' + i % 26);
    one.write(a.data(), a.size());
    two.write(b.data(), b.size());
    // A 16-byte buffer is smaller than the reads, and both entries read from the same host stream,
    // yet each must deliver its own bytes in order.
    PackedStreamDictionary d(false, 16);
    ASSERT_TRUE(d.open(&s, true));
    ASSERT_TRUE(d.addStream(&one, "one"));
    ASSERT_TRUE(d.addStream(&two, "two"));
    std::unique_ptr<Stream> x(d.openStream("one")), y(d.openStream("two"));
    std::string gotA, gotB;
    char buffer[7];
    for (;;) {
        // y also gets a zero-length read between the reads of x; it must not disturb either
        // position.
        std::uint64_t n = x->read(buffer, 7), m = y->read(buffer + 0, 0);
        (void)m;
        // x, 300 bytes in reads of 7, ends after 43 rounds; y has then given 43 * 5 = 215 bytes.
        if (n == 0) break;
        gotA.append(buffer, n);
        n = y->read(buffer, 5);
        gotB.append(buffer, n);
    }
    while (std::uint64_t n = y->read(buffer, 7)) gotB.append(buffer, n);
    EXPECT_EQ(gotA, a);
    EXPECT_EQ(gotB, b);
}

TEST_F(PackedDictionaryTest, TrustedSectionsReadOneAfterAnother) {
    MemoryStream s("archive", 64);
    MemoryStream src("src", 64);
    PackedStreamDictionary d(true, 0);
    ASSERT_TRUE(d.open(&s, true));
    // One source is refilled for each entry, so each entry must hold the bytes copied at its
    // addStream call.
    fill(src, "first entry");
    ASSERT_TRUE(d.addStream(&src, "1"));
    fill(src, "second entry");
    ASSERT_TRUE(d.addStream(&src, "2"));
    // The stream stands at the data end after adding; each new section starts
    // at its own first byte all the same.
    EXPECT_EQ(readEntry(d, "2"), "second entry");
    EXPECT_EQ(readEntry(d, "1"), "first entry");
}

TEST_F(PackedDictionaryTest, HundredsOfEntriesRoundTripThroughAFile) {
    const std::string path = nuratest::scratchDirectory("dictionary") + "/many.pack";
    iotest::Random rnd(42);
    std::map<std::string, std::vector<unsigned char>> entries;
    for (int i = 0; i < 400; ++i) {
        char name[64];
        // 37 and 400 share no factor, so (i * 37) % 400 runs through all 400 numbers and every
        // name is distinct; i % 7 spreads them over seven directory prefixes.
        std::snprintf(name, sizeof(name), "dir%d/entry-%03d.bin", i % 7, (i * 37) % 400);
        // Every 50th entry may reach 200000 bytes and the others stay under 3000, so both small
        // entries and ones far larger than the 4096-byte buffer occur.
        entries[name] = rnd.bytes(rnd.below(i % 50 == 0 ? 200000 : 3000));
    }
    {
        IO::FileStream file(path.c_str(), IO::FileStream::FACCESS_READWRITE, IO::FileStream::FMODE_CREATE);
        IO::BufferedStream buffered(&file, 4096);
        PackedStreamDictionary d;
        ASSERT_TRUE(d.open(&buffered, true));
        for (auto& [name, bytes] : entries) {
            MemoryStream src("src", 1024);
            src.write(bytes.data(), bytes.size());
            ASSERT_TRUE(d.addStream(&src, name.c_str()));
        }
        // close writes the content table through the buffer; flush then pushes those bytes into
        // the file before it is closed at the end of the scope.
        d.close();
        buffered.flush();
    }
    // Opened read-only, so the dictionary reports itself not writable.
    IO::FileStream file(path.c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
    PackedStreamDictionary d;
    ASSERT_TRUE(d.open(&file, false));
    EXPECT_FALSE(d.isWritable());
    std::vector<std::string> expectNames;
    for (auto& entry : entries) expectNames.push_back(entry.first);
    // std::map iterates in key order, so this also checks that names come back sorted.
    EXPECT_EQ(names(d), expectNames);
    // Read in reverse order, so every entry starts with a seek.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::string got = readEntry(d, it->first);
        ASSERT_EQ(got.size(), it->second.size()) << it->first;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), it->second.begin(), [](char x, unsigned char y) {
            return static_cast<unsigned char>(x) == y;
        })) << it->first;
    }
}

TEST_F(PackedDictionaryTest, ReopenAndAppendBehindOtherData) {
    MemoryStream s("archive", 100);
    // Six bytes of other data: the dictionary header then starts at position 6.
    s.write("PREFIX", 6);  // other data before the dictionary
    MemoryStream src("src", 100);
    {
        PackedStreamDictionary d;
        ASSERT_TRUE(d.open(&s, true));
        fill(src, "first");
        ASSERT_TRUE(d.addStream(&src, "1"));
        fill(src, "second");
        ASSERT_TRUE(d.addStream(&src, "2"));
        d.close();
    }
    for (int round = 3; round <= 5; ++round) {
        // Each round opens the existing dictionary at position 6 and adds one entry, which close
        // writes into a new table.
        s.seek(6, Stream::SORIGIN_BEGIN);
        PackedStreamDictionary d;
        ASSERT_TRUE(d.open(&s, false));
        fill(src, "entry " + std::to_string(round));
        ASSERT_TRUE(d.addStream(&src, std::to_string(round).c_str()));
        fill(src, "dup");
        iotest::LogCapture log;
        // A second entry named 1 is refused with a logged error instead of an exception.
        EXPECT_FALSE(d.addStream(&src, "1"));
        EXPECT_TRUE(log.contains("Dictionary contains already a stream with name: 1"));
        d.close();
    }
    s.seek(6, Stream::SORIGIN_BEGIN);
    PackedStreamDictionary d;
    ASSERT_TRUE(d.open(&s, false));
    // Entries from all rounds survive, and the names are listed in order.
    EXPECT_EQ(names(d), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(readEntry(d, "1"), "first");
    EXPECT_EQ(readEntry(d, "2"), "second");
    EXPECT_EQ(readEntry(d, "5"), "entry 5");
    std::uint64_t start, end;
    ASSERT_TRUE(d.getEntryRange("1", start, end));
    // Start offsets count from the beginning of the host stream: 6 prefix bytes plus the 21-byte
    // header.
    EXPECT_EQ(start, 6u + 21u);
    // clear() forgets everything; the next close writes an empty table.
    d.clear();
    EXPECT_TRUE(d.isEmpty());
    d.close();
    s.seek(6, Stream::SORIGIN_BEGIN);
    ASSERT_TRUE(d.open(&s, false));
    EXPECT_TRUE(d.isEmpty());
}

TEST_F(PackedDictionaryTest, SourceGrowingWhileCopiedStopsAtItsLength) {
    // The dictionary's own file as source: every chunk written makes it longer.
    const std::string path = nuratest::scratchDirectory("dictionary_self") + "/self.pack";
    IO::FileStream file(path.c_str(), IO::FileStream::FACCESS_READWRITE, IO::FileStream::FMODE_CREATE);
    PackedStreamDictionary d;
    ASSERT_TRUE(d.open(&file, true));
    MemoryStream src("src", 4096);
    fill(src, std::string(300000, 'q'));
    ASSERT_TRUE(d.addStream(&src, "q"));
    IO::FileStream reader(path.c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
    // The length is taken before copying; the entry must stop there even though writing the copy
    // keeps making the file longer.
    const std::uint64_t length = reader.getLength();
    ASSERT_TRUE(d.addStream(&reader, "self"));
    std::uint64_t start, end;
    ASSERT_TRUE(d.getEntryRange("self", start, end));
    EXPECT_EQ(end - start, length);
}

// A host stream that fails in its own way while the destructor writes the table:
// the failure is swallowed, never thrown out of the destructor.
TEST_F(PackedDictionaryTest, DestructorSwallowsAForeignFailureOfTheStream) {
    // Throws std::runtime_error, not a library exception, once fail is set; until then it writes
    // like a MemoryStream.
    struct FailingStream : MemoryStream {
        FailingStream() : MemoryStream("failing") {}
        void write(const void* src, std::uint64_t count) override {
            if (fail) throw std::runtime_error("device gone");
            MemoryStream::write(src, count);
        }
        bool fail = false;
    } target;
    MemoryStream source("source");
    fill(source, std::string("payload"));
    {
        PackedStreamDictionary d;
        ASSERT_TRUE(d.open(&target, true));
        ASSERT_TRUE(d.addStream(&source, "entry"));
        // Every later write to target fails, including those made when the dictionary is destroyed
        // at the closing brace without an explicit close.
        target.fail = true;
    }
    // Writes work again for the rest of the test.
    target.fail = false;
    SUCCEED();
}

TEST_F(PackedDictionaryTest, NameLengthLimit) {
    MemoryStream s("archive", 4096);
    MemoryStream src("src", 16);
    src.write("x", 1);
    PackedStreamDictionary d;
    ASSERT_TRUE(d.open(&s, true));
    iotest::LogCapture log;
    // 4097 bytes is one over the limit: addStream returns false and logs exactly one error, with
    // the function and source file in the entry.
    EXPECT_FALSE(d.addStream(&src, std::string(4097, 'n').c_str()));
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "Stream name exceeds the maximum name length of the dictionary of 4096");
    EXPECT_EQ(log.functions[0], "NURA::Common::IO::PackedStreamDictionary::addStream");
    EXPECT_EQ(log.files[0], "common/io/packedstreamdictionary");
    EXPECT_TRUE(d.isEmpty());
    // Exactly 4096 bytes is accepted and survives a close and reopen.
    EXPECT_TRUE(d.addStream(&src, std::string(4096, 'n').c_str()));
    d.close();
    s.seek(0, Stream::SORIGIN_BEGIN);
    ASSERT_TRUE(d.open(&s, false));
    EXPECT_EQ(readEntry(d, std::string(4096, 'n')), "x");
}

TEST_F(PackedDictionaryTest, UnsuitableStreams) {
    const std::string dir = nuratest::scratchDirectory("dictionary_streams");
    iotest::LogCapture log;
    PackedStreamDictionary d;
    {
        // A write-only host stream is refused on open.
        IO::FileStream w((dir + "/w").c_str(), IO::FileStream::FACCESS_WRITE, IO::FileStream::FMODE_CREATE);
        EXPECT_FALSE(d.open(&w, true));
        EXPECT_EQ(log.messages.back(), "Underlying stream for packed dictionary must be readable");
    }
    {
        // Opens the file the previous block created, which is empty; an empty stream needs a new
        // dictionary, which a read-only stream cannot hold.
        IO::FileStream r((dir + "/w").c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
        EXPECT_FALSE(d.open(&r, false));  // empty: would have to create
        EXPECT_EQ(log.messages.back(), "Underlying stream for packed dictionary must be writable if createNew enabled");
        EXPECT_TRUE(d.isClosed());
    }
    // Read-only dictionaries refuse changes.
    MemoryStream m("m", 64);
    ASSERT_TRUE(d.open(&m, true));
    d.close();
    std::vector<unsigned char> bytes = contents(m);
    {
        FILE* f = std::fopen((dir + "/ro").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    IO::FileStream r((dir + "/ro").c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
    ASSERT_TRUE(d.open(&r, false));
    EXPECT_FALSE(d.isWritable());
    // Each changing call on a read-only dictionary logs its own message; addStream and
    // removeStream return false, and clear only logs.
    EXPECT_FALSE(d.addStream(&m, "x"));
    EXPECT_EQ(log.messages.back(), "Method addStream requires that the underlying stream is writable");
    d.clear();
    EXPECT_EQ(log.messages.back(), "Method clear requires that the underlying stream is writable");
    EXPECT_FALSE(d.removeStream("x"));
    EXPECT_FALSE(d.isCompressed());
    d.close();
}

// Builds damaged copies of a valid archive and checks that opening either fails with a closed
// dictionary or gives entries that read exactly their length.
class DamagedDictionaryTest : public PackedDictionaryTest {
protected:
    // A small, valid dictionary: three entries.
    std::vector<unsigned char> valid() {
        // The table holds entries a, bb and empty, with 5, 9 and 0 bytes of data.
        MemoryStream s("s", 64), src("src", 64);
        PackedStreamDictionary d;
        EXPECT_TRUE(d.open(&s, true));
        fill(src, "alpha");
        d.addStream(&src, "a");
        fill(src, "beta beta");
        d.addStream(&src, "bb");
        fill(src, "");
        d.addStream(&src, "empty");
        d.close();
        return contents(s);
    }
    // Opens `bytes`; when that works, every entry must read within its bounds.
    bool openAndReadAll(const std::vector<unsigned char>& bytes) {
        MemoryStream s("damaged", 64);
        fill(s, bytes);
        PackedStreamDictionary d(false, 0);
        // A failed open must leave the dictionary closed.
        if (!d.open(&s, false)) {
            EXPECT_TRUE(d.isClosed());
            return false;
        }
        for (const std::string& n : names(d)) {
            std::unique_ptr<Stream> e(d.openStream(n.c_str()));
            // One byte more than the entry length is requested, so a read past the entry end would
            // show as a larger count.
            std::vector<char> buffer(static_cast<std::size_t>(e->getLength()) + 1);
            EXPECT_EQ(e->read(buffer.data(), buffer.size()), e->getLength());
        }
        return true;
    }
};

TEST_F(DamagedDictionaryTest, EveryTruncationFails) {
    const std::vector<unsigned char> bytes = valid();
    ASSERT_TRUE(openAndReadAll(bytes));
    // Cutting the archive at any length from 1 up to one byte short must fail and log at least one
    // message.
    for (std::size_t n = 1; n < bytes.size(); ++n) {
        iotest::LogCapture log;
        EXPECT_FALSE(openAndReadAll(std::vector<unsigned char>(bytes.begin(), bytes.begin() + n))) << n;
        EXPECT_FALSE(log.messages.empty()) << n;
    }
}

TEST_F(DamagedDictionaryTest, HeaderFailuresAndTheirMessages) {
    std::vector<unsigned char> bytes = valid();
    iotest::LogCapture log;

    std::vector<unsigned char> b = bytes;
    // Changing byte 0 breaks the value that identifies the format.
    b[0] = 0x12;
    EXPECT_FALSE(openAndReadAll(b));
    EXPECT_EQ(log.messages.back(), "Stream does not contain a PackedStreamDictionary");
    EXPECT_EQ(log.functions.back(), "NURA::Common::IO::PackedStreamDictionary::open");

    b = bytes;
    // Byte 4 holds the version; 2 is refused.
    b[4] = 2;
    EXPECT_FALSE(openAndReadAll(b));
    EXPECT_EQ(log.messages.back(), "Version mismatch for PackedStreamDictionary, expected: 1 found: 2");

    // Written by a process that never closed it: table offset and data end are 0.
    b = bytes;
    std::fill(b.begin() + 5, b.begin() + 21, 0);
    EXPECT_FALSE(openAndReadAll(b));
    EXPECT_EQ(log.messages.back(), "Invalid table index position, stream corrupted or not closed properly!");

    b = bytes;
    // Zeroing only bytes 13 to 20 keeps the table offset and hits the data-end check.
    std::fill(b.begin() + 13, b.begin() + 21, 0);
    EXPECT_FALSE(openAndReadAll(b));
    EXPECT_EQ(log.messages.back(), "Invalid data end position, stream corrupted or not closed properly!");

    b = std::vector<unsigned char>(bytes.begin(), bytes.begin() + 3);
    // The log is emptied so the messages of this open alone can be counted; only 3 header bytes
    // exist.
    log.messages.clear();
    log.functions.clear();
    EXPECT_FALSE(openAndReadAll(b));
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], "Stream corrupted at position: 3");
    EXPECT_EQ(log.functions[0], "NURA::Common::IO::PackedStreamDictionary::readFromStream");
}

TEST_F(DamagedDictionaryTest, LyingContentTableCannotAllocateOrReadOutside) {
    const std::vector<unsigned char> bytes = valid();
    // The data ends after 21 header bytes plus 5 for alpha, 9 for beta beta and 0 for empty, so
    // the table starts at 35.
    const std::size_t table = 21 + 5 + 9;  // data end
    iotest::LogCapture log;
    // A huge entry count.
    std::vector<unsigned char> b = bytes;
    // Count bytes all 0xFF: opening must fail without allocating for that many entries.
    b[table] = b[table + 1] = b[table + 2] = b[table + 3] = 0xFF;
    EXPECT_FALSE(openAndReadAll(b));
    EXPECT_TRUE(log.contains("Cannot read content table"));
    // A huge name length.
    b = bytes;
    // Top byte of the first entry's 4-byte name length, making the name far longer than the
    // stream.
    b[table + 4] = 0x7F;
    EXPECT_FALSE(openAndReadAll(b));
    // An entry reaching past the data.
    b = bytes;
    // Past the 4-byte count, the 4-byte name length, the name a and its 8-byte start lies a's end
    // offset; +15 is its last byte, pushing the end beyond the data.
    b[table + 4 + 4 + 1 + 15] = 0xFF;  // end offset of "a", low byte
    EXPECT_FALSE(openAndReadAll(b));
    EXPECT_TRUE(log.contains("Content table entry lies outside the data: a"));
    // A table position beyond the stream.
    b = bytes;
    // Byte 5 is the top byte of the table offset, which then points far beyond the stream.
    b[5] = 0x01;
    EXPECT_FALSE(openAndReadAll(b));
}

TEST_F(DamagedDictionaryTest, RandomCorruptionNeverEscapes) {
    const std::vector<unsigned char> bytes = valid();
    iotest::Random rnd(7);
    int opened = 0;
    // 3000 rounds of 1 to 4 random byte overwrites; any exception escaping open or a read fails
    // the test, and openAndReadAll checks that a failed open leaves the dictionary closed.
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> b = bytes;
        const int flips = 1 + static_cast<int>(rnd.below(4));
        for (int i = 0; i < flips; ++i) b[rnd.below(b.size())] = static_cast<unsigned char>(rnd.next());
        if (openAndReadAll(b)) ++opened;
    }
    EXPECT_GT(opened, 0);  // flips inside the data leave a readable dictionary
}
