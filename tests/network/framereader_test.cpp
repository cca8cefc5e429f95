// The frame assembler: frames cut anywhere, empty frames, frames over the limit,
// and memory that grows only with what has arrived.
#include <nura/common/io/memorystream.h>
#include <nura/common/io/stream.h>
#include <nura/common/network/framereader.h>

#include "support/library_fixture.h"
#include "support/wire_client.h"

#include <cstdlib>
#include <memory>

using namespace NURA::Common;
using Network::FrameReader;
using nuratest::Bytes;

namespace {

class FrameReaderTest : public nuratest::LibraryTest {};

// Byte i is seed + 7*i kept to its low 8 bits, so pattern(3, 1) gives {1, 8, 15}. Different seeds
// give different contents, so a payload mixed up with another frame's bytes fails the comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Feeds the pieces in order and collects every completed payload.
std::vector<Bytes> feedAll(FrameReader& reader, const std::vector<Bytes>& pieces) {
    // Returns the payloads in the order they completed. Empty frames produce no payload here; the
    // reader only counts them.
    std::vector<Bytes> frames;
    for (const Bytes& piece : pieces) {
        std::size_t at = 0;
        // One piece can hold several frames, and feed stops after each completed frame, so the
        // same piece is fed again from `at`. The guard caps this at 1000 rounds per piece, so a
        // reader that keeps reporting completion without consuming cannot hang the test.
        for (int guard = 0; guard < 1000; ++guard) {
            std::size_t used = 0;
            const FrameReader::Status status = reader.feed(piece.data() + at, piece.size() - at, used);
            at += used;
            if (status == FrameReader::FRAME_COMPLETE) {
                // The unique_ptr deletes each taken frame once its bytes are copied out.
                std::unique_ptr<IO::Stream> frame(reader.takeFrame());
                EXPECT_EQ(frame->getName(), "stream");
                frames.push_back(nuratest::streamBytes(*frame));
                continue;
            }
            // Any status other than a completed frame must be NEED_MORE, and only after every byte
            // of the piece has been used.
            EXPECT_EQ(status, FrameReader::NEED_MORE);
            EXPECT_EQ(at, piece.size());
            break;
        }
    }
    return frames;
}

}  // namespace

TEST_F(FrameReaderTest, FramesSplitAtEveryPosition) {
    // Three frames back to back, an empty one between them.
    const Bytes first = pattern(10, 1), third = pattern(300, 5);
    Bytes wire = nuratest::WireClient::frame(first);
    const Bytes empty = nuratest::WireClient::frame(Bytes{});
    wire.insert(wire.end(), empty.begin(), empty.end());
    const Bytes last = nuratest::WireClient::frame(third);
    wire.insert(wire.end(), last.begin(), last.end());

    // Split runs from 0 to the full size inclusive, so the first or the second piece can be empty
    // and every cut inside a header or a payload is tried.
    for (std::size_t split = 0; split <= wire.size(); ++split) {
        SCOPED_TRACE(split);
        FrameReader reader;
        const std::vector<Bytes> frames =
            feedAll(reader, {Bytes(wire.begin(), wire.begin() + split), Bytes(wire.begin() + split, wire.end())});
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], first);
        EXPECT_EQ(frames[1], third);
        EXPECT_EQ(reader.getEmptyFrameCount(), 1u);
        EXPECT_EQ(reader.getPendingBytes(), 0u);
    }

    // One byte at a time.
    std::vector<Bytes> single;
    for (std::uint8_t b : wire) single.push_back(Bytes{b});
    FrameReader reader;
    EXPECT_EQ(feedAll(reader, single), (std::vector<Bytes>{first, third}));
}

TEST_F(FrameReaderTest, TooLongFramesAreRefusedBeforeTakingMemory) {
    // With a limit of 100, the header 0,0,0,101 announces 101 bytes, read big-endian. The reader
    // consumes only those 4 header bytes, records the length it refused and takes no memory.
    FrameReader reader(100);
    const unsigned long long before = memory().allocations();
    const Bytes header = {0x00, 0x00, 0x00, 101, 1, 2, 3};
    std::size_t used = 0;
    EXPECT_EQ(reader.feed(header.data(), header.size(), used), FrameReader::FRAME_TOO_LONG);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(reader.getRefusedLength(), 101u);
    EXPECT_TRUE(reader.hasFailed());
    EXPECT_EQ(memory().allocations(), before);
    // The reader stays failed until it is reset.
    EXPECT_EQ(reader.feed(header.data() + 4, 3, used), FrameReader::FRAME_TOO_LONG);
    EXPECT_EQ(used, 0u);
    reader.reset();
    // A payload of exactly 100 bytes is accepted, so the limit is inclusive.
    const Bytes ok = nuratest::WireClient::frame(pattern(100, 3));
    EXPECT_EQ(feedAll(reader, {ok}), std::vector<Bytes>{pattern(100, 3)});

    FrameReader defaults;
    EXPECT_EQ(defaults.getMaxFrameLength(), 16u * 1024u * 1024u);
    // The largest length a 4-byte header can announce is refused under the 16 MiB default.
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(defaults.feed(huge.data(), huge.size(), used), FrameReader::FRAME_TOO_LONG);
}

