#pragma once
// Bases of objects that carry their own reference count, so that SharedPtr needs
// no separate counter for them. A copy of a counted object starts uncounted.
#include <nura/common/export.h>
#include <nura/common/spinlock.h>

namespace NURA { namespace Common {

// Count changed with plain arithmetic: one owner thread at a time.
class NURA_API ReferenceCounted {
public:
    ReferenceCounted() = default;
    ReferenceCounted(const ReferenceCounted&) : m_referenceCount(0) {}
    ReferenceCounted& operator=(const ReferenceCounted&) { return *this; }
    virtual ~ReferenceCounted();

    unsigned int addReference() { return ++m_referenceCount; }
    unsigned int releaseReference() { return --m_referenceCount; }
    unsigned int getReferenceCount() const { return m_referenceCount; }

private:
    unsigned int m_referenceCount = 0;
};

// Count guarded by the object's own spin lock, so shared pointers to it may be
// copied and released from several threads at once (allocators are shared so).
class NURA_API LockedReferenceCounted {
public:
    LockedReferenceCounted() = default;
    LockedReferenceCounted(const LockedReferenceCounted&) : m_referenceCount(0) {}
    LockedReferenceCounted& operator=(const LockedReferenceCounted&) { return *this; }
    virtual ~LockedReferenceCounted();

    unsigned int addReference() {
        m_referenceLock.lock();
        unsigned int count = ++m_referenceCount;
        m_referenceLock.unlock();
        return count;
    }
    unsigned int releaseReference() {
        m_referenceLock.lock();
        unsigned int count = --m_referenceCount;
        m_referenceLock.unlock();
        return count;
    }
    unsigned int getReferenceCount() const { return m_referenceCount; }

private:
    unsigned int m_referenceCount = 0;
    SpinLock m_referenceLock{4000};
};

}}  // namespace NURA::Common
