// The shared free list with per-thread caches: blocks crossing threads, many
// threads at once, caches returned at thread exit, release after threads end,
// allocators that die while threads still cache for them, and the library's
// counted frame balancing to the byte.
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/memory/threadsafeallocator.h>

#include "support/library_fixture.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Memory;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool Cached = false;  // the caches step aside under AddressSanitizer
#else
constexpr bool Cached = true;
#endif

using SharedList = ThreadSafeAllocWrapper<FreeListAllocator, 4000>;

// Process-heap parent that counts its live blocks; it can refuse everything.
class CountingParent : public Allocator {
public:
    CountingParent() : Allocator("Counting") {}
    void* allocate(unsigned int size) override {
        if (refuse) return nullptr;
        ++live;
        return ::operator new(size);
    }
    void free(void* p) override {
        if (!p) return;
        --live;
        ::operator delete(p);
    }
    std::atomic<long> live{0};
    std::atomic<bool> refuse{false};
};

struct Block {
    unsigned char* p;
    unsigned int size;
    unsigned char tag;
};

Block take(Allocator& a, unsigned int size, unsigned char tag) {
    auto* p = static_cast<unsigned char*>(a.allocate(size));
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) & 15u, 0u);
    if (p) std::memset(p, tag, size);
    return Block{p, size, tag};
}

// Checks that nobody else wrote into the block, then frees it.
void give(Allocator& a, const Block& b) {
    for (unsigned int i = 0; i < b.size; ++i)
        if (b.p[i] != b.tag) {
            ADD_FAILURE() << "block of " << b.size << " bytes overwritten at " << i;
            break;
        }
    a.free(b.p);
}

// A queue through which threads hand blocks to each other.
struct Handoff {
    std::mutex lock;
    std::deque<Block> blocks;
    void put(const Block& b) {
        std::lock_guard<std::mutex> hold(lock);
        blocks.push_back(b);
    }
    bool get(Block& b) {
        std::lock_guard<std::mutex> hold(lock);
        if (blocks.empty()) return false;
        b = blocks.front();
        blocks.pop_front();
        return true;
    }
};

// Steps two threads through a test in lock step.
class Stages {
public:
    void moveTo(int stage) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stage = stage;
        }
        m_changed.notify_all();
    }
    void waitFor(int stage) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return m_stage >= stage; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_stage = 0;
};

class ThreadCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        parentObject = new CountingParent();
        parent = SharedPtr<Allocator>(parentObject);
        list = SharedPtr<Allocator>(new SharedList(parent));
    }
    void TearDown() override {
        list.reset();
        EXPECT_EQ(parentObject->live.load(), 0) << "chunks not given back to the parent";
        parent.reset();
    }
    SharedList& shared() { return static_cast<SharedList&>(*list); }
    CountingParent* parentObject = nullptr;
    SharedPtr<Allocator> parent;
    SharedPtr<Allocator> list;
};

}  // namespace

TEST_F(ThreadCacheTest, BlocksTakenOnOneThreadAndFreedOnAnother) {
    std::vector<Block> blocks;
    std::thread producer([&] {
        std::mt19937 random(7);
        for (int i = 0; i < 5000; ++i) {
            const unsigned int size = random() % 1200;  // small and large blocks
            blocks.push_back(take(*list, size, static_cast<unsigned char>(i)));
        }
    });
    producer.join();
    std::thread consumer([&] {
        for (const Block& b : blocks) give(*list, b);
    });
    consumer.join();
    // Both threads have ended: their caches are back and every chunk is empty.
    EXPECT_EQ(shared().getThreadCachedCount(), 0u);
    EXPECT_GT(list->releaseUnusedMemory(), 0u);
    EXPECT_EQ(shared().getChunkCount(), 0u);
    EXPECT_EQ(parentObject->live.load(), 0);
}

TEST_F(ThreadCacheTest, ManyThreadsAllocatingAndHandingBlocksAround) {
    Handoff handoff;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            std::vector<Block> held;
            for (int i = 0; i < 20000; ++i) {
                const unsigned int r = random();
                if (held.size() < 100 && (r & 3) != 0) {
                    held.push_back(take(*list, 8 + (r >> 8) % 249, static_cast<unsigned char>(r >> 24)));
                } else if (!held.empty()) {
                    if (r & 4)
                        handoff.put(held.back());  // someone else frees it
                    else
                        give(*list, held.back());
                    held.pop_back();
                }
                Block other;
                if ((r & 0x30) == 0 && handoff.get(other)) give(*list, other);
            }
            for (const Block& b : held) give(*list, b);
        });
    for (auto& th : threads) th.join();
    Block rest;
    while (handoff.get(rest)) give(*list, rest);
    list->releaseUnusedMemory();
    EXPECT_EQ(shared().getChunkCount(), 0u);
}

