// The spinning recursive lock: recursion, try-lock against another owner, mutual
// exclusion whether waiters spin or sleep, and the locked reference count.
#include <nura/common/platform/criticalsection.h>
#include <nura/common/referencecounted.h>

#include <gtest/gtest.h>

#include "support/threadstate.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if defined(__clang__)
// These tests take a lock again, unlock from a thread that does not own it and
// keep locks across threads on purpose: the misuse the analysis exists to reject.
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using namespace NURA::Common;

namespace {

bool tryLockElsewhere(Platform::CriticalSection& section) {
    bool taken = false;
    std::thread([&] {
        taken = section.tryLock();
        if (taken) section.unlock();
    }).join();
    return taken;
}

// Several threads add to a plain counter under the lock; any lost update shows
// that two threads were inside at once.
void hammer(Platform::CriticalSection& section, int threads, int rounds) {
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                section.lock();
                if (i % 7 == 0) {
                    section.lock();  // nested entry on the way
                    ++counter;
                    section.unlock();
                } else {
                    ++counter;
                }
                section.unlock();
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

}  // namespace

TEST(CriticalSection, RecursionHoldsUntilTheLastLeave) {
    Platform::CriticalSection section(4000);
    EXPECT_EQ(section.getSpinCount(), 4000u);
    section.lock();
    EXPECT_TRUE(section.tryLock());
    section.lock();
    EXPECT_FALSE(tryLockElsewhere(section));
    section.unlock();
    section.unlock();
    EXPECT_FALSE(tryLockElsewhere(section));
    section.unlock();
    EXPECT_TRUE(tryLockElsewhere(section));
    // Taken and left again by another thread, it is free for this one.
    EXPECT_TRUE(section.tryLock());
    section.unlock();
}

TEST(CriticalSection, ExcludesWhetherWaitersSpinOrSleep) {
    // Spin count 0 sends every contended waiter to sleep at once; 4000 mostly spins;
    // more threads than cores makes owners lose the processor while holding.
    for (unsigned int spin : {0u, 50u, 4000u}) {
        SCOPED_TRACE(spin);
        Platform::CriticalSection section(spin);
        hammer(section, 4, 20000);
        EXPECT_TRUE(section.tryLock());
        section.unlock();
    }
}

TEST(CriticalSection, SleepingWaiterIsWokenWhenTheOwnerLeaves) {
    Platform::CriticalSection section(0);
    std::atomic<bool> entered{false};
    std::atomic<pid_t> waiterThread{0};
    section.lock();
    std::thread waiter([&] {
        waiterThread = nuratest::currentThreadId();
        section.lock();
        entered = true;
        section.unlock();
    });
    EXPECT_TRUE(nuratest::waitUntilSleeping(waiterThread, [&] { return entered.load(); }));
    EXPECT_FALSE(entered.load());
    section.unlock();
    waiter.join();
    EXPECT_TRUE(entered.load());
}

TEST(CriticalSection, LockedReferenceCountFromManyThreads) {
    struct Counted : LockedReferenceCounted {};
    Counted object;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                object.addReference();
                object.addReference();
                object.releaseReference();
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(object.getReferenceCount(), 200000u);
}
