/*
 * Tests a buffered stream layered over another stream, using a probe stream that counts the reads,
 * writes and seeks reaching the inner stream. A read-ahead must be given back before a write, and
 * seeks inside the buffered window must not touch the inner stream. Pending writes count toward
 * length and are written out before any read. A randomized run compares every operation against a
 * byte vector, over both a memory stream and a file. Ownership, closing, argument errors and a
 * read-only inner stream are checked last.
 */
#include "io_test_util.h"
#include "support/library_fixture.h"

#include <nura/common/io/bufferedstream.h>
#include <nura/common/io/filestream.h>
#include <nura/common/io/memorystream.h>

#include <algorithm>

using namespace NURA::Common;
using IO::BufferedStream;
using IO::Stream;
using iotest::thrown;

namespace {

// A memory stream that counts what is asked of it.
class ProbeStream : public Memory::MemoryStream {
public:
    ProbeStream() : MemoryStream("probe", 64) {}
    // The counters let a test tell whether a buffered call reached the inner stream or was served
    // from the buffer.
    std::uint64_t read(void* dst, std::uint64_t count) override {
        ++reads;
        return MemoryStream::read(dst, count);
    }
    void write(const void* src, std::uint64_t count) override {
        ++writes;
        MemoryStream::write(src, count);
    }
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin) override {
        ++seeks;
        return MemoryStream::seek(offset, origin);
    }
    int reads = 0, writes = 0, seeks = 0;
};

// Seeks to the start and sizes the string to the full length, then shrinks it to the count
// actually read.
std::string readAll(Stream& s) {
    s.seek(0, Stream::SORIGIN_BEGIN);
    std::string out(static_cast<std::size_t>(s.getLength()), '\0');
    out.resize(static_cast<std::size_t>(s.read(&out[0], out.size())));
    return out;
}

}  // namespace

class BufferedStreamTest : public nuratest::LibraryTest {};

TEST_F(BufferedStreamTest, WriteAfterReadAheadMovesInnerBack) {
    ProbeStream inner;
    inner.write("0123456789abcdef", 16);
    inner.seek(0, Stream::SORIGIN_BEGIN);
    BufferedStream b(&inner, 8);
    char two[2];
    EXPECT_EQ(b.read(two, 2), 2u);
    // A two-byte read fills the whole 8-byte buffer, so the inner stream is already at 8.
    EXPECT_EQ(inner.getPosition(), 8u);  // read ahead a whole buffer
    EXPECT_EQ(b.getPosition(), 2u);
    // The write lands at logical position 2, so the inner stream must first move back from 8 to 2;
    // otherwise XY would land at offset 8.
    b.write("XY", 2);
    EXPECT_EQ(inner.getPosition(), 2u);  // given back before writing
    b.flush();
    EXPECT_EQ(readAll(inner), "01XY456789abcdef");
}

TEST_F(BufferedStreamTest, SeekInsideWindowLeavesInnerAlone) {
    ProbeStream inner;
    inner.write("0123456789abcdef", 16);
    inner.seek(0, Stream::SORIGIN_BEGIN);
    BufferedStream b(&inner, 8);
    char c;
    b.read(&c, 1);
    // Snapshot taken after the first read has filled the window [0, 8).
    const int seeks = inner.seeks, reads = inner.reads;
    // Both 6 and 6 - 4 = 2 lie inside the window, so neither seek nor the following read may reach
    // the inner stream.
    EXPECT_EQ(b.seek(6, Stream::SORIGIN_BEGIN), 6u);
    EXPECT_EQ(b.seek(-4, Stream::SORIGIN_CURRENT), 2u);
    b.read(&c, 1);
    EXPECT_EQ(c, '2');
    EXPECT_EQ(inner.seeks, seeks);
    EXPECT_EQ(inner.reads, reads);
    // Outside the window the inner stream moves.
    EXPECT_EQ(b.seek(12, Stream::SORIGIN_BEGIN), 12u);
    EXPECT_GT(inner.seeks, seeks);
    b.read(&c, 1);
    EXPECT_EQ(c, 'c');
}

TEST_F(BufferedStreamTest, SeekBackInsidePendingWritesThenRead) {
    ProbeStream inner;
    BufferedStream b(&inner, 32);
    // The 32-byte buffer holds all 10 bytes, so nothing reaches the inner stream yet.
    b.write("abcdefghij", 10);
    EXPECT_EQ(inner.writes, 0);
    EXPECT_EQ(b.getLength(), 10u);  // pending bytes count
    EXPECT_EQ(b.seek(4, Stream::SORIGIN_BEGIN), 4u);
    b.write("XY", 2);
    char rest[8] = {};
    // Switching to reading writes everything and continues at the logical position.
    EXPECT_EQ(b.read(rest, 8), 4u);
    EXPECT_EQ(std::string(rest, 4), "ghij");
    EXPECT_EQ(readAll(inner), "abcdXYghij");
}

TEST_F(BufferedStreamTest, SeekToEndWithPendingDataAppends) {
    ProbeStream inner;
    BufferedStream b(&inner, 32);
    b.write("12345", 5);
    // The end is 5 because pending bytes count toward length before they are written.
    EXPECT_EQ(b.seek(0, Stream::SORIGIN_END), 5u);
    b.write("678", 3);
    b.flush();
    EXPECT_EQ(readAll(inner), "12345678");
}

