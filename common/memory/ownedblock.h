#pragma once
// The 16-byte prefix in front of objects made from an allocator: one word naming
// where the block returns (an Allocator*, or a MemoryCallback* tagged in bit 0,
// or 0 for the process heap); the rest pads the object to 16-byte alignment.
#include <cstddef>
#include <cstdint>

namespace NURA { namespace Common {
namespace Callback {
class MemoryCallback;
}
namespace Memory { namespace Detail {

struct OwnedPrefix {
    static constexpr std::size_t Bytes = 16;
    static constexpr std::uintptr_t CallbackTag = 1;
    std::uintptr_t word;
    std::uintptr_t padding;
};

// Storage for an object that returns to the host's memory callback (the global
// callback allocator, which has no allocator to come from).
void* allocateFromCallback(std::size_t size, Callback::MemoryCallback* callback);

}}  // namespace Memory::Detail
}}  // namespace NURA::Common
