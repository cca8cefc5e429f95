#pragma once
// Thread-safe allocators: ThreadSafeAllocWrapper<A> derives from an allocator kind
// and holds a critical section exactly for each allocate and free;
// ThreadSafeAllocator wraps another allocator object ("ThreadSafe").
#include <nura/common/memory/allocator.h>
#include <nura/common/platform/criticalsection.h>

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
        m_section.lock();
        struct Leave {
            Platform::CriticalSection& s;
            ~Leave() { s.unlock(); }
        } leave{m_section};
        return A::allocate(size);
    }
    void free(void* p) override {
        m_section.lock();
        struct Leave {
            Platform::CriticalSection& s;
            ~Leave() { s.unlock(); }
        } leave{m_section};
        A::free(p);
    }

private:
    Platform::CriticalSection m_section;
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