// Random reads, writes and seeks of all sizes around the buffer size, against a
// byte vector; over a memory stream and over a file.
TEST_F(BufferedStreamTest, MatchesByteVectorModel) {
    const std::string dir = nuratest::scratchDirectory("buffered");
    for (int innerKind = 0; innerKind < 2; ++innerKind) {
        for (unsigned int bufferSize : {1u, 5u, 16u, 100u}) {
            iotest::Random rnd(bufferSize * 10 + innerKind);
            Memory::MemoryStream memory("m", 7);
            IO::FileStream file;
            Stream* inner = &memory;
            if (innerKind == 1) {
                file.open((dir + "/model.bin").c_str(), IO::FileStream::FACCESS_READWRITE,
                          IO::FileStream::FMODE_CREATE);
                inner = &file;
            }
            BufferedStream b(inner, bufferSize);
            std::vector<unsigned char> model;
            std::size_t pos = 0;
            for (int step = 0; step < 1500; ++step) {
                // op 0 writes, 1 reads, 2 seeks, and 3 flushes one time in four.
                const int op = static_cast<int>(rnd.below(4));
                if (op == 0) {
                    // Sizes run up to 2 * bufferSize + 2, so transfers are smaller than, equal to
                    // and larger than the buffer.
                    std::vector<unsigned char> data = rnd.bytes(rnd.below(2 * bufferSize + 3));
                    b.write(data.data(), data.size());
                    // A write past the end grows the model, while one inside it overwrites bytes
                    // in place.
                    if (model.size() < pos + data.size()) model.resize(pos + data.size());
                    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
                    pos += data.size();
                } else if (op == 1) {
                    std::size_t want = rnd.below(2 * bufferSize + 3);
                    // The extra byte keeps the vector non-empty when want is 0.
                    std::vector<unsigned char> got(want + 1);
                    std::size_t n = b.read(got.data(), want);
                    // Near the end a read returns only the bytes left between pos and the length.
                    ASSERT_EQ(n, std::min(want, model.size() - pos)) << bufferSize << " step " << step;
                    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                                           model.begin() + static_cast<std::ptrdiff_t>(pos)))
                        << bufferSize << " step " << step;
                    pos += n;
                } else if (op == 2) {
                    // One target in [0, size] is expressed through each of the three seek origins.
                    std::size_t target = rnd.below(model.size() + 1);
                    switch (rnd.below(3)) {
                    case 0: ASSERT_EQ(b.seek(static_cast<std::int64_t>(target), Stream::SORIGIN_BEGIN), target); break;
                    case 1:
                        ASSERT_EQ(b.seek(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(pos),
                                         Stream::SORIGIN_CURRENT),
                                  target);
                        break;
                    default:
                        ASSERT_EQ(b.seek(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(model.size()),
                                         Stream::SORIGIN_END),
                                  target);
                    }
                    pos = target;
                } else if (rnd.below(4) == 0) {
                    b.flush();
                }
                ASSERT_EQ(b.getPosition(), pos) << bufferSize << " step " << step;
                ASSERT_EQ(b.getLength(), model.size()) << bufferSize << " step " << step;
            }
            // Lets go of the inner stream without closing it, and the inner contents must then
            // equal the model.
            b.releaseAndClose();
            EXPECT_FALSE(inner->isClosed());
            std::string all = readAll(*inner);
            EXPECT_TRUE(std::equal(all.begin(), all.end(), model.begin(), model.end(),
                                   [](char x, unsigned char y) { return static_cast<unsigned char>(x) == y; }));
        }
    }
}

TEST_F(BufferedStreamTest, OwnershipCloseAndArguments) {
    SharedPtr<Stream, SimpleReferenceCount> owned(new (Library::getTempAlloc()) Memory::MemoryStream("owned", 16));
    {
        BufferedStream b(owned, 4);
        // The buffered stream holds the second reference to the owned stream.
        EXPECT_EQ(owned.useCount(), 2u);
        EXPECT_EQ(b.getName().str(), "owned");
        b.write("abcdef", 6);
        b.close();  // writes, closes the inner stream, lets go of it
        EXPECT_TRUE(b.isClosed());
        EXPECT_EQ(owned.useCount(), 1u);
        EXPECT_TRUE(owned->isClosed());
        char c;
        EXPECT_EQ(thrown([&] { b.read(&c, 1); }),
                  "InvalidStateException: BufferedStream: Cannot read on closed streams.");
    }
    Memory::MemoryStream m("m", 16);
    // A zero buffer size is rejected, and so is a null inner stream below.
    EXPECT_EQ(thrown([&] { BufferedStream b(&m, 0); }),
              "ArgumentOutOfRangeException: BufferedStream: The buffer size must be at least 1");
    EXPECT_EQ(thrown([] { BufferedStream b(static_cast<Stream*>(nullptr), 16); }),
              "ArgumentNullException: BufferedStream: The inner stream cannot be NULL.");
    ProbeStream probe;
    {
        // The destructor writes what is pending (and closes the inner stream).
        BufferedStream b(&probe, 64);
        b.write("tail", 4);
        EXPECT_EQ(probe.writes, 0);
    }
    // The destructor's flush reaches the inner stream as exactly one write call.
    EXPECT_EQ(probe.writes, 1);
    EXPECT_TRUE(probe.isClosed());
}

TEST_F(BufferedStreamTest, ReadOnlyInnerRefusesWritesAtOnce) {
    const std::string dir = nuratest::scratchDirectory("buffered_ro");
    {
        IO::FileStream f((dir + "/ro").c_str(), IO::FileStream::FACCESS_WRITE, IO::FileStream::FMODE_CREATE);
        f.write("data", 4);
    }
    IO::FileStream f((dir + "/ro").c_str(), IO::FileStream::FACCESS_READ, IO::FileStream::FMODE_OPEN);
    BufferedStream b(&f, 16);
    // The write is refused at once, not later at flush time, while reading still works.
    EXPECT_EQ(thrown([&] { b.write("x", 1); }),
              "NotSupportedException: BufferedStream: Cannot write to the stream. Not opened for writing.");
    char back[4];
    EXPECT_EQ(b.read(back, 4), 4u);
}
