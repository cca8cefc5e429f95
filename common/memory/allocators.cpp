// The allocator kinds: process heap, size-class free list, thread-safe wrapper.
#include <nura/common/exceptions/exception.h>
#include <nura/common/memory/defaultallocator.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/memory/threadsafeallocator.h>
#include <nura/common/spinlock.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "common/memory/sanitizer.h"
#include "common/platform/system.h"

#ifdef NURA_ASAN
#include <sanitizer/asan_interface.h>
#define NURA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define NURA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without the sanitizer both macros only evaluate their arguments as void, so the calls stay in
// place and cost nothing.
#define NURA_POISON(p, n) ((void)(p), (void)(n))
#define NURA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace NURA { namespace Common { namespace Memory {

// ---- DefaultAllocator ---------------------------------------------------------

void* DefaultAllocator::allocate(unsigned int size) {
    // A zero-byte request is served as one byte. Failure throws a heap-allocated exception
    // pointer, the form the catch clauses in allocator.cpp expect and delete.
    void* p = ::operator new(size ? size : 1, std::nothrow);
    if (!p) throw new OutOfMemoryException("No Memory available");
    return p;
}

void DefaultAllocator::free(void* p) { ::operator delete(p); }

// The platform call's result is not measured, so this kind always reports zero bytes released.
unsigned long long DefaultAllocator::releaseUnusedMemory() {
    Platform::releaseFreeHeapPages();
    return 0;
}

// ---- FreeListAllocator --------------------------------------------------------

const unsigned int FreeListAllocator::ChunkBytes;

// A chunk is one parent allocation: this header, then elementsPerChunk(k) elements of stride k *
// Granularity. Each element starts with a word holding the chunk's address, and its payload
// follows after ElementHeaderBytes. next links every chunk of this allocator.
struct FreeListAllocator::Chunk {
    Chunk* next;
    std::uint16_t count;      // elements; during releaseUnusedMemory: elements in use
    std::uint16_t sizeClass;  // k
    std::uint32_t padding;
    std::uint64_t padding2;  // header is 24 bytes: payloads land on 16-byte borders
};
static_assert(sizeof(void*) == 8, "the chunk geometry assumes 64-bit pointers");

namespace {

// Reads the word in front of a payload. It holds the owning chunk's address for a size-class
// element and zero for a large block. The word is unpoisoned only for the read.
inline std::uintptr_t readBack(void* payload) {
    std::uintptr_t* word = static_cast<std::uintptr_t*>(payload) - 1;
    NURA_UNPOISON(word, sizeof(*word));
    std::uintptr_t value = *word;
    NURA_POISON(word, sizeof(*word));
    return value;
}

inline void*& nextFree(void* element) { return *static_cast<void**>(element); }

}  // namespace

FreeListAllocator::FreeListAllocator(const SharedPtr<Allocator>& parent) : Allocator("FreeList"), m_parent(parent) {
    static_assert(sizeof(Chunk) == ChunkHeaderBytes, "chunk header size");
    // Every size class starts with an empty list; buildChunk fills a class on its first request.
    std::memset(m_heads, 0, sizeof(m_heads));
}

FreeListAllocator::~FreeListAllocator() {
    std::memset(m_heads, 0, sizeof(m_heads));
    Chunk* chunk = m_chunks;
    while (chunk) {
        // Only the header is unpoisoned first, because sizeClass must be readable before the whole
        // chunk's extent can be computed. Chunks go back to the parent whether or not their
        // elements are still in use.
        NURA_UNPOISON(chunk, ChunkHeaderBytes);
        NURA_UNPOISON(chunk, ChunkHeaderBytes + elementsPerChunk(chunk->sizeClass) * chunk->sizeClass * Granularity);
        Chunk* next = chunk->next;
        m_parent->free(chunk);
        chunk = next;
    }
    m_chunks = nullptr;
}

// The zeroed header is what sends free() here: readBack then sees 0 and returns the block to the
// parent. Sizes that would overflow with the header added yield null.
void* FreeListAllocator::allocateLarge(unsigned int size) {
    if (size > 0xFFFFFFFFu - LargeHeaderBytes) return nullptr;
    char* block = static_cast<char*>(m_parent->allocate(size + LargeHeaderBytes));
    if (!block) return nullptr;
    std::memset(block, 0, LargeHeaderBytes);
    NURA_POISON(block, LargeHeaderBytes);
    return block + LargeHeaderBytes;
}

