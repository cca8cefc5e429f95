#pragma once
// A fixed-size thread pool: ThreadPool keeps a bounded queue of Tasks that its
// Workers run, one task at a time per worker, each worker lending the tasks it runs
// a private free-list allocator.
//
// Ownership: from the moment appendTask or prependTask returns, the pool owns the
// task and destroys it with `delete` right after its run() returns, or in
// clearTasks. Tasks must therefore be made with `new` (or a class operator new
// whose operator delete matches, such as MemoryManaged's).
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/threading/thread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace NURA { namespace Common { namespace Threading {

class ThreadPool;
class Worker;

// A unit of work for the pool, implemented by its users.
class NURA_API Task {
public:
    Task() = default;
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    virtual void run() = 0;

    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    bool isFinished() const { return m_finished.load(std::memory_order_acquire); }

    // The allocator of the worker running the task: a free list that is not thread
    // safe, so memory taken from it must not be handed to other threads (and must
    // be given back before run() returns or by the task's destructor).
    // Empty until a worker takes the task.
    const SharedPtr<Memory::Allocator>& getAllocator() const;
    // The pool running the task (null until a worker takes it).
    ThreadPool* getThreadPool() const { return m_pool; }

private:
    friend class Worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_finished{false};
    // The running worker's allocator, referred to rather than copied: a copy
    // would cost two reference-count changes for every task.
    const SharedPtr<Memory::Allocator>* m_allocator = nullptr;
    ThreadPool* m_pool = nullptr;
};

// Runs the pool's tasks on one thread.
class NURA_API Worker : public Threaded {
public:
    // Largest thread count and queue limit of a pool.
    static const int MaxSemaphoreCount = 2147483646;

    Worker(ThreadPool* pool, const SharedPtr<Memory::Allocator>& allocator);
    ~Worker() override;

    // Takes tasks until it meets a null task; returns 0.
    int run() override;

    const SharedPtr<Memory::Allocator>& getWorkerAllocator() const { return m_allocator; }

private:
    friend class ThreadPool;
    void runTask(Task* task);

    ThreadPool* m_pool;
    // The identifier of the worker's thread, once it runs (0 before).
    std::atomic<int> m_threadId{0};
    SharedPtr<Memory::Allocator> m_allocator;
};

class NURA_API ThreadPool : public Memory::MemoryManaged {
public:
    // Stack of every worker thread, in bytes.
    static const int WorkerStackSize = 65536;

    // Makes a pool of `threadCount` workers (0: one per processor) whose queue holds
    // at most `queueLimit` waiting tasks (0: twice the thread count). An allocator
    // that is not thread safe is wrapped in a ThreadSafeAllocator first. Throws
    // ArgumentNullException for a null allocator and OutOfMemoryException when
    // memory runs out; returns null (with an error logged) when no worker thread
    // could be started.
    static ThreadPool* createThreadPool(const SharedPtr<Memory::Allocator>& allocator, unsigned int threadCount,
                                        unsigned int queueLimit);

    // Waits for every queued task to run, then stops and joins all workers. Must
    // not be called from a task.
    // Only a failing std::mutex can throw here; a pool that cannot be stopped ends the program.
    ~ThreadPool() override;  // NOLINT(bugprone-exception-escape)

    // Queue `task` at the end (append) or at the front (prepend), waiting while the
    // queue is at its limit. A null task is refused with ArgumentNullException. If
    // the call throws, the task was not taken and still belongs to the caller.
    void appendTask(Task* task);
    void prependTask(Task* task);
    // Destroys every task still waiting in the queue; running tasks finish.
    void clearTasks();
    // Returns when the queue is empty and every worker has been idle once after
    // that: every task queued before the call has then run and been destroyed.
    // Called from one of the pool's own tasks it would wait for itself forever, so
    // it throws InvalidStateException there instead.
    void waitForTasksFinished();

    unsigned int getThreadCount() const { return static_cast<unsigned int>(m_workers.size()); }
    unsigned int getQueueLimit() const { return m_queueLimit; }
    // Tasks waiting in the queue at this moment.
    unsigned int getQueuedTaskCount() const;

private:
    friend class Worker;
    ThreadPool(unsigned int queueLimit);
    void startWorkers(unsigned int threadCount);
    void addTask(Task* task, bool atFront);
    // The next task for a worker (null ends the worker).
    Task* takeTask();

    // Called by a worker whose task ends its thread.
    void workerLeaves();
    Task* popFront(bool& wakeProducers);

    // One lock guards the queue and the counts below; each waiter sleeps on its
    // own condition and is woken only when someone waits there, so a busy pool
    // hands a task over with one lock and no kernel call.
    mutable std::mutex m_lock;
    std::condition_variable m_workAvailable;  // idle workers
    std::condition_variable m_spaceFree;      // producers at the queue limit
    std::condition_variable m_allDone;        // waitForTasksFinished
    // The queue: a ring that grows by doubling up to the queue limit, so that
    // queueing allocates nothing once the pool has been busy.
    void growRing();
    Task** m_ring = nullptr;
    unsigned int m_capacity = 0;
    unsigned int m_head = 0;
    unsigned int m_count = 0;
    unsigned int m_queueLimit;
    unsigned int m_idleWorkers = 0;
    // Idle workers signalled that have not woken yet.
    unsigned int m_wakesPending = 0;
    unsigned int m_waitingProducers = 0;
    // Every producer now waiting has been signalled.
    bool m_producersSignalled = false;
    unsigned int m_waitingForDone = 0;
    unsigned int m_busyWorkers = 0;  // running a task
    bool m_stopping = false;
    Container::Vector<Thread*> m_threads;
    Container::Vector<Worker*> m_workers;
};

}}}  // namespace NURA::Common::Threading
