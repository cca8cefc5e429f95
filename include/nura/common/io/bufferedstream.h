#pragma once
// IO::BufferedStream: a read/write buffer in front of another stream, so that many
// small reads or writes become few large ones on the inner stream. The buffer
// holds either data read ahead or data not yet written, never both.
#include <nura/common/io/stream.h>
#include <nura/common/sharedptr.h>

namespace NURA { namespace Common { namespace IO {

class NURA_API BufferedStream : public Stream {
public:
    // Buffers `inner`, which the caller keeps owning (close() still closes it).
    BufferedStream(Stream* inner, unsigned int bufferSize);
    // Buffers `inner` and holds a reference to it until close.
    BufferedStream(const SharedPtr<Stream, SimpleReferenceCount>& inner, unsigned int bufferSize);
    ~BufferedStream() override;

    bool canRead() const override;
    bool canWrite() const override;
    bool canSeek() const override;
    bool isClosed() const override;
    // The inner stream's length, extended by buffered bytes not yet written past it.
    std::uint64_t getLength() const override;
    std::uint64_t getPosition() const override;
    const BasicString<char>& getName() const override;
    std::uint64_t read(void* dst, std::uint64_t count) override;
    void write(const void* src, std::uint64_t count) override;
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin) override;
    void flush() override;
    // Writes what is pending, closes the inner stream and lets go of it.
    void close() override;

    // Writes pending data, or gives back data read ahead, so that the inner stream
    // stands at this stream's position; empties the buffer.
    void clearBuffer();
    // As close(), but leaves the inner stream open.
    void releaseAndClose();

    Stream* getInnerStream() const { return m_inner; }
    unsigned int getBufferSize() const { return m_bufferSize; }

private:
    void init(unsigned int bufferSize);
    void release(bool closeInner);
    void requireOpen(const char* what) const;
    std::uint64_t windowStart() const;

    Stream* m_inner;
    SharedPtr<Stream, SimpleReferenceCount> m_owned;
    SharedPtr<Memory::Allocator> m_bufferAllocator;
    char* m_buffer;
    unsigned int m_bufferSize;
    unsigned int m_bufferPosition;
    unsigned int m_bufferFill;
    bool m_reading;
};

}}}  // namespace NURA::Common::IO
