#pragma once
// The history of one object instance: its latest passage records, oldest first,
// the variables its breakpoints store bound to the instance's memory, and the
// lock under which passages of the instance record without the module's lock.
#include "common/debugger/protocol/notices.h"

#include <nura/common/compiler.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <thread>

namespace NURA { namespace Common { namespace Debugger {

class BreakpointInstance;
class HistoryEntry;
class ObjectInstance;
class ReleaseStaticHistoryEntry;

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

// The record entries of one module's instance histories. They are made in
// blocks and handed out in the order they are asked for: a game's first frames
// take one record per instance in the order it passes them, so the later frames,
// which write those records again in the same order, find them side by side in
// memory (and the processor fetches them ahead) instead of one page apart each.
// A record stays with its history until the history goes, then waits here for
// another; all are deleted with the pool, after the module's instances.
class RecordPool : public Memory::MemoryManaged {
public:
    explicit RecordPool(const SharedPtr<Memory::Allocator>& allocator);
    ~RecordPool() override;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // An empty record; throws the allocator's exception when memory is short.
    HistoryEntry* take();
    // Takes back the records linked from `first` to `last` (none when `first` is
    // null).
    void give(HistoryEntry* first, HistoryEntry* last);

private:
    void addBlock() NURA_REQUIRES(m_lock);

    // Taken under a record lock, by passages of any instance of the module.
    RecordLock m_lock;
    // Records given back, linked through their next entry.
    HistoryEntry* m_unused NURA_GUARDED_BY(m_lock) = nullptr;
    // The blocks, newest first (linked through their head), and the part of the
    // newest that holds no record yet.
    void* m_blocks NURA_GUARDED_BY(m_lock) = nullptr;
    char* m_free NURA_GUARDED_BY(m_lock) = nullptr;
    char* m_end NURA_GUARDED_BY(m_lock) = nullptr;
    unsigned int m_blockRecords NURA_GUARDED_BY(m_lock) = 16;
};

// When a passage happened: the server's game time and the wall clock, both in
// milliseconds.
struct RecordTimes {
    unsigned int gameTime;
    unsigned int wallTime;
};

// A game with thousands of instances passes each one's breakpoints once a frame,
// so whatever a passage reads or writes has left the cache since the last one.
// A passage therefore touches as few cache lines as it can: the lock, the
// position of the oldest entry and the first bindings share the history's first
// lines (one block, aligned to lines of its own, so that threads recording other
// instances never write them), and the entry it writes is reached from there
// directly. The entries form a circle, oldest first, newest linked back to the
// oldest: making the oldest record the newest moves only the history's front.
// Records come from the module's pool and stay with the history until it goes, so
// an entry never moves (a pinned record stays valid while others come and go) and
// trimmed records are written again later without allocating.
class alignas(64) InstanceHistory {
public:
    // Throws the allocator's exception when memory is short.
    static InstanceHistory* create(const SharedPtr<Memory::Allocator>& allocator, RecordPool& records);
    // Deletes the history with its release entries and gives its records back to
    // the pool; null is ignored.
    static void destroy(InstanceHistory* history);
    InstanceHistory(const InstanceHistory&) = delete;
    InstanceHistory& operator=(const InstanceHistory&) = delete;

    RecordLock& getLock() const NURA_RETURN_CAPABILITY(m_lock) { return m_lock; }

    // Brings the history's first lines and the entry the next record most likely
    // goes into towards the cache before the lock is taken, so that a passage
    // reads the clock while they come from memory.
    void prefetch() const {
        for (unsigned int line = 0; line < HotLines; ++line)
            Compiler::prefetchForWrite(reinterpret_cast<const char*>(this) + 64 * line);
        if (const HistoryEntry* next = m_nextRecord.load(std::memory_order_relaxed)) {
            Compiler::prefetchForWrite(next);
            Compiler::prefetchForWrite(reinterpret_cast<const char*>(next) + 64);
        }
    }

    // Records a passage of `breakpoint` by `instance` at `times`, and keeps at most
    // `maximalLength` entries as HistoryList describes; null without memory.
    HistoryEntry* record(const BreakpointInstance& breakpoint, const ObjectInstance& instance, bool pinned,
                         unsigned int maximalLength, RecordTimes times) NURA_REQUIRES(m_lock);
    // Appends a release entry (owned from now on) and trims.
    void appendRelease(ReleaseStaticHistoryEntry* entry, unsigned int maximalLength) NURA_REQUIRES(m_lock);
    bool contains(const HistoryEntry* entry) const NURA_REQUIRES(m_lock);
    // Removes every entry.
    void clear() NURA_REQUIRES(m_lock);
    // The instance's variables changed: the stored variables are bound again at
    // the next record.
    void forgetVariables() NURA_REQUIRES(m_lock);

