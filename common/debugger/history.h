#pragma once
// The history of one object instance: its latest passage records, oldest first,
// the variables its breakpoints store bound to the instance's memory, and the
// lock under which passages of the instance record without the module's lock.
#include "common/debugger/notices.h"

#include <nura/common/container/containers.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <thread>

namespace NURA { namespace Common { namespace Debugger {

class BreakpointInstance;
class HistoryEntry;
class ObjectInstance;

namespace Detail {

// A lock held for a few dozen instructions (a record, a change of the instance's
// variables) and rarely contended: a second thread passing the same instance, or
// the server thread answering GetHistory. A waiter spins briefly, then yields.
class NURA_CAPABILITY("mutex") RecordLock {
public:
    void lock() NURA_ACQUIRE() NURA_NO_THREAD_SAFETY_ANALYSIS {
        for (unsigned int spins = 0; m_taken.exchange(true, std::memory_order_acquire);)
            while (m_taken.load(std::memory_order_relaxed))
                if (++spins > 64) std::this_thread::yield();
    }
    void unlock() NURA_RELEASE() NURA_NO_THREAD_SAFETY_ANALYSIS { m_taken.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_taken{false};
};

class InstanceHistory : public Memory::MemoryManaged {
public:
    explicit InstanceHistory(const SharedPtr<Memory::Allocator>& allocator);
    ~InstanceHistory() override;
    InstanceHistory(const InstanceHistory&) = delete;
    InstanceHistory& operator=(const InstanceHistory&) = delete;

    RecordLock& getLock() const NURA_RETURN_CAPABILITY(m_lock) { return m_lock; }

    // Records a passage of `breakpoint` by `instance` and keeps at most
    // `maximalLength` entries as HistoryList describes; null without memory.
    HistoryEntry* record(const BreakpointInstance& breakpoint, const ObjectInstance& instance, bool pinned,
                         unsigned int maximalLength, unsigned int gameTime) NURA_REQUIRES(m_lock);
    // Appends an entry (owned from now on) and trims; false (the entry deleted)
    // without memory.
    bool append(HistoryEntry* entry, unsigned int maximalLength) NURA_REQUIRES(m_lock);
    bool contains(const HistoryEntry* entry) const NURA_REQUIRES(m_lock);
    // Deletes every entry.
    void clear() NURA_REQUIRES(m_lock);
    // The instance's variables changed: the stored variables are bound again at
    // the next record.
    void forgetVariables() NURA_REQUIRES(m_lock);

    unsigned int size() const NURA_REQUIRES(m_lock) { return m_size; }
    // The entries, oldest first.
    HistoryEntry* at(unsigned int i) const NURA_REQUIRES(m_lock) { return m_ring[(m_head + i) & (m_ring.size() - 1)]; }

private:
    // The stored variables of `breakpoint` bound to `instance`: up to the first one
    // the instance has not registered. Bound once, until forgetVariables.
    const RecordedVariable* bind(const BreakpointInstance& breakpoint, const ObjectInstance& instance,
                                 std::size_t& count) NURA_REQUIRES(m_lock);
    void removeAt(unsigned int i) NURA_REQUIRES(m_lock);
    // Keeps one trimmed record for the next passage; deletes the rest.
    void discard(HistoryEntry* entry) NURA_REQUIRES(m_lock);

    struct Binding {
        const BreakpointInstance* breakpoint;
        std::size_t first;
        std::size_t count;
    };

    // What passages write is kept off the cache lines of neighbouring objects
    // (another instance's history, which another thread may be writing).
    [[maybe_unused]] unsigned char m_isolationBefore[64] = {};
    mutable RecordLock m_lock;
    // A ring of entries (its size a power of two), the oldest at m_head.
    Container::Vector<HistoryEntry*> m_ring NURA_GUARDED_BY(m_lock);
    unsigned int m_head NURA_GUARDED_BY(m_lock) = 0;
    unsigned int m_size NURA_GUARDED_BY(m_lock) = 0;
    HistoryEntry* m_spare NURA_GUARDED_BY(m_lock) = nullptr;
    // The oldest entry, kept beside the ring's position so that a passage reaches
    // it without reading the ring (which a large history keeps out of the cache).
    HistoryEntry* m_front NURA_GUARDED_BY(m_lock) = nullptr;
    Container::Vector<Binding> m_bindings NURA_GUARDED_BY(m_lock);
    Container::Vector<RecordedVariable> m_bound NURA_GUARDED_BY(m_lock);
    [[maybe_unused]] unsigned char m_isolationAfter[64] = {};
};

}  // namespace Detail
}}}  // namespace NURA::Common::Debugger
