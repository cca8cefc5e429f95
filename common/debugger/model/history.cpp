// The history of one object instance (see history.h).
#include "common/debugger/model/history.h"
#include "common/debugger/model/objectmodelaccess.h"

#include <nura/common/debugger/objectmodel.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/memory/stlallocator.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

namespace {

constexpr std::size_t LineBytes = 64;
// Records sit a whole number of lines apart, so that each starts a line; the
// common record fits the two lines of its entry.
constexpr std::size_t RecordStride = (sizeof(HistoryEntry) + LineBytes - 1) / LineBytes * LineBytes;
static_assert(RecordStride == 2 * LineBytes, "a record entry fills two cache lines");

// `bytes` from the allocator starting on a cache line (its blocks are 16-byte
// aligned); `block` receives what to free.
void* allocateLines(Memory::Allocator& allocator, std::size_t bytes, void*& block) {
    const std::size_t total = bytes + LineBytes - 16;
    if (total > 0xFFFFFFFFu) Memory::Detail::throwOutOfMemory();
    block = allocator.allocate(static_cast<unsigned int>(total));
    if (!block) Memory::Detail::throwOutOfMemory();
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(block) + LineBytes - 1) & ~(LineBytes - 1);
    return reinterpret_cast<void*>(at);
}

// A block of records: what to free, the block made before it and the count of
// records made in it, then the records from its second line on.
struct RecordBlock {
    void* block;
    void* previous;
    unsigned int made;
    HistoryEntry* record(unsigned int i) {
        return reinterpret_cast<HistoryEntry*>(reinterpret_cast<char*>(this) + LineBytes + i * RecordStride);
    }
};

}  // namespace

RecordPool::RecordPool(const SharedPtr<Memory::Allocator>& allocator) { setAllocator(allocator); }

// Only the module's destructor runs it, after its instances went.
RecordPool::~RecordPool() NURA_NO_THREAD_SAFETY_ANALYSIS {
    while (m_blocks) {
        RecordBlock* records = static_cast<RecordBlock*>(m_blocks);
        m_blocks = records->previous;
        for (unsigned int i = 0; i < records->made; ++i) records->record(i)->~HistoryEntry();
        getAllocator()->free(records->block);
    }
}

HistoryEntry* RecordPool::take() {
    Threading::ScopedLock<RecordLock> lock(m_lock);
    if (HistoryEntry* entry = m_unused) {
        m_unused = entry->m_next;
        return entry;
    }
    if (m_free == m_end) addBlock();
    RecordBlock* records = static_cast<RecordBlock*>(m_blocks);
    HistoryEntry* entry = new (m_free) HistoryEntry(getAllocator());
    ++records->made;
    m_free += RecordStride;
    return entry;
}

void RecordPool::give(HistoryEntry* first, HistoryEntry* last) {
    if (!first) return;
    Threading::ScopedLock<RecordLock> lock(m_lock);
    last->m_next = m_unused;
    m_unused = first;
}

// Blocks grow to 64 KiB, so that a module with few instances keeps little.
void RecordPool::addBlock() {
    void* block = nullptr;
    RecordBlock* records =
        static_cast<RecordBlock*>(allocateLines(*getAllocator(), LineBytes + m_blockRecords * RecordStride, block));
    records->block = block;
    records->previous = m_blocks;
    records->made = 0;
    m_blocks = records;
    m_free = reinterpret_cast<char*>(records->record(0));
    m_end = reinterpret_cast<char*>(records->record(m_blockRecords));
    m_blockRecords = std::min(2 * m_blockRecords, 512u);
}

InstanceHistory* InstanceHistory::create(const SharedPtr<Memory::Allocator>& allocator, RecordPool& records) {
    void* block = nullptr;
    void* at = allocateLines(*allocator, sizeof(InstanceHistory), block);
    return new (at) InstanceHistory(allocator, records, block);
}

