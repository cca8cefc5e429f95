// MemoryStream: equal blocks from the stream's allocator, appended as it grows.
#include <nura/common/io/memorystream.h>

#include "common/io/io_internal.h"

#include <nura/common/exceptions/exception.h>

#include <cstring>

namespace NURA { namespace Common { namespace Memory {

MemoryStream::MemoryStream(const BasicString<char>& name, unsigned int blockSize)
    : m_blockAllocator(IO::Detail::bufferAllocator(*this)),
      m_blockSize(blockSize),
      m_currentBlock(0),
      m_blockOffset(0),
      m_lastBlockUse(0),
      m_name(name) {
    // A zero block size throws before any block is taken. open() then allocates the first block,
    // so a new stream holds one empty block and has length 0.
    if (blockSize == 0)
        throw new Exceptions::ArgumentOutOfRangeException("MemoryStream: The block size must be at least 1",
                                                          "blockSize");
    open();
}

MemoryStream::~MemoryStream() { close(); }

char* MemoryStream::newBlock() {
    // Every block is exactly m_blockSize bytes, and an exhausted allocator surfaces as
    // OutOfMemoryException.
    return static_cast<char*>(IO::Detail::allocateOrThrow(*m_blockAllocator, m_blockSize));
}

void MemoryStream::open() {
    // close() first frees any blocks already held, so reopening discards the old content. The new
    // block is freed by hand if push_back throws, because the vector does not own it yet.
    close();
    m_blocks.reserve(4);
    char* block = newBlock();
    try {
        m_blocks.push_back(block);
    } catch (...) {
        m_blockAllocator->free(block);
        throw;
    }
}

// Keeps the first block, whose bytes are not zeroed, and frees the rest. Length and position both
// return to 0. A closed stream is reopened instead.
void MemoryStream::clear() {
    if (m_blocks.empty()) return open();
    for (std::size_t i = 1; i < m_blocks.size(); ++i) m_blockAllocator->free(m_blocks[i]);
    m_blocks.resize(1);
    m_currentBlock = 0;
    m_blockOffset = 0;
    m_lastBlockUse = 0;
}

void MemoryStream::close() {
    if (!m_blocks.empty()) {
        for (char* block : m_blocks) m_blockAllocator->free(block);
        m_blocks.clear();
    }
    m_currentBlock = 0;
    m_blockOffset = 0;
    m_lastBlockUse = 0;
}

std::uint64_t MemoryStream::getLength() const {
    if (isClosed()) throw new Exceptions::InvalidStateException("Try to get length of a closed MemoryStream");
    // Every block except the last is full, so the length is (blocks − 1) × blockSize plus the last
    // block's use. For example, three blocks of 4 with 2 used in the last give 10.
    return static_cast<std::uint64_t>(m_blocks.size() - 1) * m_blockSize + m_lastBlockUse;
}

std::uint64_t MemoryStream::getPosition() const {
    if (isClosed()) throw new Exceptions::InvalidStateException("Try to get length of a closed MemoryStream");
    return static_cast<std::uint64_t>(m_currentBlock) * m_blockSize + m_blockOffset;
}

// Copies forward until count bytes are done or the last block's used bytes run out. The copy in
// each block stops at the end of the data in the last block, or at the block end elsewhere. Fewer
// than count bytes come back at the end of the stream, and 0 when the position is already there.
std::uint64_t MemoryStream::read(void* dst, std::uint64_t count) {
    if (isClosed()) throw new Exceptions::InvalidStateException("Try to read from a closed MemoryStream");
    if (count == 0) return 0;
    if (dst == nullptr)
        throw new Exceptions::ArgumentNullException("MemoryStream: The destination buffer in a read cannot be NULL.",
                                                    "dstBuffer");
    char* out = static_cast<char*>(dst);
    std::uint64_t done = 0;
    const std::size_t last = m_blocks.size() - 1;
    for (;;) {
        const unsigned int end = m_currentBlock == last ? m_lastBlockUse : m_blockSize;
        const unsigned int available = end - m_blockOffset;
        const std::uint64_t remaining = count - done;
        const unsigned int n = remaining < available ? static_cast<unsigned int>(remaining) : available;
        std::memcpy(out + done, m_blocks[m_currentBlock] + m_blockOffset, n);
        done += n;
        m_blockOffset += n;
        if (done == count || m_currentBlock == last) break;
        ++m_currentBlock;
        m_blockOffset = 0;
    }
    return done;
}

// Overwrites from the current position and extends the length when the write passes the end. Trace
// with block size 4, an empty stream and 6 bytes: 4 bytes fill block 0 (length 4), a block is
// added with use 0 (length still 4), then 2 bytes go to block 1 (length 6).
void MemoryStream::write(const void* src, std::uint64_t count) {
    if (isClosed()) throw new Exceptions::InvalidStateException("Try to write to a closed MemoryStream");
    if (count == 0) return;
    if (src == nullptr)
        throw new Exceptions::ArgumentNullException("MemoryStream: The source buffer in a write cannot be NULL.",
                                                    "srcBuffer");
    const char* in = static_cast<const char*>(src);
    std::uint64_t done = 0;
    for (;;) {
        const unsigned int space = m_blockSize - m_blockOffset;
        const std::uint64_t remaining = count - done;
        const unsigned int n = remaining < space ? static_cast<unsigned int>(remaining) : space;
        std::memcpy(m_blocks[m_currentBlock] + m_blockOffset, in + done, n);
        done += n;
        m_blockOffset += n;
        // Keep the length right after every piece, so a failed allocation below
        // leaves a consistent stream holding what was written so far.
        if (m_currentBlock == m_blocks.size() - 1 && m_blockOffset > m_lastBlockUse) m_lastBlockUse = m_blockOffset;
        if (done == count) break;
        // A new block is needed only past the last one. Inside the stream, the next existing block
        // is overwritten instead.
        if (m_currentBlock == m_blocks.size() - 1) {
            char* block = newBlock();
            try {
                m_blocks.push_back(block);
            } catch (...) {
                m_blockAllocator->free(block);
                throw;
            }
            m_lastBlockUse = 0;
        }
        ++m_currentBlock;
        m_blockOffset = 0;
    }
}

// Accepts targets from 0 up to the length, so seeking past the end throws rather than growing the
// stream. An unknown origin returns 0 without moving.
std::uint64_t MemoryStream::seek(std::int64_t offset, SeekOrigin origin) {
    if (isClosed()) throw new Exceptions::InvalidStateException("Try to seek on a closed MemoryStream");
    std::uint64_t base;
    switch (origin) {
    case SORIGIN_CURRENT: base = getPosition(); break;
    case SORIGIN_END: base = getLength(); break;
    case SORIGIN_BEGIN: base = 0; break;
    default: return 0;
    }
    const std::uint64_t length = getLength();
    // target = base + offset, computed without signed overflow.
    bool inRange;
    std::uint64_t target;
    if (offset < 0) {
        // Negating offset + 1 first keeps the most negative int64 in range: −1 gives back 1, and
        // INT64_MIN gives 2^63.
        const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        inRange = back <= base;
        target = inRange ? base - back : 0;
    } else {
        const std::uint64_t forward = static_cast<std::uint64_t>(offset);
        // The test is written as base <= length − forward so the sum cannot wrap. For example,
        // base 6, length 8 and offset 3 give 6 > 5, which is out of range.
        inRange = forward <= length && base <= length - forward;
        target = inRange ? base + forward : 0;
    }
    if (!inRange)
        throw new Exceptions::ArgumentOutOfRangeException("Offset leads out of range of the stream", "offset");
    std::size_t block = static_cast<std::size_t>(target / m_blockSize);
    // A target at the very end of a full last block names a block that does not exist. With block
    // size 4 and length 8 in two blocks, target 8 gives block 2, which is clamped to block 1 at
    // offset 4.
    if (block >= m_blocks.size()) block = m_blocks.size() - 1;
    m_currentBlock = block;
    m_blockOffset = static_cast<unsigned int>(target - static_cast<std::uint64_t>(block) * m_blockSize);
    return target;
}

}}}  // namespace NURA::Common::Memory
