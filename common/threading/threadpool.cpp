// The thread pool: a task list guarded by a critical section, a "task available"
// semaphore with one token per queued task, a "free slot" semaphore that bounds the
// queue, and one worker per thread with an idle semaphore that holds a token while
// the worker waits for work (waitForTasksFinished waits for these).
//
// Workers are stopped with tokens of "task available" that have no task behind
// them: a worker that holds a token and finds the list empty ends. This needs no
// allocation, so the destructor cannot fail half way.
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/memory/threadsafeallocator.h>
#include <nura/common/platform/system.h>
#include <nura/common/threading/spinlock.h>
#include <nura/common/threading/threadpool.h>

#include <cxxabi.h>

#include <algorithm>

namespace NURA { namespace Common { namespace Threading {

namespace {

using Lock = ScopedLock<Platform::CriticalSection>;

}  // namespace

// ---- Task --------------------------------------------------------------------

Task::~Task() = default;

// ---- Worker ------------------------------------------------------------------

Worker::Worker(ThreadPool* pool, const SharedPtr<Memory::Allocator>& allocator)
    : m_pool(pool),
      m_idle(0, MaxSemaphoreCount),
      m_allocator(allocator) {}

Worker::~Worker() = default;

int Worker::run() {
    m_threadId.store(Thread::getCurrentID(), std::memory_order_relaxed);
    for (;;) {
        if (!m_pool->m_taskAvailable.tryWait()) {
            m_idle.release();
            m_pool->m_taskAvailable.wait();
            m_idle.wait();
        }
        Task* task = m_pool->takeTask();
        if (!task) return 0;
        runTask(task);
    }
}

void Worker::runTask(Task* task) {
    if (task->m_allocator != m_allocator) task->m_allocator = m_allocator;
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
        if (!abi::__cxa_current_exception_type()) {
            // No C++ exception: the task ends the thread (Thread::exit unwinds the
            // stack), which must go on. Keep the pool usable: the task is still
            // ours to destroy, and the idle token lets waitForTasksFinished pass
            // this worker from now on.
            task->m_running.store(false, std::memory_order_release);
            delete task;
            m_threadId.store(0, std::memory_order_relaxed);  // the system may reuse the identifier
            m_idle.release();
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
    : m_tasks(Memory::STLAllocator<Task*>(getAllocator())),
      m_taskAvailable(0, Worker::MaxSemaphoreCount),
      m_queueLimit(queueLimit),
      m_freeSlots(static_cast<int>(queueLimit), Worker::MaxSemaphoreCount),
      m_threads(Memory::STLAllocator<Thread*>(getAllocator())),
      m_workers(Memory::STLAllocator<Worker*>(getAllocator())) {}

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

ThreadPool::~ThreadPool() {
    waitForTasksFinished();
    if (!m_threads.empty()) m_taskAvailable.release(static_cast<int>(m_threads.size()));
    for (std::size_t i = 0; i < m_threads.size(); ++i) {
        m_threads[i]->join();
        delete m_threads[i];
        delete m_workers[i];
    }
    m_threads.clear();
    m_workers.clear();
}

void ThreadPool::appendTask(Task* task) { addTask(task, false); }

void ThreadPool::prependTask(Task* task) { addTask(task, true); }

void ThreadPool::addTask(Task* task, bool atFront) {
    // A null task would stop a worker for good (and make waitForTasksFinished wait
    // for it forever).
    if (!task) throw new Exceptions::ArgumentNullException("ThreadPool: The task cannot be NULL.", "task");
    m_freeSlots.wait();
    try {
        Lock hold(m_lock);
        if (atFront)
            m_tasks.push_front(task);
        else
            m_tasks.push_back(task);
    } catch (...) {
        m_freeSlots.release();
        throw;
    }
    m_taskAvailable.release();
}

Task* ThreadPool::takeTask() {
    Task* task = nullptr;
    {
        Lock hold(m_lock);
        if (m_tasks.empty()) return nullptr;  // a stop token
        task = m_tasks.front();
        m_tasks.pop_front();
    }
    m_freeSlots.release();
    return task;
}

void ThreadPool::clearTasks() {
    int count = 0;
    while (m_taskAvailable.tryWait()) ++count;
    if (count == 0) return;
    // Move the tasks out under the lock and destroy them outside it, so that a
    // task's destructor cannot stall the workers.
    Container::List<Task*> removed{Memory::STLAllocator<Task*>(getAllocator())};
    {
        Lock hold(m_lock);
        auto end = m_tasks.begin();
        std::advance(end, std::min<std::size_t>(static_cast<std::size_t>(count), m_tasks.size()));
        removed.splice(removed.end(), m_tasks, m_tasks.begin(), end);
    }
    for (Task* task : removed) {
        delete task;
        m_freeSlots.release();
    }
}

void ThreadPool::waitForTasksFinished() {
    const int self = Thread::getCurrentID();
    for (Worker* worker : m_workers)
        if (worker->m_threadId.load(std::memory_order_relaxed) == self)
            throw new Exceptions::InvalidStateException(
                "ThreadPool: A task cannot wait for the tasks of its own pool to finish");
    // Polls the list: soon at first, then every 100 ms at most.
    unsigned int pause = 1;
    for (;;) {
        {
            Lock hold(m_lock);
            if (m_tasks.empty()) break;
        }
        Thread::sleep(pause);
        pause = std::min(pause * 2, 100u);
    }
    for (Worker* worker : m_workers) {
        worker->m_idle.wait();
        worker->m_idle.release();
    }
}

unsigned int ThreadPool::getQueuedTaskCount() const {
    Lock hold(m_lock);
    return static_cast<unsigned int>(m_tasks.size());
}

}}}  // namespace NURA::Common::Threading
