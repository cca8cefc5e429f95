// Free-list geometry, chunk release, alignment and the thread-safe wrappers.
#include <nura/common/exceptions/exception.h>
#include <nura/common/memory/defaultallocator.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/memory/threadsafeallocator.h>

#include "support/library_fixture.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Memory;

namespace {

// A parent that records every request it serves, so tests can see what the free
// list asks of it.
class RecordingAllocator : public Allocator {
public:
    // The name set here is the one checked later against getName, so it must stay within the
    // fourteen-character cut.
    RecordingAllocator() : Allocator("Recording") {}
    // Every request size is recorded before the refuse check, so refused requests show up in
    // requests too. A served block is size + 16 bytes from operator new, and the size is stored at
    // its start so free can subtract it. The caller gets the address 16 bytes in, which keeps any
    // 16-byte alignment that operator new gives.
    void* allocate(unsigned int size) override {
        requests.push_back(size);
        if (refuse) return nullptr;
        ++live;
        bytes += size;
        void* p = ::operator new(size + 16);
        *static_cast<unsigned long long*>(p) = size;
        return static_cast<char*>(p) + 16;
    }
    // Null is ignored before any counter moves. Otherwise it steps back over the 16-byte header,
    // subtracts the stored size from bytes and drops live by one.
    void free(void* p) override {
        if (!p) return;
        char* block = static_cast<char*>(p) - 16;
        bytes -= *reinterpret_cast<unsigned long long*>(block);
        --live;
        ::operator delete(block);
    }
    std::vector<unsigned int> requests;
    // Counts blocks handed out and not yet freed; TearDown requires it to be back at 0.
    long live = 0;
    unsigned long long bytes = 0;
    // When set, allocate returns null without counting anything, which lets tests see how the free
    // list passes on a refusing parent.
    bool refuse = false;
};

// Each test gets a fresh parent and a FreeListAllocator drawing from it. parentObject is a raw
// pointer used only to read the counters, while parent holds ownership.
class FreeListTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        parentObject = new RecordingAllocator();
        parent = SharedPtr<Allocator>(parentObject);
        list = SharedPtr<FreeListAllocator>(new FreeListAllocator(parent));
    }
    // The list is dropped first so that its chunks go back to the parent before live is checked.
    // parent is reset only after the check, so parentObject is still valid when it is read.
    void TearDown() override {
        list.reset();
        EXPECT_EQ(parentObject->live, 0) << "chunks not given back to the parent";
        parent.reset();
        LibraryTest::TearDown();
    }
    RecordingAllocator* parentObject = nullptr;
    SharedPtr<Allocator> parent;
    SharedPtr<FreeListAllocator> list;
};

// True when the low four address bits are zero.
bool aligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0; }

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(FreeListTest, SizeClassesAndLargeThreshold) {
    // By these expectations, sizes 0 to 8 share class 1 and 9 to 16 class 2. Size 999 still gets
    // class 63, while 1000 gets class 0, which is not a small class.
    EXPECT_EQ(FreeListAllocator::sizeClassOf(0), 1u);
    EXPECT_EQ(FreeListAllocator::sizeClassOf(7), 1u);
    EXPECT_EQ(FreeListAllocator::sizeClassOf(8), 1u);
    EXPECT_EQ(FreeListAllocator::sizeClassOf(9), 2u);
    EXPECT_EQ(FreeListAllocator::sizeClassOf(16), 2u);
    EXPECT_EQ(FreeListAllocator::sizeClassOf(999), 63u);
    EXPECT_EQ(FreeListAllocator::sizeClassOf(1000), 0u);
    // Each size below LargeThreshold must map to a class below ClassCount whose payload holds it.
    for (unsigned int size = 0; size < FreeListAllocator::LargeThreshold; ++size) {
        unsigned int k = FreeListAllocator::sizeClassOf(size);
        ASSERT_GE(FreeListAllocator::payloadOf(k), size) << size;
        ASSERT_LT(k, FreeListAllocator::ClassCount);
    }
}
#endif

TEST_F(FreeListTest, EveryBlockIsAlignedAndUsable) {
    std::vector<std::pair<unsigned char*, unsigned int>> blocks;
    // Stepping by 3 up to 1098 passes 999 and then 1002, so both the small-class path and the
    // large path are covered.
    for (unsigned int size = 0; size < 1100; size += 3) {
        auto* p = static_cast<unsigned char*>(list->allocate(size));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(aligned16(p)) << size;
        // Each block is filled with the low byte of its own size. If two live blocks overlapped,
        // the later fill would spoil the earlier one and the check below would fail.
        std::memset(p, static_cast<int>(size & 0xFF), size);
        blocks.push_back({p, size});
    }
    for (auto& b : blocks)
        for (unsigned int i = 0; i < b.second; ++i) ASSERT_EQ(b.first[i], static_cast<unsigned char>(b.second & 0xFF));
    for (auto& b : blocks) list->free(b.first);
}

