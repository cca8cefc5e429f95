#pragma once
// Threading::Mutex: a recursive mutex owned by a thread (kernel-mutex semantics):
// the owner may lock again and unlocks as often, tryLock never waits, and only the
// owner can release it.
#include <nura/common/export.h>
#include <nura/common/platform/mutex.h>
#include <nura/common/threadsafety.h>

namespace NURA { namespace Common { namespace Threading {

class NURA_API NURA_CAPABILITY("mutex") Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits without time limit until the calling thread owns the mutex.
    void lock() NURA_ACQUIRE();
    // True only when the mutex could be taken without waiting.
    bool tryLock() NURA_TRY_ACQUIRE(true);
    // Gives up one level of ownership; a call by a thread that does not own the
    // mutex changes nothing.
    void unlock() NURA_RELEASE();

private:
    Platform::Mutex m_mutex;
};

}}}  // namespace NURA::Common::Threading
