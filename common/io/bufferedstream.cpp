// BufferedStream: one buffer that holds either data read ahead or data not yet
// written. The inner stream stands at the window's start while writing and at its
// end while reading; clearBuffer() brings it to the logical position.
#include <nura/common/io/bufferedstream.h>

#include "common/io/io_internal.h"

#include <nura/common/exceptions/exception.h>

#include <cstring>

namespace NURA { namespace Common { namespace IO {

// This constructor leaves m_owned empty, so it takes no share of inner; the caller must keep inner
// alive. The stream starts in read mode with an empty buffer.
BufferedStream::BufferedStream(Stream* inner, unsigned int bufferSize)
    : m_inner(inner),
      m_buffer(nullptr),
      m_bufferSize(bufferSize),
      m_bufferPosition(0),
      m_bufferFill(0),
      m_reading(true) {
    init(bufferSize);
}

// m_owned keeps a reference to inner until release() resets it.
BufferedStream::BufferedStream(const SharedPtr<Stream, SimpleReferenceCount>& inner, unsigned int bufferSize)
    : m_inner(inner.get()),
      m_owned(inner),
      m_buffer(nullptr),
      m_bufferSize(bufferSize),
      m_bufferPosition(0),
      m_bufferFill(0),
      m_reading(true) {
    init(bufferSize);
}

// Both checks run before the allocation. If they throw, the constructor fails and the destructor
// never runs, so nothing is left to free.
void BufferedStream::init(unsigned int bufferSize) {
    if (m_inner == nullptr)
        throw new Exceptions::ArgumentNullException("BufferedStream: The inner stream cannot be NULL.", "inner");
    if (bufferSize == 0)
        throw new Exceptions::ArgumentOutOfRangeException("BufferedStream: The buffer size must be at least 1",
                                                          "bufferSize");
    m_bufferAllocator = Detail::bufferAllocator(*this);
    // The buffer is freed through this same allocator in the destructor.
    m_buffer = static_cast<char*>(Detail::allocateOrThrow(*m_bufferAllocator, bufferSize));
}

BufferedStream::~BufferedStream() {
    // A destructor must not throw: a failure to write pending data is dropped here;
    // callers who care call flush() or close() first.
    try {
        // close() writes any pending bytes and closes inner, so it must run before the buffer is
        // freed.
        close();
    } catch (Exceptions::Exception* e) {
        delete e;
        // release() was interrupted before it could detach, so the stream is marked closed by
        // hand.
        m_inner = nullptr;
        m_owned.reset();
    }
    if (m_buffer) m_bufferAllocator->free(m_buffer);
}

void BufferedStream::requireOpen(const char* what) const {
    if (m_inner == nullptr) throw new Exceptions::InvalidStateException(what);
}

// These four answer false after close instead of throwing.
bool BufferedStream::canRead() const { return m_inner != nullptr && m_inner->canRead(); }
bool BufferedStream::canWrite() const { return m_inner != nullptr && m_inner->canWrite(); }
bool BufferedStream::canSeek() const { return m_inner != nullptr && m_inner->canSeek(); }
bool BufferedStream::isClosed() const { return m_inner == nullptr || m_inner->isClosed(); }

const BasicString<char>& BufferedStream::getName() const {
    requireOpen("BufferedStream: Try to get name of a closed stream");
    return m_inner->getName();
}

// Gives the stream offset of m_buffer[0]. In read mode inner already stands past the read-ahead,
// so the fill is subtracted; in write mode inner has not moved past the pending bytes. Example:
// filling 4096 bytes from position 8192 leaves inner at 12288, and the window starts at 8192.
std::uint64_t BufferedStream::windowStart() const {
    const std::uint64_t inner = m_inner->getPosition();
    return m_reading ? inner - m_bufferFill : inner;
}

std::uint64_t BufferedStream::getLength() const {
    requireOpen("BufferedStream: Try to get length of a closed stream");
    const std::uint64_t length = m_inner->getLength();
    // In read mode the buffer only mirrors data that is already in inner, so it cannot extend the
    // length.
    if (m_reading || m_bufferFill == 0) return length;
    // Pending bytes may reach past the inner stream's end; the stream's length is
    // what a reader will find after the next flush.
    const std::uint64_t pendingEnd = m_inner->getPosition() + m_bufferFill;
    return pendingEnd > length ? pendingEnd : length;
}

std::uint64_t BufferedStream::getPosition() const {
    requireOpen("BufferedStream: Try to get position of a closed stream");
    return windowStart() + m_bufferPosition;
}

// Must run before any direct use of inner: seek, flush, close or a change of mode. A no-op on a
// detached stream.
void BufferedStream::clearBuffer() {
    if (m_inner == nullptr) return;
    if (!m_reading) {
        // The whole fill is written, not just up to the cursor, so bytes written before a backward
        // seek are not lost.
        if (m_bufferFill > 0) m_inner->write(m_buffer, m_bufferFill);
        // After a seek back inside the pending data the logical position lies
        // before the written end; the inner stream must follow it.
        if (m_bufferPosition != m_bufferFill)
            m_inner->seek(static_cast<std::int64_t>(m_bufferPosition) - static_cast<std::int64_t>(m_bufferFill),
                          SORIGIN_CURRENT);
    } else if (m_bufferPosition != m_bufferFill) {
        // Unread read-ahead is given back to inner. Example: fill 4096 with cursor 100 seeks inner
        // by -3996.
        m_inner->seek(static_cast<std::int64_t>(m_bufferPosition) - static_cast<std::int64_t>(m_bufferFill),
                      SORIGIN_CURRENT);
    }
    m_bufferPosition = 0;
    m_bufferFill = 0;
}

// Returns fewer than count bytes only when inner returns 0; a partial refill does not stop the
// loop.
std::uint64_t BufferedStream::read(void* dst, std::uint64_t count) {
    requireOpen("BufferedStream: Cannot read on closed streams.");
    if (count == 0) return 0;
    if (dst == nullptr)
        throw new Exceptions::ArgumentNullException("BufferedStream: The destination buffer in a read cannot be NULL.",
                                                    "dstBuffer");
    if (!m_reading) {
        clearBuffer();
        m_reading = true;
    }
    char* out = static_cast<char*>(dst);
    std::uint64_t done = 0;
    while (done < count) {
        if (m_bufferPosition >= m_bufferFill) {
            std::uint64_t got = m_inner->read(m_buffer, m_bufferSize);
            m_bufferPosition = 0;
            // The clamp stops an inner stream that reports more than was asked from pushing
            // m_bufferFill past the buffer.
            m_bufferFill = static_cast<unsigned int>(got < m_bufferSize ? got : m_bufferSize);
            if (m_bufferFill == 0) break;
        }
        const unsigned int available = m_bufferFill - m_bufferPosition;
        const std::uint64_t remaining = count - done;
        const unsigned int n = remaining < available ? static_cast<unsigned int>(remaining) : available;
        std::memcpy(out + done, m_buffer + m_bufferPosition, n);
        m_bufferPosition += n;
        done += n;
    }
    return done;
}

// Bytes wait in the buffer and go to inner each time the buffer fills. Example: bufferSize 4,
// writing 10 bytes from empty makes two 4-byte writes and leaves 2 bytes pending.
void BufferedStream::write(const void* src, std::uint64_t count) {
    requireOpen("BufferedStream: Cannot write on closed streams.");
    if (count == 0) return;
    if (src == nullptr)
        throw new Exceptions::ArgumentNullException("BufferedStream: The source buffer in a write cannot be NULL.",
                                                    "srcBuffer");
    if (m_reading) {
        // Refuse here rather than fail at some later flush.
        if (!m_inner->canWrite())
            throw new Exceptions::NotSupportedException(
                "BufferedStream: Cannot write to the stream. Not opened for writing.");
        // Leaving read mode seeks inner back over the read-ahead, so writing starts where reading
        // stopped.
        clearBuffer();
        m_reading = false;
    }
    const char* in = static_cast<const char*>(src);
    std::uint64_t done = 0;
    while (done < count) {
        const unsigned int space = m_bufferSize - m_bufferPosition;
        const std::uint64_t remaining = count - done;
        const unsigned int n = remaining < space ? static_cast<unsigned int>(remaining) : space;
        std::memcpy(m_buffer + m_bufferPosition, in + done, n);
        m_bufferPosition += n;
        // The fill only grows, so overwriting inside pending data after a backward seek keeps the
        // bytes after the cursor.
        if (m_bufferPosition > m_bufferFill) m_bufferFill = m_bufferPosition;
        done += n;
        if (m_bufferPosition == m_bufferSize) {
            m_inner->write(m_buffer, m_bufferFill);
            m_bufferPosition = 0;
            m_bufferFill = 0;
        }
    }
}

// A target inside the buffered window only moves the cursor, with no I/O. Otherwise the buffer is
// emptied and the original offset and origin go to inner; this is valid for SORIGIN_CURRENT
// because clearBuffer leaves inner at the logical position. Example: window start 8192, fill 4096,
// seeking to 10000 sets the cursor to 1808.
std::uint64_t BufferedStream::seek(std::int64_t offset, SeekOrigin origin) {
    requireOpen("BufferedStream: Cannot seek on closed streams.");
    bool known = true;
    std::int64_t target = 0;
    switch (origin) {
    case SORIGIN_CURRENT: target = static_cast<std::int64_t>(getPosition()) + offset; break;
    case SORIGIN_END: target = static_cast<std::int64_t>(getLength()) + offset; break;
    case SORIGIN_BEGIN: target = offset; break;
    default: known = false; break;
    }
    if (known && target >= 0) {
        const std::uint64_t start = windowStart();
        const std::uint64_t t = static_cast<std::uint64_t>(target);
        // A target exactly at the window end fails the test and takes the path through inner.
        if (t >= start && t - start < m_bufferFill) {
            m_bufferPosition = static_cast<unsigned int>(t - start);
            return t;
        }
    }
    clearBuffer();
    m_inner->seek(offset, origin);
    return getPosition();
}

void BufferedStream::flush() {
    requireOpen("BufferedStream: Cannot flush on closed streams.");
    clearBuffer();
    m_inner->flush();
}

// If clearBuffer throws, m_inner is still set and the stream stays open.
void BufferedStream::release(bool closeInner) {
    if (m_inner == nullptr) return;
    clearBuffer();
    if (closeInner) m_inner->close();
    m_inner = nullptr;
    m_owned.reset();
    m_reading = true;
}

void BufferedStream::close() { release(true); }

// Pending bytes are written and inner is detached but not closed.
void BufferedStream::releaseAndClose() { release(false); }

}}}  // namespace NURA::Common::IO