TEST_F(FreeListTest, SmallBlocksComeFromOneChunkLargeOnesFromTheParent) {
    void* a = list->allocate(10);
    void* b = list->allocate(12);
    ASSERT_EQ(parentObject->requests.size(), 1u);
    // The single chunk request may fall short of ChunkBytes, but by less than two elements of the
    // class that size 10 uses, counted as 16 bytes per class step.
    EXPECT_LE(parentObject->requests[0], FreeListAllocator::ChunkBytes);
    EXPECT_GT(parentObject->requests[0], FreeListAllocator::ChunkBytes - 2 * 16 * FreeListAllocator::sizeClassOf(10));
    void* large = list->allocate(5000);
    ASSERT_EQ(parentObject->requests.size(), 2u);
    // A large block costs the parent exactly its size plus the large header, here 5000 +
    // LargeHeaderBytes.
    EXPECT_EQ(parentObject->requests[1], 5000u + FreeListAllocator::LargeHeaderBytes);
    EXPECT_TRUE(aligned16(large));
    list->free(large);
    EXPECT_EQ(parentObject->live, 1);  // the large block went straight back
    // A freed element is the next one handed out (LIFO).
    list->free(b);
    // 14 falls in the same class as 12 (9 to 16), so the block just freed is reused.
    EXPECT_EQ(list->allocate(14), b);
    list->free(a);
    list->free(b);
}

TEST_F(FreeListTest, ReleaseUnusedMemoryFreesOnlyEmptyChunks) {
    const unsigned int k = FreeListAllocator::sizeClassOf(40);
    const unsigned int perChunk = FreeListAllocator::elementsPerChunk(k);
    std::vector<void*> blocks;
    // This allocates exactly enough elements to fill three chunks of one class.
    for (unsigned int i = 0; i < perChunk * 3; ++i) blocks.push_back(list->allocate(40));
    ASSERT_EQ(list->getChunkCount(), 3u);
    // No chunk is empty while every element is in use, so nothing is released.
    EXPECT_EQ(list->releaseUnusedMemory(), 0u);
    // Free everything except one element of the newest chunk.
    void* kept = blocks.back();
    blocks.pop_back();
    for (void* p : blocks) list->free(p);
    // The release result is counted in bytes: a chunk header plus perChunk elements of k * 16
    // bytes each.
    const unsigned long long chunkBytes = FreeListAllocator::ChunkHeaderBytes + perChunk * k * 16ull;
    // Only the two chunks with nothing left in them go back to the parent; the one holding kept
    // stays.
    EXPECT_EQ(list->releaseUnusedMemory(), 2 * chunkBytes);
    EXPECT_EQ(list->getChunkCount(), 1u);
    EXPECT_EQ(parentObject->live, 1);
    // The surviving chunk still serves every one of its elements.
    std::vector<void*> again;
    // The other perChunk - 1 elements fit in the surviving chunk without a new parent request.
    for (unsigned int i = 0; i + 1 < perChunk; ++i) again.push_back(list->allocate(40));
    EXPECT_EQ(list->getChunkCount(), 1u);
    for (void* p : again) list->free(p);
    list->free(kept);
    EXPECT_EQ(list->releaseUnusedMemory(), chunkBytes);
    EXPECT_EQ(list->getChunkCount(), 0u);
}

TEST_F(FreeListTest, RefusingParentGivesNull) {
    parentObject->refuse = true;
    // Both the chunk path and the large path must report a refused parent as null.
    EXPECT_EQ(list->allocate(10), nullptr);
    EXPECT_EQ(list->allocate(100000), nullptr);
    parentObject->refuse = false;
    // Once the parent serves again, the list must recover and hand out a block.
    void* p = list->allocate(10);
    EXPECT_NE(p, nullptr);
    list->free(p);
}

TEST_F(FreeListTest, FreeNullChangesNothingOnEveryKind) {
    // Freeing null must not enter the free lists: a list that took it in would hand out null,
    // or the same block twice, on a later request.
    auto check = [](Allocator* a) {
        void* held = a->allocate(10);
        ASSERT_NE(held, nullptr) << a->getName();
        a->free(nullptr);
        void* next = a->allocate(10);
        void* third = a->allocate(10);
        EXPECT_NE(next, nullptr) << a->getName();
        EXPECT_NE(third, nullptr) << a->getName();
        EXPECT_NE(next, held) << a->getName();
        EXPECT_NE(next, third) << a->getName();
        a->free(third);
        a->free(next);
        a->free(held);
    };
    // The same check runs on the plain list, the heap allocator, both thread-safe wrappers and the
    // library's temporary and global allocators.
    check(list.get());
    DefaultAllocator heap;
    check(&heap);
    ThreadSafeAllocWrapper<FreeListAllocator> wrapped(parent);
    check(&wrapped);
    ThreadSafeAllocator safe(parent);
    check(&safe);
    check(Library::getTempAlloc().get());
    check(Interface::getGlobalAllocator().get());
}

