// The POSIX calls of the low-level file services (see platform/file.h).
#include "common/platform/filesystem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace NURA { namespace Common { namespace Platform {

namespace {

FileError mapErrno(int err) {
    switch (err) {
    case 0: return FileError::None;
    case ENOENT: return FileError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case ETXTBSY: return FileError::AccessDenied;
    case EEXIST: return FileError::Exists;
    case EISDIR: return FileError::IsDirectory;
    case ENOTDIR: return FileError::NotDirectory;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EOVERFLOW: return FileError::InvalidArgument;
    case EMFILE:
    case ENFILE: return FileError::TooManyFiles;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FileError::NoSpace;
    case ENOTEMPTY: return FileError::NotEmpty;
    default: return FileError::Other;
    }
}

void setError(int err) { FileSystem::setError(mapErrno(err)); }
void setError(FileError err) { FileSystem::setError(err); }

// Paths written for the original platform use backslashes; here both separate.
std::string native(const char* path) {
    std::string p(path ? path : "");
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

}  // namespace

namespace File {

// Access is mapped first, so an unknown access value fails with InvalidArgument before the flags
// or the path are looked at.
int open(const char* path, Access access, unsigned int flags) {
    // O_CLOEXEC keeps every descriptor opened here from passing into a program started with exec.
    int oflags = O_CLOEXEC;
    switch (access) {
    case ReadOnly: oflags |= O_RDONLY; break;
    case ReadWrite: oflags |= O_RDWR; break;
    case WriteOnly: oflags |= O_WRONLY; break;
    default: setError(FileError::InvalidArgument); return -1;
    }
    if (flags & OpenAppend) oflags |= O_APPEND;
    if (flags & OpenCreate) oflags |= O_CREAT;
    if (flags & OpenTruncate) oflags |= O_TRUNC;
    if (flags & OpenExclusive) oflags |= O_EXCL;
    // A null or empty path fails with NotFound without reaching the system.
    if (path == nullptr || *path == 0) {
        setError(FileError::NotFound);
        return -1;
    }
    int fd;
    // The call is repeated only while a signal interrupts it (EINTR). The mode 0666 matters only
    // when O_CREAT creates the file, and the process umask narrows it further.
    do {
        fd = ::open(native(path).c_str(), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        setError(errno);
        return -1;
    }
    // Reading a directory through a descriptor makes no sense to any caller and
    // the original runtime refused it; do the same.
    struct stat st;
    // When fstat itself fails, the descriptor is kept and returned as an opened file.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        setError(FileError::IsDirectory);
        return -1;
    }
    // Only open, read and write clear the error on success; the other calls below leave lastError
    // unchanged when they succeed.
    setError(FileError::None);
    return fd;
}

std::int64_t read(int fd, void* dst, std::size_t count) {
    char* out = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < count) {
        // Linux moves at most 0x7ffff000 bytes per call.
        std::size_t chunk = count - done;
        // Each system call asks for at most 1 GiB, so a 3 GiB request takes at least three reads.
        if (chunk > 0x40000000u) chunk = 0x40000000u;
        ssize_t n = ::read(fd, out + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(errno);
            // Once some bytes have arrived, a later failure returns their count instead of -1.
            // lastError then holds the cause, and the caller sees it from the count being short.
            return done == 0 ? -1 : static_cast<std::int64_t>(done);
        }
        // A zero return is end of file. The loop stops and the short count counts as success, with
        // the error set to None.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    setError(FileError::None);
    return static_cast<std::int64_t>(done);
}

std::int64_t write(int fd, const void* src, std::size_t count) {
    const char* in = static_cast<const char*>(src);
    std::size_t done = 0;
    while (done < count) {
        std::size_t chunk = count - done;
        if (chunk > 0x40000000u) chunk = 0x40000000u;
        ssize_t n = ::write(fd, in + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(errno);
            // The result is never -1: an error on the first write returns 0 with lastError set.
            return static_cast<std::int64_t>(done);
        }
        if (n == 0) {
            // A regular file accepts nothing more only when the device is full.
            setError(FileError::NoSpace);
            return static_cast<std::int64_t>(done);
        }
        done += static_cast<std::size_t>(n);
    }
    setError(FileError::None);
    return static_cast<std::int64_t>(done);
}

std::int64_t seek(int fd, std::int64_t offset, Whence whence) {
    // Any whence other than FromBeginning or FromCurrent is treated as FromEnd.
    int w = whence == FromBeginning ? SEEK_SET : whence == FromCurrent ? SEEK_CUR : SEEK_END;
    // lseek refuses a negative resulting offset with EINVAL, which mapErrno turns into
    // InvalidArgument.
    off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
    if (r < 0) {
        setError(errno);
        return -1;
    }
    return static_cast<std::int64_t>(r);
}

// A zero-byte seek from the current position reports the offset without moving it, and fails the
// way seek does.
std::int64_t tell(int fd) { return seek(fd, 0, FromCurrent); }

std::int64_t length(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        setError(errno);
        return -1;
    }
    // The size comes from fstat, so the file offset does not move.
    return static_cast<std::int64_t>(st.st_size);
}

bool sync(int fd) {
    if (::fsync(fd) != 0) {
        setError(errno);
        return false;
    }
    return true;
}

bool close(int fd) {
    // After EINTR the descriptor is already released on Linux; never retry.
    if (::close(fd) != 0) {
        setError(errno);
        return false;
    }
    return true;
}

bool unlink(const char* path) {
    if (::unlink(native(path).c_str()) != 0) {
        setError(errno);
        return false;
    }
    return true;
}

bool makeDirectory(const char* path) {
    // The mode 0777 is narrowed by the process umask.
    if (::mkdir(native(path).c_str(), 0777) != 0) {
        setError(errno);
        return false;
    }
    return true;
}

bool removeDirectory(const char* path) {
    if (::rmdir(native(path).c_str()) != 0) {
        // Linux answers EEXIST or ENOTEMPTY for a directory with entries.
        setError(errno == EEXIST ? ENOTEMPTY : errno);
        return false;
    }
    return true;
}

bool isDirectory(const char* path) {
    struct stat st;
    // stat follows links, so a link to a directory counts as one. Any failure, including a missing
    // path, just gives false and sets no error.
    return ::stat(native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isDirectoryNoFollow(const char* path) {
    struct stat st;
    // lstat looks at the link itself, so a link to a directory gives false here.
    return ::lstat(native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSymbolicLink(const char* path) {
    struct stat st;
    return ::lstat(native(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isSameFile(const char* a, const char* b) {
    struct stat sa, sb;
    // The second stat runs only when the first succeeds. Matching device and inode also joins hard
    // links to one file.
    return ::stat(native(a).c_str(), &sa) == 0 && ::stat(native(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool listDirectory(const char* path, std::vector<std::string>& names) {
    // Names are appended, so entries already in `names` stay. They come in the order readdir
    // returns them.
    DIR* dir = ::opendir(native(path).c_str());
    if (dir == nullptr) {
        setError(errno);
        return false;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): each call has its own directory stream
    while (struct dirent* entry = ::readdir(dir)) {
        const char* n = entry->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    return true;
}

bool getWorkingDirectory(std::string& dir) {
    std::vector<char> buffer(1024);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            dir.assign(buffer.data());
            return true;
        }
        // Only ERANGE, meaning the buffer is too small, causes a retry with twice the size, up to
        // 1 MiB. For a 3000-character directory, 1024 and 2048 fail and 4096 succeeds.
        if (errno != ERANGE || buffer.size() >= (1u << 20)) {
            setError(errno);
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool setWorkingDirectory(const char* path) {
    if (::chdir(native(path).c_str()) != 0) {
        setError(errno);
        return false;
    }
    return true;
}

int createTemporary(std::string& name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the library never changes the environment
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set, non-empty and an existing directory; otherwise /tmp is
    // used.
    std::string dir = (base != nullptr && *base != 0 && isDirectory(base)) ? base : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // mkostemp replaces the six X's. For example, TMPDIR="/var/tmp/" loses its trailing slash and
    // gives "/var/tmp/nura-XXXXXX".
    std::string pattern = dir + "/nura-XXXXXX";
    // mkostemp rewrites the template in place, so it gets a writable NUL-terminated copy instead
    // of the string's const buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    // mkostemp opens with O_CREAT | O_EXCL and retries names itself, so no other
    // process can slip in between choosing the name and creating the file.
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(errno);
        return -1;
    }
    // The buffer now holds the name mkostemp chose, and that name is returned to the caller.
    name.assign(buffer.data());
    return fd;
}

}  // namespace File

}}}  // namespace NURA::Common::Platform