void InstanceHistory::destroy(InstanceHistory* history) NURA_NO_THREAD_SAFETY_ANALYSIS {
    if (!history) return;
    const SharedPtr<Memory::Allocator> allocator = history->m_allocator;
    void* block = history->m_block;
    history->~InstanceHistory();
    allocator->free(block);
}

InstanceHistory::InstanceHistory(const SharedPtr<Memory::Allocator>& allocator, RecordPool& records, void* block)
    : m_bindings(m_inlineBindings),
      m_bound(m_inlineBound),
      m_records(records),
      m_allocator(allocator),
      m_block(block) {}

// Only destroy runs it, when nothing else can reach the history.
InstanceHistory::~InstanceHistory() NURA_NO_THREAD_SAFETY_ANALYSIS {
    // Without release entries the circle holds only records: cut after the newest,
    // it goes back to the pool whole, without a visit to each entry (which a long
    // history no longer has in the cache).
    HistoryEntry* last = nullptr;
    if (m_releases == 0 && m_size != 0) {
        for (HistoryEntry* kept = m_unused; kept; kept = kept->m_next) last = kept;
        m_newest->m_next = m_unused;
        if (!last) last = m_newest;
        m_unused = m_front;
    } else {
        clear();
        for (HistoryEntry* kept = m_unused; kept; kept = kept->m_next) last = kept;
    }
    m_records.give(m_unused, last);
    if (m_bindings != m_inlineBindings) m_allocator->free(m_bindings);
    if (m_bound != m_inlineBound) m_allocator->free(m_bound);
}

const HistoryEntry* InstanceHistory::nextOf(const HistoryEntry* entry) { return entry->m_next; }

HistoryEntry* InstanceHistory::record(const BreakpointInstance& breakpoint, const ObjectInstance& instance, bool pinned,
                                      unsigned int maximalLength, RecordTimes times) {
    HistoryEntry* const front = m_front;
    // In the steady state the append would trim exactly the oldest entry, an
    // unpinned record: that entry is written again and becomes the newest, which
    // in the circle only moves the front. Otherwise an unused record is appended.
    const bool rotate =
        front && m_size == maximalLength && front->getKind() == HistoryEntry::RecordKind && !front->isPinned();
    HistoryEntry* entry = nullptr;
    try {
        std::size_t count = 0;
        const RecordedVariable* variables = bind(breakpoint, instance, count);
        entry = rotate ? front : takeRecord();
        entry->reset(pinned);
        encodeHistoryRecord(
            *entry, times.gameTime, times.wallTime, breakpoint.getID(), pinned,
            static_cast<unsigned int>(Detail::ObjectModelAccess::getStoredVariableIDs(breakpoint).size()), variables,
            count);
    } catch (Exceptions::Exception* e) {
        // Without memory the passage leaves no record (and a rewritten oldest
        // record is gone, as the append would have trimmed it).
        delete e;
        if (entry && rotate) unlink(m_newest, entry);
        if (entry) release(entry);
        return nullptr;
    }
    if (rotate) {
        m_newest = entry;
        m_front = entry->m_next;
    } else {
        append(entry, maximalLength);
    }
    // The record the next passage writes once the history is full: asked for now,
    // so that it waits in a cache by then, and left where the next passage looks
    // before it takes the lock.
    m_nextRecord.store(m_front, std::memory_order_relaxed);
    Compiler::prefetchForWrite(m_front);
    Compiler::prefetchForWrite(reinterpret_cast<const char*>(m_front) + LineBytes);
    return entry;
}

