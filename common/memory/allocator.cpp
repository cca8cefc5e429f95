// Allocator and object-ownership plumbing: the 16-byte prefix in front of objects
// made from an allocator, the pending-owner stack that lets a constructor learn
// the allocator its object came from, and the base classes' bodies.
#include <nura/common/callback/callbacks.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/stlallocator.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "common/memory/ownedblock.h"

namespace NURA { namespace Common {

ReferenceCounted::~ReferenceCounted() = default;
LockedReferenceCounted::~LockedReferenceCounted() = default;

namespace Memory {

namespace {

// Objects whose constructor has not yet asked for its allocator. Nested `new`s in
// constructor arguments push several entries; each constructor finds its own by
// address. The depth is bounded by the nesting of `new` expressions in one thread.
struct PendingEntry {
    const char* begin;
    std::size_t size;
    Allocator* owner;
};
constexpr int PendingCapacity = 64;
thread_local PendingEntry t_pending[PendingCapacity];
thread_local int t_pendingCount = 0;

void pushPending(void* object, std::size_t size, Allocator* owner) {
    if (t_pendingCount == PendingCapacity) {
        // Forget the oldest entry: its constructor is far up the stack and would
        // only lose the ability to name its allocator, never its memory routing.
        std::memmove(t_pending, t_pending + 1, sizeof(PendingEntry) * (PendingCapacity - 1));
        --t_pendingCount;
    }
    t_pending[t_pendingCount++] = PendingEntry{static_cast<const char*>(object), size, owner};
}

int findPending(const void* object) {
    const char* p = static_cast<const char*>(object);
    for (int i = t_pendingCount - 1; i >= 0; --i)
        if (p >= t_pending[i].begin && p < t_pending[i].begin + t_pending[i].size) return i;
    return -1;
}

void erasePending(int index) {
    for (int i = index; i + 1 < t_pendingCount; ++i) t_pending[i] = t_pending[i + 1];
    --t_pendingCount;
}

}  // namespace

namespace Detail {

void* tryAllocateOwned(std::size_t size, Allocator* owner) noexcept {
    if (size > 0xFFFFFFFFu - OwnedPrefix::Bytes) return nullptr;
    const unsigned int total = static_cast<unsigned int>(size + OwnedPrefix::Bytes);
    void* block = nullptr;
    try {
        block = owner ? owner->allocate(total) : ::operator new(total, std::nothrow);
    } catch (Exceptions::Exception* e) {
        delete e;
    } catch (...) {}
    if (!block) return nullptr;
    if (owner) owner->addReference();
    OwnedPrefix* prefix = static_cast<OwnedPrefix*>(block);
    prefix->word = reinterpret_cast<std::uintptr_t>(owner);
    void* object = static_cast<char*>(block) + OwnedPrefix::Bytes;
    pushPending(object, size, owner);
    return object;
}

void* allocateOwned(std::size_t size, Allocator* owner) {
    void* object = tryAllocateOwned(size, owner);
    if (!object) throwOutOfMemory();
    return object;
}

void* allocateFromCallback(std::size_t size, Callback::MemoryCallback* callback) {
    void* block = callback->allocate(static_cast<unsigned int>(size + OwnedPrefix::Bytes));
    if (!block) throwOutOfMemory();
    callback->addReference();
    static_cast<OwnedPrefix*>(block)->word = reinterpret_cast<std::uintptr_t>(callback) | OwnedPrefix::CallbackTag;
    return static_cast<char*>(block) + OwnedPrefix::Bytes;
}

void freeOwned(void* object) {
    if (!object) return;
    int pending = findPending(object);
    if (pending >= 0) erasePending(pending);  // constructor threw before asking
    void* block = static_cast<char*>(object) - OwnedPrefix::Bytes;
    const std::uintptr_t word = static_cast<OwnedPrefix*>(block)->word;
    if (word & OwnedPrefix::CallbackTag) {
        Callback::MemoryCallback* callback =
            reinterpret_cast<Callback::MemoryCallback*>(word & ~OwnedPrefix::CallbackTag);
        callback->free(block);
        if (callback->releaseReference() == 0) delete callback;
        return;
    }
    Allocator* owner = reinterpret_cast<Allocator*>(word);
    if (!owner) {
        ::operator delete(block);
        return;
    }
    // The prefix's reference keeps the owner alive across its free; releasing it
    // may destroy the owner (a free list made from the global allocator, say).
    owner->free(block);
    if (owner->releaseReference() == 0) delete owner;
}

Allocator* pendingOwner(const void* object) {
    int index = findPending(object);
    if (index < 0) return nullptr;
    Allocator* owner = t_pending[index].owner;
    erasePending(index);
    return owner;
}

[[noreturn]] void throwOutOfMemory() { throw new OutOfMemoryException("No Memory available"); }

const SharedPtr<Allocator>& defaultContainerAllocator() { return Library::getTempAlloc(); }

void* allocateTagged(std::size_t bytes, Allocator* allocator) {
    // Strings are what exceptions and log entries are made of; when their allocator
    // has nothing left, the process heap stands in so that the failure can still
    // be reported (the prefix sends the block back to the heap).
    const unsigned int total = static_cast<unsigned int>(bytes + OwnedPrefix::Bytes);
    void* block = nullptr;
    if (allocator) {
        try {
            block = allocator->allocate(total);
        } catch (Exceptions::Exception* e) {
            delete e;
        }
        if (!block) allocator = nullptr;
    }
    if (!block) block = ::operator new(total, std::nothrow);
    if (!block) throw std::bad_alloc();
    // The block holds a reference on its allocator: a string that outlives the
    // library frame still returns its buffer to a living allocator.
    if (allocator) allocator->addReference();
    static_cast<OwnedPrefix*>(block)->word = reinterpret_cast<std::uintptr_t>(allocator);
    return static_cast<char*>(block) + OwnedPrefix::Bytes;
}

void freeTagged(void* p) {
    if (!p) return;
    void* block = static_cast<char*>(p) - OwnedPrefix::Bytes;
    Allocator* allocator = reinterpret_cast<Allocator*>(static_cast<OwnedPrefix*>(block)->word);
    if (!allocator) {
        ::operator delete(block);
        return;
    }
    allocator->free(block);
    if (allocator->releaseReference() == 0) delete allocator;
}

}  // namespace Detail

Allocator::Allocator(const char* name) {
    if (Allocator* owner = Detail::pendingOwner(this)) m_owner = SharedPtr<Allocator>(owner);
    std::size_t length = 0;
    if (name)
        while (length < 14 && name[length]) ++length;
    if (length) std::memcpy(m_name, name, length);
    std::memset(m_name + length, 0, sizeof(m_name) - length);
}

Allocator::~Allocator() = default;

MemoryManaged::MemoryManaged() {
    if (Allocator* owner = Detail::pendingOwner(this)) m_allocator = SharedPtr<Allocator>(owner);
}

MemoryManaged::MemoryManaged(const MemoryManaged&) : MemoryManaged() {}

MemoryManaged::~MemoryManaged() = default;

static void libraryOperatorDelete(void* p) { ::operator delete(p); }

AllocatorCaptured::AllocatorCaptured() : m_deallocate(&libraryOperatorDelete) {}
AllocatorCaptured::AllocatorCaptured(const AllocatorCaptured&) : m_deallocate(&libraryOperatorDelete) {}
AllocatorCaptured::~AllocatorCaptured() = default;
void* AllocatorCaptured::operator new(std::size_t size) { return ::operator new(size); }
void AllocatorCaptured::operator delete(void* p) { libraryOperatorDelete(p); }

}  // namespace Memory
}}  // namespace NURA::Common
