// CallbackFileStream: a stream over a file handle of the host's FileIOCallback.
#include <nura/common/io/callbackfilestream.h>

#include "common/io/io_internal.h"

#include <nura/common/exceptions/exception.h>

namespace NURA { namespace Common { namespace Callback {

FileIOCallback::~FileIOCallback() = default;

namespace {
// Callback counts are 32-bit; larger transfers go in pieces.
const std::uint64_t kMaxChunk = 0x40000000u;
}  // namespace

// The handle is requested once here and replaced on every close. Whether the stream counts as open
// is always asked of the host.
CallbackFileStream::CallbackFileStream(const SharedPtr<FileIOCallback>& callback)
    : m_callback(callback),
      m_access(0),
      m_handle(0) {
    if (!m_callback)
        throw new Exceptions::ArgumentNullException("CallbackFileStream: The file callback cannot be NULL.",
                                                    "callback");
    m_handle = m_callback->createHandle();
}

CallbackFileStream::~CallbackFileStream() { close(); }

bool CallbackFileStream::isClosed() const { return !m_callback->isOpen(m_handle); }

// Any open file is closed first. Besides the two named codes, any negative result is an error and
// anything else is success. The name and access are stored only after success.
void CallbackFileStream::open(const BasicString<char>& name, IO::FileStream::FileAccess access) {
    if (!isClosed()) close();
    int result = m_callback->open(m_handle, name, access);
    if (result == FileIOCallback::OPEN_ACCESS_DENIED)
        throw new Exceptions::UnAuthorizedAccessException(
            "CallbackFileStream: Given path is a directory, or file is read-only, but an open-for-writing operation "
            "was attempted");
    if (result == FileIOCallback::OPEN_NOT_FOUND)
        throw new IO::FileNotFoundException("CallbackFileStream: File or path not found", name,
                                            m_callback->getFullPath(name));
    if (result < 0) throw new IO::IOException("CallbackFileStream: Unknown file open error");
    m_name = name;
    m_access = access;
}

// canRead and canWrite go by the access recorded at open, not by anything the host reports.
bool CallbackFileStream::canRead() const {
    // A write-only handle cannot be read, whatever the host would answer.
    return !isClosed() && (m_access == IO::FileStream::FACCESS_READ || m_access == IO::FileStream::FACCESS_READWRITE);
}

bool CallbackFileStream::canWrite() const {
    return !isClosed() && (m_access == IO::FileStream::FACCESS_READWRITE || m_access == IO::FileStream::FACCESS_WRITE);
}

// Seeking is allowed whenever the handle is open; the host can still refuse through the result of
// seek.
bool CallbackFileStream::canSeek() const { return !isClosed(); }

const BasicString<char>& CallbackFileStream::getName() const {
    if (isClosed())
        throw new Exceptions::InvalidStateException("CallbackFileStream: Try to get filename from a closed stream");
    return m_name;
}

std::uint64_t CallbackFileStream::getLength() const {
    if (isClosed())
        throw new Exceptions::InvalidStateException("CallbackFileStream: Try to get length of closed stream");
    return m_callback->getLength(m_handle);
}

std::uint64_t CallbackFileStream::getPosition() const {
    if (isClosed())
        throw new Exceptions::InvalidStateException("CallbackFileStream: Try to get position of closed stream.");
    return m_callback->getPosition(m_handle);
}

// Reads in pieces of at most kMaxChunk bytes, so each count fits the callback's unsigned int and
// its int result. A short piece means the end of data and stops the loop. Example: a count of
// 0xC0000000 needs three calls.
std::uint64_t CallbackFileStream::read(void* dst, std::uint64_t count) {
    if (isClosed()) throw new Exceptions::InvalidStateException("CallbackFileStream: Cannot read on closed streams.");
    if (!canRead())
        throw new Exceptions::NotSupportedException(
            "CallbackFileStream: Cannot read from the file. Not opened for reading.");
    if (dst == nullptr)
        throw new Exceptions::ArgumentNullException(
            "CallbackFileStream: The destination buffer in a read cannot be NULL.", "dstBuffer");
    char* out = static_cast<char*>(dst);
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t want = count - done < kMaxChunk ? count - done : kMaxChunk;
        const int got = m_callback->read(out + done, static_cast<unsigned int>(want), m_handle);
        if (got < 0) {
            // A failure is not a byte count; report it unless data came first.
            if (done > 0) break;
            throw new IO::IOException("CallbackFileStream: Unknown file read error");
        }
        // The clamp keeps a host that reports more than was asked from pushing done past count.
        done += static_cast<std::uint64_t>(got) < want ? static_cast<std::uint64_t>(got) : want;
        if (static_cast<std::uint64_t>(got) < want) break;
    }
    return done;
}

// Disk full throws. Any other negative result or short write returns with no error, after earlier
// pieces have already been written. A count of 0 calls nothing.
void CallbackFileStream::write(const void* src, std::uint64_t count) {
    if (isClosed()) throw new Exceptions::InvalidStateException("CallbackFileStream: Cannot write on closed streams.");
    if (!canWrite())
        throw new Exceptions::NotSupportedException(
            "CallbackFileStream: Cannot write to the file. Not opened for writing.");
    if (src == nullptr)
        throw new Exceptions::ArgumentNullException("CallbackFileStream: The source buffer in a write cannot be NULL.",
                                                    "srcBuffer");
    const char* in = static_cast<const char*>(src);
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t want = count - done < kMaxChunk ? count - done : kMaxChunk;
        const int put = m_callback->write(in + done, static_cast<unsigned int>(want), m_handle);
        if (put == FileIOCallback::WRITE_DISK_FULL)
            throw new IO::OutOfSpaceException("CallbackFileStream: Cannot write to file, disk full.");
        if (put < 0 || static_cast<std::uint64_t>(put) < want) return;
        // Reaching here means put is at least want, so the piece counts as written in full.
        done += want;
    }
}

std::uint64_t CallbackFileStream::seek(std::int64_t offset, SeekOrigin origin) {
    if (isClosed()) throw new Exceptions::InvalidStateException("CallbackFileStream: Cannot seek on closed streams.");
    if (!canSeek())
        throw new Exceptions::NotSupportedException(
            "CallbackFileStream: Cannot seek on the file. No random access to the file.");
    const std::int64_t result = m_callback->seek(offset, origin, m_handle);
    // Only this one negative code means out of range; every other negative value is reported as a
    // generic failure.
    if (result == FileIOCallback::SEEK_OUT_OF_RANGE)
        throw new Exceptions::ArgumentOutOfRangeException("FileStream: Offset seeks out of file range.", "offset");
    // A failed seek must not pass for a move to position 0.
    if (result < 0) throw new IO::IOException("CallbackFileStream: Unknown file seek error");
    return static_cast<std::uint64_t>(result);
}

// Returns the host handle and takes a fresh one, so the object can be opened again. Clearing the
// access makes canRead and canWrite false. A second call does nothing, which the destructor relies
// on.
void CallbackFileStream::close() {
    if (isClosed()) return;
    m_callback->close(m_handle);
    m_handle = m_callback->createHandle();
    m_name.clear();
    m_access = 0;
}

}}}  // namespace NURA::Common::Callback
