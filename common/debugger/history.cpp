// The history of one object instance (see history.h).
#include "common/debugger/history.h"
#include "common/debugger/objectmodelaccess.h"

#include <nura/common/debugger/objectmodel.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/platform/time.h>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

InstanceHistory::InstanceHistory(const SharedPtr<Memory::Allocator>& allocator)
    : m_ring(Memory::STLAllocator<HistoryEntry*>(allocator)),
      m_bindings(Memory::STLAllocator<Binding>(allocator)),
      m_bound(Memory::STLAllocator<RecordedVariable>(allocator)) {}

InstanceHistory::~InstanceHistory() NURA_NO_THREAD_SAFETY_ANALYSIS {
    clear();
    delete m_spare;
}

HistoryEntry* InstanceHistory::record(const BreakpointInstance& breakpoint, const ObjectInstance& instance, bool pinned,
                                      unsigned int maximalLength, unsigned int gameTime) {
    HistoryEntry* entry = nullptr;
    try {
        std::size_t count = 0;
        const RecordedVariable* variables = bind(breakpoint, instance, count);
        // In the steady state the append would trim exactly the oldest entry, an
        // unpinned record: that entry is taken out first and written again as the
        // newest, so the passage touches one entry and the history stays as the
        // append would leave it. Otherwise the record trimmed last is used again.
        const bool rotate = m_front && m_size == maximalLength && m_front->getKind() == HistoryEntry::RecordKind &&
                            !m_front->isPinned();
        const bool full = m_size == m_ring.size();
        if (rotate) {
            entry = m_front;
            removeAt(0);
        } else {
            entry = m_spare;
            m_spare = nullptr;
        }
        if (entry)
            entry->reset(pinned);
        else
            entry = new (getAllocator()) HistoryEntry(pinned);
        encodeHistoryRecord(
            *entry, gameTime, Platform::Time::getWallTime().value, breakpoint.getID(), pinned,
            static_cast<unsigned int>(Detail::ObjectModelAccess::getStoredVariableIDs(breakpoint).size()), variables,
            count);
        if (rotate) {
            // A full ring holds the entry where the newest goes already.
            if (!full) m_ring[(m_head + m_size) & (m_ring.size() - 1)] = entry;
            if (m_size == 0) m_front = entry;
            ++m_size;
            return entry;
        }
    } catch (Exceptions::Exception* e) {
        // Without memory the passage leaves no record (and a rotated record is
        // gone, as the append would have trimmed it).
        delete e;
        delete entry;
        return nullptr;
    }
    return append(entry, maximalLength) ? entry : nullptr;
}

const RecordedVariable* InstanceHistory::bind(const BreakpointInstance& breakpoint, const ObjectInstance& instance,
                                              std::size_t& count) {
    for (const Binding& binding : m_bindings) {
        if (binding.breakpoint != &breakpoint) continue;
        count = binding.count;
        return m_bound.data() + binding.first;
    }
    const Container::Vector<unsigned int>& stored = Detail::ObjectModelAccess::getStoredVariableIDs(breakpoint);
    const std::size_t first = m_bound.size();
    try {
        for (unsigned int variableID : stored) {
            const VariableInstance* variable = Detail::ObjectModelAccess::findVariable(instance, variableID);
            if (!variable) break;
            m_bound.push_back(describeRecordedVariable(variableID, *variable));
        }
        m_bindings.push_back(Binding{&breakpoint, first, m_bound.size() - first});
    } catch (...) {
        m_bound.resize(first);
        throw;
    }
    count = m_bound.size() - first;
    return m_bound.data() + first;
}

void InstanceHistory::forgetVariables() {
    m_bindings.clear();
    m_bound.clear();
}

bool InstanceHistory::append(HistoryEntry* entry, unsigned int maximalLength) {
    if (m_size == m_ring.size()) {
        try {
            Container::Vector<HistoryEntry*> grown(m_ring.empty() ? 8 : 2 * m_ring.size(), nullptr,
                                                   m_ring.get_allocator());
            for (unsigned int i = 0; i < m_size; ++i) grown[i] = at(i);
            m_ring.swap(grown);
            m_head = 0;
        } catch (Exceptions::Exception* e) {
            delete e;
            delete entry;
            return false;
        }
    }
    m_ring[(m_head + m_size) & (m_ring.size() - 1)] = entry;
    if (m_size == 0) m_front = entry;
    ++m_size;
    // The oldest entries beyond the maximal length go, except pinned records,
    // which stay and still count: of the first `excess` entries, the unpinned ones.
    long long excess = static_cast<long long>(m_size) - maximalLength;
    unsigned int i = 0;
    while (excess > 0 && i < m_size) {
        HistoryEntry* oldest = at(i);
        if (oldest->isPinned()) {
            ++i;
        } else {
            if (oldest->getKind() == HistoryEntry::ReleaseKind)
                static_cast<ReleaseStaticHistoryEntry*>(oldest)->getTarget()->unpin();
            removeAt(i);
            discard(oldest);
        }
        --excess;
    }
    return true;
}

void InstanceHistory::removeAt(unsigned int i) {
    const unsigned int mask = static_cast<unsigned int>(m_ring.size()) - 1;
    if (i == 0) {
        m_head = (m_head + 1) & mask;
        m_front = m_size > 1 ? m_ring[m_head] : nullptr;
    } else {
        for (unsigned int j = i; j + 1 < m_size; ++j) m_ring[(m_head + j) & mask] = m_ring[(m_head + j + 1) & mask];
    }
    --m_size;
}

void InstanceHistory::discard(HistoryEntry* entry) {
    if (entry->getKind() == HistoryEntry::RecordKind && !m_spare) {
        m_spare = entry;
        return;
    }
    delete entry;
}

bool InstanceHistory::contains(const HistoryEntry* entry) const {
    for (unsigned int i = 0; i < m_size; ++i)
        if (at(i) == entry) return true;
    return false;
}

void InstanceHistory::clear() {
    for (unsigned int i = 0; i < m_size; ++i) delete at(i);
    m_size = 0;
    m_head = 0;
    m_front = nullptr;
}

}}}}  // namespace NURA::Common::Debugger::Detail
