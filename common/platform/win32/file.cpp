// The Win32 calls of the low-level file services (see platform/file.h).
//
// Descriptors are the C runtime's low-level ones, always opened in binary mode
// (no CR LF translation, no end of file at 0x1A) and never inherited, with 64-bit
// offsets; directories, attributes and the working directory go to Win32 itself.
// Paths are UTF-8 here and UTF-16 towards the system, with '/' turned into '\\'.
// Win32 errors and the runtime's errno values are both mapped to FileError, the
// way the POSIX side maps errno.
#include "common/platform/filesystem.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "common/platform/win32/unicode.h"

namespace NURA { namespace Common { namespace Platform {

namespace {

// Maps a C runtime errno value to FileError. Several codes fold into one (EPERM, EROFS and EBUSY
// all give AccessDenied), 0 gives None, and any code not listed gives Other.
FileError mapErrno(int err) {
    switch (err) {
    case 0: return FileError::None;
    case ENOENT: return FileError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY: return FileError::AccessDenied;
    case EEXIST: return FileError::Exists;
    case EISDIR: return FileError::IsDirectory;
    case ENOTDIR: return FileError::NotDirectory;
    case EINVAL:
    case ENAMETOOLONG: return FileError::InvalidArgument;
    case EMFILE:
    case ENFILE: return FileError::TooManyFiles;
    case ENOSPC:
    case EFBIG: return FileError::NoSpace;
    case ENOTEMPTY: return FileError::NotEmpty;
    default: return FileError::Other;
    }
}

// Maps a GetLastError code to the same FileError values that mapErrno uses, so callers see one set
// of errors whichever layer failed. Missing drives, network names and a device that is not ready
// count as NotFound; sharing and lock violations count as AccessDenied.
FileError mapWin32(DWORD err) {
    switch (err) {
    case ERROR_SUCCESS: return FileError::None;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY: return FileError::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_BUSY: return FileError::AccessDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return FileError::Exists;
    case ERROR_DIRECTORY: return FileError::NotDirectory;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK: return FileError::InvalidArgument;
    case ERROR_TOO_MANY_OPEN_FILES: return FileError::TooManyFiles;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FileError::NoSpace;
    case ERROR_DIR_NOT_EMPTY: return FileError::NotEmpty;
    default: return FileError::Other;
    }
}

// Both record the mapped error through FileSystem::setError. setWin32Error must run right after
// the failing Win32 call, before any other call can change the thread's last error.
void setErrno(int err) { FileSystem::setError(mapErrno(err)); }
void setWin32Error() { FileSystem::setError(mapWin32(::GetLastError())); }

// The UTF-16 form of a path, with both separators as '\\'.
std::wstring native(const char* path) {
    // A null path is treated as the empty string, so the system call gets an empty name instead of
    // a null pointer.
    std::wstring p = Win32::toWide(path ? path : "");
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    return p;
}

DWORD attributesOf(const char* path) { return ::GetFileAttributesW(native(path).c_str()); }

bool isDirectoryAttribute(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// _wsopen_s returns its error code, so it is copied into errno; callers can then read errno
// whether the failure came from here or from another runtime call. _SH_DENYNO lets other opens of
// the same file share it. The permission argument matters only when _O_CREAT creates the file. The
// result is the descriptor, or -1 on failure.
int openNative(const std::wstring& path, int oflags) {
    int fd = -1;
    const errno_t err = ::_wsopen_s(&fd, path.c_str(), oflags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd;
}

// The runtime moves at most INT_MAX bytes per call.
constexpr std::size_t kChunk = 0x40000000u;

}  // namespace

namespace File {

// The access mode is checked before the path, so an unknown Access value gives InvalidArgument
// even when the path is empty. A null or empty path gives NotFound without calling the system.
// Each Open flag adds exactly one runtime flag, and success resets the error to None.
int open(const char* path, Access access, unsigned int flags) {
    int oflags = _O_BINARY | _O_NOINHERIT;
    switch (access) {
    case ReadOnly: oflags |= _O_RDONLY; break;
    case ReadWrite: oflags |= _O_RDWR; break;
    case WriteOnly: oflags |= _O_WRONLY; break;
    default: FileSystem::setError(FileError::InvalidArgument); return -1;
    }
    if (flags & OpenAppend) oflags |= _O_APPEND;
    if (flags & OpenCreate) oflags |= _O_CREAT;
    if (flags & OpenTruncate) oflags |= _O_TRUNC;
    if (flags & OpenExclusive) oflags |= _O_EXCL;
    if (path == nullptr || *path == 0) {
        FileSystem::setError(FileError::NotFound);
        return -1;
    }
    const std::wstring name = native(path);
    const int fd = openNative(name, oflags);
    if (fd < 0) {
        // errno is saved before GetFileAttributesW runs, so the directory check cannot change the
        // code that gets reported.
        const int err = errno;
        // The system refuses to open a directory as a file with "access denied";
        // report what it is, as the POSIX side does.
        if (err == EACCES && isDirectoryAttribute(::GetFileAttributesW(name.c_str())))
            FileSystem::setError(FileError::IsDirectory);
        else
            setErrno(err);
        return -1;
    }
    FileSystem::setError(FileError::None);
    return fd;
}

// Reads in chunks of at most kChunk (2^30 bytes), which stays below INT_MAX. For example, 3 GiB
// takes three calls of 1 GiB each. A zero return (end of file) stops the loop and returns the
// short count. An error before any byte returns -1; an error after some bytes returns that count,
// with the error still recorded.
std::int64_t read(int fd, void* dst, std::size_t count) {
    char* out = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = count - done < kChunk ? count - done : kChunk;
        const int n = ::_read(fd, out + done, static_cast<unsigned int>(chunk));
        if (n < 0) {
            setErrno(errno);
            return done == 0 ? -1 : static_cast<std::int64_t>(done);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    FileSystem::setError(FileError::None);
    return static_cast<std::int64_t>(done);
}

// Unlike read, a failure never returns -1. It returns the bytes already written, which may be 0,
// and the recorded error says why. A call that writes nothing is reported as NoSpace, which also
// keeps the loop from spinning.
std::int64_t write(int fd, const void* src, std::size_t count) {
    const char* in = static_cast<const char*>(src);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = count - done < kChunk ? count - done : kChunk;
        const int n = ::_write(fd, in + done, static_cast<unsigned int>(chunk));
        if (n < 0) {
            setErrno(errno);
            return static_cast<std::int64_t>(done);
        }
        if (n == 0) {
            FileSystem::setError(FileError::NoSpace);
            return static_cast<std::int64_t>(done);
        }
        done += static_cast<std::size_t>(n);
    }
    FileSystem::setError(FileError::None);
    return static_cast<std::int64_t>(done);
}

// Any whence other than FromBeginning or FromCurrent is treated as SEEK_END. On success the result
// is the new offset from the file's start, and the recorded error is left as it was.
std::int64_t seek(int fd, std::int64_t offset, Whence whence) {
    const int w = whence == FromBeginning ? SEEK_SET : whence == FromCurrent ? SEEK_CUR : SEEK_END;
    const __int64 r = ::_lseeki64(fd, offset, w);
    if (r < 0) {
        setErrno(errno);
        return -1;
    }
    return static_cast<std::int64_t>(r);
}

// Seeking by 0 from the current position returns the position without moving it.
std::int64_t tell(int fd) { return seek(fd, 0, FromCurrent); }

std::int64_t length(int fd) {
    const __int64 r = ::_filelengthi64(fd);
    if (r < 0) {
        setErrno(errno);
        return -1;
    }
    return static_cast<std::int64_t>(r);
}

// _commit flushes the descriptor's data to the disk. As with close, success leaves the recorded
// error unchanged.
bool sync(int fd) {
    if (::_commit(fd) != 0) {
        setErrno(errno);
        return false;
    }
    return true;
}

bool close(int fd) {
    if (::_close(fd) != 0) {
        setErrno(errno);
        return false;
    }
    return true;
}

// unlink, makeDirectory and removeDirectory call Win32 directly on the converted path and report
// failures from GetLastError.
bool unlink(const char* path) {
    if (!::DeleteFileW(native(path).c_str())) {
        setWin32Error();
        return false;
    }
    return true;
}

bool makeDirectory(const char* path) {
    if (!::CreateDirectoryW(native(path).c_str(), nullptr)) {
        setWin32Error();
        return false;
    }
    return true;
}

bool removeDirectory(const char* path) {
    if (!::RemoveDirectoryW(native(path).c_str())) {
        setWin32Error();
        return false;
    }
    return true;
}

bool isDirectory(const char* path) { return isDirectoryAttribute(attributesOf(path)); }

bool isDirectoryNoFollow(const char* path) {
    // A link or junction to a directory carries the directory attribute too; it is
    // a link, to be removed as one.
    const DWORD attributes = attributesOf(path);
    return isDirectoryAttribute(attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Any reparse point answers true, junctions included, not only symbolic links. A path that does
// not exist answers false.
bool isSymbolicLink(const char* path) {
    const DWORD attributes = attributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Each path is opened with no access rights and every share mode, so files that others hold open
// can still be queried. FILE_FLAG_BACKUP_SEMANTICS is required to open a directory. The handle is
// closed before the result is checked. Any failure returns false without recording an error.
bool isSameFile(const char* a, const char* b) {
    // The volume and the file index identify a file, as device and inode do.
    BY_HANDLE_FILE_INFORMATION info[2];
    const char* paths[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        HANDLE file = ::CreateFileW(native(paths[i]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const BOOL ok = ::GetFileInformationByHandle(file, &info[i]);
        ::CloseHandle(file);
        if (!ok) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

// Appends to `names` without clearing it, skipping "." and "..". An empty path lists ".", and the
// pattern always ends in "\*", for example "dir" becomes "dir\*".
bool listDirectory(const char* path, std::vector<std::string>& names) {
    std::wstring pattern = native(path);
    if (pattern.empty()) pattern = L".";
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        // A drive's root may hold no entries at all, not even "." and "..".
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        setWin32Error();
        return false;
    }
    do {
        const wchar_t* n = entry.cFileName;
        if (std::wcscmp(n, L".") == 0 || std::wcscmp(n, L"..") == 0) continue;
        names.push_back(Win32::fromWide(n, std::wcslen(n)));
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return true;
}

// GetCurrentDirectoryW returns the length without the terminator when the buffer fits, or the size
// it needs, terminator included, when it does not. So n < size means success. For example, a
// 300-character path first returns 301; after the resize it returns 300. The retries cover the
// directory changing to a longer one between calls.
bool getWorkingDirectory(std::string& dir) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), &buffer[0]);
        if (n == 0) {
            setWin32Error();
            return false;
        }
        if (n < buffer.size()) {
            dir = Win32::fromWide(buffer.data(), n);
            return true;
        }
        buffer.resize(n);  // the size it needs, with its terminator
    }
    FileSystem::setError(FileError::Other);
    return false;
}

bool setWorkingDirectory(const char* path) {
    if (!::SetCurrentDirectoryW(native(path).c_str())) {
        setWin32Error();
        return false;
    }
    return true;
}

int createTemporary(std::string& name) {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    // GetTempPathW returns the length without the terminator; a value above MAX_PATH means the
    // buffer was too small.
    if (n == 0 || n > MAX_PATH) {
        setWin32Error();
        return -1;
    }
    std::wstring dir(base, n);
    if (dir.back() != L'\\') dir += L'\\';
    // A random name, created exclusively: a name that exists (another process's
    // file, or one planted there) is never opened; another name is drawn instead.
    std::random_device device;
    // The seed mixes two random_device draws with the thread id, so threads that start together
    // draw different names.
    std::mt19937_64 generator((static_cast<unsigned long long>(device()) << 32) ^ device() ^
                              static_cast<unsigned long long>(::GetCurrentThreadId()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        static const wchar_t digits[] = L"0123456789abcdef";
        unsigned long long bits = generator();
        std::wstring candidate = dir + L"nura-";
        // Takes 12 hex digits from the low 48 bits, lowest nibble first. For example, bits ending
        // in 0x3a give "a3".
        for (int i = 0; i < 12; ++i, bits >>= 4) candidate += digits[bits & 15u];
        const int fd = openNative(candidate, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT);
        if (fd >= 0) {
            name = Win32::fromWide(candidate);
            return fd;
        }
        // Only a name clash is retried. Any other error stops at once, and 100 clashes in a row
        // give Exists.
        if (errno != EEXIST) {
            setErrno(errno);
            return -1;
        }
    }
    FileSystem::setError(FileError::Exists);
    return -1;
}

}  // namespace File

}}}  // namespace NURA::Common::Platform