TEST_F(FreeListTest, NamesAreCutToFourteenCharacters) {
    RecordingAllocator a;
    EXPECT_STREQ(a.getName(), "Recording");
    struct Named : Allocator {
        explicit Named(const char* n) : Allocator(n) {}
        void* allocate(unsigned int) override { return nullptr; }
        void free(void*) override {}
    };
    // Twenty characters come back as the first fourteen, and a null name reads as empty.
    EXPECT_STREQ(Named("abcdefghijklmnopqrst").getName(), "abcdefghijklmn");
    EXPECT_STREQ(Named(nullptr).getName(), "");
    EXPECT_STREQ(Named("").getName(), "");
    EXPECT_STREQ(list->getName(), "FreeList");
    EXPECT_FALSE(list->isThreadSafe());
    EXPECT_TRUE(ThreadSafeAllocator(parent).isThreadSafe());
}

TEST_F(FreeListTest, ThreadSafeWrappersUnderSeveralThreads) {
    // One wrapper builds its own FreeListAllocator, and the other guards an existing one.
    SharedPtr<Allocator> wrapped(new ThreadSafeAllocWrapper<FreeListAllocator>(parent));
    SharedPtr<Allocator> plainList(new FreeListAllocator(parent));
    SharedPtr<Allocator> safe(new ThreadSafeAllocator(plainList));
    for (const SharedPtr<Allocator>& allocator : {wrapped, safe}) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&allocator, t] {
                std::mt19937 random(t);
                std::vector<std::pair<unsigned char*, unsigned char>> held;
                for (int i = 0; i < 20000; ++i) {
                    // Each thread holds at most 64 blocks of 0 to 299 bytes. Allocating and
                    // freeing in random order over 20000 steps mixes reuse across threads.
                    if (held.size() < 64 && (random() & 1)) {
                        unsigned int size = random() % 300;
                        auto* p = static_cast<unsigned char*>(allocator->allocate(size));
                        // A failed ASSERT here ends only this thread's lambda, not the test.
                        ASSERT_NE(p, nullptr);
                        // With t from 0 to 3 and held.size() below 64, the tag runs 0 to 255 and
                        // is unique per thread and slot. If another thread were handed the same
                        // block, it would overwrite the tag.
                        unsigned char tag = static_cast<unsigned char>(t * 64 + held.size());
                        if (size) p[0] = p[size - 1] = tag;
                        // A zero-size block has no byte to tag, so it is freed at once.
                        if (size)
                            held.push_back({p, tag});
                        else
                            allocator->free(p);
                    } else if (!held.empty()) {
                        auto b = held.back();
                        held.pop_back();
                        ASSERT_EQ(b.first[0], b.second) << "block shared between threads";
                        allocator->free(b.first);
                    }
                }
                for (auto& b : held) allocator->free(b.first);
            });
        }
        // All threads must finish before the loop moves to the next allocator and before the
        // allocators go out of scope.
        for (auto& th : threads) th.join();
    }
}

TEST_F(FreeListTest, ObjectsMadeFromAnAllocatorReturnToIt) {
    struct Thing : MemoryManaged {
        int payload[10] = {};
    };
    SharedPtr<Allocator> counting(list);
    {
        SharedPtr<Thing> a(new (counting) Thing());
        EXPECT_EQ(a->getAllocator().get(), list.get());
        EXPECT_EQ(list->getReferenceCount(), 4u);  // list, counting, prefix, member
    }
    // Destroying the object gives back the two references it added, leaving only list and
    // counting.
    EXPECT_EQ(list->getReferenceCount(), 2u);
    Thing onStack;
    // An object not made through an allocator reports none.
    EXPECT_FALSE(onStack.getAllocator());
}

TEST_F(FreeListTest, ConstructorThatThrowsGivesItsMemoryBack) {
    struct Throwing : MemoryManaged {
        Throwing() { throw 42; }
    };
    const long before = parentObject->live;
    SharedPtr<Allocator> counting(list);
    // The expected rethrow of 42 comes out of the new-expression. The reference count afterwards
    // shows that the memory taken for the object was given back.
    EXPECT_THROW(new (counting) Throwing(), int);
    EXPECT_EQ(list->getReferenceCount(), 2u);
    // This passes if the block freed after the throw left a chunk empty to release, or if the
    // parent holds no more blocks than before.
    EXPECT_EQ(list->releaseUnusedMemory() > 0 || parentObject->live == before, true);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(FreeListTest, DefaultAllocatorReportsExhaustedHeap) {
    DefaultAllocator heap;
    try {
        // The heap may well serve 4 GiB here; then give it back. Either way nothing
        // but an OutOfMemoryException may come out.
        heap.free(heap.allocate(0xFFFFFFF0u));
    } catch (OutOfMemoryException* e) {
        EXPECT_EQ(e->getMessage(), "No Memory available");
        EXPECT_EQ(e->getName(), "OutOfMemoryException");
        // The exception object comes from the library's exception allocator, and the catcher
        // deletes it.
        EXPECT_EQ(e->getAllocator().get(), Library::getExceptionAlloc().get());
        delete e;
    }
}
#endif
