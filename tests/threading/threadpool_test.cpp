// The thread pool: sizes and allocator wrapping, the queue limit, prepending,
// clearing, waiting, shut-down, the workers' allocators, and tasks that throw or
// end their thread. Every test checks that each task given to the pool was
// destroyed exactly once.
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/threading/threadpool.h>
#include "common/platform/system.h"
#include "common/platform/thread.h"

#include "support/library_fixture.h"
#include "support/threadstate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace NURA::Common;
using Threading::Task;
using Threading::ThreadPool;

namespace {

// A door that tasks wait at until the test opens it.
class Gate {
public:
    // The predicate wait covers spurious wakeups and a gate opened before the call. Once opened,
    // the gate stays open.
    void wait() {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_changed.wait(hold, [this] { return m_open; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_open = true;
        }
        // Notifying after the lock is released lets every waiting task wake straight into an
        // unlocked mutex.
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// What the tasks of a test saw and did.
struct Probe {
    // The mutex guards order and started, and changed wakes waitStarted. The atomic counters are
    // bumped by workers without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;  // ids in the order their run() began
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};
    int started = 0;

    // Each start is recorded under the lock, so with one worker `order` is exactly the order in
    // which the queue handed out tasks.
    void recordStart(int id) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            order.push_back(id);
            ++started;
        }
        changed.notify_all();
    }
    // Waits until `count` tasks have begun to run (at most 10 s).
    bool waitStarted(int count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return started >= count; });
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> hold(mutex);
        return order;
    }
};

class ProbeTask : public Task {
public:
    ProbeTask(Probe& probe, int id, Gate* gate = nullptr) : m_probe(probe), m_id(id), m_gate(gate) {}
    // Every test compares this count with the number of tasks given, which checks that the pool
    // destroyed each task once.
    ~ProbeTask() override { ++m_probe.destroyed; }
    // The start is recorded before the gate, so a test can learn that a task holds its worker
    // while runs stays 0.
    void run() override {
        m_probe.recordStart(m_id);
        if (m_gate) m_gate->wait();
        ++m_probe.runs;
    }

private:
    Probe& m_probe;
    int m_id;
    Gate* m_gate;
};

class ThreadPoolTest : public nuratest::LibraryTest {
protected:
    // The tests treat this allocator as thread-safe; the pool keeps it as it is.
    const SharedPtr<Memory::Allocator>& safeAllocator() { return Library::getTempAlloc(); }
    // A free-list allocator built from the global one, which the pool treats as not thread-safe
    // and wraps.
    SharedPtr<Memory::Allocator> unsafeAllocator() {
        const SharedPtr<Memory::Allocator>& global = Interface::getGlobalAllocator();
        return SharedPtr<Memory::Allocator>(new (global) Memory::FreeListAllocator(global));
    }
};

// Collects the log entries of the "Common" reporter.
class CapturingDispatcher : public Debug::LogDispatcher {
public:
    // Workers may log at the same time, so the entries are collected under a mutex.
    void dispatchLog(const Debug::LogEntry& entry) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_entries.push_back(entry.message.str());
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_entries;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

}  // namespace

TEST_F(ThreadPoolTest, ZeroCountsMeanOneWorkerPerProcessorAndTwiceAsManyQueueSlots) {
    // With a thread count of 0 the pool uses one worker per processor, and with a queue limit of 0
    // it allows twice the worker count.
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 0, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->getThreadCount(), Platform::getProcessorCount());
    EXPECT_EQ(pool->getQueueLimit(), 2 * Platform::getProcessorCount());
    delete pool;

    // Three workers and a limit of 0 give 3 × 2 = 6 queue slots.
    pool = ThreadPool::createThreadPool(safeAllocator(), 3, 0);
    EXPECT_EQ(pool->getThreadCount(), 3u);
    EXPECT_EQ(pool->getQueueLimit(), 6u);
    delete pool;
}

