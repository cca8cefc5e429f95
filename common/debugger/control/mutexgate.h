#pragma once
// MutexGate: the place where host threads wait for the debugger's server thread.
// The thread that activates the gate (the controller) keeps it shut; each call of
// allowOnePublicPass lets exactly one waiting thread through. One waiter at a
// time is counted at the gate itself, the others queue behind it.
#include <nura/common/export.h>
#include <nura/common/platform/plainmutex.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>

namespace NURA { namespace Common { namespace Debugger {

class NURA_API MutexGate {
public:
    MutexGate() = default;
    MutexGate(const MutexGate&) = delete;
    MutexGate& operator=(const MutexGate&) = delete;

    // Shuts the gate; the calling thread becomes its controller. A second call
    // while activated changes nothing.
    void activate();
    // Opens the gate for threads that arrive from now on. A thread already counted
    // keeps waiting until allowOnePublicPass or close lets it through.
    void deactivate();
    // Any thread: returns at once when the gate is not activated, otherwise waits
    // until the controller lets this thread pass.
    void enterPublic();
    // Controller only: lets the counted waiter through and returns once it has left
    // the gate (the gate stays shut behind it while activated). False, changing
    // nothing, when no thread is counted.
    bool allowOnePublicPass();
    // Controller only: opens the gate for good and lets every waiting thread pass.
    void close();
    bool isActivated() const { return m_activated.load(); }

    // The number of threads counted at the gate (0 or 1).
    unsigned int getWaitingCount() const { return m_waiting.load(); }

private:
    std::atomic<bool> m_activated{false};
    // Changed under m_lock, read without it by getWaitingCount.
    std::atomic<unsigned int> m_waiting{0};
    // A short lock that waiters sleep on with m_changed; nothing is taken under it.
    Platform::PlainMutex m_lock;
    std::condition_variable m_changed;
    // Shut: a counted thread waits for its pass.
    bool m_shut NURA_GUARDED_BY(m_lock) = false;
    // The pass granted to the counted thread, taken by it as it leaves.
    bool m_passGranted NURA_GUARDED_BY(m_lock) = false;
    // Threads that have left the gate shut; the controller waits for the next one.
    std::uint64_t m_left NURA_GUARDED_BY(m_lock) = 0;
};

}}}  // namespace NURA::Common::Debugger
