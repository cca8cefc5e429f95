// Small-block allocation: the free list (plain and in its thread-safe wrapper)
// against glibc malloc/free, for the same request sequences. Each benchmark
// reports time per allocate-free pair.
#include <nura/common/memory/defaultallocator.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/memory/threadsafeallocator.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Memory;

namespace {

constexpr int Batch = 1024;

struct Workload {
    std::vector<unsigned int> sizes;
    std::vector<int> freeOrder;  // indices into the batch, in the order they are freed
};

// Mixed sizes 8..256; LIFO frees (reverse order) or shuffled frees.
const Workload& workload(bool shuffled) {
    static Workload lifo, mixed;
    Workload& w = shuffled ? mixed : lifo;
    if (w.sizes.empty()) {
        std::mt19937 random(12345);
        for (int i = 0; i < Batch; ++i) w.sizes.push_back(8 + random() % 249);
        for (int i = 0; i < Batch; ++i) w.freeOrder.push_back(Batch - 1 - i);
        if (shuffled) std::shuffle(w.freeOrder.begin(), w.freeOrder.end(), random);
    }
    return w;
}

struct Malloc {
    void* allocate(unsigned int n) { return std::malloc(n); }
    void free(void* p) { std::free(p); }
};

template <typename A>
void run(benchmark::State& state, A& allocator, bool shuffled) {
    const Workload& w = workload(shuffled);
    std::vector<void*> blocks(Batch);
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            blocks[i] = allocator.allocate(w.sizes[i]);
            static_cast<char*>(blocks[i])[0] = 1;
        }
        benchmark::DoNotOptimize(blocks.data());
        for (int i = 0; i < Batch; ++i) allocator.free(blocks[w.freeOrder[i]]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

SharedPtr<Allocator> heap() {
    static SharedPtr<Allocator> parent(new DefaultAllocator());
    return parent;
}

void BM_Glibc(benchmark::State& state) {
    Malloc m;
    run(state, m, state.range(0) != 0);
}

void BM_FreeList(benchmark::State& state) {
    FreeListAllocator list(heap());
    run(state, list, state.range(0) != 0);
}

void BM_FreeListThreadSafe(benchmark::State& state) {
    ThreadSafeAllocWrapper<FreeListAllocator> list(heap());
    run(state, list, state.range(0) != 0);
}

}  // namespace

// Argument 0: LIFO frees; 1: shuffled frees.
BENCHMARK(BM_Glibc)->Arg(0)->Arg(1);
BENCHMARK(BM_FreeList)->Arg(0)->Arg(1);
BENCHMARK(BM_FreeListThreadSafe)->Arg(0)->Arg(1);
