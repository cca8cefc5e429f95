#pragma once
// A recursive mutex owned by a thread, with the behaviour of a kernel mutex: the
// owner may lock again (and unlocks as often), other threads wait, `tryLock` never
// waits, and only the owner can release it. Unlike CriticalSection it never spins,
// and a refused unlock is reported instead of corrupting the lock. Taking a free
// mutex and giving it back cost an atomic operation each.
#include <nura/common/export.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace NURA { namespace Common { namespace Platform {

class NURA_API NURA_CAPABILITY("mutex") Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits without limit until the calling thread owns the mutex.
    void lock() NURA_ACQUIRE();

    // Takes the mutex only if that needs no waiting; true when the caller owns it.
    bool tryLock() NURA_TRY_ACQUIRE(true);

    // Waits at most `milliSeconds` for the mutex; true when the caller owns it.
    bool tryLockFor(unsigned int milliSeconds) NURA_TRY_ACQUIRE(true);

    // Gives up one level of ownership. False (and nothing changes) when the calling
    // thread does not own the mutex.
    bool unlock() NURA_RELEASE();

    // True when the calling thread owns the mutex.
    bool isOwnedByCurrentThread() const;
    // Asserts (where assertions are compiled in) that the calling thread owns the
    // mutex, and tells the analysis so.
    void assertHeld() const NURA_ASSERT_CAPABILITY(this);

private:
    std::thread::id owner() const { return m_owner.load(std::memory_order_relaxed); }
    // Makes the calling thread the owner of a free mutex; false when it is owned.
    bool claim(std::thread::id self);
    // Claims the mutex, sleeping between tries while `wait` says to go on.
    template <typename Wait>
    bool waitToClaim(std::thread::id self, Wait wait);

    mutable std::mutex m_guard;
    std::condition_variable m_released;
    std::atomic<std::thread::id> m_owner;
    std::atomic<unsigned int> m_waiters;
    unsigned int m_depth;
};

}}}  // namespace NURA::Common::Platform
