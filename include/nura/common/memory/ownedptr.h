#pragma once
// OwnedPtr: the single owner of a library object made with `new (allocator) T(...)`.
// It is a std::unique_ptr whose deleter accepts only library objects, whose
// class-level operator delete returns the memory to the allocator it came from (the
// block's prefix names that allocator), so the holder needs no allocator of its own
// and a failure that unwinds past it frees the object where it was allocated.
#include <nura/common/memory/allocator.h>

#include <memory>
#include <type_traits>

namespace NURA { namespace Common { namespace Memory {

template <typename T>
struct OwnedDelete : std::default_delete<T> {
    OwnedDelete() noexcept = default;
    // Owners of a derived class hand over to owners of its base (also from a plain
    // std::unique_ptr, whose default deleter does the same for library objects).
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    OwnedDelete(const OwnedDelete<U>&) noexcept {}
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    OwnedDelete(const std::default_delete<U>&) noexcept {}

    void operator()(T* object) const noexcept {
        static_assert(std::is_base_of<MemoryManaged, T>::value || std::is_base_of<Allocator, T>::value ||
                          std::is_base_of<AllocatorCaptured, T>::value,
                      "OwnedPtr holds library objects, whose delete returns memory to their allocator");
        delete object;
    }
};

template <typename T>
using OwnedPtr = std::unique_ptr<T, OwnedDelete<T>>;

}}}  // namespace NURA::Common::Memory
