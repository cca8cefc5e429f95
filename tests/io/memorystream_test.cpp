/*
 * Checks MemoryStream, which keeps its bytes in a chain of fixed-size blocks, through its public
 * stream calls. The tests cover block counts at block borders, seek range checks for each origin,
 * the closed state and reopening, and clear(). They also compare the stream with a plain byte
 * vector over random steps and check what happens when the allocator runs out of memory. Each test
 * builds its own stream inside the nuratest::LibraryTest fixture. Expected exceptions are compared
 * as "Type: message" text from iotest::thrown.
 */
#include "io_test_util.h"
#include "support/library_fixture.h"

#include <nura/common/io/memorystream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace NURA::Common;
using IO::Stream;
using iotest::thrown;
using Memory::MemoryStream;

// Adds nothing to the library fixture; it only groups these tests under one name.
class MemoryStreamTest : public nuratest::LibraryTest {};

TEST_F(MemoryStreamTest, BlockGeometryAtFullBlocks) {
    // Block size 4: eight bytes fill exactly two blocks, and no third block is added until a ninth
    // byte is written.
    MemoryStream s("m", 4);
    s.write("abcdefgh", 8);
    EXPECT_EQ(s.getBlockCount(), 2u);
    EXPECT_EQ(s.getPosition(), 8u);
    EXPECT_EQ(s.getLength(), 8u);
    // At the very end of a full last block the position stays in that block.
    EXPECT_EQ(s.seek(0, Stream::SORIGIN_END), 8u);
    EXPECT_EQ(s.getBlockCount(), 2u);
    // The ninth byte is the first that does not fit into the two full blocks, so a third block
    // appears and the length becomes 9.
    s.write("i", 1);
    EXPECT_EQ(s.getBlockCount(), 3u);
    EXPECT_EQ(s.getLength(), 9u);
    char back[9];
    EXPECT_EQ(s.seek(0, Stream::SORIGIN_BEGIN), 0u);
    // Asking for 100 bytes returns only the 9 stored, so the 9-byte buffer is never overrun.
    EXPECT_EQ(s.read(back, 100), 9u);
    EXPECT_EQ(std::string(back, 9), "abcdefghi");
    EXPECT_EQ(s.read(back, 1), 0u);
}

TEST_F(MemoryStreamTest, SeekBoundsAndOrigins) {
    MemoryStream s("m", 16);
    s.write("0123456789", 10);
    // With length 10 the valid positions are 0 through 10; 11 from the beginning, -1, and 1 past
    // the end all lie outside.
    EXPECT_EQ(thrown([&] { s.seek(11, Stream::SORIGIN_BEGIN); }),
              "ArgumentOutOfRangeException: Offset leads out of range of the stream");
    EXPECT_EQ(thrown([&] { s.seek(-1, Stream::SORIGIN_BEGIN); }),
              "ArgumentOutOfRangeException: Offset leads out of range of the stream");
    EXPECT_EQ(thrown([&] { s.seek(1, Stream::SORIGIN_END); }),
              "ArgumentOutOfRangeException: Offset leads out of range of the stream");
    // From position 10, adding INT64_MIN or INT64_MAX must be rejected rather than wrap around to
    // some position inside the stream.
    EXPECT_EQ(thrown([&] { s.seek(INT64_MIN, Stream::SORIGIN_CURRENT); }),
              "ArgumentOutOfRangeException: Offset leads out of range of the stream");
    EXPECT_EQ(thrown([&] { s.seek(INT64_MAX, Stream::SORIGIN_CURRENT); }),
              "ArgumentOutOfRangeException: Offset leads out of range of the stream");
    EXPECT_EQ(s.getPosition(), 10u);  // failed seeks leave the position alone
    // Length 10 minus 3 gives 7; then 7 plus 2 from the current position gives 9.
    EXPECT_EQ(s.seek(-3, Stream::SORIGIN_END), 7u);
    EXPECT_EQ(s.seek(2, Stream::SORIGIN_CURRENT), 9u);
    // An unknown origin answers 0 and does not move.
    EXPECT_EQ(s.seek(1, static_cast<Stream::SeekOrigin>(7)), 0u);
    EXPECT_EQ(s.getPosition(), 9u);
}

TEST_F(MemoryStreamTest, ClosedStreamAndReopen) {
    MemoryStream s("name", 8);
    s.write("xyz", 3);
    s.close();
    EXPECT_TRUE(s.isClosed());
    // The name survives close; only the data calls throw.
    EXPECT_EQ(s.getName().str(), "name");
    char c;
    EXPECT_EQ(thrown([&] { s.getLength(); }), "InvalidStateException: Try to get length of a closed MemoryStream");
    EXPECT_EQ(thrown([&] { s.getPosition(); }), "InvalidStateException: Try to get length of a closed MemoryStream");
    EXPECT_EQ(thrown([&] { s.read(&c, 1); }), "InvalidStateException: Try to read from a closed MemoryStream");
    EXPECT_EQ(thrown([&] { s.write(&c, 1); }), "InvalidStateException: Try to write to a closed MemoryStream");
    // Reopening starts with an empty stream: the three bytes written before close are gone.
    s.open();
    EXPECT_FALSE(s.isClosed());
    EXPECT_EQ(s.getLength(), 0u);
    // A block size of 0 is refused in the constructor.
    EXPECT_EQ(thrown([] { MemoryStream bad("b", 0); }),
              "ArgumentOutOfRangeException: MemoryStream: The block size must be at least 1");
}

