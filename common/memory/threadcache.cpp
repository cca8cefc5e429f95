// ThreadCachedFreeList: per-thread caches of free blocks in front of a shared,
// locked free list.
//
// Each thread has a fixed table of cache slots in thread-local storage; a slot is
// bound to one allocator. The table needs no constructor, so the hot path reads
// it without any first-use check. A second thread-local object with a destructor
// is created when the thread first binds a slot; its destructor (at thread exit)
// returns every cached block to its allocator.
//
// Lifetime rules, all under one process-wide registry lock (taken only when a
// thread binds a slot, when a thread ends, and when an allocator dies):
// - the registry lists every thread that has bound a slot;
// - an allocator's destructor clears every slot bound to it, in every thread, and
//   never touches the blocks cached there (they die with the allocator's chunks);
// - a thread's exit hook drains each slot it still has bound into its allocator,
//   which cannot die meanwhile because its destructor waits for the registry lock.
// A slot's owner is written by its own thread (binding) and by dying allocators,
// so it is atomic; the cached lists themselves are only ever touched by the
// thread that owns the table.
// Lock order: the registry lock before an allocator's critical section; binding,
// the one step that may run inside a section, only tries the registry lock.
#include <nura/common/compiler.h>
#include <nura/common/memory/threadsafeallocator.h>
#include <nura/common/spinlock.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "common/memory/sanitizer.h"

namespace NURA { namespace Common { namespace Memory {

namespace {

using Classes = std::integral_constant<unsigned int, ThreadCachedFreeList::CachedClasses + 1>;

struct CacheSlot {
    std::atomic<const ThreadCachedFreeList*> owner;
    void* heads[Classes::value];
    std::uint16_t counts[Classes::value];
};

struct ThreadCaches {
    CacheSlot slots[ThreadCachedFreeList::CachedAllocators];
    ThreadCaches* previous;
    ThreadCaches* next;
    bool registered;
    bool ended;  // the exit hook has run: no more caching on this thread
};

// Zero-initialised at thread start; no constructor or destructor of its own.
thread_local ThreadCaches t_caches;
// &t_caches once the thread has bound a slot, null before and after its exit hook.
// The hot path reads only this pointer: the initial-exec model makes that one
// load relative to the thread pointer, where the table above (in the library's
// dynamic thread-local block) would cost a call to find it. Eight bytes of the
// static thread-local reserve are all it takes.
thread_local ThreadCaches* t_active NURA_TLS_INITIAL_EXEC = nullptr;

struct ThreadExitHook {
    ~ThreadExitHook();
    bool armed = false;
};
thread_local ThreadExitHook t_exitHook;

std::mutex& registryLock() {
    // Never destroyed: threads may end after static objects are gone.
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* lock = new (storage) std::mutex();
    return *lock;
}
ThreadCaches* g_threads = nullptr;  // guarded by registryLock()

// batchOf(k) as a table: the hot path must not divide.
struct BatchTable {
    std::uint16_t batch[Classes::value];
};
constexpr BatchTable makeBatchTable() {
    BatchTable table{};
    for (unsigned int k = 1; k < Classes::value; ++k)
        table.batch[k] = static_cast<std::uint16_t>(ThreadCachedFreeList::batchOf(k));
    return table;
}
constexpr BatchTable g_batches = makeBatchTable();

inline void*& nextFree(void* element) { return *static_cast<void**>(element); }

inline CacheSlot* findSlot(const ThreadCachedFreeList* allocator) {
    ThreadCaches* caches = t_active;
    if (caches)
        for (CacheSlot& slot : caches->slots)
            if (slot.owner.load(std::memory_order_relaxed) == allocator) return &slot;
    return nullptr;
}

}  // namespace

// The cache's moves between a slot and the shared lists, with access to the
// allocator's lock and batch operations.
struct ThreadCacheAccess {
    using Lock = ScopedLock<Platform::CriticalSection>;

    NURA_NOINLINE static bool refill(ThreadCachedFreeList& allocator, CacheSlot& slot, unsigned int k) {
        void* first = nullptr;
        unsigned int taken;
        {
            Lock hold(allocator.m_section);
            taken = allocator.takeFree(k, g_batches.batch[k], first);
        }
        if (taken == 0) return false;
        slot.heads[k] = first;
        slot.counts[k] = static_cast<std::uint16_t>(taken);
        return true;
    }

    // Returns one batch (the most recently cached blocks) to the shared list; the
    // cut point is found before the lock is taken.
    NURA_NOINLINE static void drainBatch(ThreadCachedFreeList& allocator, CacheSlot& slot, unsigned int k) {
        const unsigned int batch = g_batches.batch[k];
        void* first = slot.heads[k];
        void* last = first;
        for (unsigned int i = 1; i < batch; ++i) last = nextFree(last);
        slot.heads[k] = nextFree(last);
        slot.counts[k] = static_cast<std::uint16_t>(slot.counts[k] - batch);
        Lock hold(allocator.m_section);
        allocator.giveFree(k, first, last);
    }

    static void drainAll(ThreadCachedFreeList& allocator, CacheSlot& slot) {
        Lock hold(allocator.m_section);
        for (unsigned int k = 1; k < Classes::value; ++k) {
            if (!slot.counts[k]) continue;
            void* last = slot.heads[k];
            while (nextFree(last)) last = nextFree(last);
            allocator.giveFree(k, slot.heads[k], last);
            slot.heads[k] = nullptr;
            slot.counts[k] = 0;
        }
    }

