#pragma once
// Thread-safe allocators: ThreadSafeAllocWrapper<A> derives from an allocator kind
// and holds a critical section exactly for each allocate and free;
// ThreadSafeAllocator wraps another allocator object ("ThreadSafe").
// ThreadSafeAllocWrapper<FreeListAllocator> (the library's shared temporary,
// string, debug and exception allocator) is ThreadCachedFreeList, below.
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/platform/criticalsection.h>
#include <nura/common/spinlock.h>

#include <utility>

namespace NURA { namespace Common { namespace Memory {

template <typename A, unsigned int SpinCount = 4000>
class ThreadSafeAllocWrapper : public A {
public:
    template <typename... Args>
    explicit ThreadSafeAllocWrapper(Args&&... args) : A(std::forward<Args>(args)...),
                                                      m_section(SpinCount) {}

    bool isThreadSafe() const override { return true; }
    void* allocate(unsigned int size) override {
        ScopedLock<Platform::CriticalSection> hold(m_section);
        return A::allocate(size);
    }
    void free(void* p) override {
        ScopedLock<Platform::CriticalSection> hold(m_section);
        A::free(p);
    }

private:
    Platform::CriticalSection m_section;
};

// A free list shared by many threads, with a small cache of free blocks per thread
// and size class in front of it, so that most allocate/free pairs take no lock.
// A cache is filled from the shared lists and drained back to them in batches of
// batchOf(k) blocks under the critical section; it holds at most 2 * batchOf(k)
// blocks of class k, and only classes 1..CachedClasses (payloads up to 504 bytes)
// are cached. The bound per thread and allocator is therefore under 128 KiB
// (1 KiB for class 1, 2 KiB for class 2, 3 KiB for class 3, at most 4 KiB for each
// other class); a thread caches for at most CachedAllocators allocators at once and
// uses the locked path for any further one. Large blocks always take the lock.
//
// A block may be freed on any thread: it joins that thread's cache. A thread's
// caches return to the shared lists when the thread ends. releaseUnusedMemory
// first returns the calling thread's cache; blocks cached by other running threads
// count as in use until those threads drain them or end. Destroying the allocator
// forgets every thread's cache for it without touching the cached blocks, which go
// with the chunks, so threads may outlive the allocator.
//
// Under AddressSanitizer the caches are bypassed: every block passes the free
// list's poisoning, so use after free and overruns are still caught.
class NURA_API ThreadCachedFreeList : public FreeListAllocator {
public:
    static constexpr unsigned int CachedClasses = 32;
    static constexpr unsigned int CachedAllocators = 4;
    static constexpr unsigned int MaxBatch = 32;
    static constexpr unsigned int BatchBytes = 2048;
    static constexpr unsigned int batchOf(unsigned int sizeClass) {
        return BatchBytes / (sizeClass * Granularity) > MaxBatch ? MaxBatch
               : BatchBytes / (sizeClass * Granularity) < 2      ? 2
                                                                 : BatchBytes / (sizeClass * Granularity);
    }

    ThreadCachedFreeList(const SharedPtr<Allocator>& parent, unsigned int spinCount);
    ~ThreadCachedFreeList() override;

    bool isThreadSafe() const override { return true; }
    void* allocate(unsigned int size) override;
    void free(void* p) override;
    // Returns the calling thread's cached blocks, then frees every empty chunk
    // under the lock.
    unsigned long long releaseUnusedMemory() override;

    // Blocks the calling thread holds in its cache for this allocator.
    unsigned int getThreadCachedCount() const;

private:
    friend struct ThreadCacheAccess;
    void* allocateLocked(unsigned int size);
    void freeLocked(void* p);

    Platform::CriticalSection m_section;
};

template <unsigned int SpinCount>
class ThreadSafeAllocWrapper<FreeListAllocator, SpinCount> : public ThreadCachedFreeList {
public:
    explicit ThreadSafeAllocWrapper(const SharedPtr<Allocator>& parent) : ThreadCachedFreeList(parent, SpinCount) {}
};

class NURA_API ThreadSafeAllocator : public Allocator {
public:
    explicit ThreadSafeAllocator(const SharedPtr<Allocator>& wrapped);
    ~ThreadSafeAllocator() override;

    bool isValid() const override;
    bool isThreadSafe() const override { return true; }
    unsigned long long releaseUnusedMemory() override;
    void* allocate(unsigned int size) override;
    void free(void* p) override;

    const SharedPtr<Allocator>& getWrapped() const { return m_wrapped; }

private:
    SharedPtr<Allocator> m_wrapped;
    Platform::CriticalSection m_section{4000};
};

}}}  // namespace NURA::Common::Memory
