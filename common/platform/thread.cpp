// Native threads on POSIX threads (see platform/thread.h).
//
// Every thread known to this layer has a counted record: one reference per open
// handle plus one held by the thread itself while it runs. The record carries the
// exit code and a "finished" flag guarded by a mutex and a condition, so any number
// of handles can wait for the thread, again and again, as with a kernel handle.
// The underlying pthread is joined by the first waiter once it has finished, or
// detached when the last reference goes while nobody joined it.
//
// Thread::exitCurrent ends the thread with pthread_exit, which unwinds the stack
// (destructors run); the guard in the start trampoline then publishes the exit
// code. Threads this layer did not create (the main thread, host threads) get a
// record on first use, owned by a thread-local holder that marks them finished
// when the thread's thread-local objects are destroyed.
#include "common/platform/thread.h"

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace NURA { namespace Common { namespace Platform {

struct ThreadRecord {
    std::atomic<unsigned int> references{1};
    std::mutex lock;
    std::condition_variable changed;
    pthread_t thread{};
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

namespace {

unsigned int kernelThreadId() { return static_cast<unsigned int>(::syscall(SYS_gettid)); }

void destroyRecord(ThreadRecord* record) {
    if (record->created && !record->reaped) {
        // Only the thread's own reference and the handles keep the record; if we
        // get here on another thread the thread has already let go of it and is at
        // most a few instructions from its end, so joining does not block for long.
        if (pthread_equal(record->thread, pthread_self()))
            pthread_detach(record->thread);
        else
            pthread_join(record->thread, nullptr);
    }
    delete record;
}

void addReference(ThreadRecord* record) { record->references.fetch_add(1, std::memory_order_relaxed); }

void releaseReference(ThreadRecord* record) {
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroyRecord(record);
}

void markFinished(ThreadRecord* record) {
    {
        std::lock_guard<std::mutex> hold(record->lock);
        record->finished = true;
    }
    record->changed.notify_all();
}

void applySystemName(const ThreadRecord* record) {
    char shortName[Thread::SystemNameLength + 1];
    std::strncpy(shortName, record->name.c_str(), Thread::SystemNameLength);
    shortName[Thread::SystemNameLength] = '\0';
    pthread_setname_np(record->thread, shortName);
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

bool isPriority(int value) {
    switch (value) {
    case ThreadPriorityIdle:
    case ThreadPriorityLowest:
    case ThreadPriorityBelowNormal:
    case ThreadPriorityNormal:
    case ThreadPriorityAboveNormal:
    case ThreadPriorityHighest:
    case ThreadPriorityTimeCritical: return true;
    default: return false;
    }
}

// The calling thread's record. For threads made by Thread::create the trampoline
// owns the reference (owned == false here); for other threads the holder does.
struct CurrentThread {
    ThreadRecord* record = nullptr;
    bool owned = false;
    ~CurrentThread() {
        if (record && owned) {
            ThreadRecord* r = record;
            record = nullptr;
            {
                // A thread that simply ends reports 0, as a returning main does.
                std::lock_guard<std::mutex> hold(r->lock);
                if (!r->exitCodeSet) r->exitCode = 0;
            }
            markFinished(r);
            releaseReference(r);
        }
    }
};

thread_local CurrentThread t_current;

ThreadRecord* currentRecord() {
    if (!t_current.record) {
        ThreadRecord* record = new ThreadRecord;
        record->thread = pthread_self();
        record->id = kernelThreadId();
        record->started = true;
        char name[64] = {0};
        if (pthread_getname_np(record->thread, name, sizeof name) == 0) record->name = name;
        t_current.record = record;
        t_current.owned = true;
    }
    return t_current.record;
}

// Publishes the end of a created thread, also when it ends by pthread_exit.
struct TrampolineGuard {
    ThreadRecord* record;
    ~TrampolineGuard() {
        t_current.record = nullptr;
        markFinished(record);
        releaseReference(record);
    }
};

void* threadTrampoline(void* parameter) {
    ThreadRecord* record = static_cast<ThreadRecord*>(parameter);
    t_current.record = record;
    t_current.owned = false;
    TrampolineGuard guard{record};
    {
        std::lock_guard<std::mutex> hold(record->lock);
        record->thread = pthread_self();
        record->id = kernelThreadId();
        if (!record->name.empty()) applySystemName(record);
        record->started = true;
    }
    record->changed.notify_all();
    const unsigned int exitCode = record->routine(record->argument);
    {
        std::lock_guard<std::mutex> hold(record->lock);
        record->exitCode = exitCode;
        record->exitCodeSet = true;
    }
    return nullptr;
}

}  // namespace

Thread::~Thread() { close(); }

Thread::Thread(const Thread& other) noexcept : m_record(other.m_record) {
    if (m_record) addReference(m_record);
}

// NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the reference is taken before close()
Thread& Thread::operator=(const Thread& other) noexcept {
    if (other.m_record) addReference(other.m_record);
    close();
    m_record = other.m_record;
    return *this;
}

Thread::Thread(Thread&& other) noexcept : m_record(other.m_record) { other.m_record = nullptr; }

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        close();
        m_record = other.m_record;
        other.m_record = nullptr;
    }
    return *this;
}

bool Thread::create(StartRoutine start, void* argument, const char* name, unsigned int stackSize) {
    close();
    if (!start) return false;
    ThreadRecord* record = new (std::nothrow) ThreadRecord;
    if (!record) return false;
    record->references.store(2, std::memory_order_relaxed);  // this handle and the thread
    record->created = true;
    record->routine = start;
    record->argument = argument;
    if (name) record->name = name;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete record;
        return false;
    }
    size_t defaultSize = 0;
    if (stackSize != 0 && pthread_attr_getstacksize(&attributes, &defaultSize) == 0 && stackSize > defaultSize) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t rounded = (static_cast<size_t>(stackSize) + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, rounded);
    }
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, &threadTrampoline, record);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete record;
        return false;
    }
    // Wait until the thread has published its id and name, so both are valid as
    // soon as create returns.
    std::unique_lock<std::mutex> hold(record->lock);
    record->changed.wait(hold, [record] { return record->started; });
    hold.unlock();
    m_record = record;
    return true;
}

