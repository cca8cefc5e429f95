// Recursive owned mutex (see platform/mutex.h). The owner is an atomic: a thread
// takes a free mutex by setting itself as the owner, and gives it up by clearing
// it, without any other lock, so an uncontended lock and unlock cost two atomic
// operations. Only a thread that finds the mutex owned waits: it counts itself
// among the waiters and sleeps on a condition under a short internal lock, and
// the owner that lets go wakes one waiter when it sees any.
#include <nura/common/platform/mutex.h>

#include <cassert>
#include <chrono>

namespace NURA { namespace Common { namespace Platform {

Mutex::Mutex() : m_owner(std::thread::id()), m_waiters(0), m_depth(0) {}

// Destroying a mutex that a thread still owns is allowed, as with a kernel
// handle: the internal lock is never held across calls, so nothing is left locked.
Mutex::~Mutex() = default;

bool Mutex::claim(std::thread::id self) {
    std::thread::id none;
    if (!m_owner.compare_exchange_strong(none, self)) return false;
    m_depth = 1;
    return true;
}

// The waiter counts itself before it tries under the internal lock, and the owner
// clears the owner before it reads the count (both sequentially consistent): either
// the waiter's try sees the mutex free, or the owner sees the waiter and wakes it
// under the internal lock, which the waiter holds from its failed try until it
// sleeps. So no wake-up is lost.
template <typename Wait>
bool Mutex::waitToClaim(std::thread::id self, Wait wait) {
    m_waiters.fetch_add(1);
    bool claimed = false;
    {
        std::unique_lock<std::mutex> hold(m_guard);
        while (!(claimed = claim(self))) {
            if (!wait(hold)) {
                claimed = claim(self);
                break;
            }
        }
    }
    m_waiters.fetch_sub(1);
    return claimed;
}

// The lock primitive itself: the analysis trusts these bodies and tracks callers.
void Mutex::lock() NURA_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id self = std::this_thread::get_id();
    if (owner() == self) {
        ++m_depth;
        return;
    }
    if (claim(self)) return;
    waitToClaim(self, [this](std::unique_lock<std::mutex>& hold) {
        m_released.wait(hold);
        return true;
    });
}

bool Mutex::tryLock() NURA_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id self = std::this_thread::get_id();
    if (owner() == self) {
        ++m_depth;
        return true;
    }
    return claim(self);
}

bool Mutex::tryLockFor(unsigned int milliSeconds) NURA_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id self = std::this_thread::get_id();
    if (owner() == self) {
        ++m_depth;
        return true;
    }
    if (claim(self)) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliSeconds);
    return waitToClaim(self, [this, deadline](std::unique_lock<std::mutex>& hold) {
        return m_released.wait_until(hold, deadline) == std::cv_status::no_timeout;
    });
}

bool Mutex::unlock() NURA_NO_THREAD_SAFETY_ANALYSIS {
    if (owner() != std::this_thread::get_id() || m_depth == 0) return false;
    if (--m_depth != 0) return true;
    m_owner.store(std::thread::id());
    if (m_waiters.load() != 0) {
        // Taken and given back, so a waiter between its failed try and its sleep
        // has gone to sleep before the wake-up.
        { std::lock_guard<std::mutex> hold(m_guard); }
        m_released.notify_one();
    }
    return true;
}

// Only the calling thread can make itself the owner or give ownership up, so a
// relaxed read is exact for the question "is it me?".
bool Mutex::isOwnedByCurrentThread() const { return owner() == std::this_thread::get_id(); }

void Mutex::assertHeld() const { assert(isOwnedByCurrentThread()); }

}}}  // namespace NURA::Common::Platform
