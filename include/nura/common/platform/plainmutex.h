#pragma once
// PlainMutex: a non-recursive standard mutex that the thread-safety analysis knows,
// for short critical sections that threads also wait in on a condition variable.
// The standard library this project builds with does not annotate std::mutex, so
// data guarded by one could not be checked; guarding it by a PlainMutex can.
// PlainLock holds one for a scope and is what a std::condition_variable waits with.
#include <nura/common/threadsafety.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace NURA { namespace Common { namespace Platform {

class NURA_CAPABILITY("mutex") PlainMutex {
public:
    PlainMutex() = default;
    PlainMutex(const PlainMutex&) = delete;
    PlainMutex& operator=(const PlainMutex&) = delete;

    // The standard mutex's own calls, which the analysis cannot see into.
    void lock() NURA_ACQUIRE() NURA_NO_THREAD_SAFETY_ANALYSIS { m_mutex.lock(); }
    void unlock() NURA_RELEASE() NURA_NO_THREAD_SAFETY_ANALYSIS { m_mutex.unlock(); }

private:
    friend class PlainLock;
    std::mutex m_mutex;
};

// Holds a PlainMutex from construction to destruction. The waits give the mutex up
// while they sleep and hold it again when they return, as the condition variable's
// own do; a predicate that reads guarded data says so with
// NURA_REQUIRES(the mutex) after its parameter list.
class NURA_SCOPED_CAPABILITY PlainLock {
public:
    explicit PlainLock(PlainMutex& mutex) NURA_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~PlainLock() NURA_RELEASE() {}
    PlainLock(const PlainLock&) = delete;
    PlainLock& operator=(const PlainLock&) = delete;

    template <typename Predicate>
    void wait(std::condition_variable& condition, Predicate done) {
        condition.wait(m_lock, done);
    }
    // False when the time ran out before `done` held.
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& time, Predicate done) {
        return condition.wait_for(m_lock, time, done);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

}}}  // namespace NURA::Common::Platform
