// MutexGate: three mutexes give the waiting discipline (entry: one counted thread
// at a time; gate: held shut by the controller; pass: holds a passer until the
// controller has shut the gate again), a semaphore tells the controller that the
// passer has left the gate.
#include <nura/common/debugger/mutexgate.h>
#include <nura/common/threadsafety.h>

namespace NURA { namespace Common { namespace Debugger {

MutexGate::MutexGate() : m_waiting(0), m_activated(false), m_gateOwned(false), m_passing(false), m_left(0, 1) {}

MutexGate::~MutexGate() {
    if (m_gateOwned.load()) m_gate.unlock();
}

// The controller holds the gate mutex from activate() until a pass, deactivate() or
// close() opens it, across calls: these functions are outside the lock analysis.
void MutexGate::activate() NURA_NO_THREAD_SAFETY_ANALYSIS {
    if (m_activated.load()) return;
    if (!m_gateOwned.load()) {
        // A thread passing an open gate holds the gate mutex only for a moment.
        m_gate.lock();
        m_gateOwned = true;
    }
    m_activated = true;
}

void MutexGate::deactivate() NURA_NO_THREAD_SAFETY_ANALYSIS {
    m_activated = false;
    // A counted thread keeps waiting for its pass; with none counted the gate opens
    // (a thread counted just after this check then passes the open gate).
    if (m_waiting.load() == 0 && m_gateOwned.load()) {
        m_gateOwned = false;
        m_gate.unlock();
    }
}

void MutexGate::enterPublic() {
    if (!m_activated.load()) return;
    m_entry.lock();
    ++m_waiting;
    m_gate.lock();
    // Counted off while the gate mutex is held: a controller that holds the gate
    // and sees a count of 1 knows the counted thread has not reached the gate yet,
    // so it is the one that will find the pass.
    --m_waiting;
    const bool letThrough = m_passing.exchange(false);
    m_gate.unlock();
    if (letThrough) {
        m_left.release();
        // Keep the entry mutex until the controller has shut the gate again, so the
        // next queued thread finds it shut.
        m_pass.lock();
        m_pass.unlock();
    }
    m_entry.unlock();
}

bool MutexGate::allowOnePublicPass() {
    // Without the gate mutex in the controller's hands there is nothing to open:
    // threads pass an open gate by themselves.
    if (m_waiting.load() != 1 || !m_gateOwned.load()) return false;
    passOne(true);
    return true;
}

void MutexGate::passOne(bool shutAgain) NURA_NO_THREAD_SAFETY_ANALYSIS {
    m_pass.lock();
    m_passing = true;
    m_gateOwned = false;
    m_gate.unlock();
    m_left.wait();
    if (shutAgain && m_activated.load()) {
        m_gate.lock();
        m_gateOwned = true;
    }
    m_pass.unlock();
}

void MutexGate::close() NURA_NO_THREAD_SAFETY_ANALYSIS {
    m_activated = false;
    if (!m_gateOwned.load()) return;
    if (m_waiting.load() == 1) {
        passOne(false);
    } else {
        m_gateOwned = false;
        m_gate.unlock();
    }
}

}}}  // namespace NURA::Common::Debugger
