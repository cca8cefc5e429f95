#pragma once
// The lock that guards reference counts and allocator calls: a recursive critical
// section (spin count 4000 unless told otherwise). It lives beside the reference
// counts because they need it; the threading layer offers it under its own name too.
#include <nura/common/platform/criticalsection.h>
#include <nura/common/threadsafety.h>

namespace NURA { namespace Common {

class NURA_CAPABILITY("mutex") SpinLock {
public:
    explicit SpinLock(unsigned int spinCount = 4000) : m_section(spinCount) {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Taking this lock is taking the section; the analysis tracks the SpinLock.
    void lock() NURA_ACQUIRE() NURA_NO_THREAD_SAFETY_ANALYSIS { m_section.lock(); }
    bool tryLock() NURA_TRY_ACQUIRE(true) NURA_NO_THREAD_SAFETY_ANALYSIS { return m_section.tryLock(); }
    void unlock() NURA_RELEASE() NURA_NO_THREAD_SAFETY_ANALYSIS { m_section.unlock(); }

private:
    Platform::CriticalSection m_section;
};

// Scoped holder for any lock with lock()/unlock().
template <typename Lock>
class NURA_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Lock& lock) NURA_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~ScopedLock() NURA_RELEASE() { m_lock.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lock& m_lock;
};

}}  // namespace NURA::Common
