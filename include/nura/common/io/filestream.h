#pragma once
// IO::FileStream: a stream over a file on disk, opened by name with an access and
// an open mode. Other processes are not kept from writing the same file.
#include <nura/common/io/stream.h>

namespace NURA { namespace Common { namespace IO {

class FileSystem;

class NURA_API FileStream : public Stream {
public:
    enum FileAccess { FACCESS_READ = 1, FACCESS_READWRITE = 2, FACCESS_WRITE = 3 };
    enum FileMode {
        FMODE_OPEN = 1,         // open an existing file
        FMODE_APPEND = 2,       // open an existing file; every write goes to its end
        FMODE_CREATE = 3,       // create, or cut an existing file to length 0
        FMODE_CREATENEW = 4,    // create; fail with FileExistException if it exists
        FMODE_OPENORCREATE = 5  // open, creating a missing file
    };

    // A closed stream.
    FileStream();
    // Calls open(name, access, mode); its exceptions pass to the caller.
    FileStream(const BasicString<char>& name, FileAccess access, FileMode mode);
    ~FileStream() override;

    bool canRead() const override;
    bool canWrite() const override;
    bool canSeek() const override;
    bool isClosed() const override;
    std::uint64_t getLength() const override;
    std::uint64_t getPosition() const override;
    const BasicString<char>& getName() const override;
    std::uint64_t read(void* dst, std::uint64_t count) override;
    void write(const void* src, std::uint64_t count) override;
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin) override;
    // Commits the file's data to the device.
    void flush() override;
    void close() override;

    // Opens `name`; a stream that is already open is closed first. Throws
    // ArgumentOutOfRangeException (unknown access or mode), FileNotFoundException,
    // FileExistException, UnAuthorizedAccessException or IOException.
    virtual void open(const BasicString<char>& name, FileAccess access, FileMode mode);

    FileAccess getAccess() const { return m_access; }
    FileMode getMode() const { return m_mode; }

private:
    friend class FileSystem;
    // Takes over a descriptor that the platform layer already opened (temporary
    // files are created and opened in one atomic step).
    void adopt(int descriptor, const BasicString<char>& name, FileAccess access, FileMode mode);

    FileAccess m_access;
    FileMode m_mode;
    int m_descriptor;
    BasicString<char> m_name;
};

}}}  // namespace NURA::Common::IO
