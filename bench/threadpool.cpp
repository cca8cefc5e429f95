// Throughput of the thread pool for small tasks against a plain queue guarded by a
// std::mutex and a condition variable, run by the same number of threads. Both
// take heap-made task objects, run them and delete them, with the same queue
// bound. Each iteration queues a batch of tiny tasks and waits until all of them
// have run: "Latch" variants wait on a count that the last task brings to zero,
// "Wait" measures the pool's own waitForTasksFinished. PoolOverQueue runs both
// in turn within each iteration and reports the ratio of their throughputs, the
// figure to compare on a machine shared with other work.
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/threading/threadpool.h>
#include "common/platform/thread.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace NURA::Common;

namespace {

constexpr int Batch = 10000;
constexpr unsigned int QueueLimit = 256;

void initOnce() {
    static const bool initialised = (Interface::initLibrary(), true);
    (void)initialised;
}

// Counts down to zero; the task that reaches zero wakes the waiter.
class Latch {
public:
    void reset(int count) { m_left.store(count); }
    void countDown() {
        if (m_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_changed.notify_all();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_changed.wait(hold, [this] { return m_left.load(std::memory_order_acquire) == 0; });
    }

private:
    std::atomic<int> m_left{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// The work of one task: a few arithmetic steps and the latch.
struct Work {
    std::atomic<unsigned long long>* sum;
    Latch* latch;
    unsigned int seed;
    void operator()() const {
        unsigned int x = seed;
        for (int i = 0; i < 8; ++i) x = x * 1664525u + 1013904223u;
        sum->fetch_add(x, std::memory_order_relaxed);
        if (latch) latch->countDown();
    }
};

class PoolTask : public Threading::Task {
public:
    explicit PoolTask(const Work& work) : m_work(work) {}
    void run() override { m_work(); }

private:
    Work m_work;
};

// The reference: a bounded queue under one mutex with two condition variables.
// Its threads run one step below normal priority, as the pool's workers do, so
// that both get the same share of a busy machine.
class PlainQueuePool {
public:
    struct Job {
        Work work;
    };

    explicit PlainQueuePool(unsigned int threads) {
        for (unsigned int i = 0; i < threads; ++i) m_threads.emplace_back([this] { loop(); });
    }
    ~PlainQueuePool() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_stopping = true;
        }
        m_notEmpty.notify_all();
        for (std::thread& t : m_threads) t.join();
    }
    void push(Job* job) {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_notFull.wait(hold, [this] { return m_jobs.size() < QueueLimit; });
        m_jobs.push_back(job);
        hold.unlock();
        m_notEmpty.notify_one();
    }

private:
    void loop() {
        Platform::Thread::current().setPriority(Platform::ThreadPriorityBelowNormal);
        for (;;) {
            std::unique_lock<std::mutex> hold(m_mutex);
            m_notEmpty.wait(hold, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            Job* job = m_jobs.front();
            m_jobs.pop_front();
            hold.unlock();
            m_notFull.notify_one();
            job->work();
            delete job;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_notEmpty, m_notFull;
    std::deque<Job*> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// One batch through the pool, waited for with the latch.
void poolBatch(Threading::ThreadPool* pool, std::atomic<unsigned long long>& sum, Latch& latch) {
    latch.reset(Batch);
    for (int i = 0; i < Batch; ++i) pool->appendTask(new PoolTask(Work{&sum, &latch, static_cast<unsigned int>(i)}));
    latch.wait();
}

// The same batch through the plain queue.
void queueBatch(PlainQueuePool& queue, std::atomic<unsigned long long>& sum, Latch& latch) {
    latch.reset(Batch);
    for (int i = 0; i < Batch; ++i)
        queue.push(new PlainQueuePool::Job{Work{&sum, &latch, static_cast<unsigned int>(i)}});
    latch.wait();
}

Threading::ThreadPool* makePool(const benchmark::State& state) {
    initOnce();
    return Threading::ThreadPool::createThreadPool(Library::getTempAlloc(), static_cast<unsigned int>(state.range(0)),
                                                   QueueLimit);
}

void BM_ThreadPool_Latch(benchmark::State& state) {
    Threading::ThreadPool* pool = makePool(state);
    std::atomic<unsigned long long> sum{0};
    Latch latch;
    for (auto _ : state) poolBatch(pool, sum, latch);
    delete pool;
    benchmark::DoNotOptimize(sum.load());
    state.SetItemsProcessed(state.iterations() * Batch);
}

void BM_ThreadPool_Wait(benchmark::State& state) {
    Threading::ThreadPool* pool = makePool(state);
    std::atomic<unsigned long long> sum{0};
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i)
            pool->appendTask(new PoolTask(Work{&sum, nullptr, static_cast<unsigned int>(i)}));
        pool->waitForTasksFinished();
    }
    delete pool;
    benchmark::DoNotOptimize(sum.load());
    state.SetItemsProcessed(state.iterations() * Batch);
}

void BM_PlainQueue_Latch(benchmark::State& state) {
    PlainQueuePool queue(static_cast<unsigned int>(state.range(0)));
    std::atomic<unsigned long long> sum{0};
    Latch latch;
    for (auto _ : state) queueBatch(queue, sum, latch);
    benchmark::DoNotOptimize(sum.load());
    state.SetItemsProcessed(state.iterations() * Batch);
}

// Wall and process CPU time (every thread of the process) since construction.
struct Stopwatch {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = processCpuNs();
    static double processCpuNs() {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
    }
    void addTo(double& wallNs, double& cpuNs) const {
        wallNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall).count();
        cpuNs += processCpuNs() - cpu;
    }
};

// The pool and the plain queue take one batch each in every iteration, in turn
// and in alternating order, so that load from other processes weighs on both
// alike. The idle side's threads sleep meanwhile. Counters: wall and CPU time per
// task of each side, and "ratio", the pool's throughput over the queue's
// (above 1: the pool is faster).
void BM_PoolOverQueue_Latch(benchmark::State& state) {
    Threading::ThreadPool* pool = makePool(state);
    PlainQueuePool queue(static_cast<unsigned int>(state.range(0)));
    std::atomic<unsigned long long> sum{0};
    Latch latch;
    double poolWall = 0, poolCpu = 0, queueWall = 0, queueCpu = 0;
    bool poolFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const Stopwatch watch;
            if ((side == 0) == poolFirst) {
                poolBatch(pool, sum, latch);
                watch.addTo(poolWall, poolCpu);
            } else {
                queueBatch(queue, sum, latch);
                watch.addTo(queueWall, queueCpu);
            }
        }
        poolFirst = !poolFirst;
    }
    delete pool;
    benchmark::DoNotOptimize(sum.load());
    const double tasks = static_cast<double>(state.iterations()) * Batch;
    state.counters["pool_ns"] = poolWall / tasks;
    state.counters["queue_ns"] = queueWall / tasks;
    state.counters["pool_cpu_ns"] = poolCpu / tasks;
    state.counters["queue_cpu_ns"] = queueCpu / tasks;
    state.counters["ratio"] = queueWall / poolWall;
}

// 1, 2 and 4 threads; CPU time is that of the whole process, workers included,
// so that time spent spinning or waking shows.
void threadCounts(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_ThreadPool_Latch)->Apply(threadCounts);
BENCHMARK(BM_PlainQueue_Latch)->Apply(threadCounts);
BENCHMARK(BM_ThreadPool_Wait)->Apply(threadCounts);
BENCHMARK(BM_PoolOverQueue_Latch)->Apply(threadCounts);
