// Counting semaphore with a maximum (see platform/semaphore.h).
#include <nura/common/platform/semaphore.h>

#include <chrono>

namespace NURA { namespace Common { namespace Platform {

Semaphore::Semaphore(int initialCount, int maximumCount) : m_count(0), m_maximum(maximumCount < 1 ? 1 : maximumCount) {
    m_count = initialCount < 0 ? 0 : (initialCount > m_maximum ? m_maximum : initialCount);
}

Semaphore::~Semaphore() = default;

void Semaphore::wait() {
    std::unique_lock<std::mutex> hold(m_guard);
    m_available.wait(hold, [this] { return m_count > 0; });
    --m_count;
}

bool Semaphore::tryWait() {
    std::lock_guard<std::mutex> hold(m_guard);
    if (m_count <= 0) return false;
    --m_count;
    return true;
}

bool Semaphore::waitFor(unsigned int milliSeconds) {
    std::unique_lock<std::mutex> hold(m_guard);
    if (!m_available.wait_for(hold, std::chrono::milliseconds(milliSeconds), [this] { return m_count > 0; }))
        return false;
    --m_count;
    return true;
}

bool Semaphore::release(int count, int* previousCount) {
    // Notified under the lock: a waiter that takes the count may destroy the
    // semaphore as soon as it returns (a thread's last act is often to release a
    // semaphore its waiter owns), so nothing of it may be touched after the unlock.
    std::lock_guard<std::mutex> hold(m_guard);
    if (previousCount) *previousCount = m_count;
    // Written as a subtraction so that a huge count cannot overflow the sum.
    if (count <= 0 || count > m_maximum - m_count) return false;
    m_count += count;
    if (count == 1)
        m_available.notify_one();
    else
        m_available.notify_all();
    return true;
}

int Semaphore::getCount() const {
    std::lock_guard<std::mutex> hold(m_guard);
    return m_count;
}

}}}  // namespace NURA::Common::Platform
