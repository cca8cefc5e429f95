// Owned recursive mutex and counting semaphore, exercised across threads.
#include <nura/common/platform/mutex.h>
#include <nura/common/platform/semaphore.h>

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
// Tries the lock from a separate thread, so that ownership is seen from outside the caller. A
// successful attempt is unlocked again before that thread ends, so the caller's lock state is the
// same afterwards.
bool tryLockElsewhere(Platform::Mutex& m) {
    bool taken = false;
    std::thread([&] {
        taken = m.tryLock();
        if (taken) {
            EXPECT_TRUE(m.unlock());
        }
    }).join();
    return taken;
}
}  // namespace

TEST(PlatformMutex, RecursionAndOwnership) {
    Platform::Mutex m;
    // With no owner, unlock reports false and does not fail, which the later checks rely on.
    EXPECT_FALSE(m.unlock());  // nobody owns it
    m.lock();
    // The owner may lock again without blocking. The count is now two, so two unlocks are needed
    // before another thread can take it.
    EXPECT_TRUE(m.tryLock());
    EXPECT_TRUE(m.isOwnedByCurrentThread());
    EXPECT_FALSE(tryLockElsewhere(m));

    // Another thread cannot release it, and its attempt changes nothing.
    bool foreignUnlock = true;
    std::thread([&] { foreignUnlock = m.unlock(); }).join();
    EXPECT_FALSE(foreignUnlock);
    EXPECT_TRUE(m.isOwnedByCurrentThread());

    EXPECT_TRUE(m.unlock());
    // One of the two unlocks has been done and the count is one, so the attempt from outside still
    // fails.
    EXPECT_FALSE(tryLockElsewhere(m));  // still held once
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(m.isOwnedByCurrentThread());
    EXPECT_TRUE(tryLockElsewhere(m));
    // The helper's thread took the lock and gave it back, so nobody owns the mutex and this unlock
    // is refused.
    EXPECT_FALSE(m.unlock());
}

TEST(PlatformMutex, LockWaitsForTheOwnerAndTimedLockGivesUp) {
    Platform::Mutex m;
    std::atomic<bool> released{false};
    std::atomic<bool> acquired{false};
    std::atomic<bool> timedOut{false};
    std::atomic<pid_t> waiterThread{0};
    m.lock();
    std::thread waiter([&] {
        waiterThread = nuratest::currentThreadId();
        // The main thread holds the lock, so the timed attempt must give up after 5 ms. timedOut
        // then tells the main thread that the blocking lock comes next.
        EXPECT_FALSE(m.tryLockFor(5));
        timedOut = true;
        m.lock();
        acquired = true;
        EXPECT_TRUE(released.load());
        EXPECT_TRUE(m.unlock());
    });
    // Release only after the timed attempt has given up: on a loaded machine the waiter may
    // start late, and must still find the mutex owned.
    EXPECT_TRUE(nuratest::eventually([&] { return timedOut.load(); }));
    // The check passes once the waiter is seen asleep inside lock, or once acquired is set.
    // acquired must still be false here, which shows that lock did not return while the mutex was
    // held.
    EXPECT_TRUE(nuratest::waitUntilSleeping(waiterThread, [&] { return acquired.load(); }));
    EXPECT_FALSE(acquired.load());
    released = true;
    EXPECT_TRUE(m.unlock());
    waiter.join();
    EXPECT_TRUE(acquired.load());
    // A zero timeout on a mutex nobody owns succeeds at once.
    EXPECT_TRUE(m.tryLockFor(0));
    EXPECT_TRUE(m.unlock());
}

TEST(PlatformMutex, ExcludesConcurrentWriters) {
    Platform::Mutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                m.lock();
                // Each thread locks twice so that recursion counting is also exercised under
                // contention. Four threads of 5000 increments must total exactly 20000, or updates
                // were lost.
                m.lock();
                ++counter;
                m.unlock();
                m.unlock();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 20000);
}

