// MutexGate: the waiting discipline between host threads and the controller,
// one pass per allowOnePublicPass, and release of waiters on close.
#include "common/debugger/control/mutexgate.h"

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/threadstate.h"

#include <atomic>
#include <thread>

using NURA::Common::Debugger::MutexGate;

namespace {

using nuratest::eventually;
using nuratest::waitUntilSleeping;

}  // namespace

// An inactive gate lets enterPublic return at once. After activate, allowOnePublicPass with no
// counted waiter reports false and leaves the count at 0.
TEST(MutexGateTest, AnOpenGateLetsThroughAndAPassWithoutWaiterChangesNothing) {
    MutexGate gate;
    EXPECT_FALSE(gate.isActivated());
    gate.enterPublic();  // returns at once

    gate.activate();
    EXPECT_TRUE(gate.isActivated());
    EXPECT_FALSE(gate.allowOnePublicPass());
    EXPECT_EQ(gate.getWaitingCount(), 0u);
    gate.deactivate();
    EXPECT_FALSE(gate.isActivated());
    gate.enterPublic();  // the gate was opened by deactivate
}

// Only one thread is counted at a time. A second arrival blocks at the entry uncounted, and it
// takes the counted place only after the first is let through.
TEST(MutexGateTest, TwoWaitersPassOneAtATimeInTurn) {
    MutexGate gate;
    gate.activate();
    std::atomic<int> passed{0};
    std::thread first([&] {
        gate.enterPublic();
        ++passed;
    });
    // The second thread starts only once the first holds the counted place, so it meets a gate
    // whose place is taken.
    ASSERT_TRUE(eventually([&] { return gate.getWaitingCount() == 1; }));
    std::atomic<pid_t> secondThread{0};
    std::thread second([&] {
        secondThread = nuratest::currentThreadId();
        gate.enterPublic();
        ++passed;
    });
    // The predicate given to waitUntilSleeping is the sign that the second thread got through
    // instead of blocking.
    EXPECT_TRUE(waitUntilSleeping(secondThread, [&] { return passed.load() > 0; }));
    // The second thread queues at the entry: still one counted, nobody through.
    EXPECT_EQ(gate.getWaitingCount(), 1u);
    EXPECT_EQ(passed.load(), 0);

    // True reports that a counted waiter existed. That one waiter, and no other, is released.
    EXPECT_TRUE(gate.allowOnePublicPass());
    ASSERT_TRUE(eventually([&] { return passed.load() == 1; }));
    // The second one is counted in its place and stays shut out.
    ASSERT_TRUE(eventually([&] { return gate.getWaitingCount() == 1; }));
    // The second thread is now counted, but it must still sleep until the next pass.
    EXPECT_TRUE(waitUntilSleeping(secondThread, [&] { return passed.load() > 1; }));
    EXPECT_EQ(passed.load(), 1);

    EXPECT_TRUE(gate.allowOnePublicPass());
    ASSERT_TRUE(eventually([&] { return passed.load() == 2; }));
    first.join();
    second.join();
    EXPECT_EQ(gate.getWaitingCount(), 0u);
    // With both threads gone, a pass has nobody to release again.
    EXPECT_FALSE(gate.allowOnePublicPass());
    gate.close();
}

// 4 threads × 25 rounds make 100 passes. Each pass is granted only when exactly one thread is
// counted.
TEST(MutexGateTest, ManyPassesNeverLetTwoThreadsThroughAtOnce) {
    MutexGate gate;
    gate.activate();
    constexpr int Threads = 4, Rounds = 25;
    std::atomic<int> passed{0};
    std::thread workers[Threads];
    for (auto& w : workers)
        w = std::thread([&] {
            for (int i = 0; i < Rounds; ++i) {
                gate.enterPublic();
                ++passed;
            }
        });
    for (int expected = 1; expected <= Threads * Rounds; ++expected) {
        // Streaming expected into the failure message names the round that stalled.
        ASSERT_TRUE(eventually([&] { return gate.getWaitingCount() == 1; })) << expected;
        ASSERT_TRUE(gate.allowOnePublicPass());
        // Waiting for at least expected and then checking for equality catches a second thread
        // slipping through on the same pass. It would show as expected + 1.
        ASSERT_TRUE(eventually([&] { return passed.load() >= expected; }));
        EXPECT_EQ(passed.load(), expected);
    }
    for (auto& w : workers) w.join();
    gate.close();
}

// Unlike the inactive case in the first test, deactivate does not release a thread already
// counted. Only close does.
TEST(MutexGateTest, DeactivateKeepsACountedWaiterAndCloseReleasesIt) {
    MutexGate gate;
    gate.activate();
    std::atomic<bool> through{false};
    std::atomic<pid_t> waiterThread{0};
    std::thread waiter([&] {
        waiterThread = nuratest::currentThreadId();
        gate.enterPublic();
        through = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.getWaitingCount() == 1; }));
    gate.deactivate();
    // A gate that opened would have woken the waiter by now.
    EXPECT_TRUE(waitUntilSleeping(waiterThread, [&] { return through.load(); }));
    EXPECT_FALSE(through.load());
    // close is what wakes the counted waiter here, after deactivate did not.
    gate.close();
    ASSERT_TRUE(eventually([&] { return through.load(); }));
    waiter.join();
    // Closed: every later thread passes by itself.
    gate.enterPublic();
}

// close wakes both a, the counted waiter, and b, which is still queued at the entry.
TEST(MutexGateTest, CloseReleasesTheCountedAndTheQueuedThreads) {
    MutexGate gate;
    gate.activate();
    std::atomic<int> passed{0};
    std::thread a([&] {
        gate.enterPublic();
        ++passed;
    });
    ASSERT_TRUE(eventually([&] { return gate.getWaitingCount() == 1; }));
    std::atomic<pid_t> queuedThread{0};
    std::thread b([&] {
        queuedThread = nuratest::currentThreadId();
        gate.enterPublic();
        ++passed;
    });
    // b waits at the entry when the gate closes.
    EXPECT_TRUE(waitUntilSleeping(queuedThread, [&] { return passed.load() > 0; }));
    gate.close();
    ASSERT_TRUE(eventually([&] { return passed.load() == 2; }));
    a.join();
    b.join();
}

// Activate and close run on one thread, and activate then runs again on the test thread. The
// reactivated gate must still count and pass waiters.
TEST(MutexGateTest, AGateCanBeActivatedAgainByAnotherController) {
    MutexGate gate;
    // The join makes the first controller's close finish before the second activate.
    std::thread([&] {
        gate.activate();
        gate.close();
    }).join();
    gate.activate();
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        gate.enterPublic();
        through = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.getWaitingCount() == 1; }));
    EXPECT_TRUE(gate.allowOnePublicPass());
    waiter.join();
    EXPECT_TRUE(through.load());
    gate.close();
}
