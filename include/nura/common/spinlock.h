#pragma once
// The lock that guards reference counts and allocator calls: a recursive critical
// section (spin count 4000 unless told otherwise). It lives beside the reference
// counts because they need it; the threading layer offers it under its own name too.
#include <nura/common/platform/criticalsection.h>

namespace NURA { namespace Common {

class SpinLock {
public:
    explicit SpinLock(unsigned int spinCount = 4000) : m_section(spinCount) {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() { m_section.lock(); }
    bool tryLock() { return m_section.tryLock(); }
    void unlock() { m_section.unlock(); }

private:
    Platform::CriticalSection m_section;
};

// Scoped holder for any lock with lock()/unlock().
template <typename Lock>
class ScopedLock {
public:
    explicit ScopedLock(Lock& lock) : m_lock(lock) { m_lock.lock(); }
    ~ScopedLock() { m_lock.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lock& m_lock;
};

}}  // namespace NURA::Common
