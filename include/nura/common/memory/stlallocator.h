#pragma once
// Standard-allocator adapters: STLAllocator<T> carries the library allocator that
// serves a container; StaticSTLAllocator<T, getter> asks a static getter (one of
// the library's named allocators) on every call and costs nothing per container.
#include <nura/common/memory/allocator.h>

#include <cstddef>
#include <limits>
#include <new>

namespace NURA { namespace Common {

class Library;

namespace Memory {

namespace Detail {
// Throws Memory::OutOfMemoryException ("No Memory available").
[[noreturn]] NURA_API void throwOutOfMemory();
// The temporary allocator, or null before the library is initialised.
NURA_API const SharedPtr<Allocator>& defaultContainerAllocator();
// Blocks of StaticSTLAllocator: a 16-byte prefix records the allocator (null: the
// process heap, used while the library is not initialised), so a block always
// returns to where it came from.
NURA_API void* allocateTagged(std::size_t bytes, Allocator* allocator);
NURA_API void freeTagged(void* p);
}  // namespace Detail

template <typename T>
class STLAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    template <typename U>
    struct rebind {
        using other = STLAllocator<U>;
    };

    // A default-made STLAllocator serves from the library's temporary allocator; one
    // holding no allocator (the library is not initialised) uses the process heap.
    STLAllocator() : m_allocator(Detail::defaultContainerAllocator()) {}
    STLAllocator(const SharedPtr<Allocator>& allocator) : m_allocator(allocator) {}
    template <typename U>
    STLAllocator(const STLAllocator<U>& other) : m_allocator(other.getAllocator()) {}

    T* allocate(std::size_t n) {
        // NOLINTNEXTLINE(bugprone-sizeof-expression): T may itself be a pointer type
        if (n > std::numeric_limits<unsigned int>::max() / sizeof(T)) Detail::throwOutOfMemory();
        // NOLINTNEXTLINE(bugprone-sizeof-expression): T may itself be a pointer type
        const unsigned int bytes = static_cast<unsigned int>(n * sizeof(T));
        void* p = m_allocator ? m_allocator->allocate(bytes) : ::operator new(bytes, std::nothrow);
        if (!p) Detail::throwOutOfMemory();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) {
        if (m_allocator)
            m_allocator->free(p);
        else
            ::operator delete(p);
    }

    const SharedPtr<Allocator>& getAllocator() const { return m_allocator; }

    template <typename U>
    bool operator==(const STLAllocator<U>& o) const {
        return m_allocator.get() == o.getAllocator().get();
    }
    template <typename U>
    bool operator!=(const STLAllocator<U>& o) const {
        return !(*this == o);
    }

private:
    SharedPtr<Allocator> m_allocator;
};

using AllocatorGetter = const SharedPtr<Allocator>& (*)();

template <typename T, AllocatorGetter Getter>
class StaticSTLAllocator {
public:
    using value_type = T;
    using is_always_equal = std::true_type;
    template <typename U>
    struct rebind {
        using other = StaticSTLAllocator<U, Getter>;
    };

    StaticSTLAllocator() noexcept = default;
    template <typename U>
    StaticSTLAllocator(const StaticSTLAllocator<U, Getter>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > (std::numeric_limits<unsigned int>::max() - 16u) / sizeof(T)) Detail::throwOutOfMemory();
        return static_cast<T*>(Detail::allocateTagged(n * sizeof(T), Getter().get()));
    }
    void deallocate(T* p, std::size_t) noexcept { Detail::freeTagged(p); }

    template <typename U>
    bool operator==(const StaticSTLAllocator<U, Getter>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const StaticSTLAllocator<U, Getter>&) const noexcept {
        return false;
    }
};

}  // namespace Memory
}}  // namespace NURA::Common
