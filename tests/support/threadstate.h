#pragma once
// What a test thread is doing, as the kernel sees it, so that a test can wait for the
// event "the thread now waits" (for a lock, a gate, a semaphore) before it checks that
// the thread did not get through, instead of sleeping for a while and hoping it got
// that far.
#include "support/eventually.h"

#if defined(_MSC_VER)
using pid_t = int;  // the thread identifiers below, as the other systems name them
#else
#include <sys/types.h>
#endif

#include <atomic>

namespace nuratest {

// The kernel's identifier of the calling thread.
pid_t currentThreadId();

// True while the thread sleeps in the kernel (waits for a lock, a condition or a
// semaphore) rather than runs or is ready to run; false for an unknown thread.
// Linux reads the thread's state. Windows has no cheap way to ask another thread's
// state, so there it is a thread that used no processor time over 50 ms (which a
// thread that is ready but not scheduled also passes: such a check only waits
// less, it never fails wrongly).
bool isSleeping(pid_t thread);

// Waits (bounded, as eventually) until the thread published in `thread` sleeps, or
// `passed()` holds (the thread got through, which the caller's check then reports).
template <typename Passed>
bool waitUntilSleeping(const std::atomic<pid_t>& thread, Passed passed) {
    return eventually([&] {
        if (passed()) return true;
        const pid_t id = thread.load();
        return id != 0 && isSleeping(id);
    });
}

}  // namespace nuratest
