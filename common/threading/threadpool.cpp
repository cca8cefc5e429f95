// The thread pool: a bounded ring of tasks under one mutex, with a condition for
// idle workers, one for producers at the queue limit and one for
// waitForTasksFinished. Each side counts its sleepers and is signalled only when
// there are any, and producers are woken only once the queue has half emptied,
// so a busy pool passes tasks with a lock and no kernel call, and a full queue
// costs one wake-up per half queue rather than one per task.
//
// Workers stop when the pool is stopping and the queue is empty; stopping needs
// no allocation, so the destructor cannot fail half way.
#include <nura/common/compiler.h>
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/memory/threadsafeallocator.h>
#include <nura/common/threading/spinlock.h>
#include <nura/common/threading/threadpool.h>
#include "common/platform/system.h"
#include "common/platform/thread.h"

#include <algorithm>

namespace NURA { namespace Common { namespace Threading {

namespace {

// Takes the pool's lock, trying for a while before sleeping: it is held only
// for a few instructions at a time, and a holder that is running lets go much
// sooner than a sleep and a wake-up would take.
void acquire(std::unique_lock<std::mutex>& hold) {
    for (int i = 0; i < 200; ++i) {
        if (hold.try_lock()) return;
        Compiler::spinPause();
    }
    hold.lock();
}

}  // namespace

// ---- Task --------------------------------------------------------------------

Task::~Task() = default;

const SharedPtr<Memory::Allocator>& Task::getAllocator() const {
    static const SharedPtr<Memory::Allocator> none;
    return m_allocator ? *m_allocator : none;
}

// ---- Worker ------------------------------------------------------------------

Worker::Worker(ThreadPool* pool, const SharedPtr<Memory::Allocator>& allocator)
    : m_pool(pool),
      m_allocator(allocator) {}

Worker::~Worker() = default;

int Worker::run() {
    m_threadId.store(Thread::getCurrentID(), std::memory_order_relaxed);
    ThreadPool& pool = *m_pool;
    std::unique_lock<std::mutex> hold(pool.m_lock, std::defer_lock);
    acquire(hold);
    for (;;) {
        while (pool.m_count == 0) {
            if (pool.m_stopping) return 0;
            ++pool.m_idleWorkers;
            pool.m_workAvailable.wait(hold);
            --pool.m_idleWorkers;
            if (pool.m_wakesPending) --pool.m_wakesPending;
        }
        bool wakeProducers = false;
        Task* task = pool.popFront(wakeProducers);
        // More work than this worker: pass the wake-up on to the next idle one.
        const bool wakeNext = pool.m_count > 0 && pool.m_idleWorkers > 0 && pool.m_wakesPending == 0;
        if (wakeNext) ++pool.m_wakesPending;
        ++pool.m_busyWorkers;
        hold.unlock();
        if (wakeNext) pool.m_workAvailable.notify_one();
        if (wakeProducers) pool.m_spaceFree.notify_all();
        runTask(task);
        acquire(hold);
        --pool.m_busyWorkers;
        if (pool.m_waitingForDone && pool.m_busyWorkers == 0 && pool.m_count == 0) pool.m_allDone.notify_all();
    }
}

void Worker::runTask(Task* task) {
    task->m_allocator = &m_allocator;
    task->m_pool = m_pool;
    task->m_finished.store(false, std::memory_order_release);
    task->m_running.store(true, std::memory_order_release);
    try {
        task->run();
    } catch (Exceptions::Exception* e) {
        // An exception must not end the worker (nor the process); the task counts
        // as finished and is destroyed as usual.
        NURA_LOG(Debug::Error, "NURA::Common::Threading::Worker::run",
                 "A thread pool task ended with " + e->getName() + ": " + e->getMessage());
        delete e;
    } catch (...) {
        if (Platform::Thread::isExitUnwinding()) {
            // No C++ exception: the task ends the thread (Thread::exit unwinds the
            // stack), which must go on. Keep the pool usable: the task is still
            // ours to destroy, and the idle token lets waitForTasksFinished pass
            // this worker from now on.
            task->m_running.store(false, std::memory_order_release);
            delete task;
            m_threadId.store(0, std::memory_order_relaxed);  // the system may reuse the identifier
            m_pool->workerLeaves();
            throw;
        }
        NURA_LOG(Debug::Error, "NURA::Common::Threading::Worker::run",
                 "A thread pool task ended with an unknown exception");
    }
    task->m_running.store(false, std::memory_order_release);
    task->m_finished.store(true, std::memory_order_release);
    delete task;
}

// ---- ThreadPool --------------------------------------------------------------

ThreadPool* ThreadPool::createThreadPool(const SharedPtr<Memory::Allocator>& allocator, unsigned int threadCount,
                                         unsigned int queueLimit) {
    if (!allocator)
        throw new Exceptions::ArgumentNullException("ThreadPool: The allocator cannot be NULL.", "allocator");
    SharedPtr<Memory::Allocator> poolAllocator = allocator;
    if (!allocator->isThreadSafe())
        poolAllocator = SharedPtr<Memory::Allocator>(new (allocator) Memory::ThreadSafeAllocator(allocator));

    if (threadCount == 0) threadCount = Platform::getProcessorCount();
    threadCount = std::min<unsigned int>(threadCount, Worker::MaxSemaphoreCount);
    if (queueLimit == 0)
        queueLimit =
            static_cast<unsigned int>(std::min<unsigned long long>(2ull * threadCount, Worker::MaxSemaphoreCount));
    queueLimit = std::min<unsigned int>(queueLimit, Worker::MaxSemaphoreCount);

    ThreadPool* pool = new (poolAllocator) ThreadPool(queueLimit);
    try {
        pool->startWorkers(threadCount);
    } catch (...) {
        delete pool;
        throw;
    }
    if (pool->m_workers.empty()) {
        NURA_LOG(Debug::Error, "NURA::Common::Threading::ThreadPool::createThreadPool",
                 "ThreadPool: No worker thread could be started");
        delete pool;
        return nullptr;
    }
    return pool;
}

ThreadPool::ThreadPool(unsigned int queueLimit)
    : m_queueLimit(queueLimit),
      m_threads(Memory::STLAllocator<Thread*>(getAllocator())),
      m_workers(Memory::STLAllocator<Worker*>(getAllocator())) {
    // The first slots are made now, so that a pool whose queue stays short
    // allocates nothing once it runs.
    growRing();
}

void ThreadPool::startWorkers(unsigned int threadCount) {
    const SharedPtr<Memory::Allocator>& allocator = getAllocator();
    // Reserved first so that recording a started worker cannot fail.
    m_threads.reserve(threadCount);
    m_workers.reserve(threadCount);
    for (unsigned int i = 0; i < threadCount; ++i) {
        SharedPtr<Memory::Allocator> workerAllocator(new (allocator) Memory::FreeListAllocator(allocator));
        Worker* worker = new (allocator) Worker(this, workerAllocator);
        Thread* thread = nullptr;
        try {
            thread = new (allocator) Thread(worker, "Worker", WorkerStackSize);
        } catch (...) {
            delete worker;
            throw;
        }
        if (!thread->isValid()) {
            // The system refuses more threads; the pool runs with those it has.
            delete thread;
            delete worker;
            break;
        }
        thread->setPriority(THREADPRIORITY_BELOW_NORMAL);
        m_threads.push_back(thread);
        m_workers.push_back(worker);
    }
}

ThreadPool::~ThreadPool() {  // NOLINT(bugprone-exception-escape): see the declaration
    waitForTasksFinished();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
    }
    m_workAvailable.notify_all();
    for (std::size_t i = 0; i < m_threads.size(); ++i) {
        m_threads[i]->join();
        delete m_threads[i];
        delete m_workers[i];
    }
    m_threads.clear();
    m_workers.clear();
    getAllocator()->free(m_ring);
}

void ThreadPool::appendTask(Task* task) { addTask(task, false); }

void ThreadPool::prependTask(Task* task) { addTask(task, true); }

void ThreadPool::growRing() {
    const unsigned int capacity =
        m_capacity == 0 ? std::min(m_queueLimit, 64u)
                        : static_cast<unsigned int>(std::min<unsigned long long>(2ull * m_capacity, m_queueLimit));
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the ring holds pointers to tasks, a slot is one pointer
    const unsigned long long bytes = static_cast<unsigned long long>(capacity) * sizeof(Task*);
    Task** ring = bytes <= 0xFFFFFFFFull
                      ? static_cast<Task**>(getAllocator()->allocate(static_cast<unsigned int>(bytes)))
                      : nullptr;
    if (!ring) throw new Memory::OutOfMemoryException("ThreadPool: No memory for the task queue");
    for (unsigned int i = 0; i < m_count; ++i) ring[i] = m_ring[(m_head + i) % m_capacity];
    getAllocator()->free(m_ring);
    m_ring = ring;
    m_capacity = capacity;
    m_head = 0;
}

void ThreadPool::addTask(Task* task, bool atFront) {
    // A null task would be taken for the end of the queue.
    if (!task) throw new Exceptions::ArgumentNullException("ThreadPool: The task cannot be NULL.", "task");
    std::unique_lock<std::mutex> hold(m_lock, std::defer_lock);
    acquire(hold);
    while (m_count >= m_queueLimit) {
        ++m_waitingProducers;
        m_producersSignalled = false;  // any signal sent so far was not meant for this one
        m_spaceFree.wait(hold);
        --m_waitingProducers;
    }
    if (m_count == m_capacity) growRing();
    if (atFront) {
        m_head = m_head == 0 ? m_capacity - 1 : m_head - 1;
        m_ring[m_head] = task;
    } else {
        const unsigned int tail = m_head + m_count;
        m_ring[tail >= m_capacity ? tail - m_capacity : tail] = task;
    }
    ++m_count;
    // One wake-up at a time is on its way: the worker it wakes passes it on
    // while tasks remain, so a fast producer does not wake every worker for
    // every task.
    const bool wake = m_idleWorkers > 0 && m_wakesPending == 0;
    if (wake) ++m_wakesPending;
    hold.unlock();
    if (wake) m_workAvailable.notify_one();
}

// Under the lock, with at least one task queued. Producers at the limit are to
// be woken (after the lock is let go: woken under it they would only block on
// it) once the queue has half emptied; each of them then fills it again without
// sleeping.
Task* ThreadPool::popFront(bool& wakeProducers) {
    Task* task = m_ring[m_head];
    m_head = m_head + 1 == m_capacity ? 0 : m_head + 1;
    --m_count;
    wakeProducers = m_waitingProducers > 0 && !m_producersSignalled && m_count <= m_queueLimit / 2;
    if (wakeProducers) m_producersSignalled = true;
    return task;
}

void ThreadPool::workerLeaves() {
    std::lock_guard<std::mutex> hold(m_lock);
    --m_busyWorkers;
    if (m_waitingForDone && m_busyWorkers == 0 && m_count == 0) m_allDone.notify_all();
}

void ThreadPool::clearTasks() {
    // Taken out one by one and destroyed outside the lock, so that a task's
    // destructor cannot stall the workers; only the tasks queued at the start
    // are candidates.
    unsigned int left;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        left = m_count;
    }
    for (; left > 0; --left) {
        Task* task = nullptr;
        bool wakeProducers = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_count == 0) break;
            task = popFront(wakeProducers);
            if (m_waitingForDone && m_busyWorkers == 0 && m_count == 0) m_allDone.notify_all();
        }
        if (wakeProducers) m_spaceFree.notify_all();
        delete task;
    }
}

void ThreadPool::waitForTasksFinished() {
    const int self = Thread::getCurrentID();
    for (Worker* worker : m_workers)
        if (worker->m_threadId.load(std::memory_order_relaxed) == self)
            throw new Exceptions::InvalidStateException(
                "ThreadPool: A task cannot wait for the tasks of its own pool to finish");
    std::unique_lock<std::mutex> hold(m_lock);
    while (m_count > 0 || m_busyWorkers > 0) {
        ++m_waitingForDone;
        m_allDone.wait(hold);
        --m_waitingForDone;
    }
}

unsigned int ThreadPool::getQueuedTaskCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_count;
}

}}}  // namespace NURA::Common::Threading
