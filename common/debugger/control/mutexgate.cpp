// MutexGate: one lock and one condition variable. A thread is counted when no
// other one is; the counted thread leaves when the controller grants it a pass or
// the gate opens, and the controller waits until it has left, so one pass never
// lets two threads through.
#include <nura/common/debugger/mutexgate.h>

namespace NURA { namespace Common { namespace Debugger {

void MutexGate::activate() {
    if (m_activated.load()) return;
    {
        Platform::PlainLock lock(m_lock);
        m_shut = true;
    }
    m_activated = true;
}

void MutexGate::deactivate() {
    m_activated = false;
    Platform::PlainLock lock(m_lock);
    // A counted thread keeps waiting for its pass; with none counted the gate opens
    // (a thread counted just after this then passes the open gate).
    if (m_waiting.load() == 0 && m_shut) {
        m_shut = false;
        m_changed.notify_all();
    }
}

void MutexGate::enterPublic() {
    if (!m_activated.load()) return;
    Platform::PlainLock lock(m_lock);
    // Queued behind the counted thread.
    lock.wait(m_changed, [&]() NURA_REQUIRES(m_lock) { return m_waiting.load() == 0; });
    m_waiting = 1;
    lock.wait(m_changed, [&]() NURA_REQUIRES(m_lock) { return m_passGranted || !m_shut; });
    m_passGranted = false;
    m_waiting = 0;
    ++m_left;
    m_changed.notify_all();
}

bool MutexGate::allowOnePublicPass() {
    Platform::PlainLock lock(m_lock);
    // An open gate has nothing to let through: threads pass it by themselves.
    if (m_waiting.load() != 1 || !m_shut) return false;
    m_passGranted = true;
    const std::uint64_t left = m_left;
    m_changed.notify_all();
    lock.wait(m_changed, [&]() NURA_REQUIRES(m_lock) { return m_left != left; });
    // Deactivated meanwhile: the gate opens behind the passer.
    if (!m_activated.load()) {
        m_shut = false;
        m_changed.notify_all();
    }
    return true;
}

void MutexGate::close() {
    m_activated = false;
    Platform::PlainLock lock(m_lock);
    if (!m_shut) return;
    m_shut = false;
    m_changed.notify_all();
    // As a pass: returns once the counted thread has left.
    if (m_waiting.load() == 1) {
        const std::uint64_t left = m_left;
        lock.wait(m_changed, [&]() NURA_REQUIRES(m_lock) { return m_left != left; });
    }
}

}}}  // namespace NURA::Common::Debugger