    NURA_NOINLINE static CacheSlot* bind(const ThreadCachedFreeList* allocator) {
        ThreadCaches& caches = t_caches;
        if (caches.ended) return nullptr;
        CacheSlot* chosen = nullptr;
        for (CacheSlot& slot : caches.slots)
            if (!slot.owner.load(std::memory_order_relaxed)) {
                chosen = &slot;
                break;
            }
        if (!chosen) return nullptr;
        t_exitHook.armed = true;  // first touch registers the exit hook
        // Binding may happen inside another allocator's critical section (a free
        // list whose parent is this one), while an ending thread holds the registry
        // and waits for that section: never wait here, take the locked path instead.
        std::unique_lock<std::mutex> hold(registryLock(), std::try_to_lock);
        if (!hold.owns_lock()) return nullptr;
        if (!caches.registered) {
            caches.previous = nullptr;
            caches.next = g_threads;
            if (g_threads) g_threads->previous = &caches;
            g_threads = &caches;
            caches.registered = true;
        }
        // Whatever a dead allocator left here belongs to freed chunks: forget it.
        std::memset(chosen->heads, 0, sizeof(chosen->heads));
        std::memset(chosen->counts, 0, sizeof(chosen->counts));
        chosen->owner.store(allocator, std::memory_order_relaxed);
        t_active = &caches;
        return chosen;
    }

    static void threadEnded() {
        ThreadCaches& caches = t_caches;
        std::lock_guard<std::mutex> hold(registryLock());
        for (CacheSlot& slot : caches.slots) {
            const ThreadCachedFreeList* owner = slot.owner.load(std::memory_order_relaxed);
            if (!owner) continue;
            drainAll(*const_cast<ThreadCachedFreeList*>(owner), slot);
            slot.owner.store(nullptr, std::memory_order_relaxed);
        }
        if (caches.registered) {
            if (caches.previous)
                caches.previous->next = caches.next;
            else
                g_threads = caches.next;
            if (caches.next) caches.next->previous = caches.previous;
            caches.registered = false;
        }
        caches.ended = true;
        t_active = nullptr;
    }

    static void forget(const ThreadCachedFreeList* allocator) {
        std::lock_guard<std::mutex> hold(registryLock());
        for (ThreadCaches* caches = g_threads; caches; caches = caches->next)
            for (CacheSlot& slot : caches->slots)
                if (slot.owner.load(std::memory_order_relaxed) == allocator)
                    slot.owner.store(nullptr, std::memory_order_relaxed);
    }
};

namespace {
ThreadExitHook::~ThreadExitHook() {
    if (armed) ThreadCacheAccess::threadEnded();
}

// Unused where the sanitizer build bypasses the caches.
[[maybe_unused]] inline CacheSlot* slotFor(const ThreadCachedFreeList* allocator) {
    CacheSlot* slot = findSlot(allocator);
    return slot ? slot : ThreadCacheAccess::bind(allocator);
}
}  // namespace

ThreadCachedFreeList::ThreadCachedFreeList(const SharedPtr<Allocator>& parent, unsigned int spinCount)
    : FreeListAllocator(parent),
      m_section(spinCount) {}

ThreadCachedFreeList::~ThreadCachedFreeList() { ThreadCacheAccess::forget(this); }

void* ThreadCachedFreeList::allocateLocked(unsigned int size) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    return FreeListAllocator::allocate(size);
}

void ThreadCachedFreeList::freeLocked(void* p) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    FreeListAllocator::free(p);
}

void* ThreadCachedFreeList::allocate(unsigned int size) {
#ifndef NURA_ASAN
    const unsigned int k = sizeClassOf(size);
    if (k != 0 && k <= CachedClasses) {
        if (CacheSlot* slot = slotFor(this)) {
            if (slot->counts[k] == 0 && !ThreadCacheAccess::refill(*this, *slot, k)) return nullptr;
            void* p = slot->heads[k];
            slot->heads[k] = nextFree(p);
            --slot->counts[k];
            return p;
        }
    }
#endif
    return allocateLocked(size);
}

void ThreadCachedFreeList::free(void* p) {
    if (!p) return;
#ifndef NURA_ASAN
    const unsigned int k = sizeClassOfBlock(p);
    if (k != 0 && k <= CachedClasses) {
        if (CacheSlot* slot = slotFor(this)) {
            if (slot->counts[k] >= 2 * g_batches.batch[k]) ThreadCacheAccess::drainBatch(*this, *slot, k);
            nextFree(p) = slot->heads[k];
            slot->heads[k] = p;
            ++slot->counts[k];
            return;
        }
    }
#endif
    freeLocked(p);
}

unsigned long long ThreadCachedFreeList::releaseUnusedMemory() {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    if (CacheSlot* slot = findSlot(this)) ThreadCacheAccess::drainAll(*this, *slot);
    return FreeListAllocator::releaseUnusedMemory();
}

unsigned int ThreadCachedFreeList::getThreadCachedCount() const {
    unsigned int count = 0;
    if (const CacheSlot* slot = findSlot(this))
        for (unsigned int k = 1; k < Classes::value; ++k) count += slot->counts[k];
    return count;
}

}}}  // namespace NURA::Common::Memory
