// Native threads: exit codes, joining, early exit, names, priorities and handles.
#include "common/platform/thread.h"
#include <nura/common/platform/semaphore.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace NURA::Common;
using Platform::Thread;

namespace {

// Turns the pointer-sized argument back into the exit code, so a test chooses the code by passing
// an integer cast to void*.
unsigned int returnArgument(void* argument) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(argument)); }

// Waits for the semaphore passed as argument, then ends with 3.
unsigned int waitThenReturn(void* argument) {
    static_cast<Platform::Semaphore*>(argument)->wait();
    return 3;
}

// Lets exitEarly report two things back to the test: whether a destructor ran while exitCurrent
// left the thread, and whether code after that call was reached.
struct ExitProbe {
    std::atomic<bool> destructorRan{false};
    std::atomic<bool> pastExit{false};
};

struct SetOnDestruction {
    std::atomic<bool>& flag;
    // Sets the flag when it is destroyed. It is used to show that exitCurrent unwinds the frames
    // above it.
    ~SetOnDestruction() { flag = true; }
};

void exitFromDeepInside(ExitProbe* probe) {
    SetOnDestruction guard{probe->destructorRan};
    // Ends the thread with code 77 from a nested frame. guard's destructor must still run as the
    // stack unwinds.
    Thread::exitCurrent(77);
}

unsigned int exitEarly(void* argument) {
    ExitProbe* probe = static_cast<ExitProbe*>(argument);
    exitFromDeepInside(probe);
    // This must never run, because exitCurrent does not return. The test checks that pastExit
    // stays false.
    probe->pastExit = true;
    return 1;
}

// Records what isExitUnwinding says in a catch (...) passed by exitCurrent's
// unwinding and by a C++ exception; the former must be rethrown.
struct UnwindProbe {
    std::atomic<int> onExit{-1};
    std::atomic<int> onException{-1};
};

unsigned int catchEverything(void* argument) {
    UnwindProbe* probe = static_cast<UnwindProbe*>(argument);
    try {
        throw 5;
    } catch (...) {
        // An ordinary C++ exception caught by catch (...) must not be reported as exit unwinding,
        // so this stores 0.
        probe->onException = Thread::isExitUnwinding() ? 1 : 0;
    }
    try {
        Thread::exitCurrent(12);
    } catch (...) {
        // Inside the unwinding started by exitCurrent this stores 1. The rethrow lets the exit go
        // on, so the thread ends with 12 and never reaches return 1.
        probe->onExit = Thread::isExitUnwinding() ? 1 : 0;
        throw;
    }
    return 1;
}

// Filled in by readNames on the new thread, so the main thread can compare names and ids after the
// join.
struct NameProbe {
    std::string systemName;
    std::string ownName;
    unsigned int idInside = 0;
};

// The name the system keeps for the calling thread.
std::string systemThreadName() {
#if defined(_WIN32)
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // GetThreadDescription is looked up at run time, so the lookup can fail without stopping the
    // program. A failed lookup or call yields "(unavailable)".
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    if (!get || FAILED(get(::GetCurrentThread(), &description)) || !description) return "(unavailable)";
    std::string name;
    for (const wchar_t* c = description; *c; ++c) name += static_cast<char>(*c);  // the test's names are ASCII
    ::LocalFree(description);
    return name;
#else
    // The buffer is zeroed first, so if the call leaves it untouched the result is an empty
    // string.
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

unsigned int readNames(void* argument) {
    NameProbe* probe = static_cast<NameProbe*>(argument);
    probe->systemName = systemThreadName();
    // The name passed to create, as read back through Thread::current() inside the thread itself.
    probe->ownName = Thread::current().getName();
    probe->idInside = Thread::currentId();
    return 0;
}

}  // namespace