TEST_F(MemoryStreamTest, ClearEmptiesTheStreamAndKeepsOneBlock) {
    MemoryStream s("c", 8);
    s.write("0123456789abcdefXYZ", 19);
    ASSERT_EQ(s.getBlockCount(), 3u);
    // 19 bytes at block size 8 used three blocks; clear drops all but one and resets length and
    // position.
    s.clear();
    EXPECT_EQ(s.getBlockCount(), 1u);
    EXPECT_EQ(s.getLength(), 0u);
    EXPECT_EQ(s.getPosition(), 0u);
    s.write("0123456789", 10);
    s.seek(0, Stream::SORIGIN_BEGIN);
    char back[10];
    ASSERT_EQ(s.read(back, 10), 10u);
    EXPECT_EQ(std::memcmp(back, "0123456789", 10), 0);
    // A closed stream is opened again.
    s.close();
    s.clear();
    EXPECT_FALSE(s.isClosed());
    EXPECT_EQ(s.getLength(), 0u);
}

// Random reads, writes and seeks against a plain byte vector, for block sizes
// small enough that nearly every operation crosses a block border.
TEST_F(MemoryStreamTest, MatchesByteVectorModel) {
    // Each block size seeds its own Random, so every size replays the same 3000 steps on every
    // run.
    for (unsigned int blockSize : {1u, 3u, 7u, 64u, 4096u}) {
        iotest::Random rnd(blockSize);
        MemoryStream s("model", blockSize);
        std::vector<unsigned char> model;
        std::size_t pos = 0;
        for (int step = 0; step < 3000; ++step) {
            const int op = static_cast<int>(rnd.below(3));
            if (op == 0) {
                // Lengths up to 3 * blockSize + 19 let one write span several block borders; a
                // length of 0 is possible too.
                std::vector<unsigned char> data = rnd.bytes(rnd.below(3 * blockSize + 20));
                s.write(data.data(), data.size());
                // A write at pos overwrites existing bytes and only grows the model when it runs
                // past the end, as the stream does.
                if (model.size() < pos + data.size()) model.resize(pos + data.size());
                std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
                pos += data.size();
            } else if (op == 1) {
                std::size_t want = rnd.below(3 * blockSize + 20);
                // One spare element keeps data() a valid pointer even when want is 0.
                std::vector<unsigned char> got(want + 1);
                std::size_t n = s.read(got.data(), want);
                // The stream must return the lesser of the request and the bytes left after pos;
                // at the end that is 0.
                std::size_t expect = std::min(want, model.size() - pos);
                ASSERT_EQ(n, expect) << "block size " << blockSize << " step " << step;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                                       model.begin() + static_cast<std::ptrdiff_t>(pos)));
                pos += n;
            } else {
                // target ranges over 0 through the length inclusive, so seeking exactly to the end
                // is covered.
                std::size_t target = rnd.below(model.size() + 1);
                ASSERT_EQ(s.seek(static_cast<std::int64_t>(target), Stream::SORIGIN_BEGIN), target);
                pos = target;
            }
            // Position and length are compared after every step, so a mismatch names the first
            // step that went wrong.
            ASSERT_EQ(s.getPosition(), pos);
            ASSERT_EQ(s.getLength(), model.size());
        }
    }
}

namespace {
// Gives `budget` blocks, then refuses until given more.
class BudgetAllocator : public Memory::Allocator {
public:
    BudgetAllocator() : Allocator("Budget") {}
    // Returns null once the budget is spent; live counts blocks handed out and not yet freed.
    void* allocate(unsigned int size) override {
        if (budget == 0) return nullptr;
        --budget;
        ++live;
        return std::malloc(size);
    }
    void free(void* p) override {
        if (p) --live;
        std::free(p);
    }
    int budget = 0;
    int live = 0;
};
}  // namespace

TEST_F(MemoryStreamTest, BlocksComeFromTheStreamsAllocatorAndFailureKeepsItConsistent) {
    BudgetAllocator* raw = new BudgetAllocator();
    SharedPtr<Memory::Allocator> allocator(raw);
    for (int budget = 1; budget <= 6; ++budget) {
        // Worked: budget 3 sets 4; the stream object and its first block take 2, leaving room for
        // 2 more blocks, so 3 blocks of 16 hold 48 bytes before the write fails. Budget 6 keeps 96
        // of the 100 bytes, which still needs one more block that fails.
        raw->budget = budget + 1;  // the stream object itself comes from it too
        MemoryStream* s = new (allocator) MemoryStream("budget", 16);
        // The stream object and its first block.
        EXPECT_EQ(raw->live, 2);
        std::vector<unsigned char> data = iotest::Random(static_cast<std::uint64_t>(budget)).bytes(100);
        // The failed allocation surfaces as OutOfMemoryException from write, not as a crash or a
        // short write count.
        const std::string failure = thrown([&] { s->write(data.data(), data.size()); });
        EXPECT_EQ(failure, "OutOfMemoryException: Stream: Cannot allocate a buffer") << budget;
        // Everything that fitted into the blocks it had is there, and readable.
        const std::uint64_t kept = static_cast<std::uint64_t>(budget) * 16;
        EXPECT_EQ(s->getLength(), kept);
        EXPECT_EQ(s->getPosition(), kept);
        std::vector<unsigned char> back(static_cast<std::size_t>(kept));
        s->seek(0, Stream::SORIGIN_BEGIN);
        EXPECT_EQ(s->read(back.data(), back.size()), kept);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        // With memory again the stream goes on where it stopped.
        raw->budget = 100;
        // Continues from position kept, so the finished stream holds all 100 bytes.
        s->write(data.data() + kept, data.size() - kept);
        EXPECT_EQ(s->getLength(), 100u);
        delete s;
        // Deleting the stream must hand every block and the object itself back to this allocator.
        EXPECT_EQ(raw->live, 0);
    }
}
