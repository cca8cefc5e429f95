#pragma once
// IdSlotTable<T>: a table whose slot index is the identifier of what it holds
// (connections, modules, the elements of a module). Free slots form a list whose
// head is the most recently freed slot, so a freed identifier is handed out again
// first; a full table grows to 1.5 times its size plus one, and the new slots join
// the free list in ascending order. Not locked: the owner serialises access.
// Public only because Module, Server and HistoryList hold tables by value; hosts
// do not use it.
#include <nura/common/container/containers.h>

namespace NURA { namespace Common { namespace Debugger {

template <typename T>
class IdSlotTable {
public:
    // The identifier that names no slot.
    static constexpr unsigned int InvalidID = 0xFFFFFFFFu;

    IdSlotTable() = default;
    explicit IdSlotTable(const SharedPtr<Memory::Allocator>& allocator)
        : m_slots(Memory::STLAllocator<Slot>(allocator)) {}

    // Takes the head of the free list (growing the table when there is none) and
    // stores `value` there; returns the slot's identifier. InvalidID when the table
    // cannot grow any further (the out-of-memory exception of the allocator passes).
    unsigned int take(const T& value = T()) {
        if (m_freeHead == InvalidID && !grow()) return InvalidID;
        const unsigned int id = m_freeHead;
        Slot& slot = m_slots[id];
        m_freeHead = slot.nextFree;
        slot.used = true;
        slot.value = value;
        slot.nextFree = InvalidID;
        ++m_used;
        return id;
    }

    // Makes a used slot the head of the free list. False for a free or unknown slot.
    bool release(unsigned int id) {
        if (!isUsed(id)) return false;
        Slot& slot = m_slots[id];
        slot.used = false;
        slot.value = T();
        slot.nextFree = m_freeHead;
        m_freeHead = id;
        --m_used;
        return true;
    }

    bool isUsed(unsigned int id) const { return id < m_slots.size() && m_slots[id].used; }

    // The value of a used slot; false for a free or unknown slot.
    bool get(unsigned int id, T& out) const {
        if (!isUsed(id)) return false;
        out = m_slots[id].value;
        return true;
    }
    // Replaces the value of a used slot; false for a free or unknown slot.
    bool set(unsigned int id, const T& value) {
        if (!isUsed(id)) return false;
        m_slots[id].value = value;
        return true;
    }

    unsigned int size() const { return m_used; }
    bool empty() const { return m_used == 0; }
    unsigned int capacity() const { return static_cast<unsigned int>(m_slots.size()); }

    // Frees every slot; the free list starts again at 0 in ascending order.
    void clear() {
        const unsigned int n = capacity();
        for (unsigned int i = 0; i < n; ++i) {
            m_slots[i].used = false;
            m_slots[i].value = T();
            m_slots[i].nextFree = i + 1 < n ? i + 1 : InvalidID;
        }
        m_freeHead = n ? 0 : InvalidID;
        m_used = 0;
    }

    // Calls f(id, value) for every used slot in ascending order of identifiers. f
    // must not take or release slots of this table.
    template <typename F>
    void forEach(F f) const {
        for (unsigned int i = 0; i < capacity(); ++i)
            if (m_slots[i].used) f(i, m_slots[i].value);
    }

    // The first used identifier at or after `from`, InvalidID when none: a loop that
    // releases slots as it goes walks the table with it.
    unsigned int nextUsed(unsigned int from) const {
        for (unsigned int i = from; i < capacity(); ++i)
            if (m_slots[i].used) return i;
        return InvalidID;
    }

private:
    struct Slot {
        T value = T();
        unsigned int nextFree = InvalidID;
        bool used = false;
    };

    bool grow() {
        const unsigned long long old = m_slots.size();
        unsigned long long grown = old + old / 2 + 1;
        if (grown > InvalidID) grown = InvalidID;  // InvalidID itself is never an index
        if (grown <= old) return false;
        m_slots.resize(static_cast<std::size_t>(grown));
        // New slots join the free list in ascending order, in front of what is left.
        for (unsigned long long i = grown; i-- > old;) {
            m_slots[i].nextFree = m_freeHead;
            m_freeHead = static_cast<unsigned int>(i);
        }
        return true;
    }

    Container::Vector<Slot> m_slots;
    unsigned int m_freeHead = InvalidID;
    unsigned int m_used = 0;
};

}}}  // namespace NURA::Common::Debugger