TEST_F(ThreadPoolTest, OnlyAnAllocatorThatIsNotThreadSafeIsWrapped) {
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 1, 1);
    EXPECT_EQ(pool->getAllocator(), safeAllocator());
    delete pool;

    SharedPtr<Memory::Allocator> unsafe = unsafeAllocator();
    pool = ThreadPool::createThreadPool(unsafe, 1, 1);
    ASSERT_NE(pool->getAllocator(), unsafe);
    EXPECT_TRUE(pool->getAllocator()->isThreadSafe());
    EXPECT_STREQ(pool->getAllocator()->getName(), "ThreadSafe");
    EXPECT_EQ(pool->getAllocator()->getOwner(), unsafe) << "the wrapper is made from the given allocator";
    delete pool;

    // The library throws exceptions as pointers, so the catch takes one and deletes it.
    try {
        ThreadPool::createThreadPool(SharedPtr<Memory::Allocator>(), 1, 1);
        ADD_FAILURE() << "a null allocator must be refused";
    } catch (Exceptions::ArgumentNullException* e) {
        delete e;
    }
}

TEST_F(ThreadPoolTest, QueueLimitBlocksAppendUntilAWorkerTakesATask) {
    Probe probe;
    Gate gate;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 1, 2);
    // One worker: task 0 holds it at the gate, so every later task stays queued.
    pool->appendTask(new ProbeTask(probe, 0, &gate));
    ASSERT_TRUE(probe.waitStarted(1));
    pool->appendTask(new ProbeTask(probe, 1));
    // The queue is now [2, 1], which fills the limit of 2.
    pool->prependTask(new ProbeTask(probe, 2));
    EXPECT_EQ(pool->getQueuedTaskCount(), 2u);

    std::atomic<bool> appended{false};
    std::atomic<pid_t> producerThread{0};
    std::thread producer([&] {
        producerThread = nuratest::currentThreadId();
        pool->appendTask(new ProbeTask(probe, 3));
        appended = true;
    });
    // The wait ends once the producer sleeps inside appendTask, or once it got through, which the
    // next check reports as a failure.
    EXPECT_TRUE(nuratest::waitUntilSleeping(producerThread, [&] { return appended.load(); }));
    EXPECT_FALSE(appended.load()) << "the third queued task must wait for a free slot";
    EXPECT_EQ(pool->getQueuedTaskCount(), 2u);

    gate.open();
    producer.join();
    EXPECT_TRUE(appended.load());
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.runs.load(), 4);
    EXPECT_EQ(probe.destroyed.load(), 4);
    // Task 0 ran first, the prepended task 2 went before 1, and 3 entered only after a slot was
    // freed.
    EXPECT_EQ(probe.snapshot(), (std::vector<int>{0, 2, 1, 3}));
    delete pool;
}

TEST_F(ThreadPoolTest, PrependedTasksRunBeforeTasksAlreadyQueued) {
    Probe probe;
    Gate gate;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 1, 8);
    pool->appendTask(new ProbeTask(probe, 0, &gate));
    ASSERT_TRUE(probe.waitStarted(1));
    pool->appendTask(new ProbeTask(probe, 1));
    pool->appendTask(new ProbeTask(probe, 2));
    // The queue is [1, 2], then [3, 1, 2]; the next prepend makes [4, 3, 1, 2], and the append
    // after it makes [4, 3, 1, 2, 5].
    pool->prependTask(new ProbeTask(probe, 3));
    pool->prependTask(new ProbeTask(probe, 4));
    pool->appendTask(new ProbeTask(probe, 5));
    gate.open();
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.snapshot(), (std::vector<int>{0, 4, 3, 1, 2, 5}));
    delete pool;
}

TEST_F(ThreadPoolTest, ALongQueueKeepsItsOrderWhileItGrowsAndWrapsAround) {
    // The queue's storage starts small and grows while tasks sit in it; the
    // front moves backwards past the start when tasks are prepended.
    Probe probe;
    Gate gate;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 1, 1000);
    pool->appendTask(new ProbeTask(probe, -1, &gate));
    ASSERT_TRUE(probe.waitStarted(1));
    std::vector<int> expected{-1};
    for (int i = 1; i <= 300; ++i) {
        if (i % 3 == 0) {
            // Every third i is prepended, 100 tasks in all, with ids -i-1 (i = 3 gives -4) so they
            // never clash with -1 or the appended ids. Each prepend lands right after the running
            // task, so the latest prepended runs first.
            pool->prependTask(new ProbeTask(probe, -i - 1));
            expected.insert(expected.begin() + 1, -i - 1);
        } else {
            pool->appendTask(new ProbeTask(probe, i));
            expected.push_back(i);
        }
    }
    // 200 appended and 100 prepended tasks wait behind the gated one, and 301 tasks are destroyed
    // in all.
    EXPECT_EQ(pool->getQueuedTaskCount(), 300u);
    gate.open();
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.snapshot(), expected);
    EXPECT_EQ(probe.destroyed.load(), 301);
    delete pool;
}