// Counts the bytes it has handed out.
class ByteCountingAllocator : public Memory::Allocator {
public:
    ByteCountingAllocator() : Allocator("Counting") {}
    void* allocate(unsigned int size) override {
        // Asks malloc for 16 extra bytes, stores the size in the first 8 and returns the address
        // 16 bytes in. free steps back two words to find the size again, so inUse always equals
        // the bytes still handed out.
        unsigned long long* block = static_cast<unsigned long long*>(std::malloc(size + 16));
        if (!block) return nullptr;
        block[0] = size;
        inUse += size;
        return block + 2;
    }
    void free(void* p) override {
        if (!p) return;
        unsigned long long* block = static_cast<unsigned long long*>(p) - 2;
        inUse -= block[0];
        std::free(block);
    }
    unsigned long long inUse = 0;
};

TEST_F(FrameReaderTest, MemoryGrowsWithWhatArrived) {
    SharedPtr<ByteCountingAllocator> counting(new ByteCountingAllocator());
    FrameReader reader(FrameReader::DEFAULT_MAX_FRAME_LENGTH, counting);
    const unsigned long long before = counting->inUse;
    // A frame of 16 MiB announced, ten bytes of it here.
    const Bytes start = {0x01, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::size_t used = 0;
    EXPECT_EQ(reader.feed(start.data(), start.size(), used), FrameReader::NEED_MORE);
    EXPECT_EQ(reader.getPendingBytes(), 14u);
    EXPECT_LT(counting->inUse - before, 8u * 1024u);
    const Bytes more(100000, 0x55);
    EXPECT_EQ(reader.feed(more.data(), more.size(), used), FrameReader::NEED_MORE);
    EXPECT_LT(counting->inUse - before, 100000u + 8u * 1024u);
    // Dropping the partial frame gives its memory back.
    reader.reset();
    EXPECT_EQ(counting->inUse, before);
}

TEST_F(FrameReaderTest, ARecycledFrameHoldsTheNextOneWithoutNewMemory) {
    SharedPtr<ByteCountingAllocator> counting(new ByteCountingAllocator());
    FrameReader reader(FrameReader::DEFAULT_MAX_FRAME_LENGTH, counting);
    const Bytes large = pattern(10000, 3), small = pattern(5, 4);
    Bytes wire = nuratest::WireClient::frame(large);
    const Bytes next = nuratest::WireClient::frame(small);
    wire.insert(wire.end(), next.begin(), next.end());

    std::size_t used = 0;
    // Both frames arrive in one buffer; feed returns after the first, and `used` marks where the
    // second starts.
    ASSERT_EQ(reader.feed(wire.data(), wire.size(), used), FrameReader::FRAME_COMPLETE);
    IO::Stream* first = reader.takeFrame();
    EXPECT_EQ(nuratest::streamBytes(*first), large);
    reader.recycle(first);
    // Only the first block stays.
    const unsigned long long kept = counting->inUse;
    EXPECT_LT(kept, 8u * 1024u);
    std::size_t more = 0;
    ASSERT_EQ(reader.feed(wire.data() + used, wire.size() - used, more), FrameReader::FRAME_COMPLETE);
    // The recycled frame's block already holds 5 bytes, so the second frame needs no new
    // allocation and comes back as the same object.
    EXPECT_EQ(counting->inUse, kept);
    IO::Stream* second = reader.takeFrame();
    EXPECT_EQ(second, first);
    EXPECT_EQ(nuratest::streamBytes(*second), small);

    // A stream that is not one of the reader's, or a frame given back while the
    // next is under way, is deleted instead.
    reader.recycle(new (Library::getTempAlloc()) Memory::MemoryStream("other", 16));
    // The header announces 9 bytes and only 1 follows, so a frame is under way with 5 bytes
    // pending when the second frame is given back.
    const Bytes header = {0, 0, 0, 9, 1};
    ASSERT_EQ(reader.feed(header.data(), header.size(), more), FrameReader::NEED_MORE);
    reader.recycle(second);
    EXPECT_EQ(reader.getPendingBytes(), 5u);
    reader.reset();
    // After reset the counting allocator is back to zero, so no frame block outlives the reader's
    // reset, including the recycled first one.
    EXPECT_EQ(counting->inUse, 0u);
}
