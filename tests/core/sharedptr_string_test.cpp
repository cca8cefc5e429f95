// Shared pointers with each count policy, strings and containers on library
// allocators, identifiers.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/idwrapper.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/sharedptr.h>

#include "support/library_fixture.h"

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace NURA::Common;

namespace {

int g_destroyed = 0;

struct Plain {
    ~Plain() { ++g_destroyed; }
    int value = 7;
};
struct Counted : ReferenceCounted {
    ~Counted() override { ++g_destroyed; }
};
struct LockedCounted : LockedReferenceCounted {
    ~LockedCounted() override { ++g_destroyed; }
};
struct DerivedPlain : Plain {};

class SharedPtrTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        g_destroyed = 0;
    }
};

}  // namespace

TEST_F(SharedPtrTest, SeparateCounterComesFromTheTemporaryAllocator) {
    {
        SharedPtr<Plain> a(new Plain());
        SharedPtr<Plain> b = a;
        EXPECT_EQ(a.useCount(), 2u);
        b = a;  // same object: nothing changes
        EXPECT_EQ(a.useCount(), 2u);
        SharedPtr<Plain>& self = a;
        a = self;
        EXPECT_EQ(a.useCount(), 2u);
        SharedPtr<Plain> c(std::move(b));
        EXPECT_FALSE(b);
        EXPECT_EQ(c.useCount(), 2u);
        SharedPtr<DerivedPlain> d(new DerivedPlain());
        SharedPtr<Plain> e(d);
        EXPECT_EQ(d.useCount(), 2u);
        e = a;
        EXPECT_EQ(d.useCount(), 1u);
        EXPECT_EQ(g_destroyed, 0);
    }
    EXPECT_EQ(g_destroyed, 2);
}

// GCC's use-after-free analysis cannot see that a count above zero keeps the
// object alive across the releases below.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
TEST_F(SharedPtrTest, MemberCountsLiveInTheObject) {
    {
        SharedPtr<Counted> a(new Counted());
        SharedPtr<Counted> b(a);
        EXPECT_EQ(a->getReferenceCount(), 2u);
        b.reset();
        EXPECT_EQ(a->getReferenceCount(), 1u);
        // A raw pointer adopted twice shares the one count.
        SharedPtr<Counted> c(a.get());
        EXPECT_EQ(a->getReferenceCount(), 2u);
    }
    EXPECT_EQ(g_destroyed, 1);
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

TEST_F(SharedPtrTest, LockedCountSurvivesConcurrentCopies) {
    SharedPtr<LockedCounted> shared(new LockedCounted());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                SharedPtr<LockedCounted> copy(shared);
                SharedPtr<LockedCounted> other = copy;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared->getReferenceCount(), 1u);
    shared.reset();
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(SharedPtrTest, CounterAllocationFailureDisposesTheObject) {
    // Fill the free list's class of the counter so that the next counter needs a
    // new chunk, then refuse it: the pointer being adopted is deleted, not leaked.
    memory().failAll(true);
    int made = 0;
    std::string failure;
    {
        std::vector<SharedPtr<Plain>> many;
        try {
            for (int i = 0; i < 10000; ++i) {
                ++made;
                many.emplace_back(new Plain());
            }
        } catch (Exceptions::Exception* e) {
            failure = e->getName().str();
            delete e;
        }
        EXPECT_EQ(g_destroyed, 1) << "the object whose counter was refused";
        EXPECT_EQ(many.size(), static_cast<std::size_t>(made - 1));
    }
    memory().failAll(false);
    EXPECT_EQ(failure, "OutOfMemoryException");
    EXPECT_EQ(g_destroyed, made);
}

TEST(IdWrapper, DistinctOwnersMakeDistinctTypes) {
    struct A {};
    struct B {};
    using IdA = IDWrapper<unsigned int, A, 0>;
    using IdB = IDWrapper<unsigned int, B, 0>;
    EXPECT_FALSE((std::is_same_v<IdA, IdB>));
    EXPECT_FALSE((std::is_convertible_v<IdA, IdB>));
    EXPECT_TRUE(IdA(3) < IdA(4));
    EXPECT_EQ(IdA(0xFFFFFFFFu).getValue(), 0xFFFFFFFFu);
}

using StringTest = nuratest::LibraryTest;

TEST_F(StringTest, NullPointerGivesTheEmptyString) {
    String s(static_cast<const char*>(nullptr));
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.c_str()[0], '\0');
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.empty());
    WString w(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(w.empty());
}

TEST_F(StringTest, LongStringsUseTheStringAllocator) {
    const unsigned long long before = memory().bytesTaken();
    String s(std::string(5000, 'x'));  // larger than a free-list block: goes to the host
    EXPECT_GT(memory().bytesTaken(), before);
    String t = s + "tail";
    EXPECT_EQ(t.size(), 5004u);
    EXPECT_EQ(t.substr(5000), "tail");
    EXPECT_TRUE(String("abc") < String("abd"));
    EXPECT_EQ(std::hash<String>()(String("k")), std::hash<String>()(String("k")));
}

TEST(StringWithoutLibrary, BuffersReturnWhereTheyCameFrom) {
    // A string made before initialisation may die after it (its buffer remembers
    // the process heap); one made during may outlive the frame, and its buffer
    // keeps its allocator alive until it goes.
    String early(std::string(300, 'e'));
    SharedPtr<nuratest::CountingMemoryCallback> memory(new nuratest::CountingMemoryCallback());
    {
        Interface::initLibrary(memory);
        String during(std::string(300, 'd'));
        early += "more";
        during = early;
        Interface::closeLibrary();
        EXPECT_GT(memory->bytesInUse(), 0u);
        EXPECT_EQ(during.size(), 304u);
    }
    EXPECT_GT(memory->bytesInUse(), 0u);  // early grew inside the frame: its buffer is the host's
    early = String();
    early.shrink_to_fit();
    EXPECT_EQ(memory->bytesInUse(), 0u);
    EXPECT_EQ(memory->getReferenceCount(), 1u);
}

TEST_F(StringTest, ContainersServeFromTheirAllocator) {
    SharedPtr<Memory::Allocator> list(new Memory::FreeListAllocator(Interface::getGlobalAllocator()));
    {
        Container::Vector<int> v{Memory::STLAllocator<int>(list)};
        for (int i = 0; i < 1000; ++i) v.push_back(i);
        Container::List<String> l;
        l.push_back("one");
        Container::LookUp<String, int> map;
        map["b"] = 2;
        map["a"] = 1;
        EXPECT_EQ(map.begin()->first, "a");
        Container::StringLookUp<int> table;
        table.emplace("x", 1);
        EXPECT_EQ(table.count("x"), 1u);
        EXPECT_EQ(v.get_allocator().getAllocator().get(), list.get());
        EXPECT_EQ(v[999], 999);
    }
    // Everything went back to the list: its chunks are all free now and return whole.
    list->releaseUnusedMemory();
    EXPECT_EQ(static_cast<Memory::FreeListAllocator*>(list.get())->getChunkCount(), 0u);
}
