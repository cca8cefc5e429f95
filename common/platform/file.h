#pragma once
// The operating system's low-level file services, wrapped for the streams and the
// file system facade: descriptors with 64-bit offsets, directories, the working
// directory, path completion and atomic temporary files. Everything above this
// layer sees file errors only as FileError values, never as errno.
//
// Every path taken here may use '\\' as well as '/' to separate its parts (data
// written for the original platform names files so); a backslash is therefore
// never part of a file name.
#include <nura/common/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NURA { namespace Common { namespace Platform {

// Why a file call failed. Set by every call below that reports failure and read
// with File::lastError() on the same thread before the next file call.
enum class FileError {
    None = 0,
    NotFound,         // the file or a path component does not exist
    AccessDenied,     // permissions, a read-only file system, or a busy object
    Exists,           // exclusive creation of an existing name
    IsDirectory,      // a directory where a file was expected
    NotDirectory,     // a file where a directory (or a path component) was expected
    InvalidArgument,  // a malformed or too long name, an out-of-range offset
    TooManyFiles,     // no descriptor left in the process or the system
    NoSpace,          // the device or the quota is full
    NotEmpty,         // a directory still holds entries
    Other
};

namespace File {

// Access of an opened descriptor.
enum Access { ReadOnly = 1, ReadWrite = 2, WriteOnly = 3 };

// Creation flags, combined with |.
enum OpenFlag : unsigned int {
    OpenAppend = 1u,    // every write goes to the current end of the file
    OpenCreate = 2u,    // create a missing file (permission read and write)
    OpenTruncate = 4u,  // cut an existing file to length 0
    OpenExclusive = 8u  // with OpenCreate: fail with Exists when the name exists
};

// Seek origins in the order of lseek.
enum Whence { FromBeginning = 0, FromCurrent = 1, FromEnd = 2 };

// The error of the last failed call of this layer on the calling thread.
NURA_API FileError lastError();

// Files are always opened in binary mode: no line-end translation and no end of
// file at a 0x1A byte. Paths are UTF-8 (UTF-16 towards Windows).

// Opens `path`; returns a descriptor (>= 0) or -1. A directory is refused with
// IsDirectory, as the runtime of the original platform did, even for reading.
NURA_API int open(const char* path, Access access, unsigned int flags);

// Reads up to `count` bytes, looping over short reads until `count` bytes or end
// of file; returns the bytes read, or -1 when the first read fails.
NURA_API std::int64_t read(int fd, void* dst, std::size_t count);

// Writes all `count` bytes unless an error stops it; returns the bytes written.
// When fewer than `count` were written lastError() says why.
NURA_API std::int64_t write(int fd, const void* src, std::size_t count);

// Moves the file offset; returns the new offset or -1 (InvalidArgument when the
// result would be negative).
NURA_API std::int64_t seek(int fd, std::int64_t offset, Whence whence);

// The current offset, or -1.
NURA_API std::int64_t tell(int fd);

// The file's length in bytes, or -1.
NURA_API std::int64_t length(int fd);

// Commits the file's data to the device; false on failure.
NURA_API bool sync(int fd);

// Closes the descriptor; false on failure (the descriptor is gone either way).
NURA_API bool close(int fd);

// Removes a file (not a directory); false on failure.
NURA_API bool unlink(const char* path);

// Creates a single directory level; false on failure.
NURA_API bool makeDirectory(const char* path);

// Removes an empty directory; false on failure.
NURA_API bool removeDirectory(const char* path);

// True when `path` names an existing directory (symbolic links are followed).
NURA_API bool isDirectory(const char* path);

// True when `path` names a directory itself, not a link to one; used by recursive
// removal, which must delete a link rather than what it points to.
NURA_API bool isDirectoryNoFollow(const char* path);

// True when `path` itself is a symbolic link (whether or not its target exists).
NURA_API bool isSymbolicLink(const char* path);

// True when both paths lead to one existing file (links followed): same device and
// inode, however differently they are spelled.
NURA_API bool isSameFile(const char* a, const char* b);

// Appends the names in a directory, without "." and ".."; false on failure.
NURA_API bool listDirectory(const char* path, std::vector<std::string>& names);

// The process's working directory; false on failure.
NURA_API bool getWorkingDirectory(std::string& dir);

// Changes the process's working directory; false on failure.
NURA_API bool setWorkingDirectory(const char* path);

// Makes `path` absolute and normalised without requiring that it exists:
// both '/' and '\\' separate, "." and ".." components are resolved, repeated
// separators collapse. A relative path is completed with the working directory.
// The rules are the system's (see PathStyle and completePath). False when the
// working directory cannot be read, the path has no valid root (a UNC path without
// its share) or the result is longer than 4095 characters.
NURA_API bool fullPath(const std::string& path, std::string& result);

// How paths are completed.
// Posix: a path with a drive letter ("c:\\a\\..\\b.txt") stays a drive path and
//   comes back with backslashes ("c:\\b.txt"), its drive's root as its base; every
//   other result is rooted at '/' and uses '/'.
// Windows: results use '\\'. Roots are a drive ("c:\\") or a UNC share
//   ("\\\\server\\share\\", which ".." never leaves); "c:x" is completed with the
//   working directory when that is on drive c:, else with c:'s root; "\\x" takes
//   the working directory's root.
enum class PathStyle { Posix, Windows };
#if defined(_WIN32)
constexpr PathStyle NativePathStyle = PathStyle::Windows;
#else
constexpr PathStyle NativePathStyle = PathStyle::Posix;
#endif

// fullPath's rules for a given style and working directory (an absolute path of
// that style), without asking the system.
NURA_API bool completePath(const std::string& path, const std::string& workingDirectory, PathStyle style,
                           std::string& result);

// Creates a new, empty file with a unique name in the system's temporary directory
// (POSIX: TMPDIR, else /tmp; Windows: GetTempPath) in one atomic step (exclusive
// creation, a new random name after a collision); returns the read-write
// descriptor and stores the name, or returns -1.
NURA_API int createTemporary(std::string& name);

}  // namespace File

// Splits a path into drive ("c:"), directory (with its trailing separator), file
// name without extension and extension (with its dot), the way the original
// platform's splitter does, accepting both separators: for "c:\\a\\b.txt" the
// parts are "c:", "\\a\\", "b", ".txt"; for "/x/archive.tar.gz" they are "",
// "/x/", "archive.tar", ".gz".
struct PathParts {
    std::string drive;
    std::string directory;
    std::string name;
    std::string extension;
};
NURA_API PathParts splitPath(const std::string& path);

}}}  // namespace NURA::Common::Platform
