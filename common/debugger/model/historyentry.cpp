// History entries (one recorded passage's bytes) and the lists of them a client reads.
#include <nura/common/debugger/objectmodel.h>

#include "common/debugger/model/history.h"
#include "common/debugger/model/objectmodelaccess.h"

#include <nura/common/memory/allocator.h>
#include <nura/common/threading/spinlock.h>

#include <cstring>

namespace NURA { namespace Common { namespace Debugger {

// Pinned entries start as records, so writeTo emits their bytes.
HistoryEntry::HistoryEntry(bool pinned) : m_pinned(pinned), m_kind(RecordKind) {}

// The kind is cut to one byte; any kind other than RecordKind makes writeTo write nothing and
// return false.
HistoryEntry::HistoryEntry(unsigned int kind) : m_kind(static_cast<unsigned char>(kind)) {}

HistoryEntry::HistoryEntry(const SharedPtr<Memory::Allocator>& allocator) : m_kind(RecordKind) {
    setAllocator(allocator);
}

// Only a buffer that reserveRecord took from the allocator is freed; the inline storage belongs to
// the object.
HistoryEntry::~HistoryEntry() {
    if (m_bytes != m_inline) getAllocator()->free(m_bytes);
}

// Keeps the buffer and its capacity, so the next record reuses the storage without allocating.
void HistoryEntry::reset(bool pinned) {
    m_pinned = pinned;
    m_length = 0;
}

// Grows only when length exceeds the capacity, copying the first keep bytes; e.g. capacity 64,
// length 100, keep 40 allocates 100 bytes, copies 40 and frees the old heap buffer. m_length is
// left to the caller.
unsigned char* HistoryEntry::reserveRecord(std::size_t length, std::size_t keep) {
    if (length <= m_capacity) return m_bytes;
    // The allocator takes a 32-bit size, so larger lengths are reported as out of memory.
    if (length > 0xFFFFFFFFu) Memory::Detail::throwOutOfMemory();
    void* grown = getAllocator()->allocate(static_cast<unsigned int>(length));
    if (!grown) Memory::Detail::throwOutOfMemory();
    std::memcpy(grown, m_bytes, keep);
    if (m_bytes != m_inline) getAllocator()->free(m_bytes);
    m_bytes = static_cast<unsigned char*>(grown);
    m_capacity = static_cast<unsigned int>(length);
    return m_bytes;
}

bool HistoryEntry::writeTo(IO::Stream& target) const {
    if (m_kind != RecordKind) return false;
    // An empty record writes nothing but still counts as written.
    if (m_length) target.write(m_bytes, m_length);
    return true;
}

ReleaseStaticHistoryEntry::~ReleaseStaticHistoryEntry() = default;

HistoryList::~HistoryList() = default;

// An unknown ID or a null instance leaves everything as it is.
void HistoryList::removeInstance(unsigned int instanceID) {
    ObjectInstance* instance = nullptr;
    if (!m_instances.get(instanceID, instance) || !instance) return;
    Detail::InstanceHistory& history = Detail::ObjectModelAccess::getHistory(*instance);
    Threading::ScopedLock<Detail::RecordLock> lock(history.getLock());
    history.clear();
}

bool HistoryList::contains(unsigned int instanceID, const HistoryEntry* entry) const {
    ObjectInstance* instance = nullptr;
    if (!m_instances.get(instanceID, instance) || !instance) return false;
    Detail::InstanceHistory& history = Detail::ObjectModelAccess::getHistory(*instance);
    Threading::ScopedLock<Detail::RecordLock> lock(history.getLock());
    return history.contains(entry);
}

void HistoryList::writeRecords(unsigned int instanceID, IO::Stream& target) const {
    ObjectInstance* instance = nullptr;
    const bool known = m_instances.get(instanceID, instance) && instance;
    Detail::writeHistoryRecords(target, known ? &Detail::ObjectModelAccess::getHistory(*instance) : nullptr);
}

}}}  // namespace NURA::Common::Debugger
