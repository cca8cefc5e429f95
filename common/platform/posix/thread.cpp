// POSIX threads under the platform layer's thread records (see threadsystem.h).
//
// exitCurrent ends the thread with pthread_exit, whose forced unwind runs the
// destructors on the stack; a catch (...) on the way sees no C++ exception type
// and must rethrow (isExitUnwinding tells it so).
#include "common/platform/threadsystem.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace NURA { namespace Common { namespace Platform {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a pthread_t is kept in the record's native field");

pthread_t nativeOf(const ThreadRecord* record) { return static_cast<pthread_t>(record->native); }

void* entry(void* parameter) {
    runThread(static_cast<ThreadRecord*>(parameter));
    return nullptr;
}

// Nice values for the priorities: small steps around normal, the extremes for
// idle and time critical.
int niceValue(ThreadPriority priority) {
    switch (priority) {
    case ThreadPriorityIdle: return 19;
    case ThreadPriorityLowest: return 4;
    case ThreadPriorityBelowNormal: return 2;
    case ThreadPriorityNormal: return 0;
    case ThreadPriorityAboveNormal: return -2;
    case ThreadPriorityHighest: return -4;
    case ThreadPriorityTimeCritical: return -20;
    }
    return 0;
}

}  // namespace

namespace ThreadSystem {

unsigned int currentId() { return static_cast<unsigned int>(::syscall(SYS_gettid)); }

bool start(ThreadRecord* record, unsigned int stackSize) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    size_t defaultSize = 0;
    if (stackSize != 0 && pthread_attr_getstacksize(&attributes, &defaultSize) == 0 && stackSize > defaultSize) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t rounded = (static_cast<size_t>(stackSize) + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, rounded);
    }
    // The new thread reads its handle under the record's lock (to name itself):
    // it waits there until the handle is stored.
    std::lock_guard<std::mutex> hold(record->lock);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, &entry, record);
    pthread_attr_destroy(&attributes);
    if (result != 0) return false;
    record->native = static_cast<std::uintptr_t>(thread);
    return true;
}

void adoptCurrent(ThreadRecord* record) {
    const pthread_t self = pthread_self();
    record->native = static_cast<std::uintptr_t>(self);
    char name[64] = {0};
    if (pthread_getname_np(self, name, sizeof name) == 0) record->name = name;
}

bool isCurrent(const ThreadRecord* record) { return pthread_equal(nativeOf(record), pthread_self()) != 0; }

void join(ThreadRecord* record) { pthread_join(nativeOf(record), nullptr); }

void detach(ThreadRecord* record) { pthread_detach(nativeOf(record)); }

void releaseAdopted(ThreadRecord*) {}

void applyName(const ThreadRecord* record) {
    char shortName[Thread::SystemNameLength + 1];
    std::strncpy(shortName, record->name.c_str(), Thread::SystemNameLength);
    shortName[Thread::SystemNameLength] = '\0';
    pthread_setname_np(nativeOf(record), shortName);
}

void applyPriority(const ThreadRecord* record) {
    // On Linux a thread id addresses a single thread here.
    setpriority(PRIO_PROCESS, static_cast<id_t>(record->id), niceValue(record->priority));
}

void exitCurrent(ThreadRecord*, bool) { pthread_exit(nullptr); }

bool isExitUnwinding() {
    // The C++ runtime reports no exception type while a foreign exception, such as
    // the forced unwind of pthread_exit and cancellation, passes a catch (...).
    return abi::__cxa_current_exception_type() == nullptr;
}

void sleep(unsigned int milliSeconds) {
    if (milliSeconds == 0) {
        sched_yield();
        return;
    }
    timespec remaining{static_cast<time_t>(milliSeconds / 1000u), static_cast<long>(milliSeconds % 1000u) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

}  // namespace ThreadSystem

ThreadExitSlot::ThreadExitSlot(Callback onExit) {
    pthread_key_t key;
    if (pthread_key_create(&key, onExit) != 0) return;
    m_key = static_cast<std::uintptr_t>(key);
    m_valid = true;
}

void* ThreadExitSlot::get() const { return m_valid ? pthread_getspecific(static_cast<pthread_key_t>(m_key)) : nullptr; }

bool ThreadExitSlot::set(void* value) {
    return m_valid && pthread_setspecific(static_cast<pthread_key_t>(m_key), value) == 0;
}

}}}  // namespace NURA::Common::Platform
