// ThreadCachedFreeList: per-thread caches of free blocks in front of a shared,
// locked free list.
//
// Each thread that caches has a fixed table of cache slots, allocated from the
// system when it first binds a slot; a slot is bound to one allocator. The hot
// path reaches the table through one thread-local pointer.
//
// The table is owned by a thread-exit slot of the platform layer, not by a
// thread_local object: the system keeps the table's address and calls the exit
// hook with it when the thread ends. A destructor of a thread_local object cannot
// do this job where thread-local storage is emulated (MinGW): there the runtime
// frees a thread's thread-local blocks before it runs their destructors, so such
// a hook found its table (and itself) freed, cleared nothing, left the freed table
// in the registry and the cached blocks lost. The thread-local pointer is only a
// fast copy of the system's: when it reads null, the system's value is asked, so
// a thread whose thread-local storage was torn down and made anew finds its table
// again. When the hook has run, the system's value is a marker that the thread
// caches no more (blocks freed later take the locked path).
//
// Lifetime rules, all under one process-wide registry lock (taken only when a
// thread binds a slot, when a thread ends, and when an allocator dies):
// - the registry lists every thread's table;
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
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/memory/sanitizer.h"
#include "common/platform/thread.h"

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
};

// The calling thread's table once it has one, null before (and after its exit
// hook). The initial-exec model makes the hot path's read one load relative to
// the thread pointer, where the library's dynamic thread-local block would cost
// a call to find it; eight bytes of the static thread-local reserve are all it
// takes (the model is empty where the system has no such models).
thread_local ThreadCaches* t_active NURA_TLS_INITIAL_EXEC = nullptr;

// The system's value for a thread whose exit hook has run.
ThreadCaches* const kEnded = reinterpret_cast<ThreadCaches*>(static_cast<std::uintptr_t>(1));

void threadEnded(void* value);

// Never destroyed: threads may end after static objects are gone.
Platform::ThreadExitSlot& exitSlot() {
    alignas(Platform::ThreadExitSlot) static unsigned char storage[sizeof(Platform::ThreadExitSlot)];
    static Platform::ThreadExitSlot* slot = new (storage) Platform::ThreadExitSlot(&threadEnded);
    return *slot;
}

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
        ThreadCaches* caches = t_active;
        if (!caches) {
            // No table yet, or the thread-local pointer was made anew: the system's
            // value says which.
            Platform::ThreadExitSlot& slot = exitSlot();
            caches = static_cast<ThreadCaches*>(slot.get());
            if (caches == kEnded) return nullptr;
            if (caches) {
                t_active = caches;
                if (CacheSlot* bound = findSlot(allocator)) return bound;
            }
        }
        CacheSlot* chosen = nullptr;
        if (caches)
            for (CacheSlot& slot : caches->slots)
                if (!slot.owner.load(std::memory_order_relaxed)) {
                    chosen = &slot;
                    break;
                }
        if (caches && !chosen) return nullptr;
        // Binding may happen inside another allocator's critical section (a free
        // list whose parent is this one), while an ending thread holds the registry
        // and waits for that section: never wait here, take the locked path instead.
        std::unique_lock<std::mutex> hold(registryLock(), std::try_to_lock);
        if (!hold.owns_lock()) return nullptr;
        if (!caches) {
            // System memory, zeroed: no allocator of the library may be asked
            // from inside one of its own allocations.
            caches = static_cast<ThreadCaches*>(std::calloc(1, sizeof(ThreadCaches)));
            if (!caches) return nullptr;
            if (!exitSlot().set(caches)) {
                std::free(caches);
                return nullptr;
            }
            caches->previous = nullptr;
            caches->next = g_threads;
            if (g_threads) g_threads->previous = caches;
            g_threads = caches;
            t_active = caches;
            chosen = &caches->slots[0];
        }
        // Whatever a dead allocator left here belongs to freed chunks: forget it.
        std::memset(chosen->heads, 0, sizeof(chosen->heads));
        std::memset(chosen->counts, 0, sizeof(chosen->counts));
        chosen->owner.store(allocator, std::memory_order_relaxed);
        return chosen;
    }

    // The exit hook: gives every cached block back, takes the table out of the
    // registry and frees it. Reaches the table through `value` only.
    static void threadEnded(void* value) {
        ThreadCaches* caches = static_cast<ThreadCaches*>(value);
        if (caches != kEnded && caches) {
            std::lock_guard<std::mutex> hold(registryLock());
            for (CacheSlot& slot : caches->slots) {
                const ThreadCachedFreeList* owner = slot.owner.load(std::memory_order_relaxed);
                if (!owner) continue;
                drainAll(*const_cast<ThreadCachedFreeList*>(owner), slot);
                slot.owner.store(nullptr, std::memory_order_relaxed);
            }
            if (caches->previous)
                caches->previous->next = caches->next;
            else
                g_threads = caches->next;
            if (caches->next) caches->next->previous = caches->previous;
            std::free(caches);
        }
        // From now on this thread frees and allocates on the locked path.
        exitSlot().set(kEnded);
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
void threadEnded(void* value) { ThreadCacheAccess::threadEnded(value); }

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