Thread Thread::current() {
    ThreadRecord* record = currentRecord();
    addReference(record);
    return Thread(record);
}

void Thread::close() {
    if (m_record) {
        ThreadRecord* record = m_record;
        m_record = nullptr;
        releaseReference(record);
    }
}

void* Thread::releaseHandle() {
    ThreadRecord* record = m_record;
    m_record = nullptr;
    return record;
}

void Thread::closeHandle(void* handle) {
    if (handle) releaseReference(static_cast<ThreadRecord*>(handle));
}

Thread Thread::fromHandle(void* handle) {
    ThreadRecord* record = static_cast<ThreadRecord*>(handle);
    if (record) addReference(record);
    return Thread(record);
}

bool Thread::join(unsigned int& exitCode) {
    exitCode = StillActive;
    ThreadRecord* record = m_record;
    if (!record || record == t_current.record) return false;
    std::unique_lock<std::mutex> hold(record->lock);
    record->changed.wait(hold, [record] { return record->finished; });
    exitCode = record->exitCode;
    const bool reap = record->created && !record->reaped;
    record->reaped = true;
    hold.unlock();
    // The thread has finished its routine; joining it gives its stack back now
    // rather than when the last handle goes.
    if (reap) pthread_join(record->thread, nullptr);
    return true;
}

unsigned int Thread::join() {
    unsigned int exitCode = StillActive;
    join(exitCode);
    return exitCode;
}

bool Thread::waitFor(unsigned int milliSeconds) {
    ThreadRecord* record = m_record;
    if (!record) return false;
    std::unique_lock<std::mutex> hold(record->lock);
    return record->changed.wait_for(hold, std::chrono::milliseconds(milliSeconds),
                                    [record] { return record->finished; });
}

bool Thread::getExitCode(unsigned int& exitCode) const {
    exitCode = StillActive;
    if (!m_record) return false;
    std::lock_guard<std::mutex> hold(m_record->lock);
    if (!m_record->finished) return false;
    exitCode = m_record->exitCode;
    return true;
}

bool Thread::isRunning() const {
    if (!m_record) return false;
    std::lock_guard<std::mutex> hold(m_record->lock);
    return !m_record->finished;
}

unsigned int Thread::getId() const { return m_record ? m_record->id : 0; }

bool Thread::setName(const char* name) {
    if (!m_record) return false;
    std::lock_guard<std::mutex> hold(m_record->lock);
    m_record->name = name ? name : "";
    // While the record is not finished, the thread is alive and its pthread id valid.
    if (!m_record->finished) applySystemName(m_record);
    return true;
}

std::string Thread::getName() const {
    if (!m_record) return std::string();
    std::lock_guard<std::mutex> hold(m_record->lock);
    return m_record->name;
}

bool Thread::setPriority(ThreadPriority priority) {
    if (!m_record || !isPriority(priority)) return false;
    std::lock_guard<std::mutex> hold(m_record->lock);
    m_record->priority = priority;
    // On Linux a thread id addresses a single thread here. Raising the priority
    // needs privileges; a refusal leaves the scheduler as it was.
    if (!m_record->finished) setpriority(PRIO_PROCESS, static_cast<id_t>(m_record->id), niceValue(priority));
    return true;
}

ThreadPriority Thread::getPriority() const {
    if (!m_record) return ThreadPriorityNormal;
    std::lock_guard<std::mutex> hold(m_record->lock);
    return m_record->priority;
}

void Thread::exitCurrent(unsigned int exitCode) {
    ThreadRecord* record = currentRecord();
    {
        std::lock_guard<std::mutex> hold(record->lock);
        record->exitCode = exitCode;
        record->exitCodeSet = true;
    }
    pthread_exit(nullptr);
}

bool Thread::isExitUnwinding() {
    // The C++ runtime reports no exception type while a foreign exception, such as
    // the forced unwind of pthread_exit and cancellation, passes a catch (...).
    return abi::__cxa_current_exception_type() == nullptr;
}

void Thread::sleep(unsigned int milliSeconds) {
    if (milliSeconds == 0) {
        sched_yield();
        return;
    }
    timespec remaining{static_cast<time_t>(milliSeconds / 1000u), static_cast<long>(milliSeconds % 1000u) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

unsigned int Thread::currentId() {
    thread_local unsigned int id = kernelThreadId();
    return id;
}

}}}  // namespace NURA::Common::Platform