const RecordedVariable* InstanceHistory::bind(const BreakpointInstance& breakpoint, const ObjectInstance& instance,
                                              std::size_t& count) {
    for (unsigned int i = 0; i < m_bindingCount; ++i) {
        const Binding& binding = m_bindings[i];
        if (binding.breakpoint != &breakpoint) continue;
        count = binding.count;
        return m_bound + binding.first;
    }
    const Container::Vector<unsigned int>& stored = Detail::ObjectModelAccess::getStoredVariableIDs(breakpoint);
    const unsigned int first = m_boundCount;
    try {
        for (unsigned int variableID : stored) {
            const VariableInstance* variable = Detail::ObjectModelAccess::findVariable(instance, variableID);
            if (!variable) break;
            reserve(m_bound, m_boundCapacity, m_inlineBound, m_boundCount + 1);
            m_bound[m_boundCount++] = describeRecordedVariable(variableID, *variable);
        }
        reserve(m_bindings, m_bindingCapacity, m_inlineBindings, m_bindingCount + 1);
    } catch (...) {
        m_boundCount = first;
        throw;
    }
    m_bindings[m_bindingCount++] = Binding{&breakpoint, first, m_boundCount - first};
    count = m_boundCount - first;
    return m_bound + first;
}

template <typename Item>
void InstanceHistory::reserve(Item*& items, unsigned int& capacity, const Item* inlineItems, unsigned int needed) {
    if (needed <= capacity) return;
    const unsigned int grown = std::max(needed, 2 * capacity);
    if (grown > 0xFFFFFFFFu / sizeof(Item)) Memory::Detail::throwOutOfMemory();
    Item* moved = static_cast<Item*>(m_allocator->allocate(static_cast<unsigned int>(grown * sizeof(Item))));
    if (!moved) Memory::Detail::throwOutOfMemory();
    std::copy(items, items + capacity, moved);
    if (items != inlineItems) m_allocator->free(items);
    items = moved;
    capacity = grown;
}

void InstanceHistory::forgetVariables() {
    m_bindingCount = 0;
    m_boundCount = 0;
}

HistoryEntry* InstanceHistory::takeRecord() {
    HistoryEntry* entry = m_unused;
    if (!entry) return m_records.take();
    m_unused = entry->m_next;
    return entry;
}

void InstanceHistory::appendRelease(ReleaseStaticHistoryEntry* entry, unsigned int maximalLength) {
    ++m_releases;
    append(entry, maximalLength);
}

void InstanceHistory::append(HistoryEntry* entry, unsigned int maximalLength) {
    if (m_size == 0) {
        entry->m_next = entry;
        m_front = entry;
    } else {
        entry->m_next = m_front;
        m_newest->m_next = entry;
    }
    m_newest = entry;
    ++m_size;
    // Of the first `excess` entries the unpinned ones go; a release entry that
    // goes unpins its record.
    long long excess = static_cast<long long>(m_size) - maximalLength;
    HistoryEntry* previous = m_newest;
    HistoryEntry* oldest = m_front;
    for (unsigned int kept = 0; excess > 0 && kept < m_size; --excess) {
        HistoryEntry* next = oldest->m_next;
        if (oldest->isPinned()) {
            ++kept;
            previous = oldest;
        } else {
            if (oldest->getKind() == HistoryEntry::ReleaseKind)
                static_cast<ReleaseStaticHistoryEntry*>(oldest)->getTarget()->unpin();
            unlink(previous, oldest);
            release(oldest);
        }
        oldest = next;
    }
}

void InstanceHistory::unlink(HistoryEntry* previous, HistoryEntry* entry) {
    if (--m_size == 0) {
        m_front = m_newest = nullptr;
        return;
    }
    previous->m_next = entry->m_next;
    if (entry == m_front) m_front = entry->m_next;
    if (entry == m_newest) m_newest = previous;
}

void InstanceHistory::release(HistoryEntry* entry) {
    if (entry->getKind() != HistoryEntry::RecordKind) {
        --m_releases;
        delete entry;
        return;
    }
    entry->m_next = m_unused;
    m_unused = entry;
}

bool InstanceHistory::contains(const HistoryEntry* entry) const {
    bool found = false;
    forEach([&](const HistoryEntry& e) { found = found || &e == entry; });
    return found;
}

void InstanceHistory::clear() {
    for (HistoryEntry* entry = m_front; m_size > 0; --m_size) {
        HistoryEntry* next = entry->m_next;
        release(entry);
        entry = next;
    }
    m_front = m_newest = nullptr;
}

}}}}  // namespace NURA::Common::Debugger::Detail
