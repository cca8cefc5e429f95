// FileSystem: the facade over the platform layer's file services.
#include <nura/common/io/filesystem.h>

#include "common/io/io_internal.h"

#include <nura/common/exceptions/exception.h>
#include "common/platform/file.h"

#include <string>
#include <vector>

namespace NURA { namespace Common { namespace IO {

namespace PF = Platform::File;

FileSystem::FileSystem() = default;
FileSystem::~FileSystem() = default;

FileSystem::FileStreamPtr FileSystem::createFileStream(const BasicString<char>& name, FileStream::FileAccess access,
                                                       FileStream::FileMode mode) {
    // The shared pointer owns the closed stream first, so a failed open frees it.
    FileStreamPtr stream(new (getAllocator()) FileStream());
    stream->open(name, access, mode);
    return stream;
}

// The file is opened read-only with FMODE_OPEN. createNewFile and appendFile instead ask for
// read-write access with FMODE_CREATENEW and FMODE_APPEND.
FileSystem::FileStreamPtr FileSystem::openFile(const BasicString<char>& name) {
    return createFileStream(name, FileStream::FACCESS_READ, FileStream::FMODE_OPEN);
}

FileSystem::FileStreamPtr FileSystem::createNewFile(const BasicString<char>& name) {
    return createFileStream(name, FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATENEW);
}

FileSystem::FileStreamPtr FileSystem::appendFile(const BasicString<char>& name) {
    return createFileStream(name, FileStream::FACCESS_READWRITE, FileStream::FMODE_APPEND);
}

// Returns a read-write stream on a new, platform-named file and records its name in
// m_temporaryFiles.
FileSystem::FileStreamPtr FileSystem::createTemporaryFile() {
    FileStreamPtr stream(new (getAllocator()) FileStream());
    // An empty slot is added before the file exists, so growing the vector cannot fail once a file
    // is on disk. The slot is filled once the name has been copied, or popped on failure.
    m_temporaryFiles.push_back(BasicString<char>());
    std::string name;
    // Name and file come into being together: no other process can take the name
    // between choosing it and opening it.
    int fd = PF::createTemporary(name);
    // A negative descriptor means no file was made. The placeholder is removed so that the list
    // holds only names of files that were actually created.
    if (fd < 0) {
        m_temporaryFiles.pop_back();
        throw new IOException("FileSystem: Cannot create a temporary file");
    }
    BasicString<char> libraryName;
    // Copying into the library string may allocate and throw. The descriptor is closed and the new
    // file unlinked first, so a failure leaves neither a file nor a list entry behind.
    try {
        libraryName = name;
    } catch (...) {
        PF::close(fd);
        PF::unlink(name.c_str());
        m_temporaryFiles.pop_back();
        throw;
    }
    m_temporaryFiles.back() = libraryName;
    // The stream takes over the open descriptor instead of opening the name a second time.
    stream->adopt(fd, libraryName, FileStream::FACCESS_READWRITE, FileStream::FMODE_CREATE);
    return stream;
}

// Existence is judged by a read-only open, so a path that exists but cannot be opened for reading
// reports false.
bool FileSystem::existsFile(const BasicString<char>& name) {
    int fd = PF::open(name.c_str(), PF::ReadOnly, 0);
    if (fd < 0) return false;
    PF::close(fd);
    return true;
}

void FileSystem::deleteFile(const BasicString<char>& name) { PF::unlink(name.c_str()); }

BasicString<char> FileSystem::getFileName(const BasicString<char>& path) const {
    Platform::PathParts parts = Platform::splitPath(path.str());
    return BasicString<char>(parts.name + parts.extension);
}

BasicString<char> FileSystem::getFileNameWithoutExtension(const BasicString<char>& path) const {
    return BasicString<char>(Platform::splitPath(path.str()).name);
}

// The extension from splitPath keeps its separating character, since getFileName joins name and
// extension directly. The erase drops that character, so ".txt" becomes "txt", and a path with no
// extension gives an empty string.
BasicString<char> FileSystem::getFileExtension(const BasicString<char>& path) const {
    std::string extension = Platform::splitPath(path.str()).extension;
    if (!extension.empty()) extension.erase(0, 1);
    return BasicString<char>(extension);
}

// The drive and directory parts are joined, and the name and extension are dropped.
BasicString<char> FileSystem::getDirectoryName(const BasicString<char>& path) const {
    Platform::PathParts parts = Platform::splitPath(path.str());
    return BasicString<char>(parts.drive + parts.directory);
}

// Throws only when the platform cannot resolve the path. The exception text quotes the argument
// and names "path" as the faulty parameter.
BasicString<char> FileSystem::getFullPath(const BasicString<char>& path) const {
    std::string full;
    if (!PF::fullPath(path.str(), full)) {
        BasicString<char> text("FileSystem: Cannot build full path for an invalid path argument '");
        text += path;
        text += "'";
        throw new Exceptions::ArgumentException(text, "path");
    }
    return BasicString<char>(full);
}

void FileSystem::setCurrentWorkingDir(const BasicString<char>& dir) {
    // An empty name is ignored without error. Any other name the platform refuses throws
    // DirectoryNotFoundException carrying that name.
    if (dir.empty()) return;
    if (!PF::setWorkingDirectory(dir.c_str()))
        throw new DirectoryNotFoundException(
            "FileSystem: Cannot set current working directory to invalid directory name", dir);
}

BasicString<char> FileSystem::getCurrentWorkingDir() const {
    std::string dir;
    if (!PF::getWorkingDirectory(dir))
        throw new IOException("FileSystem: Cannot get current working directory - internal error ?");
    return BasicString<char>(dir);
}

void FileSystem::createDirectory(const BasicString<char>& dirName) {
    if (PF::makeDirectory(dirName.c_str())) return;
    // NotFound, NotDirectory and InvalidArgument become an ArgumentException on dirName. Exists
    // becomes a DirectoryExistsException that carries the name.
    switch (PF::lastError()) {
    case Platform::FileError::NotFound:
    case Platform::FileError::NotDirectory:
    case Platform::FileError::InvalidArgument:
        throw new Exceptions::ArgumentException("FileSystem: Directory name is malformed", "dirName");
    case Platform::FileError::Exists:
        throw new DirectoryExistsException("FileSystem: Cannot create the directory, it already exists", dirName);
    default: break;
    }
}

namespace {

// Empties `dir` depth first. Links are removed, never followed, so nothing
// outside the tree is touched. Failures surface when the directory itself is
// removed (it is then not empty).
void removeContents(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that cannot be listed is left as it is. The caller's removeDirectory then
    // reports it as not empty.
    if (!PF::listDirectory(dir.c_str(), names)) return;
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        // The no-follow test makes a link to a directory count as a file, so the link is unlinked
        // and its target kept.
        if (PF::isDirectoryNoFollow(path.c_str())) {
            removeContents(path);
            // Children are removed first, so the directory is empty when its own removal is tried.
            PF::removeDirectory(path.c_str());
        } else {
            PF::unlink(path.c_str());
        }
    }
}

}  // namespace

void FileSystem::deleteDirectory(const BasicString<char>& dirName, bool recursive) {
    // Because of the no-follow check, a link given as dirName is never emptied through. Only a
    // real directory has its contents removed before the final removal.
    if (recursive && PF::isDirectoryNoFollow(dirName.c_str())) removeContents(dirName.str());
    if (PF::removeDirectory(dirName.c_str())) return;
    // After removal fails, the platform error picks the exception: malformed-name errors give
    // ArgumentException, AccessDenied gives UnAuthorizedAccessException, and NotEmpty gives
    // DirectoryNotEmptyException carrying the name.
    switch (PF::lastError()) {
    case Platform::FileError::NotFound:
    case Platform::FileError::NotDirectory:
    case Platform::FileError::InvalidArgument:
        throw new Exceptions::ArgumentException("FileSystem: Directory name is malformed", "dirName");
    case Platform::FileError::AccessDenied:
        throw new Exceptions::UnAuthorizedAccessException(
            "FileSystem: Cannot delete directory because there is an opened file in the directory");
    case Platform::FileError::NotEmpty:
        throw new DirectoryNotEmptyException("FileSystem: Directory cannot be deleted because it is not empty",
                                             dirName);
    default: break;
    }
}

bool FileSystem::existsDirectory(const BasicString<char>& dirName) { return PF::isDirectory(dirName.c_str()); }

bool FileSystem::isSymbolicLink(const BasicString<char>& path) { return PF::isSymbolicLink(path.c_str()); }

bool FileSystem::isSameFile(const BasicString<char>& a, const BasicString<char>& b) {
    return PF::isSameFile(a.c_str(), b.c_str());
}

}}}  // namespace NURA::Common::IO