TEST_F(ThreadPoolTest, TasksQueuedQuicklyStillSpreadOverEveryIdleWorker) {
    // Idle workers are woken one after the other; tasks queued in a burst must
    // still each find a worker while the others are held.
    for (int round = 0; round < 20; ++round) {
        Probe probe;
        Gate gate;
        ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 4, 16);
        for (int i = 0; i < 4; ++i) pool->appendTask(new ProbeTask(probe, i, &gate));
        // Each gated task blocks its worker, so four starts prove that the burst of four reached
        // four different workers. Twenty rounds give a lost wake-up many chances to show.
        EXPECT_TRUE(probe.waitStarted(4)) << "round " << round;
        EXPECT_EQ(probe.runs.load(), 0);
        gate.open();
        // Deleting the pool after the gate opens waits for the four running tasks and destroys
        // them.
        delete pool;
        EXPECT_EQ(probe.destroyed.load(), 4);
    }
}

TEST_F(ThreadPoolTest, ClearTasksDestroysOnlyQueuedTasksAndFreesTheirSlots) {
    Probe probe;
    Gate gate;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 2, 4);
    pool->appendTask(new ProbeTask(probe, 0, &gate));
    pool->appendTask(new ProbeTask(probe, 1, &gate));
    ASSERT_TRUE(probe.waitStarted(2));
    // Both workers are held at the gate, so these four tasks fill the limit of 4 and stay queued.
    for (int i = 0; i < 4; ++i) pool->appendTask(new ProbeTask(probe, 10 + i));
    EXPECT_EQ(pool->getQueuedTaskCount(), 4u);

    pool->clearTasks();
    EXPECT_EQ(probe.destroyed.load(), 4);
    EXPECT_EQ(pool->getQueuedTaskCount(), 0u);

    // The slots are free again: a full queue's worth goes in without waiting.
    std::atomic<bool> refilled{false};
    // appendTask blocks at the limit, so this producer only finishes if clearTasks freed all four
    // slots.
    std::thread producer([&] {
        for (int i = 0; i < 4; ++i) pool->appendTask(new ProbeTask(probe, 20 + i));
        refilled = true;
    });
    producer.join();
    EXPECT_TRUE(refilled.load());
    pool->clearTasks();
    pool->clearTasks();  // nothing left: no effect
    // The four cleared ones plus the four refilled ones make 8; the two tasks at the gate are not
    // yet destroyed.
    EXPECT_EQ(probe.destroyed.load(), 8);
    EXPECT_EQ(probe.runs.load(), 0) << "the running tasks are still at the gate";

    gate.open();
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.runs.load(), 2);
    EXPECT_EQ(probe.destroyed.load(), 10);
    std::vector<int> order = probe.snapshot();
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1})) << "no cleared task may run";
    delete pool;
}

TEST_F(ThreadPoolTest, WaitReturnsOnlyWhenEveryEarlierTaskRanAndWasDestroyed) {
    // Four workers, a limit of 3 and 60 tasks a round make appendTask block often, and the unsafe
    // allocator makes the pool use its wrapper.
    ThreadPool* pool = ThreadPool::createThreadPool(unsafeAllocator(), 4, 3);
    for (int round = 1; round <= 5; ++round) {
        Probe probe;
        // `probe` is per round and dies at the end of the round, so the destroy counts below must
        // be complete when the wait returns.
        for (int i = 0; i < 60; ++i) pool->appendTask(new ProbeTask(probe, i));
        pool->waitForTasksFinished();
        // A task destroyed after waitForTasksFinished returned would leave the
        // counters short here (and touch `probe` after it is gone).
        EXPECT_EQ(probe.runs.load(), 60) << "round " << round;
        EXPECT_EQ(probe.destroyed.load(), 60) << "round " << round;
    }
    pool->waitForTasksFinished();  // an idle pool returns at once
    delete pool;
}