TEST(PlatformSemaphore, CountsWithinTheMaximum) {
    Platform::Semaphore s(1, 3);
    EXPECT_EQ(s.getCount(), 1);
    EXPECT_EQ(s.getMaximumCount(), 3);
    int previous = -1;
    // The release would take the count past the maximum, so it is refused. previous still receives
    // the count from before the attempt, and the count stays 1.
    EXPECT_FALSE(s.release(3, &previous));  // 1 + 3 > 3
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(s.getCount(), 1);
    // A release of zero or of a negative amount is refused.
    EXPECT_FALSE(s.release(0));
    EXPECT_FALSE(s.release(-1));
    EXPECT_TRUE(s.release(2, &previous));
    EXPECT_EQ(previous, 1);
    // Count 1 plus 2 is already at the maximum of 3, so releasing one more is refused.
    EXPECT_FALSE(s.release());
    EXPECT_TRUE(s.tryWait());
    EXPECT_TRUE(s.tryWait());
    // waitFor(0) takes the third unit just as tryWait would, and the count is then empty.
    EXPECT_TRUE(s.waitFor(0));
    EXPECT_FALSE(s.tryWait());
    EXPECT_FALSE(s.waitFor(5));

    Platform::Semaphore huge(2147483646, 2147483646);
    // 2147483646 + 2147483647 does not fit in an int. The limit check has to reject the release
    // without that overflow, leaving the count unchanged.
    EXPECT_FALSE(huge.release(2147483647));  // no overflow in the limit check
    EXPECT_EQ(huge.getCount(), 2147483646);

    // In these two cases a maximum of 0 becomes 1 with the count cut to 1, and a negative initial
    // count becomes 0.
    Platform::Semaphore clamped(5, 0);
    EXPECT_EQ(clamped.getMaximumCount(), 1);
    EXPECT_EQ(clamped.getCount(), 1);
    Platform::Semaphore negative(-4, 2);
    EXPECT_EQ(negative.getCount(), 0);
}

TEST(PlatformSemaphore, WaitBlocksUntilAnotherThreadReleases) {
    Platform::Semaphore s(0, 2147483646);
    std::atomic<int> passed{0};
    // The ids let settled confirm that each waiter is asleep in wait and not simply slow to start.
    std::atomic<pid_t> ids[3] = {};
    std::atomic<bool> through[3] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            ids[i] = nuratest::currentThreadId();
            s.wait();
            through[i] = true;
            ++passed;
        });
    // Every waiter that has not got through sleeps in its wait.
    const auto settled = [&] {
        for (int i = 0; i < 3; ++i)
            if (!nuratest::waitUntilSleeping(ids[i], [&] { return through[i].load(); })) return false;
        return true;
    };
    EXPECT_TRUE(settled());
    EXPECT_EQ(passed.load(), 0);
    // Releasing two lets exactly two of the three waiters through. The second settled check and
    // the count of 2 show that the third stays asleep.
    EXPECT_TRUE(s.release(2));
    EXPECT_TRUE(nuratest::eventually([&] { return passed.load() >= 2; }));
    EXPECT_TRUE(settled());
    EXPECT_EQ(passed.load(), 2);
    EXPECT_TRUE(s.release());
    for (auto& t : waiters) t.join();
    EXPECT_EQ(passed.load(), 3);
    // Each released unit was taken by exactly one wait, so the count ends at 0.
    EXPECT_EQ(s.getCount(), 0);
}

TEST(PlatformSemaphore, ProducersAndConsumersBalance) {
    // slots starts full and items starts empty, so the producer can get at most four items ahead.
    // Each items.release must succeed within the maximum of 4.
    Platform::Semaphore slots(4, 4), items(0, 4);
    std::atomic<long> consumed{0};
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) {
            slots.wait();
            EXPECT_TRUE(items.release());
        }
    });
    std::thread consumer([&] {
        for (int i = 0; i < 2000; ++i) {
            items.wait();
            ++consumed;
            EXPECT_TRUE(slots.release());
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(consumed.load(), 2000);
    // After both loops end, every slot has been given back and every item taken.
    EXPECT_EQ(slots.getCount(), 4);
    EXPECT_EQ(items.getCount(), 0);
}
