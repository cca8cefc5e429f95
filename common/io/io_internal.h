#pragma once
// Helpers shared by the stream implementations: buffers taken from an object's
// allocator and given back on every path, and the library's error log.
#include <nura/common/basicstring.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/sharedptr.h>

#include <cstdint>

namespace NURA { namespace Common { namespace IO {
class Stream;
namespace Detail {

// The allocator an object takes its buffers from: its own, or (for objects on the
// stack or inside others) the library's temporary allocator, or the process heap
// while the library is not initialised.
SharedPtr<Memory::Allocator> bufferAllocator(const Memory::MemoryManaged& owner);

// A block from `allocator`; OutOfMemoryException when it has none.
void* allocateOrThrow(Memory::Allocator& allocator, unsigned int size);

// A temporary buffer, given back when the scope ends (also by an exception).
class ScopedBuffer {
public:
    ScopedBuffer(const SharedPtr<Memory::Allocator>& allocator, unsigned int size)
        : m_allocator(allocator),
          m_data(static_cast<char*>(allocateOrThrow(*allocator, size))) {}
    ~ScopedBuffer() { m_allocator->free(m_data); }
    ScopedBuffer(const ScopedBuffer&) = delete;
    ScopedBuffer& operator=(const ScopedBuffer&) = delete;
    char* get() const { return m_data; }

private:
    SharedPtr<Memory::Allocator> m_allocator;
    char* m_data;
};

// Copies `count` bytes from `src` to `dst` through one 65535-byte buffer.
void copyStream(Stream* src, Stream* dst, std::uint64_t count, const SharedPtr<Memory::Allocator>& allocator);

// Decimal text of a number.
BasicString<char> decimal(std::uint64_t value);
BasicString<char> decimal(std::int64_t value);

}  // namespace Detail
}}}  // namespace NURA::Common::IO