// Elements are pushed in address order, so the chunk's last element ends at the head of
// m_heads[k]. The whole element area is poisoned once the headers and links are written.
bool FreeListAllocator::buildChunk(unsigned int k) {
    const unsigned int stride = k * Granularity;
    const unsigned int n = elementsPerChunk(k);
    char* raw = static_cast<char*>(m_parent->allocate(ChunkHeaderBytes + n * stride));
    if (!raw) return false;
    Chunk* chunk = reinterpret_cast<Chunk*>(raw);
    chunk->next = m_chunks;
    chunk->count = static_cast<std::uint16_t>(n);
    chunk->sizeClass = static_cast<std::uint16_t>(k);
    m_chunks = chunk;
    char* element = raw + ChunkHeaderBytes;
    for (unsigned int i = 0; i < n; ++i, element += stride) {
        *reinterpret_cast<std::uintptr_t*>(element) = reinterpret_cast<std::uintptr_t>(chunk);
        void* payload = element + ElementHeaderBytes;
        nextFree(payload) = m_heads[k];
        m_heads[k] = payload;
    }
    NURA_POISON(raw + ChunkHeaderBytes, n * stride);
    return true;
}

void* FreeListAllocator::allocate(unsigned int size) {
    const unsigned int k = sizeClassOf(size);
    // Class 0 means the request is too large for any size class.
    if (k == 0) return allocateLarge(size);
    if (!m_heads[k] && !buildChunk(k)) return nullptr;
    void* payload = m_heads[k];
    // Only the link word is unpoisoned to pop the element, then the caller's size bytes. Any
    // padding past size stays poisoned.
    NURA_UNPOISON(payload, sizeof(void*));
    m_heads[k] = nextFree(payload);
    NURA_UNPOISON(payload, size ? size : 1);
    return payload;
}

void FreeListAllocator::free(void* p) {
    if (!p) return;
    const std::uintptr_t back = readBack(p);
    if (back == 0) {
        char* block = static_cast<char*>(p) - LargeHeaderBytes;
        NURA_UNPOISON(block, LargeHeaderBytes);
        m_parent->free(block);
        return;
    }
    const unsigned int k = reinterpret_cast<Chunk*>(back)->sizeClass;
    // The whole payload is poisoned. Only the link word is reopened while it is written, then
    // closed again.
    NURA_POISON(p, payloadOf(k));
    NURA_UNPOISON(p, sizeof(void*));
    nextFree(p) = m_heads[k];
    NURA_POISON(p, sizeof(void*));
    m_heads[k] = p;
}

// Pops up to count elements into a private list that ends in null, building chunks as needed. It
// reverses their order and returns how many it got, which is fewer only if a chunk could not be
// built. No poisoning is done here.
unsigned int FreeListAllocator::takeFree(unsigned int k, unsigned int count, void*& first) {
    first = nullptr;
    unsigned int taken = 0;
    for (; taken < count; ++taken) {
        if (!m_heads[k] && !buildChunk(k)) break;
        void* payload = m_heads[k];
        m_heads[k] = nextFree(payload);
        nextFree(payload) = first;
        first = payload;
    }
    return taken;
}

// The caller must pass the true tail of a run starting at first; the run is spliced in front of
// the class list.
void FreeListAllocator::giveFree(unsigned int k, void* first, void* last) {
    nextFree(last) = m_heads[k];
    m_heads[k] = first;
}

// Returns 0 for large blocks, whose header word is zero.
unsigned int FreeListAllocator::sizeClassOfBlock(const void* p) {
    const std::uintptr_t back = *(static_cast<const std::uintptr_t*>(p) - 1);
    return back ? reinterpret_cast<const Chunk*>(back)->sizeClass : 0;
}

