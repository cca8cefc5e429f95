#pragma once
// IO::Stream: the library's one byte-stream interface. Files, memory, buffers in
// front of other streams, host file callbacks, dictionary sections and network
// streams all implement it. Positions, lengths and counts are unsigned 64-bit.
// Failures are thrown as pointers to Exceptions::Exception objects; the catcher
// deletes them.
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

#include <cstdint>

namespace NURA { namespace Common { namespace IO {

class NURA_API Stream : public Memory::MemoryManaged {
public:
    // Origins of seek(); the values are part of the interface.
    enum SeekOrigin {
        SORIGIN_CURRENT = 1,  // relative to the current position
        SORIGIN_END = 2,      // relative to the end
        SORIGIN_BEGIN = 3     // relative to the beginning
    };

    // Size of the buffer the copy helpers take from the stream's allocator.
    static constexpr unsigned int COPY_BUFFER_SIZE = 65535;

    Stream() = default;
    ~Stream() override;

    virtual bool canRead() const = 0;
    virtual bool canWrite() const = 0;
    virtual bool canSeek() const = 0;
    virtual bool isClosed() const = 0;
    virtual std::uint64_t getLength() const = 0;
    virtual std::uint64_t getPosition() const = 0;
    virtual const BasicString<char>& getName() const = 0;
    // Returns the bytes read; fewer than `count` (down to 0) at the end of the data.
    virtual std::uint64_t read(void* dst, std::uint64_t count) = 0;
    virtual void write(const void* src, std::uint64_t count) = 0;
    // Returns the new position.
    virtual std::uint64_t seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;

    // Copies `count` bytes from `src`'s current position to this stream's position.
    // Throws IO::IOException when `src` ends before `count` bytes were read.
    void writeFromStream(Stream* src, std::uint64_t count);
    // Seeks `src` to its beginning and copies all of it.
    void writeFromStream(Stream* src);
    // Copies `count` bytes from this stream's position to `dst`'s position.
    void readToStream(Stream* dst, std::uint64_t count);
    // Seeks this stream to its beginning and copies all of it to `dst`.
    void readToStream(Stream* dst);
};

}}}  // namespace NURA::Common::IO
