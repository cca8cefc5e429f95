#pragma once
// MutexGate: the place where host threads wait for the debugger's server thread.
// The thread that activates the gate (the controller) keeps it shut; each call of
// allowOnePublicPass lets exactly one waiting thread through. One waiter at a
// time is counted at the gate itself, the others queue at the entry mutex.
#include <nura/common/export.h>
#include <nura/common/platform/mutex.h>
#include <nura/common/platform/semaphore.h>

#include <atomic>

namespace NURA { namespace Common { namespace Debugger {

class NURA_API MutexGate {
public:
    MutexGate();
    ~MutexGate();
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
    // the gate (the gate is shut again behind it while activated). False, changing
    // nothing, when no thread is counted.
    bool allowOnePublicPass();
    // Controller only: opens the gate for good and lets every waiting thread pass.
    void close();
    bool isActivated() const { return m_activated.load(); }

    // The number of threads counted at the gate (0 or 1).
    unsigned int getWaitingCount() const { return m_waiting.load(); }

private:
    void passOne(bool shutAgain);

    std::atomic<unsigned char> m_waiting;
    std::atomic<bool> m_activated;
    // Whether the controller holds the gate mutex (written by the controller only).
    std::atomic<bool> m_gateOwned;
    // Set by the controller just before it opens the gate for one pass; the thread
    // that finds it set (under the gate mutex) is the one let through.
    std::atomic<bool> m_passing;
    Platform::Mutex m_entry NURA_ACQUIRED_BEFORE(m_gate, m_pass);
    Platform::Mutex m_gate;
    Platform::Mutex m_pass;
    // Released by a passer once it has left the gate, while it still holds the
    // entry mutex: the controller shuts the gate again before the next queued
    // thread can be counted, so one pass never lets two threads through.
    Platform::Semaphore m_left;
};

}}}  // namespace NURA::Common::Debugger
