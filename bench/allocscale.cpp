// Small blocks from several threads at once: the library's shared temporary
// allocator against glibc malloc and mimalloc, with 1, 2 and 4 threads.
//   Lifo:    each thread takes 64 blocks of mixed sizes (8..256 bytes) and frees
//            them in reverse order.
//   Handoff: each thread takes 64 blocks, swaps the batch with whichever batch
//            another thread left in a shared slot, and frees the batch it got,
//            so most blocks are freed on another thread than the one that took them.
// Throughput is reported as items (allocate/free pairs) per second of wall time
// over all threads. Also: an uncontended critical section against std::mutex.
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/platform/criticalsection.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <type_traits>
#include <vector>

using namespace NURA::Common;

namespace {

constexpr int Batch = 64;

const std::vector<unsigned int>& sizes() {
    static const std::vector<unsigned int> list = [] {
        std::vector<unsigned int> v;
        std::mt19937 random(12345);
        for (int i = 0; i < 4096; ++i) v.push_back(8 + random() % 249);
        return v;
    }();
    return list;
}

struct Glibc {
    static void* allocate(unsigned int n) { return std::malloc(n); }
    static void free(void* p) { std::free(p); }
};

struct Mimalloc {
    using Allocate = void* (*)(std::size_t);
    using Free = void (*)(void*);
    static Allocate& allocateFunction() {
        static Allocate f = nullptr;
        return f;
    }
    static Free& freeFunction() {
        static Free f = nullptr;
        return f;
    }
    static bool load() {
        static const bool loaded = [] {
            void* library = dlopen(NURA_MIMALLOC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (!library) return false;
            allocateFunction() = reinterpret_cast<Allocate>(dlsym(library, "mi_malloc"));
            freeFunction() = reinterpret_cast<Free>(dlsym(library, "mi_free"));
            return allocateFunction() && freeFunction();
        }();
        return loaded;
    }
    static void* allocate(unsigned int n) { return allocateFunction()(n); }
    static void free(void* p) { freeFunction()(p); }
};

struct Nura {
    static Memory::Allocator*& temp() {
        static Memory::Allocator* a = [] {
            Interface::initLibrary(SharedPtr<Callback::MemoryCallback>());
            return Library::getTempAlloc().get();
        }();
        return a;
    }
    static void* allocate(unsigned int n) { return temp()->allocate(n); }
    static void free(void* p) { temp()->free(p); }
};

template <typename A>
bool ready(benchmark::State& state) {
    if constexpr (std::is_same<A, Mimalloc>::value) {
        if (!Mimalloc::load()) {
            state.SkipWithError("mimalloc could not be loaded");
            return false;
        }
    }
    if constexpr (std::is_same<A, Nura>::value) Nura::temp();
    return true;
}

template <typename A>
void BM_Lifo(benchmark::State& state) {
    if (!ready<A>(state)) return;
    const std::vector<unsigned int>& s = sizes();
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 997 % s.size();
    void* blocks[Batch];
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            blocks[i] = A::allocate(s[next]);
            static_cast<char*>(blocks[i])[0] = 1;
            next = next + 1 == s.size() ? 0 : next + 1;
        }
        benchmark::DoNotOptimize(blocks);
        for (int i = Batch - 1; i >= 0; --i) A::free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

struct Parcel {
    void* blocks[Batch];
    int count = 0;
};
std::atomic<Parcel*> g_exchange{nullptr};

template <typename A>
void BM_Handoff(benchmark::State& state) {
    if (!ready<A>(state)) return;
    const std::vector<unsigned int>& s = sizes();
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 997 % s.size();
    Parcel* own = new Parcel();
    if (state.thread_index() == 0) {
        Parcel* empty = new Parcel();
        Parcel* old = g_exchange.exchange(empty);
        delete old;  // left empty by the previous run
    }
    for (auto _ : state) {
        for (int i = 0; i < Batch; ++i) {
            own->blocks[i] = A::allocate(s[next]);
            static_cast<char*>(own->blocks[i])[0] = 1;
            next = next + 1 == s.size() ? 0 : next + 1;
        }
        own->count = Batch;
        // Thread 0 put a parcel in the slot before the timed loop started, and every
        // exchange puts one back, so the slot is never empty here.
        Parcel* got = g_exchange.exchange(own);
        for (int i = got->count - 1; i >= 0; --i) A::free(got->blocks[i]);
        got->count = 0;
        own = got;
    }
    delete own;
    // Every thread has left the timed loop; whoever finds the last batch frees it.
    if (Parcel* last = g_exchange.exchange(nullptr)) {
        for (int i = last->count - 1; i >= 0; --i) A::free(last->blocks[i]);
        delete last;
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

void BM_CriticalSection(benchmark::State& state) {
    Platform::CriticalSection section(4000);
    for (auto _ : state) {
        section.lock();
        benchmark::ClobberMemory();
        section.unlock();
    }
}

void BM_StdMutex(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}

}  // namespace

// Two cores on the measuring machine: 4 threads means two per core.
#define NURA_SCALE ->Threads(1)->Threads(2)->Threads(4)->UseRealTime()
BENCHMARK_TEMPLATE(BM_Lifo, Glibc) NURA_SCALE;
BENCHMARK_TEMPLATE(BM_Lifo, Mimalloc) NURA_SCALE;
BENCHMARK_TEMPLATE(BM_Lifo, Nura) NURA_SCALE;
BENCHMARK_TEMPLATE(BM_Handoff, Glibc) NURA_SCALE;
BENCHMARK_TEMPLATE(BM_Handoff, Mimalloc) NURA_SCALE;
BENCHMARK_TEMPLATE(BM_Handoff, Nura) NURA_SCALE;
BENCHMARK(BM_CriticalSection);
BENCHMARK(BM_StdMutex);
