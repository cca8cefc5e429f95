// Threading::Thread, Threaded and Mutex: exit codes through join, early exit,
// handles that are wrapped, copied and released, names, priorities, and the
// ownership rules of the mutex.
#include <nura/common/platform/semaphore.h>
#include <nura/common/threading/mutex.h>
#include <nura/common/threading/thread.h>
#include "common/platform/thread.h"

#include "support/library_fixture.h"
#include "support/threadstate.h"

#include <atomic>
#include <string>
#include <thread>

#if defined(__clang__)
// These tests take a lock again, unlock from a thread that does not own it and
// keep locks across threads on purpose: the misuse the analysis exists to reject.
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using namespace NURA::Common;
using Threading::Thread;

namespace {

class ThreadTest : public nuratest::LibraryTest {};

class Answer : public Threading::Threaded {
public:
    explicit Answer(int value) : m_value(value) {}
    int run() override { return m_value; }

private:
    int m_value;
};

int twice(void* argument) { return 2 * *static_cast<int*>(argument); }

int exitWithSeven(void*) { Thread::exit(7); }

int waitForRelease(void* argument) {
    static_cast<Platform::Semaphore*>(argument)->wait();
    return 5;
}

}  // namespace

TEST_F(ThreadTest, JoinReturnsWhatRunReturnedAndTheThreadedKeepsIt) {
    Answer answer(-42);
    EXPECT_EQ(answer.getExitCode(), -1);
    Thread thread(&answer, "Answer", 0);
    ASSERT_TRUE(thread.isValid());
    EXPECT_EQ(thread.join(), -42);
    EXPECT_EQ(answer.getExitCode(), -42);
    // A second join of an ended thread answers at once with the same code.
    EXPECT_EQ(thread.join(), -42);
}

TEST_F(ThreadTest, StartRoutineAndEarlyExitGiveTheirCodes) {
    int value = 21;
    Thread doubled(&twice, &value, "Twice", 65536);
    EXPECT_EQ(doubled.join(), 42);

    Thread exiting(&exitWithSeven, nullptr, "Exit", 0);
    EXPECT_EQ(exiting.join(), 7);
}

TEST_F(ThreadTest, HeapThreadObjectsComeFromTheirAllocator) {
    const SharedPtr<Memory::Allocator>& allocator = Library::getTempAlloc();
    int value = 4;
    Thread* thread = new (allocator) Thread(&twice, &value, "Heap", 0);
    EXPECT_EQ(thread->getAllocator(), allocator);
    EXPECT_EQ(thread->join(), 8);
    delete thread;
}

TEST_F(ThreadTest, NullHandlesAndSelfJoinAnswerWithoutWaiting) {
    Thread empty(static_cast<void*>(nullptr));
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.join(), -1);
    EXPECT_EQ(empty.getID(), 0);
    EXPECT_EQ(empty.getPriority(), Threading::THREADPRIORITY_NORMAL);

    Thread self = Thread::getCurrentThread();
    EXPECT_EQ(self.getID(), Thread::getCurrentID());
    EXPECT_EQ(self.join(), -1) << "a thread must not wait for itself";

    Thread noRoutine(static_cast<Thread::StartRoutine>(nullptr), nullptr, "None", 0);
    EXPECT_FALSE(noRoutine.isValid());
}

TEST_F(ThreadTest, CopiesAndReleasedHandlesStayUsableAfterTheOriginalGoes) {
    Platform::Semaphore release(0, 1);
    Thread* original = new (Library::getTempAlloc()) Thread(&waitForRelease, &release, "Copied", 0);
    const int id = original->getID();
    Thread copy(*original);
    delete original;  // closes only the original's handle
    EXPECT_EQ(copy.getID(), id);
    release.release();
    EXPECT_EQ(copy.join(), 5);

    void* handle = copy.releaseHandle();
    EXPECT_FALSE(copy.isValid());
    {
        Thread wrapped(handle);  // not owned: its destructor leaves the handle alone
        EXPECT_EQ(wrapped.join(), 5);
        wrapped.closeHandle();  // forgets only
        EXPECT_FALSE(wrapped.isValid());
    }
    EXPECT_EQ(Platform::Thread::fromHandle(handle).join(), 5u);
    Platform::Thread::closeHandle(handle);
}

TEST_F(ThreadTest, NameIsCutTo26CharactersAndPriorityPassesThrough) {
    Platform::Semaphore release(0, 1);
    Thread thread(&waitForRelease, &release, "A very long thread name that goes on", 0);
    Platform::Thread platform = Platform::Thread::fromHandle(thread.getHandle());
    EXPECT_EQ(platform.getName(), std::string("A very long thread name th"));

    for (Threading::ThreadPriority p : {Threading::THREADPRIORITY_IDLE, Threading::THREADPRIORITY_LOWEST,
                                        Threading::THREADPRIORITY_BELOW_NORMAL, Threading::THREADPRIORITY_NORMAL}) {
        thread.setPriority(p);
        EXPECT_EQ(thread.getPriority(), p);
        EXPECT_EQ(static_cast<int>(platform.getPriority()), static_cast<int>(p));
    }
    release.release();
    EXPECT_EQ(thread.join(), 5);
}

TEST(MutexTest, OwnerMayReenterOthersWaitAndOnlyTheOwnerReleases) {
    Threading::Mutex mutex;
    mutex.lock();
    EXPECT_TRUE(mutex.tryLock());  // recursive for the owner
    auto tryElsewhere = [&mutex] {
        bool taken = false;
        std::thread other([&] {
            taken = mutex.tryLock();
            if (taken)
                mutex.unlock();
            else
                mutex.unlock();  // not the owner: must change nothing
        });
        other.join();
        return taken;
    };
    EXPECT_FALSE(tryElsewhere());
    mutex.unlock();
    EXPECT_FALSE(tryElsewhere()) << "one level of ownership is still held";
    mutex.unlock();
    EXPECT_TRUE(tryElsewhere());

    // lock() waits until the owner lets go.
    std::atomic<bool> entered{false};
    std::atomic<pid_t> waiterThread{0};
    mutex.lock();
    std::thread waiter([&] {
        waiterThread = nuratest::currentThreadId();
        mutex.lock();
        entered = true;
        mutex.unlock();
    });
    EXPECT_TRUE(nuratest::waitUntilSleeping(waiterThread, [&] { return entered.load(); }));
    EXPECT_FALSE(entered.load());
    mutex.unlock();
    waiter.join();
    EXPECT_TRUE(entered.load());
}