TEST_F(ThreadCacheTest, CacheIsBoundedAndReturnedWhenTheThreadEnds) {
    const unsigned int k = FreeListAllocator::sizeClassOf(40);
    Stages stages;
    std::thread worker([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 500; ++i) blocks.push_back(list->allocate(40));
        for (void* p : blocks) list->free(p);
        const unsigned int cached = shared().getThreadCachedCount();
        EXPECT_LE(cached, 2 * ThreadCachedFreeList::batchOf(k));
        EXPECT_EQ(cached > 0, Cached);
        stages.moveTo(1);
        stages.waitFor(2);
    });
    stages.waitFor(1);
    // The running thread still holds its cached blocks: their chunks stay.
    list->releaseUnusedMemory();
    if (Cached)
        EXPECT_GE(shared().getChunkCount(), 1u);
    else
        EXPECT_EQ(shared().getChunkCount(), 0u);
    stages.moveTo(2);
    worker.join();
    EXPECT_EQ(list->releaseUnusedMemory() > 0, Cached);
    EXPECT_EQ(shared().getChunkCount(), 0u);
}

TEST_F(ThreadCacheTest, ReleaseReturnsTheCallersOwnCacheFirst) {
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) blocks.push_back(list->allocate(static_cast<unsigned int>(i % 200)));
    for (void* p : blocks) list->free(p);
    EXPECT_EQ(shared().getThreadCachedCount() > 0, Cached);
    EXPECT_GT(list->releaseUnusedMemory(), 0u);
    EXPECT_EQ(shared().getThreadCachedCount(), 0u);
    EXPECT_EQ(shared().getChunkCount(), 0u);
    EXPECT_EQ(parentObject->live.load(), 0);
}

TEST_F(ThreadCacheTest, RefusingParentGivesNullThroughTheCache) {
    parentObject->refuse = true;
    EXPECT_EQ(list->allocate(24), nullptr);
    EXPECT_EQ(list->allocate(5000), nullptr);
    parentObject->refuse = false;
    void* p = list->allocate(24);
    ASSERT_NE(p, nullptr);
    list->free(p);
}

TEST_F(ThreadCacheTest, AllocatorDiesWhileAnotherThreadStillCaches) {
    Stages stages;
    std::thread worker([&] {
        // Fill this thread's cache for the first allocator.
        std::vector<void*> blocks;
        for (int i = 0; i < 100; ++i) blocks.push_back(list->allocate(16));
        for (void* p : blocks) list->free(p);
        stages.moveTo(1);
        stages.waitFor(2);
        // The first allocator is gone; a new one (perhaps at the same address)
        // must not see the old cached blocks.
        for (int round = 0; round < 3; ++round) {
            std::vector<Block> fresh;
            for (int i = 0; i < 100; ++i) fresh.push_back(take(*list, 16, static_cast<unsigned char>(i)));
            for (const Block& b : fresh) give(*list, b);
        }
    });
    stages.waitFor(1);
    list.reset();
    EXPECT_EQ(parentObject->live.load(), 0);
    list = SharedPtr<Allocator>(new SharedList(parent));
    stages.moveTo(2);
    worker.join();  // the exit hook gives the blocks to the second allocator only
    list->releaseUnusedMemory();
    EXPECT_EQ(shared().getChunkCount(), 0u);
}

TEST_F(ThreadCacheTest, MoreAllocatorsThanCacheSlotsStillWork) {
    std::vector<SharedPtr<Allocator>> lists;
    for (unsigned int i = 0; i < ThreadCachedFreeList::CachedAllocators + 3; ++i)
        lists.push_back(SharedPtr<Allocator>(new SharedList(parent)));
    std::vector<std::pair<Allocator*, Block>> blocks;
    for (int round = 0; round < 50; ++round)
        for (auto& a : lists) blocks.push_back({a.get(), take(*a, 32, static_cast<unsigned char>(round))});
    for (auto& b : blocks) give(*b.first, b.second);
    for (auto& a : lists) {
        a->releaseUnusedMemory();
        EXPECT_EQ(static_cast<SharedList&>(*a).getChunkCount(), 0u);
    }
}

