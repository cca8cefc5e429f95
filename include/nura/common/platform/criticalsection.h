#pragma once
// A recursive lock that spins a bounded number of turns before it blocks, as the
// allocators and reference counts expect: uncontended entry is one atomic
// operation, the owning thread may enter again, and a short hold by another thread
// is waited out without a trip into the kernel.
//
// While another thread holds the lock, a waiter only reads the lock word (with a
// CPU pause between reads) and tries the atomic exchange when the word looks free,
// so spinning threads do not keep pulling the cache line away from the owner.
// After `spinCount` turns the waiter sleeps until the owner lets go.
#include <nura/common/compiler.h>
#include <nura/common/export.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <thread>

namespace NURA { namespace Common { namespace Platform {

class NURA_CAPABILITY("mutex") CriticalSection {
public:
    explicit CriticalSection(unsigned int spinCount = 4000) : m_spinCount(spinCount) {}
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // The lock primitive itself: its bodies are what the analysis takes on trust.
    void lock() NURA_ACQUIRE() NURA_NO_THREAD_SAFETY_ANALYSIS {
        const std::thread::id self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        int expected = Free;
        if (!m_state.compare_exchange_strong(expected, Held, std::memory_order_acquire, std::memory_order_relaxed))
            lockContended();
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    bool tryLock() NURA_TRY_ACQUIRE(true) NURA_NO_THREAD_SAFETY_ANALYSIS {
        const std::thread::id self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return true;
        }
        int expected = Free;
        if (!m_state.compare_exchange_strong(expected, Held, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
        return true;
    }

    void unlock() NURA_RELEASE() NURA_NO_THREAD_SAFETY_ANALYSIS {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            if (m_state.exchange(Free, std::memory_order_release) == HeldWithSleepers) wakeSleeper();
        }
    }

    unsigned int getSpinCount() const { return m_spinCount; }

    // One turn of a busy wait: tells the processor that this is a spin loop (it
    // saves power and frees the pipeline for a sibling hyper-thread).
    static void pause() { Compiler::spinPause(); }

private:
    // Lock word: Free, Held, or Held with (possibly) a thread asleep on it, in which
    // case the unlocking thread must wake one.
    enum : int { Free = 0, Held = 1, HeldWithSleepers = 2 };

    // The spinning and sleeping part of lock(), out of line: it is the rare case.
    NURA_API void lockContended();
    NURA_API void wakeSleeper();

    std::atomic<int> m_state{Free};
    // Only the owner writes its own id here; another thread can never read its own
    // id by mistake, so relaxed ordering is enough for the recursion test.
    std::atomic<std::thread::id> m_owner{};
    unsigned int m_depth = 0;
    unsigned int m_spinCount;
};

}}}  // namespace NURA::Common::Platform
