// The stream base: copy helpers and the shared buffer and log helpers.
#include <nura/common/io/stream.h>

#include "common/io/io_internal.h"

#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/memory/defaultallocator.h>

#include <cstdio>

namespace NURA { namespace Common { namespace IO {

namespace Detail {

// Picks the allocator for copy buffers: the stream's own allocator first, then the library's
// temporary allocator, then a default heap that lasts for the whole process.
SharedPtr<Memory::Allocator> bufferAllocator(const Memory::MemoryManaged& owner) {
    if (owner.getAllocator()) return owner.getAllocator();
    if (Library::getTempAlloc()) return Library::getTempAlloc();
    // Made once and never released, so stack streams work before initialisation.
    static SharedPtr<Memory::Allocator>* heap =
        new SharedPtr<Memory::Allocator>(new Memory::DefaultAllocator("StreamHeap"));
    return *heap;
}

void* allocateOrThrow(Memory::Allocator& allocator, unsigned int size) {
    void* p = allocator.allocate(size);
    // An allocation failure becomes an exception, so callers never receive a null buffer.
    if (p == nullptr) throw new Memory::OutOfMemoryException("Stream: Cannot allocate a buffer");
    return p;
}

void copyStream(Stream* src, Stream* dst, std::uint64_t count, const SharedPtr<Memory::Allocator>& allocator) {
    if (src == nullptr) throw new Exceptions::ArgumentNullException("Stream: The source stream cannot be NULL.", "src");
    if (dst == nullptr)
        throw new Exceptions::ArgumentNullException("Stream: The destination stream cannot be NULL.", "dst");
    // A zero count returns before any buffer is allocated.
    if (count == 0) return;
    // One buffer of COPY_BUFFER_SIZE bytes is reused for every chunk of the copy.
    ScopedBuffer buffer(allocator, Stream::COPY_BUFFER_SIZE);
    while (count > 0) {
        // Each pass asks for at most a full buffer, and the last pass asks only for the remainder.
        std::uint64_t want = count > Stream::COPY_BUFFER_SIZE ? Stream::COPY_BUFFER_SIZE : count;
        std::uint64_t got = src->read(buffer.get(), want);
        // Writing a full buffer after a short read would copy stale bytes; a
        // source that ends early is an error, not a silent short copy.
        if (got == 0 || got > want)
            throw new IOException("Stream: The source stream ended before all bytes were copied");
        dst->write(buffer.get(), got);
        // Count falls by the bytes actually read, so a short but nonzero read makes the loop run
        // again instead of ending the copy.
        count -= got;
    }
}

BasicString<char> decimal(std::uint64_t value) {
    char text[32];
    // Thirty-two bytes are enough, since the largest uint64 has 20 digits.
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    return BasicString<char>(text);
}

BasicString<char> decimal(std::int64_t value) {
    char text[32];
    // The most negative int64 takes 20 characters including its sign, which still fits.
    std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
    return BasicString<char>(text);
}

}  // namespace Detail

Stream::~Stream() = default;

// Copies count bytes starting at src's current position. If src runs out first, copyStream throws.
void Stream::writeFromStream(Stream* src, std::uint64_t count) {
    Detail::copyStream(src, this, count, Detail::bufferAllocator(*this));
}

void Stream::writeFromStream(Stream* src) {
    if (src == nullptr) throw new Exceptions::ArgumentNullException("Stream: The source stream cannot be NULL.", "src");
    // The whole-stream form rewinds the source and then copies getLength() bytes. A source that
    // yields fewer bytes than its reported length throws part way through.
    src->seek(0, SORIGIN_BEGIN);
    Detail::copyStream(src, this, src->getLength(), Detail::bufferAllocator(*this));
}

void Stream::readToStream(Stream* dst, std::uint64_t count) {
    Detail::copyStream(this, dst, count, Detail::bufferAllocator(*this));
}

void Stream::readToStream(Stream* dst) {
    if (dst == nullptr)
        throw new Exceptions::ArgumentNullException("Stream: The destination stream cannot be NULL.", "dst");
    // The same as writeFromStream(src), with this stream as the source: it rewinds itself and
    // copies its full reported length into dst.
    seek(0, SORIGIN_BEGIN);
    Detail::copyStream(this, dst, getLength(), Detail::bufferAllocator(*this));
}

}}}  // namespace NURA::Common::IO
