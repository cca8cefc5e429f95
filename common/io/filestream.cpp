// FileStream over the platform layer's descriptors.
#include <nura/common/io/filestream.h>

#include "common/io/io_internal.h"

#include <nura/common/exceptions/exception.h>
#include "common/platform/file.h"

namespace NURA { namespace Common { namespace IO {

namespace PF = Platform::File;

namespace {

// Used only for exception text. When the platform cannot resolve the full path, the name is used
// as given.
BasicString<char> fullPathOf(const BasicString<char>& name) {
    std::string full;
    if (Platform::File::fullPath(name.str(), full)) return BasicString<char>(full);
    return name;
}

// The largest piece handed to the platform in one call (keeps 32-bit counts safe
// for any platform layer and bounds a single system call).
const std::uint64_t kMaxChunk = 0x40000000u;

}  // namespace

// A descriptor of -1 is the closed state that isClosed() tests.
FileStream::FileStream() : m_access(static_cast<FileAccess>(0)), m_mode(static_cast<FileMode>(0)), m_descriptor(-1) {}

// The delegated constructor has already finished, so if open() throws, ~FileStream still runs and
// finds the stream closed.
FileStream::FileStream(const BasicString<char>& name, FileAccess access, FileMode mode) : FileStream() {
    open(name, access, mode);
}

FileStream::~FileStream() { close(); }

// Access and mode are validated before close(), so a bad argument leaves the current file open.
// The old file is closed before the new open is tried, so a failed open leaves the object closed.
void FileStream::open(const BasicString<char>& name, FileAccess access, FileMode mode) {
    PF::Access platformAccess;
    switch (access) {
    case FACCESS_READ: platformAccess = PF::ReadOnly; break;
    case FACCESS_READWRITE: platformAccess = PF::ReadWrite; break;
    case FACCESS_WRITE: platformAccess = PF::WriteOnly; break;
    default: throw new Exceptions::ArgumentOutOfRangeException("FileStream: Unknown access mode", "fAccess");
    }
    unsigned int flags = 0;
    switch (mode) {
    case FMODE_OPEN: break;
    case FMODE_APPEND: flags = PF::OpenAppend; break;
    // FMODE_CREATE truncates an existing file. FMODE_CREATENEW fails with Exists if the file is
    // present. FMODE_OPENORCREATE keeps existing contents.
    case FMODE_CREATE: flags = PF::OpenCreate | PF::OpenTruncate; break;
    case FMODE_CREATENEW: flags = PF::OpenCreate | PF::OpenExclusive; break;
    case FMODE_OPENORCREATE: flags = PF::OpenCreate; break;
    default: throw new Exceptions::ArgumentOutOfRangeException("FileStream: Unknown file open mode", "fMode");
    }
    // Reopening must not leak the descriptor held so far.
    close();

    int fd = PF::open(name.c_str(), platformAccess, flags);
    if (fd < 0) {
        // The platform error code chooses the exception type; codes not listed become a generic
        // IOException.
        switch (PF::lastError()) {
        case Platform::FileError::NotFound:
            throw new FileNotFoundException("FileStream: File or path not found", name, fullPathOf(name));
        case Platform::FileError::AccessDenied:
        case Platform::FileError::IsDirectory:
            throw new Exceptions::UnAuthorizedAccessException(
                "FileStream: Given path is a directory, or file is read-only, but an open-for-writing operation "
                "was attempted");
        case Platform::FileError::Exists:
            throw new FileExistException(
                "FileStream: File has been opened with FMODE_CREATENEW but the file exists "
                "already",
                name, fullPathOf(name));
        case Platform::FileError::InvalidArgument:
        case Platform::FileError::NotDirectory:
            throw new FileNotFoundException("FileStream: File or path invalid", name, fullPathOf(name));
        case Platform::FileError::TooManyFiles: throw new IOException("FileStream: No more file descriptors available");
        default: throw new IOException("FileStream: Unknown error on open");
        }
    }
    adopt(fd, name, access, mode);
}

// Copying the name is the only step here that can throw. On failure the new descriptor is closed
// and the members stay untouched, so the object remains closed and nothing leaks.
void FileStream::adopt(int descriptor, const BasicString<char>& name, FileAccess access, FileMode mode) {
    try {
        m_name = name;
    } catch (...) {
        PF::close(descriptor);
        throw;
    }
    m_access = access;
    m_mode = mode;
    m_descriptor = descriptor;
}

bool FileStream::isClosed() const { return m_descriptor < 0; }

bool FileStream::canRead() const { return !isClosed() && (m_access == FACCESS_READ || m_access == FACCESS_READWRITE); }

bool FileStream::canWrite() const {
    return !isClosed() && (m_access == FACCESS_READWRITE || m_access == FACCESS_WRITE);
}

bool FileStream::canSeek() const { return !isClosed(); }

const BasicString<char>& FileStream::getName() const {
    if (isClosed()) throw new Exceptions::InvalidStateException("FileStream: Try to get filename from a closed stream");
    return m_name;
}

std::uint64_t FileStream::getLength() const {
    if (isClosed()) throw new Exceptions::InvalidStateException("FileStream: Try to get length of closed stream");
    // A negative length is the platform's error signal.
    std::int64_t length = PF::length(m_descriptor);
    if (length < 0) throw new IOException("FileStream: Unknown error on getting the file length");
    return static_cast<std::uint64_t>(length);
}

std::uint64_t FileStream::getPosition() const {
    if (isClosed()) throw new Exceptions::InvalidStateException("FileStream: Try to get position of closed stream.");
    std::int64_t position = PF::tell(m_descriptor);
    if (position < 0) throw new IOException("FileStream: Unknown error on getting the file position");
    return static_cast<std::uint64_t>(position);
}

// Reads in pieces of at most 2^30 bytes, and a short piece ends the read at end of file. An error
// after some data returns the count so far; only an error before any data throws. Example: a count
// of 3 GiB takes three calls unless one comes back short.
std::uint64_t FileStream::read(void* dst, std::uint64_t count) {
    if (isClosed()) throw new Exceptions::InvalidStateException("FileStream: Cannot read on closed streams.");
    if (!canRead())
        throw new Exceptions::NotSupportedException("FileStream: Cannot read from the file. Not opened for reading.");
    if (dst == nullptr)
        throw new Exceptions::ArgumentNullException("FileStream: The destination buffer in a read cannot be NULL.",
                                                    "dstBuffer");
    // The whole count is read (not only its low 32 bits), piece by piece.
    char* out = static_cast<char*>(dst);
    std::uint64_t done = 0;
    while (done < count) {
        std::uint64_t want = count - done < kMaxChunk ? count - done : kMaxChunk;
        std::int64_t got = PF::read(m_descriptor, out + done, static_cast<std::size_t>(want));
        if (got < 0) {
            if (done > 0) break;
            throw new IOException("FileStream: Unknown error on read");
        }
        done += static_cast<std::uint64_t>(got);
        if (static_cast<std::uint64_t>(got) < want) break;
    }
    return done;
}

void FileStream::write(const void* src, std::uint64_t count) {
    if (isClosed()) throw new Exceptions::InvalidStateException("FileStream: Cannot write on closed streams.");
    if (!canWrite())
        throw new Exceptions::NotSupportedException("FileStream: Cannot write to the file. Not opened for writing.");
    if (src == nullptr)
        throw new Exceptions::ArgumentNullException("FileStream: The source buffer in a write cannot be NULL.",
                                                    "srcBuffer");
    const char* in = static_cast<const char*>(src);
    std::uint64_t done = 0;
    while (done < count) {
        std::uint64_t want = count - done < kMaxChunk ? count - done : kMaxChunk;
        std::int64_t put = PF::write(m_descriptor, in + done, static_cast<std::size_t>(want));
        // A short or failed piece throws only for NoSpace; otherwise write returns with no error
        // and earlier pieces already written.
        if (put < static_cast<std::int64_t>(want)) {
            if (PF::lastError() == Platform::FileError::NoSpace)
                throw new OutOfSpaceException("FileStream: Cannot write to file, disk full.");
            return;
        }
        done += want;
    }
}

std::uint64_t FileStream::seek(std::int64_t offset, SeekOrigin origin) {
    if (isClosed()) throw new Exceptions::InvalidStateException("FileStream: Cannot seek on closed streams.");
    if (!canSeek())
        throw new Exceptions::NotSupportedException(
            "FileStream: Cannot seek on the file. No random access to the file.");
    PF::Whence whence;
    switch (origin) {
    case SORIGIN_CURRENT: whence = PF::FromCurrent; break;
    case SORIGIN_END: whence = PF::FromEnd; break;
    case SORIGIN_BEGIN: whence = PF::FromBeginning; break;
    // The message includes the numeric origin for any value outside the three known ones.
    default: {
        BasicString<char> text("FileStream: Unknown origin '");
        text += Detail::decimal(static_cast<std::int64_t>(origin));
        text += "' specified.";
        throw new Exceptions::ArgumentOutOfRangeException(text, "origin");
    }
    }
    std::int64_t position = PF::seek(m_descriptor, offset, whence);
    // Every negative result is reported as out of range, whatever the platform error was.
    if (position < 0)
        throw new Exceptions::ArgumentOutOfRangeException("FileStream: Offset seeks out of file range.", "offset");
    return static_cast<std::uint64_t>(position);
}

void FileStream::flush() {
    if (isClosed()) throw new Exceptions::InvalidStateException("FileStream: Cannot flush on closed streams.");
    // Unlike BufferedStream::flush, this asks the platform to sync the descriptor, and a failed
    // sync throws.
    if (!PF::sync(m_descriptor)) throw new IOException("FileStream: Unknown error on flush");
}

// The result of PF::close is not checked. Resetting the descriptor to -1 makes isClosed() true and
// lets open() be called again; a second call does nothing.
void FileStream::close() {
    if (isClosed()) return;
    PF::close(m_descriptor);
    m_descriptor = -1;
    m_name.clear();
    m_access = static_cast<FileAccess>(0);
}

}}}  // namespace NURA::Common::IO
