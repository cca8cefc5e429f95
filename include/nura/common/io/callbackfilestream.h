#pragma once
// Files reached through the host: Callback::FileIOCallback is the interface a host
// implements to give the library access to its own file storage (packed game
// archives, consoles' file services), and Callback::CallbackFileStream is the
// stream over one of its handles.
#include <nura/common/io/filestream.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/referencecounted.h>
#include <nura/common/sharedptr.h>

namespace NURA { namespace Common { namespace Callback {

class NURA_API FileIOCallback : public ReferenceCounted, public Memory::AllocatorCaptured {
public:
    // A value the callback hands out to identify one file.
    typedef unsigned int Handle;

    // Results of open().
    static constexpr int OPEN_NOT_FOUND = -1;
    static constexpr int OPEN_ACCESS_DENIED = -2;
    // Result of write() when the device is full.
    static constexpr int WRITE_DISK_FULL = -5;
    // Result of seek() for a target outside the file.
    static constexpr std::int64_t SEEK_OUT_OF_RANGE = -4;

    ~FileIOCallback() override;

    virtual bool isOpen(Handle handle) = 0;
    virtual Handle createHandle() = 0;
    // 0 or more: success; -1: file or path not found; -2: access denied; other
    // negative values: other failures.
    virtual int open(Handle& handle, const BasicString<char>& name, IO::FileStream::FileAccess access) = 0;
    virtual void close(Handle handle) = 0;
    virtual std::uint64_t getLength(Handle handle) = 0;
    // Bytes read, or a negative value on failure.
    virtual int read(void* dst, unsigned int count, Handle handle) = 0;
    // Bytes written; -5 when the device is full.
    virtual int write(const void* src, unsigned int count, Handle handle) = 0;
    virtual std::uint64_t getPosition(Handle handle) = 0;
    // The new position; -4 when the target is out of range, other negative values
    // on other failures.
    virtual std::int64_t seek(std::int64_t offset, IO::Stream::SeekOrigin origin, Handle handle) = 0;
    virtual BasicString<char> getFullPath(const BasicString<char>& name) = 0;
};

class NURA_API CallbackFileStream : public IO::Stream {
public:
    explicit CallbackFileStream(const SharedPtr<FileIOCallback>& callback);
    ~CallbackFileStream() override;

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
    void flush() override {}
    void close() override;

    // Opens `name` through the callback; an open stream is closed first.
    virtual void open(const BasicString<char>& name, IO::FileStream::FileAccess access);

    const SharedPtr<FileIOCallback>& getCallback() const { return m_callback; }

private:
    SharedPtr<FileIOCallback> m_callback;
    BasicString<char> m_name;
    int m_access;
    FileIOCallback::Handle m_handle;
};

}}}  // namespace NURA::Common::Callback
