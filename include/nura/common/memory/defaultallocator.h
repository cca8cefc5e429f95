#pragma once
// The process heap as an allocator ("Default"). Throws OutOfMemoryException
// ("No Memory available") when the heap has nothing left. releaseUnusedMemory
// gives the heap's free pages back to the system; the heap does not say how many
// bytes that was, so it answers 0.
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common { namespace Memory {

class NURA_API DefaultAllocator : public Allocator {
public:
    DefaultAllocator() : Allocator("Default") {}
    explicit DefaultAllocator(const char* name) : Allocator(name) {}
    void* allocate(unsigned int size) override;
    void free(void* p) override;
    unsigned long long releaseUnusedMemory() override;
};

}}}  // namespace NURA::Common::Memory
