#pragma once
// IO::FileSystem: the library's facade over the platform's file system. It makes
// FileStreams in the usual modes, tests and deletes files, splits and completes
// paths, and manages the working directory and directories. Every operation is
// virtual so that a host can put another file system (an archive, say) in its
// place; parsers that follow included files take a FileSystem*.
//
// Paths accept both '/' and '\\' (a backslash is never part of a file name).
// Windows-style paths split as they do there:
// for c:\a\b.txt the directory is c:\a\ and the file b.txt.
#include <nura/common/container/containers.h>
#include <nura/common/io/filestream.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/sharedptr.h>

namespace NURA { namespace Common { namespace IO {

class NURA_API FileSystem : public Memory::MemoryManaged {
public:
    typedef SharedPtr<FileStream, SimpleReferenceCount> FileStreamPtr;

    FileSystem();
    ~FileSystem() override;

    virtual bool canWrite() const { return true; }

    // The stream factories allocate from this object's allocator; the exceptions
    // of FileStream::open pass to the caller.
    virtual FileStreamPtr createFileStream(const BasicString<char>& name, FileStream::FileAccess access,
                                           FileStream::FileMode mode);
    // Read only; the file must exist.
    virtual FileStreamPtr openFile(const BasicString<char>& name);
    // Read and write; FileExistException when the file exists.
    virtual FileStreamPtr createNewFile(const BasicString<char>& name);
    // A new file with a unique name in the system's temporary directory, created
    // and opened (read and write) in one atomic step. Its name is remembered (see
    // getTemporaryFiles); the file is not deleted by the file system.
    virtual FileStreamPtr createTemporaryFile();
    // Read and write, every write at the end; the file must exist.
    virtual FileStreamPtr appendFile(const BasicString<char>& name);

    // True when `name` is an existing file that can be opened for reading.
    virtual bool existsFile(const BasicString<char>& name);
    // Removes the file; failures are ignored.
    virtual void deleteFile(const BasicString<char>& name);

    // c:\a\b.txt -> b.txt
    virtual BasicString<char> getFileName(const BasicString<char>& path) const;
    // c:\a\b.txt -> b
    virtual BasicString<char> getFileNameWithoutExtension(const BasicString<char>& path) const;
    // c:\a\b.txt -> txt; archive.tar.gz -> gz; README -> (empty)
    virtual BasicString<char> getFileExtension(const BasicString<char>& path) const;
    // An absolute, normalised path; the file need not exist. ArgumentException
    // when no such path can be made.
    virtual BasicString<char> getFullPath(const BasicString<char>& path) const;
    // c:\a\b.txt -> c:\a\ (drive and directory, with the trailing separator)
    virtual BasicString<char> getDirectoryName(const BasicString<char>& path) const;

    // An empty `dir` changes nothing. DirectoryNotFoundException on failure.
    virtual void setCurrentWorkingDir(const BasicString<char>& dir);
    virtual BasicString<char> getCurrentWorkingDir() const;

    // Creates one directory level. ArgumentException when a parent is missing or
    // the name is malformed; DirectoryExistsException when it exists.
    virtual void createDirectory(const BasicString<char>& dirName);
    // Removes the directory. With `recursive` false it must be empty
    // (DirectoryNotEmptyException otherwise); with `recursive` true everything in
    // it is deleted first (symbolic links are removed, never followed).
    virtual void deleteDirectory(const BasicString<char>& dirName, bool recursive);
    // True when `dirName` is an existing directory.
    virtual bool existsDirectory(const BasicString<char>& dirName);

    // True when `path` itself is a symbolic link (whether or not its target exists):
    // a writer that must stay inside a directory refuses to go through one.
    virtual bool isSymbolicLink(const BasicString<char>& path);
    // True when both names lead to one existing file (links followed).
    virtual bool isSameFile(const BasicString<char>& a, const BasicString<char>& b);

    // Names of the temporary files this object created, in creation order.
    const Container::List<BasicString<char>>& getTemporaryFiles() const { return m_temporaryFiles; }

private:
    Container::List<BasicString<char>> m_temporaryFiles;
};

}}}  // namespace NURA::Common::IO
