// Recursive owned mutex (see platform/mutex.h). The owner and depth change under a
// short internal lock; waiters sleep on a condition until the owner lets go. The
// owner is also an atomic so that a thread can ask whether it owns the mutex
// without that lock (the debugger asks on every breakpoint passage).
#include <nura/common/platform/mutex.h>

#include <chrono>

namespace NURA { namespace Common { namespace Platform {

Mutex::Mutex() : m_owner(std::thread::id()), m_depth(0) {}

// Destroying a mutex that a thread still owns is allowed, as with a kernel
// handle: the internal lock is never held across calls, so nothing is left locked.
Mutex::~Mutex() = default;

// The lock primitive itself: the analysis trusts these bodies and tracks callers.
void Mutex::lock() NURA_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(m_guard);
    if (owner() == self) {
        ++m_depth;
        return;
    }
    m_released.wait(hold, [this] { return owner() == std::thread::id(); });
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
}

bool Mutex::tryLock() NURA_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> hold(m_guard);
    if (owner() == self) {
        ++m_depth;
        return true;
    }
    if (owner() != std::thread::id()) return false;
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return true;
}

bool Mutex::tryLockFor(unsigned int milliSeconds) NURA_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(m_guard);
    if (owner() == self) {
        ++m_depth;
        return true;
    }
    if (!m_released.wait_for(hold, std::chrono::milliseconds(milliSeconds),
                             [this] { return owner() == std::thread::id(); }))
        return false;
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return true;
}

bool Mutex::unlock() NURA_NO_THREAD_SAFETY_ANALYSIS {
    {
        std::lock_guard<std::mutex> hold(m_guard);
        if (owner() != std::this_thread::get_id() || m_depth == 0) return false;
        if (--m_depth != 0) return true;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
    }
    m_released.notify_one();
    return true;
}

// Only the calling thread can make itself the owner or give ownership up, so a
// relaxed read is exact for the question "is it me?".
bool Mutex::isOwnedByCurrentThread() const { return owner() == std::this_thread::get_id(); }

}}}  // namespace NURA::Common::Platform
