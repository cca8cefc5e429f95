#pragma once
// Size-class free list ("FreeList"): small blocks cost one list pop or push, memory
// is taken from the parent allocator in chunks of about 16 KiB and never returned on
// its own (only releaseUnusedMemory and destruction give chunks back).
//
// Geometry (every block aligned to 16 bytes):
//   size class k = 1..63 serves payloads of up to 16k - 8 bytes; its element stride
//   is 16k bytes: an 8-byte back pointer to the chunk header, then the payload. A
//   request of s bytes takes class k = (s + 8) rounded up to 16, divided by 16, so
//   0..8 bytes -> class 1 (8-byte payload), 9..24 -> class 2, ..., 985..999 ->
//   class 63 (1000-byte payload). Class 0 is never used.
//   A chunk is a 24-byte header (next chunk, element count, class) followed by
//   n = (16384 - 24) / (16k) elements; the first payload sits 32 bytes into the
//   chunk, so payloads are 16-aligned whenever the parent's blocks are.
//   A request of 1000 bytes or more is a large block: 16 bytes more are taken from
//   the parent and the back pointer before the payload holds 0.
//   Free elements are linked through the first word of their payload.
// The parent must hand out 16-byte aligned blocks (every allocator here does).
//
// Under AddressSanitizer the headers and free elements are poisoned, so overruns
// into a neighbour's header and use after free are reported.
//
// Not thread safe by itself: the library uses it inside ThreadSafeAllocWrapper.
#include <nura/common/compiler.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common { namespace Memory {

class NURA_API FreeListAllocator : public Allocator {
public:
    static constexpr unsigned int ClassCount = 64;
    static constexpr unsigned int Granularity = 16;
    static const unsigned int ChunkBytes = 16384;  // defined in the library: see export.h
    static constexpr unsigned int ChunkHeaderBytes = 24;
    static constexpr unsigned int ElementHeaderBytes = 8;
    static constexpr unsigned int LargeHeaderBytes = 16;
    // Requests of this many bytes or more go to the parent.
    static constexpr unsigned int LargeThreshold = Granularity * (ClassCount - 1) - ElementHeaderBytes;

    explicit FreeListAllocator(const SharedPtr<Allocator>& parent);
    ~FreeListAllocator() override;

    void* allocate(unsigned int size) override;
    void free(void* p) override;
    // Frees every chunk none of whose elements is in use; returns the bytes given
    // back to the parent (the whole size of each freed chunk).
    unsigned long long releaseUnusedMemory() override;

    const SharedPtr<Allocator>& getParent() const { return m_parent; }

    // Size class serving a request (0 for large blocks) and its payload capacity.
    static unsigned int sizeClassOf(unsigned int size) {
        return size >= LargeThreshold ? 0 : (size + ElementHeaderBytes + Granularity - 1) / Granularity;
    }
    static unsigned int payloadOf(unsigned int sizeClass) { return sizeClass * Granularity - ElementHeaderBytes; }
    static unsigned int elementsPerChunk(unsigned int sizeClass) {
        return (ChunkBytes - ChunkHeaderBytes) / (sizeClass * Granularity);
    }
    // Number of chunks currently held (for diagnostics and tests).
    unsigned int getChunkCount() const;

protected:
    // Batch moves between the free lists and a cache in front of them. takeFree
    // unlinks up to `count` free elements of class `sizeClass` (building chunks as
    // needed) into a list linked like the free lists, and answers how many it took
    // (fewer only when the parent refuses a chunk). giveFree links the list `first`
    // .. `last` back in front of that class's free list.
    unsigned int takeFree(unsigned int sizeClass, unsigned int count, void*& first);
    void giveFree(unsigned int sizeClass, void* first, void* last);
    // Size class of a small block handed out by this allocator; 0 for a large one.
    // Kept inside the library (hidden), so the caches call it directly.
    NURA_HIDDEN static unsigned int sizeClassOfBlock(const void* p);

private:
    struct Chunk;
    void* allocateLarge(unsigned int size);
    bool buildChunk(unsigned int sizeClass);

    void* m_heads[ClassCount];
    Chunk* m_chunks = nullptr;
    SharedPtr<Allocator> m_parent;
};

}}}  // namespace NURA::Common::Memory
