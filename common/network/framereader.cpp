// FrameReader: length-prefixed frames out of a byte stream delivered in pieces.
#include <nura/common/network/framereader.h>

#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>

#include <algorithm>

namespace NURA { namespace Common { namespace Network {

namespace {
// Payload streams grow in blocks of this size, so a frame never holds more than
// one block beyond what has arrived of it.
constexpr std::uint32_t BlockSize = 4096;
// A frame of more blocks is not kept for the next one.
constexpr std::size_t MaxRecycledBlocks = 16;
}  // namespace

FrameReader::FrameReader(std::uint32_t maxFrameLength, const SharedPtr<Memory::Allocator>& allocator)
    : m_allocator(allocator ? allocator : Library::getTempAlloc()),
      m_maxFrameLength(maxFrameLength) {}

FrameReader::~FrameReader() { delete m_frame; }

void FrameReader::reset() {
    delete m_frame;
    m_frame = nullptr;
    m_headerFill = 0;
    m_length = 0;
    m_received = 0;
    m_complete = false;
    m_failed = false;
    m_refusedLength = 0;
}

std::uint64_t FrameReader::getPendingBytes() const {
    if (m_complete) return 0;
    return m_headerFill + static_cast<std::uint64_t>(m_received);
}

IO::Stream* FrameReader::takeFrame() {
    if (!m_complete) return nullptr;
    IO::Stream* frame = m_frame;
    m_frame = nullptr;
    m_complete = false;
    m_headerFill = 0;
    m_length = 0;
    m_received = 0;
    frame->seek(0, IO::Stream::SORIGIN_BEGIN);
    return frame;
}

void FrameReader::recycle(IO::Stream* frame) {
    auto* stream = dynamic_cast<Memory::MemoryStream*>(frame);
    // A closed stream would need a new block and a large one would keep its long
    // list of blocks: they go, as any stranger does.
    if (m_frame || !stream || stream->getBlockSize() != BlockSize || stream->isClosed() ||
        stream->getBlockCount() > MaxRecycledBlocks) {
        delete frame;
        return;
    }
    stream->clear();
    m_frame = stream;
}

FrameReader::Status FrameReader::feed(const void* data, std::size_t size, std::size_t& consumed) {
    consumed = 0;
    if (m_failed) return FRAME_TOO_LONG;
    if (m_complete) return FRAME_COMPLETE;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    try {
        while (consumed < size) {
            if (m_headerFill < 4) {
                m_header[m_headerFill++] = bytes[consumed++];
                if (m_headerFill < 4) continue;
                m_length = (static_cast<std::uint32_t>(m_header[0]) << 24) |
                           (static_cast<std::uint32_t>(m_header[1]) << 16) |
                           (static_cast<std::uint32_t>(m_header[2]) << 8) | m_header[3];
                m_received = 0;
                if (m_length == 0) {
                    // An empty message: nothing to hand on, the next header follows.
                    ++m_emptyFrames;
                    m_headerFill = 0;
                    continue;
                }
                if (m_length > m_maxFrameLength) {
                    m_failed = true;
                    m_refusedLength = m_length;
                    return FRAME_TOO_LONG;
                }
                continue;
            }
            if (!m_frame) m_frame = new (m_allocator) Memory::MemoryStream("stream", BlockSize);
            const std::size_t take = std::min<std::size_t>(size - consumed, m_length - m_received);
            m_frame->write(bytes + consumed, take);
            consumed += take;
            m_received += static_cast<std::uint32_t>(take);
            if (m_received == m_length) {
                m_complete = true;
                return FRAME_COMPLETE;
            }
        }
    } catch (...) {
        reset();
        throw;
    }
    return NEED_MORE;
}

}}}  // namespace NURA::Common::Network
