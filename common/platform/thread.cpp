// Native threads (see platform/thread.h): the bookkeeping that every system shares.
// The system's calls are in posix/thread.cpp and win32/thread.cpp.
//
// Every thread known to this layer has a counted record: one reference per open
// handle plus one held by the thread itself while it runs. The record carries the
// exit code and a "finished" flag guarded by a mutex and a condition, so any number
// of handles can wait for the thread, again and again, as with a kernel handle.
// The native thread is joined by the first waiter once it has finished, or
// detached when the last reference goes while nobody joined it.
//
// Thread::exitCurrent stores the exit code and ends the thread by unwinding its
// stack (destructors run); the guard in runThread then publishes the exit code.
// Threads this layer did not create (the main thread, host threads) get a record
// on first use, owned by a thread-local holder that marks them finished when the
// thread's thread-local objects are destroyed.
#include "common/platform/threadsystem.h"

#include <chrono>
#include <new>

namespace NURA { namespace Common { namespace Platform {

namespace {

void destroyRecord(ThreadRecord* record) {
    if (record->created && !record->reaped) {
        // Only the thread's own reference and the handles keep the record; if we
        // get here on another thread the thread has already let go of it and is at
        // most a few instructions from its end, so joining does not block for long.
        if (ThreadSystem::isCurrent(record))
            ThreadSystem::detach(record);
        else
            ThreadSystem::join(record);
    } else if (!record->created) {
        ThreadSystem::releaseAdopted(record);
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
        record->id = ThreadSystem::currentId();
        record->started = true;
        ThreadSystem::adoptCurrent(record);
        t_current.record = record;
        t_current.owned = true;
    }
    return t_current.record;
}

// Publishes the end of a created thread, also when it ends by exitCurrent.
struct TrampolineGuard {
    ThreadRecord* record;
    ~TrampolineGuard() {
        t_current.record = nullptr;
        markFinished(record);
        releaseReference(record);
    }
};

}  // namespace

void runThread(ThreadRecord* record) {
    t_current.record = record;
    t_current.owned = false;
    TrampolineGuard guard{record};
    {
        std::lock_guard<std::mutex> hold(record->lock);
        record->id = ThreadSystem::currentId();
        if (!record->name.empty()) ThreadSystem::applyName(record);
        record->started = true;
    }
    record->changed.notify_all();
    const unsigned int exitCode = record->routine(record->argument);
    {
        std::lock_guard<std::mutex> hold(record->lock);
        record->exitCode = exitCode;
        record->exitCodeSet = true;
    }
}

const unsigned int Thread::StillActive;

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

    if (!ThreadSystem::start(record, stackSize)) {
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
    if (reap) ThreadSystem::join(record);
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
    // While the record is not finished, the thread is alive and its handle valid.
    if (!m_record->finished) ThreadSystem::applyName(m_record);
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
    // Raising the priority may need privileges; a refusal leaves the scheduler
    // as it was.
    if (!m_record->finished) ThreadSystem::applyPriority(m_record);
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
    ThreadSystem::exitCurrent(record, !t_current.owned);
}

bool Thread::isExitUnwinding() { return ThreadSystem::isExitUnwinding(); }

void Thread::sleep(unsigned int milliSeconds) { ThreadSystem::sleep(milliSeconds); }

unsigned int Thread::currentId() {
    thread_local unsigned int id = ThreadSystem::currentId();
    return id;
}

}}}  // namespace NURA::Common::Platform
