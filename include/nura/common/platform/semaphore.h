#pragma once
// A counting semaphore with a maximum count, as the thread pool uses it: waits
// take one token (without limit, with a time limit or not at all), release adds
// tokens but never beyond the maximum.
#include <nura/common/export.h>

#include <condition_variable>
#include <mutex>

namespace NURA { namespace Common { namespace Platform {

class NURA_API Semaphore {
public:
    // Starts with `initialCount` tokens and never holds more than `maximumCount`.
    // A maximum below 1 is taken as 1 and the initial count is clamped to
    // 0..maximum, so the object is always usable.
    Semaphore(int initialCount, int maximumCount);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits without limit for a token and takes it.
    void wait();

    // Takes a token if one is there; never waits.
    bool tryWait();

    // Waits at most `milliSeconds` for a token; true when one was taken.
    bool waitFor(unsigned int milliSeconds);

    // Adds `count` tokens and wakes as many waiters. Refused (false, nothing
    // changes) when `count` is not positive or the count would exceed the maximum.
    // `previousCount`, when given, receives the count before the call.
    bool release(int count = 1, int* previousCount = nullptr);

    int getCount() const;
    int getMaximumCount() const { return m_maximum; }

private:
    mutable std::mutex m_guard;
    std::condition_variable m_available;
    int m_count;
    int m_maximum;
};

}}}  // namespace NURA::Common::Platform