// Works in three passes: count the free elements per chunk, unlink the free elements of chunks
// with none in use, then free those chunks. Example: a chunk of 10 elements with all 10 on the
// free list ends at count 0 and is freed. With 7 free it ends at 3, is kept, and its count is
// reset to 10.
unsigned long long FreeListAllocator::releaseUnusedMemory() {
#ifdef NURA_ASAN
    // The walk below reads headers and free elements freely; lift the poisoning
    // of every chunk for its duration and lay it again afterwards.
    for (Chunk* c = m_chunks; c; c = c->next)
        NURA_UNPOISON(c, ChunkHeaderBytes + elementsPerChunk(c->sizeClass) * c->sizeClass * Granularity);
#endif
    auto chunkOf = [](void* payload) { return reinterpret_cast<Chunk*>(*(static_cast<std::uintptr_t*>(payload) - 1)); };
    // Count the free elements per chunk: afterwards a chunk's count is the number
    // of its elements in use (16-bit wrap-around arithmetic).
    for (unsigned int k = 1; k < ClassCount; ++k)
        for (void* e = m_heads[k]; e; e = nextFree(e)) chunkOf(e)->count--;
    // Drop the free elements of empty chunks from the lists.
    for (unsigned int k = 1; k < ClassCount; ++k) {
        // Walking a pointer to each link lets the head and inner nodes be unlinked alike.
        void** link = &m_heads[k];
        while (*link) {
            if (chunkOf(*link)->count == 0)
                *link = nextFree(*link);
            else
                link = &nextFree(*link);
        }
    }
    unsigned long long released = 0;
    Chunk** link = &m_chunks;
    while (*link) {
        Chunk* chunk = *link;
        if (chunk->count == 0) {
            *link = chunk->next;
            const unsigned int k = chunk->sizeClass;
            // Bytes are counted with the same geometry used to allocate the chunk.
            released += ChunkHeaderBytes + elementsPerChunk(k) * k * Granularity;
            m_parent->free(chunk);
        } else {
            // The count is restored to the element total so that the next call's counting starts
            // from a full chunk.
            chunk->count = static_cast<std::uint16_t>(elementsPerChunk(chunk->sizeClass));
            link = &chunk->next;
        }
    }
#ifdef NURA_ASAN
    // Element headers and the payloads of free elements are poisoned again. Elements in use are
    // left open.
    for (Chunk* c = m_chunks; c; c = c->next) {
        const unsigned int stride = c->sizeClass * Granularity;
        char* element = reinterpret_cast<char*>(c) + ChunkHeaderBytes;
        for (unsigned int i = 0; i < elementsPerChunk(c->sizeClass); ++i, element += stride)
            NURA_POISON(element, ElementHeaderBytes);
    }
    for (unsigned int k = 1; k < ClassCount; ++k) {
        for (void* e = m_heads[k]; e;) {
            void* next = nextFree(e);
            NURA_POISON(e, payloadOf(k));
            e = next;
        }
    }
#endif
    return released;
}

unsigned int FreeListAllocator::getChunkCount() const {
    unsigned int n = 0;
    // Walks the whole chunk list, so the cost grows with the number of chunks.
    for (Chunk* c = m_chunks; c; c = c->next) ++n;
    return n;
}

// ---- ThreadSafeAllocator ------------------------------------------------------

ThreadSafeAllocator::ThreadSafeAllocator(const SharedPtr<Allocator>& wrapped)
    : Allocator("ThreadSafe"),
      m_wrapped(wrapped) {}
ThreadSafeAllocator::~ThreadSafeAllocator() = default;

// Valid only when it wraps a non-null allocator that is itself valid.
bool ThreadSafeAllocator::isValid() const { return m_wrapped && m_wrapped->isValid(); }
// Under the lock: the wrapped allocator's walk over its lists must not meet
// another thread's allocate or free.
unsigned long long ThreadSafeAllocator::releaseUnusedMemory() {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    return m_wrapped->releaseUnusedMemory();
}

void* ThreadSafeAllocator::allocate(unsigned int size) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    return m_wrapped->allocate(size);
}

void ThreadSafeAllocator::free(void* p) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    // A null pointer never reaches the wrapped allocator, though the lock is still taken.
    if (p) m_wrapped->free(p);
}

}}}  // namespace NURA::Common::Memory