    unsigned int size() const NURA_REQUIRES(m_lock) { return m_size; }
    // Calls `visit` with each entry, oldest first.
    template <typename Visit>
    void forEach(Visit visit) const NURA_REQUIRES(m_lock) {
        const HistoryEntry* entry = m_front;
        for (unsigned int i = 0; i < m_size; ++i, entry = nextOf(entry)) visit(*entry);
    }

private:
    struct Binding {
        const BreakpointInstance* breakpoint;
        unsigned int first;
        unsigned int count;
    };
    // The lines a passage reads: the state below and the inline bindings.
    static constexpr unsigned int HotLines = 3;
    static constexpr unsigned int InlineBindings = 2;
    static constexpr unsigned int InlineBound = 4;

    InstanceHistory(const SharedPtr<Memory::Allocator>& allocator, RecordPool& records, void* block);
    ~InstanceHistory();

    static const HistoryEntry* nextOf(const HistoryEntry* entry);
    // The stored variables of `breakpoint` bound to `instance`: up to the first one
    // the instance has not registered. Bound once, until forgetVariables.
    const RecordedVariable* bind(const BreakpointInstance& breakpoint, const ObjectInstance& instance,
                                 std::size_t& count) NURA_REQUIRES(m_lock);
    // An unused record of this history, else one from the pool.
    HistoryEntry* takeRecord() NURA_REQUIRES(m_lock);
    // Adds `entry` as the newest, then removes the oldest entries beyond the
    // maximal length except pinned records, which stay and still count.
    void append(HistoryEntry* entry, unsigned int maximalLength) NURA_REQUIRES(m_lock);
    // Takes `entry`, which follows `previous` in the circle, out of the history.
    void unlink(HistoryEntry* previous, HistoryEntry* entry) NURA_REQUIRES(m_lock);
    // A removed record is kept for a later passage; a release entry is deleted.
    void release(HistoryEntry* entry) NURA_REQUIRES(m_lock);
    // Room for `needed` items in an array that starts inline.
    template <typename Item>
    void reserve(Item*& items, unsigned int& capacity, const Item* inlineItems, unsigned int needed);

    // What a passage reads and writes, in the first line.
    mutable RecordLock m_lock;
    unsigned int m_size NURA_GUARDED_BY(m_lock) = 0;
    unsigned int m_bindingCount NURA_GUARDED_BY(m_lock) = 0;
    unsigned int m_boundCount NURA_GUARDED_BY(m_lock) = 0;
    // The oldest and the newest entry; the newest links to the oldest.
    HistoryEntry* m_front NURA_GUARDED_BY(m_lock) = nullptr;
    HistoryEntry* m_newest NURA_GUARDED_BY(m_lock) = nullptr;
    // The oldest entry as the last record left it, for prefetch(), which reads it
    // without the lock: only a hint, and a stale one costs a wasted prefetch.
    std::atomic<const HistoryEntry*> m_nextRecord{nullptr};
    Binding* m_bindings NURA_GUARDED_BY(m_lock);
    RecordedVariable* m_bound NURA_GUARDED_BY(m_lock);
    // Records not in the history, linked through their next entry.
    HistoryEntry* m_unused NURA_GUARDED_BY(m_lock) = nullptr;
    // The bindings of the first breakpoints, in the lines after it.
    Binding m_inlineBindings[InlineBindings] NURA_GUARDED_BY(m_lock) = {};
    RecordedVariable m_inlineBound[InlineBound] NURA_GUARDED_BY(m_lock);
    unsigned int m_bindingCapacity NURA_GUARDED_BY(m_lock) = InlineBindings;
    unsigned int m_boundCapacity NURA_GUARDED_BY(m_lock) = InlineBound;
    // The release entries in the circle.
    unsigned int m_releases NURA_GUARDED_BY(m_lock) = 0;
    RecordPool& m_records;
    SharedPtr<Memory::Allocator> m_allocator;
    // Where the allocator's block holding this history begins.
    void* m_block;
};

}  // namespace Detail
}}}  // namespace NURA::Common::Debugger