// The library's own shared allocator, over the counting host callback: the
// fixture fails the test unless every byte is back after closeLibrary.
class FrameThreadCacheTest : public nuratest::LibraryTest {};

TEST_F(FrameThreadCacheTest, CountedFrameBalancesAfterThreadsUseTheTemporaryAllocator) {
    Handoff handoff;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            Allocator& temp = *Library::getTempAlloc();
            std::mt19937 random(100 + t);
            for (int i = 0; i < 3000; ++i) {
                Block b = take(temp, 1 + random() % 300, static_cast<unsigned char>(i));
                if (i & 1)
                    handoff.put(b);
                else
                    give(temp, b);
                Block other;
                if (handoff.get(other)) give(temp, other);
            }
        });
    for (auto& th : threads) th.join();
    Block rest;
    while (handoff.get(rest)) give(*Library::getTempAlloc(), rest);
    EXPECT_GT(memory().bytesInUse(), 0u);
}

TEST_F(FrameThreadCacheTest, ThreadStillCachingWhenTheLibraryCloses) {
    // The frame closes while a thread still caches blocks of its shared allocator;
    // the thread ends only after the library is open again (the new allocator may
    // sit at the old address): its exit must not reach the destroyed allocator.
    Stages stages;
    std::thread worker([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 64; ++i) blocks.push_back(Library::getStringAlloc()->allocate(48));
        for (void* p : blocks) Library::getStringAlloc()->free(p);
        stages.moveTo(1);
        stages.waitFor(2);
    });
    stages.waitFor(1);
    Interface::closeLibrary();
    EXPECT_EQ(memory().bytesInUse(), 0u);
    Interface::initLibrary(SharedPtr<Callback::MemoryCallback>(&memory()));
    stages.moveTo(2);
    worker.join();
}

namespace {

// A thread-local object that frees its block through the cache when the thread's
// thread-local objects are destroyed, before or after the cache's own exit work.
Allocator* g_lateList = nullptr;
struct LateFree {
    void* block = nullptr;
    ~LateFree() {
        if (block) g_lateList->free(block);
    }
};

}  // namespace

TEST_F(ThreadCacheTest, ThreadsEndingWhileOthersRunGiveEveryBlockBack) {
    // Short-lived threads fill their caches and end, again and again, while two
    // others keep using the allocator; some free a last block from a thread-local
    // destructor. Every block must come back: one left in a dead thread's cache
    // keeps its chunk from the parent (counted by the fixture).
    g_lateList = list.get();
    std::atomic<bool> stop{false};
    std::vector<std::thread> steady;
    for (int t = 0; t < 2; ++t)
        steady.emplace_back([&, t] {
            std::mt19937 random(50 + t);
            for (int i = 0; i < 1000000 && !stop.load(); ++i) {
                Block b = take(*list, 8 + random() % 400, static_cast<unsigned char>(i));
                give(*list, b);
            }
        });
    for (int round = 0; round < 25; ++round) {
        std::vector<std::thread> shortLived;
        for (int t = 0; t < 6; ++t)
            shortLived.emplace_back([&, round, t] {
#if defined(__MINGW32__)
                // MinGW's emulated thread-local storage frees a thread_local object
                // before its destructor runs (the toolchain's order, which is why the
                // cache keeps none): a local object ends the thread's use instead.
                LateFree late;
#else
                thread_local LateFree late;
#endif
                if (t % 2 == 0) late.block = list->allocate(64);  // before the thread's first cached block
                std::mt19937 random(round * 16 + t);
                std::vector<Block> held;
                for (int i = 0; i < 300; ++i)
                    held.push_back(take(*list, 1 + random() % 500, static_cast<unsigned char>(i)));
                for (const Block& b : held) give(*list, b);
                if (t % 2 == 1) late.block = list->allocate(200);  // after it
            });
        for (auto& th : shortLived) th.join();
    }
    stop = true;
    for (auto& th : steady) th.join();
    list->releaseUnusedMemory();
    EXPECT_EQ(shared().getChunkCount(), 0u);
    EXPECT_EQ(parentObject->live.load(), 0);
}