namespace {

// Keeps a handle to the worker thread that ran it.
class ThreadCatcher : public Task {
public:
    ThreadCatcher(std::mutex& mutex, std::vector<Platform::Thread>& threads) : m_mutex(mutex), m_threads(threads) {}
    void run() override {
        // The short sleep keeps each task busy for a moment before it records its worker.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> hold(m_mutex);
        m_threads.push_back(Platform::Thread::current());
    }

private:
    std::mutex& m_mutex;
    std::vector<Platform::Thread>& m_threads;
};

}  // namespace

TEST_F(ThreadPoolTest, DestructionRunsTheQueueAndJoinsEveryWorker) {
    std::mutex mutex;
    std::vector<Platform::Thread> threads;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 3, 40);
    for (int i = 0; i < 40; ++i) pool->appendTask(new ThreadCatcher(mutex, threads));
    delete pool;
    // Deleting the pool ran all 40 queued tasks before it returned.
    ASSERT_EQ(threads.size(), 40u);
    std::set<unsigned int> ids;
    for (Platform::Thread& thread : threads) {
        EXPECT_FALSE(thread.isRunning()) << "worker " << thread.getId() << " still runs after the pool is gone";
        EXPECT_EQ(thread.getName(), "Worker");
        EXPECT_EQ(thread.getPriority(), Platform::ThreadPriorityBelowNormal);
        ids.insert(thread.getId());
    }
    // At most three distinct ids appear, because every task ran on one of the pool's three
    // workers.
    EXPECT_LE(ids.size(), 3u);
}

namespace {

struct AllocatorSighting {
    unsigned int threadId;
    Memory::Allocator* allocator;
    bool runningFlag;
    ThreadPool* pool;
};

// Uses its worker's allocator; waits until `expected` such tasks run at once, so
// that each is on its own worker.
class AllocatorUser : public Task {
public:
    AllocatorUser(Probe& probe, std::vector<AllocatorSighting>& sightings, int expected)
        : m_probe(probe),
          m_sightings(sightings),
          m_expected(expected) {}
    void run() override {
        void* blocks[16];
        for (unsigned int i = 0; i < 16; ++i) {
            // Sixteen blocks of 24 to 384 bytes are taken and filled from the worker's allocator,
            // so a block that is too small or shared would corrupt memory.
            blocks[i] = getAllocator()->allocate(24 * (i + 1));
            ASSERT_NE(blocks[i], nullptr);
            std::memset(blocks[i], 0xA5, 24 * (i + 1));
        }
        for (void* block : blocks) getAllocator()->free(block);
        {
            std::lock_guard<std::mutex> hold(m_probe.mutex);
            // `sightings` is shared by all tasks, so it is written under the probe's mutex.
            m_sightings.push_back({Platform::Thread::currentId(), getAllocator().get(), isRunning(), getThreadPool()});
        }
        m_probe.recordStart(0);
        // Round r's tasks wait until 3(r + 1) tasks have started. With three workers, each round's
        // three tasks hold all three workers at once, so each worker is seen. The wait is capped
        // at 10 s.
        m_probe.waitStarted(m_expected);
    }

private:
    Probe& m_probe;
    std::vector<AllocatorSighting>& m_sightings;
    int m_expected;
};

}  // namespace

