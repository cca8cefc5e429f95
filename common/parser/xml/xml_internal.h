#pragma once
// Memory of one XML tree: nodes, attribute arrays, copied strings and the parse
// buffer are taken from large chunks (one bump of a pointer per piece) and given
// back together. Every node holds a reference, so a node taken out of its tree
// (an included document's root, say) keeps its memory and the buffer its strings
// point into alive for as long as it lives.
#include <nura/common/memory/allocator.h>
#include <nura/common/sharedptr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NURA { namespace Common { namespace Parser { namespace XML { namespace Detail {

// A block from `allocator` (the process heap when it is null); OutOfMemoryException
// when none can be had.
void* allocateBlock(Memory::Allocator* allocator, std::size_t bytes);
void freeBlock(Memory::Allocator* allocator, void* p);

class XMLTreeMemory {
public:
    // A new memory with one reference (the creator's).
    static XMLTreeMemory* create(const SharedPtr<Memory::Allocator>& allocator);

    void addReference() { ++m_references; }
    void release() {
        if (--m_references == 0) destroy();
    }

    // Until a node of this memory is linked outside its tree, unlinked from it,
    // or a node from elsewhere is linked into it, the builder's tree holds
    // exactly the memory's nodes; such a tree is given back whole, without
    // visiting its nodes.
    void markMixed() { m_mixed = true; }
    bool isMixed() const { return m_mixed; }
    // Gives the memory back with every node in it, whatever references they hold.
    void destroyWithNodes() { destroy(); }

    // `bytes` bytes aligned to 8 (what nodes and attribute arrays need).
    void* allocate(std::size_t bytes) {
        char* p = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(m_next) + 7) & ~std::uintptr_t(7));
        if (p > m_end || static_cast<std::size_t>(m_end - p) < bytes) return allocateSlow(bytes);
        m_next = p + bytes;
        return p;
    }
    char* copyString(const char* text, std::size_t length) {
        char* p = static_cast<char*>(allocateBytes(length + 1));
        std::memcpy(p, text, length);
        p[length] = 0;
        return p;
    }
    // Unaligned bytes (strings).
    void* allocateBytes(std::size_t bytes) {
        if (static_cast<std::size_t>(m_end - m_next) < bytes) return allocateSlow(bytes);
        char* p = m_next;
        m_next += bytes;
        return p;
    }
    // A buffer made by allocateBuffer below that is given back with this memory.
    void adopt(char* buffer);
    // Buffers that a tree memory can adopt (a header in front links them).
    static char* allocateBuffer(Memory::Allocator* allocator, std::size_t bytes);
    static void freeBuffer(Memory::Allocator* allocator, char* buffer);

    const SharedPtr<Memory::Allocator>& getAllocator() const { return m_allocator; }

private:
    // Chunks grow from 4 KiB to this size: large enough to make the allocator's
    // share of the work small, small enough that the process heap serves them
    // from its free memory instead of mapping (and faulting in) fresh pages.
    static const std::size_t MaxChunkSize = 64 * 1024 - 64;
    struct Chunk {
        Chunk* next;
        std::size_t size;
    };
    static_assert(sizeof(Chunk) == 16, "chunk header keeps 16-byte alignment");
    explicit XMLTreeMemory(const SharedPtr<Memory::Allocator>& allocator) : m_allocator(allocator) {}
    void* allocateSlow(std::size_t bytes);
    void destroy();

    SharedPtr<Memory::Allocator> m_allocator;
    Chunk* m_chunks = nullptr;
    Chunk* m_adopted = nullptr;
    char* m_next = nullptr;
    char* m_end = nullptr;
    std::size_t m_nextChunkSize = 4096 - 64;
    unsigned int m_references = 1;
    bool m_mixed = false;
};

// The allocator used when none is given: the library's temporary allocator.
const SharedPtr<Memory::Allocator>& defaultAllocator(const SharedPtr<Memory::Allocator>& given);

}}}}}  // namespace NURA::Common::Parser::XML::Detail
