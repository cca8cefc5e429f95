#pragma once
// The system's half of platform/thread.h: the thread record that handles share,
// and the few calls that create, wait for, name and end native threads. The
// record's bookkeeping (references, exit code, waiting) is the same everywhere
// and lives in thread.cpp; posix/thread.cpp and win32/thread.cpp supply the calls.
#include "common/platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace NURA { namespace Common { namespace Platform {

struct ThreadRecord {
    std::atomic<unsigned int> references{1};
    std::mutex lock;
    std::condition_variable changed;
    // The system's handle of the thread: a pthread_t, or a Win32 thread handle.
    std::uintptr_t native = 0;
    bool created = false;  // made by Thread::create: must be joined or detached
    bool reaped = false;   // joined or detached already
    bool started = false;
    bool finished = false;
    unsigned int exitCode = Thread::StillActive;
    bool exitCodeSet = false;  // by exitCurrent or the routine's return
    unsigned int id = 0;
    ThreadPriority priority = ThreadPriorityNormal;
    std::string name;
    Thread::StartRoutine routine = nullptr;
    void* argument = nullptr;
};

// Shared: runs the record's routine on the new thread and publishes its end
// (also when the thread ends early through exitCurrent).
void runThread(ThreadRecord* record);

namespace ThreadSystem {

// The calling thread's system-wide identifier.
unsigned int currentId();

// Starts a native thread that calls runThread(record); stores record->native.
// `stackSize` is a minimum (0: the system's default). False when it fails.
bool start(ThreadRecord* record, unsigned int stackSize);

// Fills record->native (and the name, where the system keeps one) for the calling
// thread, which this layer did not create.
void adoptCurrent(ThreadRecord* record);

// True when the record's native thread is the calling thread.
bool isCurrent(const ThreadRecord* record);

// Waits for a created thread's native end and gives back its resources.
void join(ThreadRecord* record);

// Lets a created thread give back its resources by itself when it ends.
void detach(ThreadRecord* record);

// Releases what adoptCurrent took (the record is being destroyed).
void releaseAdopted(ThreadRecord* record);

// Gives the system the first Thread::SystemNameLength characters of the name (the
// record's lock is held and the thread is alive).
void applyName(const ThreadRecord* record);

// Applies the record's priority to the scheduler, as far as it lets us.
void applyPriority(const ThreadRecord* record);

// Ends the calling thread, its exit code already stored in `record`; the stack is
// unwound on the way.
[[noreturn]] void exitCurrent(ThreadRecord* record, bool created);

// See Thread::isExitUnwinding.
bool isExitUnwinding();

void sleep(unsigned int milliSeconds);

}  // namespace ThreadSystem

}}}  // namespace NURA::Common::Platform