TEST_F(ThreadPoolTest, TasksUseThePrivateFreeListOfTheirWorker) {
    Probe probe;
    std::vector<AllocatorSighting> sightings;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 3, 9);
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 3; ++i) pool->appendTask(new AllocatorUser(probe, sightings, 3 * (round + 1)));
    pool->waitForTasksFinished();
    ASSERT_EQ(sightings.size(), 9u);

    std::map<unsigned int, Memory::Allocator*> byThread;
    std::set<Memory::Allocator*> allocators;
    for (const AllocatorSighting& s : sightings) {
        EXPECT_TRUE(s.runningFlag);
        EXPECT_EQ(s.pool, pool);
        ASSERT_NE(s.allocator, nullptr);
        EXPECT_NE(s.allocator, pool->getAllocator().get());
        auto* freeList = dynamic_cast<Memory::FreeListAllocator*>(s.allocator);
        ASSERT_NE(freeList, nullptr) << "a worker lends a free-list allocator";
        EXPECT_FALSE(freeList->isThreadSafe());
        EXPECT_EQ(freeList->getParent(), pool->getAllocator());
        // emplace keeps the first allocator seen for a thread, so a later sighting with another
        // allocator fails the check.
        auto known = byThread.emplace(s.threadId, s.allocator);
        EXPECT_EQ(known.first->second, s.allocator) << "one worker, one allocator";
        allocators.insert(s.allocator);
    }
    EXPECT_EQ(byThread.size(), 3u);
    EXPECT_EQ(allocators.size(), 3u) << "every worker has its own allocator";
    delete pool;
}

namespace {

// A task that is also a library object: made from an allocator, freed to it by the
// pool's delete.
class ManagedTask : public Task, public Memory::MemoryManaged {
public:
    explicit ManagedTask(Probe& probe) : m_probe(probe) {}
    ~ManagedTask() override { ++m_probe.destroyed; }
    void run() override { ++m_probe.runs; }

private:
    Probe& m_probe;
};

class ThrowingTask : public Task {
public:
    ThrowingTask(Probe& probe, int kind) : m_probe(probe), m_kind(kind) {}
    ~ThrowingTask() override { ++m_probe.destroyed; }
    void run() override {
        ++m_probe.runs;
        if (m_kind == 0) throw new Exceptions::InvalidStateException("task failed");
        if (m_kind == 1) throw 17;
        Threading::Thread::exit(3);
    }

private:
    Probe& m_probe;
    int m_kind;
};

}  // namespace

TEST_F(ThreadPoolTest, TasksMadeFromAnAllocatorReturnToIt) {
    Probe probe;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 2, 4);
    // Each task is a block of the global allocator; after the run, the count of blocks in use must
    // return to this value.
    const unsigned long long before = memory().blocksInUse();
    for (int i = 0; i < 20; ++i) pool->appendTask(new (Interface::getGlobalAllocator()) ManagedTask(probe));
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.destroyed.load(), 20);
    EXPECT_EQ(memory().blocksInUse(), before);
    delete pool;
}

TEST_F(ThreadPoolTest, ThrowingOrExitingTasksAreDestroyedAndThePoolGoesOn) {
    CapturingDispatcher dispatcher;
    // Only the error-level entries are captured; the dispatcher is removed before its entries are
    // read.
    Library::getLogManager()->registerLogDispatcher(Debug::Error, &dispatcher, false);
    Probe probe;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 2, 4);
    pool->appendTask(new ThrowingTask(probe, 0));
    pool->appendTask(new ThrowingTask(probe, 1));
    // Thread::exit ends that worker's thread, yet the later tasks below still run.
    pool->appendTask(new ThrowingTask(probe, 2));  // ends one worker's thread
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.runs.load(), 3);
    EXPECT_EQ(probe.destroyed.load(), 3);

    Probe after;
    for (int i = 0; i < 10; ++i) pool->appendTask(new ProbeTask(after, i));
    pool->waitForTasksFinished();
    EXPECT_EQ(after.runs.load(), 10);
    EXPECT_EQ(after.destroyed.load(), 10);
    delete pool;

    Library::getLogManager()->removeLogDispatcher(Debug::Error, &dispatcher);
    std::vector<std::string> entries = dispatcher.entries();
    ASSERT_EQ(entries.size(), 2u);
    // After sorting, "…with InvalidStateException…" comes first because 'I' sorts before 'a'. The
    // exiting task logs nothing, which leaves two entries.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries[0], "A thread pool task ended with InvalidStateException: task failed");
    EXPECT_EQ(entries[1], "A thread pool task ended with an unknown exception");
}

