#pragma once
// Memory::MemoryStream: a growable in-memory stream made of equal blocks from the
// stream's allocator. Growth appends a block; stored bytes never move. Outgoing
// messages are built in one.
#include <nura/common/container/containers.h>
#include <nura/common/io/stream.h>

namespace NURA { namespace Common { namespace Memory {

class NURA_API MemoryStream : public IO::Stream {
public:
    // Opens the stream with one empty block. A block size of 0 is refused with
    // ArgumentOutOfRangeException.
    explicit MemoryStream(const BasicString<char>& name, unsigned int blockSize = 4096);
    ~MemoryStream() override;

    bool canRead() const override { return true; }
    bool canWrite() const override { return true; }
    bool canSeek() const override { return true; }
    bool isClosed() const override { return m_blocks.empty(); }
    std::uint64_t getLength() const override;
    std::uint64_t getPosition() const override;
    const BasicString<char>& getName() const override { return m_name; }
    std::uint64_t read(void* dst, std::uint64_t count) override;
    void write(const void* src, std::uint64_t count) override;
    // An origin other than the three known ones returns 0 and does not move.
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin) override;
    void flush() override {}
    // Gives every block back; the name stays.
    void close() override;

    // Closes, then starts again empty with one block.
    void open();
    // Empties the stream but keeps its first block, so that it can be filled again
    // without allocating (the other blocks go back).
    void clear();

    unsigned int getBlockSize() const { return m_blockSize; }
    std::size_t getBlockCount() const { return m_blocks.size(); }

private:
    char* newBlock();

    // Where the blocks come from (kept so they return there whatever happens to
    // the library's named allocators meanwhile).
    SharedPtr<Allocator> m_blockAllocator;
    Container::Vector<char*> m_blocks;
    unsigned int m_blockSize;
    std::size_t m_currentBlock;
    unsigned int m_blockOffset;
    unsigned int m_lastBlockUse;
    BasicString<char> m_name;
};

}}}  // namespace NURA::Common::Memory
