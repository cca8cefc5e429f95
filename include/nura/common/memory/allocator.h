#pragma once
// The allocator interface through which the library takes all of its memory, and
// the bases by which objects remember where their memory came from.
//
// Every block that any allocator hands out is aligned to 16 bytes, as malloc's are:
// host code stores SIMD types in library-made objects.
//
// Objects made with `new (allocator) T(...)` (allocators themselves, MemoryManaged
// objects) carry a 16-byte prefix in front of the object holding the allocator they
// came from, with a reference taken. `delete` reads the prefix, so memory always
// returns where it came from, whatever happened to the object's fields meanwhile.
#include <nura/common/export.h>
#include <nura/common/sharedptr.h>

#include <cstddef>

namespace NURA { namespace Common { namespace Memory {

class Allocator;

namespace Detail {
// Routing of blocks made by the class-level `operator new(size, allocator)` of
// Allocator and MemoryManaged.
NURA_API void* allocateOwned(std::size_t size, Allocator* owner);
// As allocateOwned, but answers null instead of throwing.
NURA_API void* tryAllocateOwned(std::size_t size, Allocator* owner) noexcept;
NURA_API void freeOwned(void* object);
// The allocator the object at `object` (a base subobject address may be passed)
// was allocated from, when it is still under construction: null for objects not
// made by allocateOwned (stack objects, members).
NURA_API Allocator* pendingOwner(const void* object);
}  // namespace Detail

class NURA_API Allocator : public LockedReferenceCounted {
public:
    // Copies at most 14 characters of `name` (a null name gives an empty one).
    explicit Allocator(const char* name);
    ~Allocator() override;
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    virtual bool isValid() const { return true; }
    virtual bool isThreadSafe() const { return false; }
    // Gives whole unused pieces of memory back; returns the bytes given back.
    virtual unsigned long long releaseUnusedMemory() { return 0; }
    // Null when the memory cannot be had (the default allocator throws instead).
    virtual void* allocate(unsigned int size) = 0;
    // Null is harmless.
    virtual void free(void* p) = 0;

    const char* getName() const { return m_name; }
    // The allocator this allocator object was itself made from (null: process heap).
    const SharedPtr<Allocator>& getOwner() const { return m_owner; }

    static void* operator new(std::size_t size, const SharedPtr<Allocator>& owner) {
        return Detail::allocateOwned(size, owner.get());
    }
    static void* operator new(std::size_t size) { return Detail::allocateOwned(size, nullptr); }
    static void operator delete(void* p) { Detail::freeOwned(p); }
    static void operator delete(void* p, const SharedPtr<Allocator>&) { Detail::freeOwned(p); }
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

private:
    SharedPtr<Allocator> m_owner;
    char m_name[16];
};

// Base of ordinary library objects made from an allocator. Make them with
// `new (allocator) T(...)`; `delete` returns the memory to that allocator.
// Objects of such classes may also live on the stack or as members; then
// getAllocator() is null.
class NURA_API MemoryManaged {
public:
    MemoryManaged();
    MemoryManaged(const MemoryManaged&);
    MemoryManaged& operator=(const MemoryManaged&) { return *this; }
    virtual ~MemoryManaged();

    const SharedPtr<Allocator>& getAllocator() const { return m_allocator; }

    static void* operator new(std::size_t size, const SharedPtr<Allocator>& allocator) {
        return Detail::allocateOwned(size, allocator.get());
    }
    static void operator delete(void* p) { Detail::freeOwned(p); }
    static void operator delete(void* p, const SharedPtr<Allocator>&) { Detail::freeOwned(p); }
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

protected:
    // Objects made without an allocator (exceptions) name one here.
    void setAllocator(const SharedPtr<Allocator>& allocator) { m_allocator = allocator; }

private:
    SharedPtr<Allocator> m_allocator;
};

// Base for objects that may be released from another module (the host callback
// interfaces): they are made and freed by the library's own operator new/delete,
// so their memory always returns to the heap it came from.
class NURA_API AllocatorCaptured {
public:
    using DeallocationFunction = void (*)(void*);
    AllocatorCaptured();
    AllocatorCaptured(const AllocatorCaptured&);
    AllocatorCaptured& operator=(const AllocatorCaptured&) { return *this; }
    virtual ~AllocatorCaptured();

    DeallocationFunction getDeallocationFunction() const { return m_deallocate; }

    static void* operator new(std::size_t size);
    static void operator delete(void* p);

private:
    DeallocationFunction m_deallocate;
};

}}}  // namespace NURA::Common::Memory