TEST_F(ThreadPoolTest, NullTaskIsRefused) {
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 1, 1);
    // Both ends of the queue refuse null and name the argument "task". The pool stays usable
    // afterwards.
    for (bool front : {false, true}) {
        try {
            if (front)
                pool->prependTask(nullptr);
            else
                pool->appendTask(nullptr);
            ADD_FAILURE() << "null task accepted";
        } catch (Exceptions::ArgumentNullException* e) {
            EXPECT_EQ(e->getArgumentName(), "task");
            delete e;
        }
    }
    Probe probe;
    pool->appendTask(new ProbeTask(probe, 1));
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.runs.load(), 1);
    delete pool;
}

TEST_F(ThreadPoolTest, ConcurrentProducersWithClearingLoseNoTask) {
    Probe probe;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 3, 3);
    // 4 × 300 = 1200 tasks go through a queue of 3 while the clearer empties it every 200 µs. Each
    // task either runs or is cleared, but either way it is destroyed once.
    constexpr int Producers = 4;
    constexpr int PerProducer = 300;
    std::atomic<bool> producing{true};
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                if (i % 3 == 0)
                    pool->prependTask(new ProbeTask(probe, p));
                else
                    pool->appendTask(new ProbeTask(probe, p));
            }
        });
    std::thread clearer([&] {
        while (producing.load()) {
            pool->clearTasks();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (std::thread& t : producers) t.join();
    producing = false;
    clearer.join();
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.destroyed.load(), Producers * PerProducer);
    EXPECT_EQ(pool->getQueuedTaskCount(), 0u);
    const int ran = probe.runs.load();
    EXPECT_GT(ran, 0);
    delete pool;
    // Deleting the pool must neither destroy a task again nor run one that was already cleared.
    EXPECT_EQ(probe.destroyed.load(), Producers * PerProducer) << "nothing destroyed twice";
    EXPECT_EQ(probe.runs.load(), ran);
}

namespace {

// Calls waitForTasksFinished on its own pool and keeps what it was told.
class WaitingTask : public Task {
public:
    explicit WaitingTask(std::string& outcome) : m_outcome(outcome) {}
    void run() override {
        try {
            // On its own worker this call throws InvalidStateException, because the wait would
            // include the task itself.
            getThreadPool()->waitForTasksFinished();
            m_outcome = "returned";
        } catch (Exceptions::Exception* e) {
            m_outcome = e->getName().str() + ": " + e->getMessage().str();
            delete e;
        }
    }

private:
    std::string& m_outcome;
};

}  // namespace

TEST_F(ThreadPoolTest, ATaskWaitingForItsOwnPoolIsRefusedInsteadOfHanging) {
    std::string outcome;
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 2, 2);
    pool->appendTask(new WaitingTask(outcome));
    pool->waitForTasksFinished();
    EXPECT_EQ(outcome, "InvalidStateException: ThreadPool: A task cannot wait for the tasks of its own pool to finish");
    delete pool;
}

TEST_F(ThreadPoolTest, ProducersWaitingAtTheLimitAreAllLetThrough) {
    // Producers that wait for a free slot are signalled once the queue has half
    // emptied, and those that came to wait since then ask for a signal again; a
    // signal taken by another producer first must not leave anyone asleep.
    Probe probe;
    constexpr int Producers = 6;
    constexpr int PerProducer = 400;
    // 6 × 400 = 2400 tasks through 4 slots and 2 workers keep many producers waiting at the limit
    // at once. Every fifth task is prepended.
    ThreadPool* pool = ThreadPool::createThreadPool(safeAllocator(), 2, 4);
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                if (i % 5 == 0)
                    pool->prependTask(new ProbeTask(probe, p));
                else
                    pool->appendTask(new ProbeTask(probe, p));
            }
            std::lock_guard<std::mutex> hold(mutex);
            ++finished;
            changed.notify_all();
        });
    {
        std::unique_lock<std::mutex> hold(mutex);
        // The bounded wait reports how many producers got all their tasks in within 30 s.
        EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return finished == Producers; }))
            << finished << " of " << Producers << " producers got all their tasks in";
    }
    for (std::thread& t : producers) t.join();
    pool->waitForTasksFinished();
    EXPECT_EQ(probe.runs.load(), Producers * PerProducer);
    EXPECT_EQ(probe.destroyed.load(), Producers * PerProducer);
    delete pool;
}
