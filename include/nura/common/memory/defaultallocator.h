#pragma once
// The process heap as an allocator ("Default"). Throws OutOfMemoryException
// ("No Memory available") when the heap has nothing left.
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common { namespace Memory {

class NURA_API DefaultAllocator : public Allocator {
public:
    DefaultAllocator() : Allocator("Default") {}
    explicit DefaultAllocator(const char* name) : Allocator(name) {}
    void* allocate(unsigned int size) override;
    void free(void* p) override;
};

}}}  // namespace NURA::Common::Memory
