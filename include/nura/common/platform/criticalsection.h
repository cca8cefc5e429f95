#pragma once
// A recursive lock that first spins with try-lock `spinCount` times before it
// blocks, as the allocators and reference counts expect: uncontended entry is one
// atomic operation, the owning thread may enter again, and a short hold by another
// thread is waited out without a trip into the kernel.
#include <nura/common/export.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace NURA { namespace Common { namespace Platform {

class CriticalSection {
public:
    explicit CriticalSection(unsigned int spinCount = 4000) : m_spinCount(spinCount) {}
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        if (!m_mutex.try_lock()) {
            bool entered = false;
            for (unsigned int i = 0; i < m_spinCount && !entered; ++i) entered = m_mutex.try_lock();
            if (!entered) m_mutex.lock();
        }
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    bool tryLock() {
        const std::thread::id self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return true;
        }
        if (!m_mutex.try_lock()) return false;
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
        return true;
    }

    void unlock() {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            m_mutex.unlock();
        }
    }

    unsigned int getSpinCount() const { return m_spinCount; }

private:
    std::mutex m_mutex;
    // Only the owner writes its own id here; another thread can never read its own
    // id by mistake, so relaxed ordering is enough for the recursion test.
    std::atomic<std::thread::id> m_owner{};
    unsigned int m_depth = 0;
    unsigned int m_spinCount;
};

}}}  // namespace NURA::Common::Platform