TEST(PlatformThread, JoinReturnsTheExitCodeToEveryHandle) {
    Thread thread;
    ASSERT_TRUE(thread.create(&returnArgument, reinterpret_cast<void*>(uintptr_t(42))));
    // A copy refers to the same thread. Both handles, and getExitCode too, keep reporting 42 after
    // the first join.
    Thread second = thread;
    EXPECT_EQ(thread.join(), 42u);
    unsigned int code = 0;
    EXPECT_TRUE(second.join(code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(thread.getExitCode(code));
    EXPECT_EQ(code, 42u);
    EXPECT_FALSE(thread.isRunning());

    Thread empty;
    // A handle with no thread cannot be joined; it sets code to StillActive. create without a
    // function fails.
    EXPECT_FALSE(empty.join(code));
    EXPECT_EQ(code, Thread::StillActive);
    EXPECT_FALSE(empty.create(nullptr, nullptr));
}

TEST(PlatformThread, ExitCodeIsStillActiveWhileRunning) {
    Platform::Semaphore go(0, 1);
    Thread thread;
    ASSERT_TRUE(thread.create(&waitThenReturn, &go));
    unsigned int code = 0;
    // While the thread is blocked on go, getExitCode fails and yields StillActive.
    EXPECT_FALSE(thread.getExitCode(code));
    EXPECT_EQ(code, Thread::StillActive);
    EXPECT_TRUE(thread.isRunning());
    // The thread cannot end while it waits on go, so 5 ms runs out. After the release it ends well
    // inside 10 s.
    EXPECT_FALSE(thread.waitFor(5));
    go.release();
    EXPECT_TRUE(thread.waitFor(10000));
    EXPECT_TRUE(thread.getExitCode(code));
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(thread.join(), 3u);
}

TEST(PlatformThread, ExitCurrentUnwindsAndReportsItsCode) {
    ExitProbe probe;
    Thread thread;
    ASSERT_TRUE(thread.create(&exitEarly, &probe));
    // join gives the code passed to exitCurrent, 77, not the value 1 that exitEarly would have
    // returned.
    EXPECT_EQ(thread.join(), 77u);
    EXPECT_TRUE(probe.destructorRan.load());
    EXPECT_FALSE(probe.pastExit.load());
}

TEST(PlatformThread, ExitUnwindingIsToldApartFromCppExceptions) {
    UnwindProbe probe;
    Thread thread;
    ASSERT_TRUE(thread.create(&catchEverything, &probe));
    EXPECT_EQ(thread.join(), 12u);
    EXPECT_EQ(probe.onException.load(), 0);
    EXPECT_EQ(probe.onExit.load(), 1);
}

TEST(PlatformThread, ExitCurrentOnAThreadMadeElsewhere) {
    Thread handle;
    std::atomic<bool> ready{false};
    std::thread foreign([&] {
        // Thread::current() on a thread not made by Thread gives a handle that stays joinable
        // after the std::thread has finished. The code 9 from exitCurrent reaches it.
        handle = Thread::current();
        ready = true;
        Thread::exitCurrent(9);
    });
    foreign.join();
    ASSERT_TRUE(ready.load());
    EXPECT_EQ(handle.join(), 9u);

    Thread plain;
    std::thread([&] { plain = Thread::current(); }).join();
    EXPECT_EQ(plain.join(), 0u);  // a thread that simply ends reports 0
}

TEST(PlatformThread, NameIsKeptWholeAndTruncatedForTheKernel) {
    NameProbe probe;
    Thread thread;
    const char* longName = "Debugger server Thread";
    ASSERT_TRUE(thread.create(&readNames, &probe, longName, 65536));
    thread.join();
#if defined(_WIN32)
    EXPECT_EQ(probe.systemName, longName);  // Windows keeps the whole name
#else
    // Elsewhere the kernel keeps only the first SystemNameLength characters, while getName still
    // returns the whole text.
    EXPECT_EQ(probe.systemName, std::string(longName).substr(0, Thread::SystemNameLength));
#endif
    EXPECT_EQ(probe.ownName, longName);
    EXPECT_EQ(thread.getName(), longName);
    // The id read inside the thread is the handle's id, and it differs from the main thread's id.
    EXPECT_EQ(probe.idInside, thread.getId());
    EXPECT_NE(thread.getId(), Thread::currentId());

    Platform::Semaphore go(0, 1);
    Thread running;
    ASSERT_TRUE(running.create(&waitThenReturn, &go));
    // A running thread can be renamed, and getName shows the new name at once.
    EXPECT_TRUE(running.setName("Worker"));
    EXPECT_EQ(running.getName(), "Worker");
    go.release();
    running.join();
}

TEST(PlatformThread, PriorityIsReportedAsSet) {
    Platform::Semaphore go(0, 1);
    Thread thread;
    ASSERT_TRUE(thread.create(&waitThenReturn, &go));
    EXPECT_EQ(thread.getPriority(), Platform::ThreadPriorityNormal);
    // Each level is set and read back in turn. The last one set is BelowNormal, whose value the
    // next check expects to be -1.
    const Platform::ThreadPriority all[] = {Platform::ThreadPriorityTimeCritical, Platform::ThreadPriorityHighest,
                                            Platform::ThreadPriorityAboveNormal,  Platform::ThreadPriorityNormal,
                                            Platform::ThreadPriorityLowest,       Platform::ThreadPriorityIdle,
                                            Platform::ThreadPriorityBelowNormal};
    for (Platform::ThreadPriority p : all) {
        EXPECT_TRUE(thread.setPriority(p));
        EXPECT_EQ(thread.getPriority(), p);
    }
    EXPECT_EQ(static_cast<int>(thread.getPriority()), -1);
    // 5 is not one of the levels, so setPriority refuses it and the previous setting stays.
    EXPECT_FALSE(thread.setPriority(static_cast<Platform::ThreadPriority>(5)));
    EXPECT_EQ(thread.getPriority(), Platform::ThreadPriorityBelowNormal);
    go.release();
    EXPECT_EQ(thread.join(), 3u);
}

TEST(PlatformThread, HandlesOutliveOrPrecedeTheThread) {
    // A thread whose only handle is closed at once still runs to its end.
    Platform::Semaphore done(0, 1);
    {
        // The handle goes out of scope while the thread may still be running. done, released by
        // the thread itself, shows it ran to the end anyway.
        Thread detached;
        ASSERT_TRUE(detached.create(
            [](void* s) -> unsigned int {
                static_cast<Platform::Semaphore*>(s)->release();
                return 0;
            },
            &done));
    }
    EXPECT_TRUE(done.waitFor(10000));

    Thread thread;
    ASSERT_TRUE(thread.create(&returnArgument, reinterpret_cast<void*>(uintptr_t(5))));
    // releaseHandle gives the raw handle to the caller and leaves this object invalid.
    void* raw = thread.releaseHandle();
    EXPECT_FALSE(thread.isValid());
    // again is usable on its own: after raw is closed it can still join and get 5.
    Thread again = Thread::fromHandle(raw);
    Thread::closeHandle(raw);
    EXPECT_EQ(again.join(), 5u);
}

TEST(PlatformThread, CurrentThreadCannotJoinItself) {
    Thread self = Thread::current();
    ASSERT_TRUE(self.isValid());
    EXPECT_EQ(self.getId(), Thread::currentId());
    EXPECT_TRUE(self.isRunning());
    unsigned int code = 0;
    // A thread cannot wait for its own end, so join refuses and returns false.
    EXPECT_FALSE(self.join(code));
    // Every call to current() on the same thread gives the same handle.
    EXPECT_EQ(Thread::current().getHandle(), self.getHandle());
}

TEST(PlatformThread, SleepWaitsAtLeastTheGivenTime) {
    const auto start = std::chrono::steady_clock::now();
    Thread::sleep(15);
    // sleep must not return before the time has passed. sleep(0) must return normally.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
    Thread::sleep(0);
}
