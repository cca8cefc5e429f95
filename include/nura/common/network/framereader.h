#pragma once
// FrameReader: collects length-prefixed frames (a 4-byte big-endian length, then
// the payload) from bytes as a TCP connection delivers them, in pieces of any
// size. Frames of length 0 are dropped (an empty message; the connection stays).
// A frame announcing more than the limit is refused before any memory is taken
// for it, and a payload never takes more memory than has arrived of it (plus one
// block of at most 4 KiB).
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

#include <cstddef>
#include <cstdint>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Memory {
class MemoryStream;
}
namespace Network {

class NURA_API FrameReader : public Memory::MemoryManaged {
public:
    static constexpr std::uint32_t DEFAULT_MAX_FRAME_LENGTH = 16u * 1024u * 1024u;

    enum Status {
        NEED_MORE,       // every byte given was used; no frame is complete
        FRAME_COMPLETE,  // a frame is complete: takeFrame(); bytes after it are not used yet
        FRAME_TOO_LONG   // a frame announced more than the limit; the reader stays failed
    };

    // Payload streams come from `allocator` (the library's temporary allocator
    // when none is given).
    explicit FrameReader(std::uint32_t maxFrameLength = DEFAULT_MAX_FRAME_LENGTH,
                         const SharedPtr<Memory::Allocator>& allocator = SharedPtr<Memory::Allocator>());
    ~FrameReader() override;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Uses bytes from `data` until a frame completes, the reader fails or the bytes
    // run out; `consumed` tells how many were used. Feed the rest again after
    // taking the frame. A memory failure throws as the streams do; the reader is
    // then reset.
    Status feed(const void* data, std::size_t size, std::size_t& consumed);

    // The completed frame's payload, positioned at its start (a Memory::MemoryStream
    // named "stream"; the caller deletes it or gives it back with recycle). Null
    // when no frame is complete.
    IO::Stream* takeFrame();
    // Takes back a frame that takeFrame gave out and is no longer used, so that its
    // memory holds the next frame: a connection that sends one small request after
    // another then allocates nothing per request. Deletes it when the reader has a
    // frame under way or the stream is not one of its own.
    void recycle(IO::Stream* frame);

    // Forgets a partial frame and a failure.
    void reset();

    bool hasFailed() const { return m_failed; }
    // The length the refused frame announced.
    std::uint32_t getRefusedLength() const { return m_refusedLength; }
    // Bytes of a frame (header included) received but not yet complete.
    std::uint64_t getPendingBytes() const;
    std::uint32_t getMaxFrameLength() const { return m_maxFrameLength; }
    void setMaxFrameLength(std::uint32_t length) { m_maxFrameLength = length; }
    // Frames of length 0 dropped so far.
    std::uint64_t getEmptyFrameCount() const { return m_emptyFrames; }

private:
    SharedPtr<Memory::Allocator> m_allocator;
    std::uint32_t m_maxFrameLength;
    unsigned char m_header[4] = {0, 0, 0, 0};
    std::uint32_t m_headerFill = 0;
    std::uint32_t m_length = 0;
    std::uint32_t m_received = 0;
    Memory::MemoryStream* m_frame = nullptr;
    bool m_complete = false;
    bool m_failed = false;
    std::uint32_t m_refusedLength = 0;
    std::uint64_t m_emptyFrames = 0;
};

}  // namespace Network
}}  // namespace NURA::Common
