// Counted initialisation, the named allocators, host callbacks and the clock
// epoch across close and re-initialisation.
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/platform/time.h>

#include "support/library_fixture.h"

#include <chrono>
#include <thread>

using namespace NURA::Common;
using nuratest::CountingMemoryCallback;

namespace {
// Builds a fresh counting memory callback owned by a SharedPtr, for a test to hand to initLibrary.
SharedPtr<CountingMemoryCallback> makeCounting() {
    return SharedPtr<CountingMemoryCallback>(new CountingMemoryCallback());
}
}  // namespace

TEST(LibraryFrame, CountedInitialisationAndTearDown) {
    auto memory = makeCounting();
    EXPECT_FALSE(Interface::getGlobalAllocator());
    Interface::initLibrary(memory);
    const unsigned long long afterFirst = memory->bytesTaken();
    Interface::initLibrary(SharedPtr<Callback::MemoryCallback>());  // ignored: the first callback stays
    // Two initialisations give a count of 2, so the first close below only lowers the count.
    EXPECT_EQ(Interface::getInitCount(), 2u);
    EXPECT_STREQ(Interface::getGlobalAllocator()->getName(), "Callback");
    EXPECT_TRUE(Interface::getGlobalAllocator()->isThreadSafe());
    Interface::closeLibrary();
    // Still initialised: every getter works.
    ASSERT_TRUE(Library::getStringAlloc());
    // All the named allocators are one shared, thread-safe FreeList allocator.
    EXPECT_EQ(Library::getDebugAlloc().get(), Library::getExceptionAlloc().get());
    EXPECT_EQ(Library::getDebugAlloc().get(), Library::getTempAlloc().get());
    EXPECT_EQ(Library::getDebugAlloc().get(), Library::getStringAlloc().get());
    EXPECT_STREQ(Library::getDebugAlloc()->getName(), "FreeList");
    EXPECT_TRUE(Library::getDebugAlloc()->isThreadSafe());
    ASSERT_NE(Interface::getLogReporter(), nullptr);
    EXPECT_EQ(Interface::getLogReporter()->getName(), "Common");
    {
        String big(std::string(3000, 'b'));
        EXPECT_GT(memory->bytesTaken(), afterFirst);  // passed through the host callback
    }
    Interface::closeLibrary();
    EXPECT_EQ(Interface::getInitCount(), 0u);
    EXPECT_FALSE(Library::getDebugAlloc());
    EXPECT_FALSE(Interface::getGlobalAllocator());
    EXPECT_EQ(Library::getLogManager(), nullptr);
    // After the last close, every byte and block taken from the host has been returned.
    EXPECT_EQ(memory->bytesInUse(), 0u);
    EXPECT_EQ(memory->blocksInUse(), 0u);
    EXPECT_GT(memory->bytesTaken(), 0u);
    // One extra close does no harm.
    Interface::closeLibrary();
    EXPECT_EQ(Interface::getInitCount(), 0u);
}

TEST(LibraryFrame, ProcessHeapWhenNoCallback) {
    Interface::initLibrary(SharedPtr<Callback::MemoryCallback>());
    EXPECT_STREQ(Interface::getGlobalAllocator()->getName(), "Default");
    void* p = Interface::getGlobalAllocator()->allocate(100);
    EXPECT_NE(p, nullptr);
    Interface::getGlobalAllocator()->free(p);
    Interface::closeLibrary();
}

TEST(LibraryFrame, TheHostHoldsTheOnlyReferenceToItsCallbackAfterClose) {
    auto memory = makeCounting();
    Interface::initLibrary(memory);
    // While the library is initialised it holds its own references to the callback, and closing
    // releases all of them.
    EXPECT_GT(memory->getReferenceCount(), 1u);
    Interface::closeLibrary();
    EXPECT_EQ(memory->getReferenceCount(), 1u);
}

TEST(LibraryFrame, RefusedFrameAllocationLeavesTheLibraryClosed) {
    auto memory = makeCounting();
    // Refuse each of the frame's allocations in turn: initLibrary must fail cleanly
    // and leave nothing behind, until it needs no more than were refused.
    for (unsigned int n = 1; n < 200; ++n) {
        // Makes the nth allocation through the callback fail; 0 turns the failing off again.
        memory->failAllocationNumber(n);
        const unsigned long long before = memory->allocations();
        bool initialised = false;
        try {
            Interface::initLibrary(memory);
            initialised = true;
        } catch (Exceptions::Exception* e) {
            EXPECT_EQ(e->getName(), "OutOfMemoryException");
            delete e;
        }
        memory->failAllocationNumber(0);
        if (initialised) {
            Interface::closeLibrary();
            EXPECT_EQ(memory->bytesInUse(), 0u);
            // If this initialisation took fewer than n allocations, the refused one was never
            // reached and every earlier number has been tried, so the loop ends. For example, a
            // frame that needs 40 allocations stops at n = 41.
            if (memory->allocations() - before < n) break;
            continue;
        }
        // A refused initialisation leaves the count at 0 and returns every byte it had already
        // taken.
        EXPECT_EQ(Interface::getInitCount(), 0u);
        EXPECT_EQ(memory->bytesInUse(), 0u) << "after refusing allocation " << n;
    }
}

TEST(LibraryFrame, WallTimeSurvivesCloseAndReinitialise) {
    Interface::initLibrary(SharedPtr<Callback::MemoryCallback>());
    const unsigned int start = Platform::Time::getWallTime().value;
    // The wall clock counts from an epoch set near initialisation, so it starts low.
    EXPECT_LT(start, 60000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Interface::closeLibrary();
    Interface::initLibrary(SharedPtr<Callback::MemoryCallback>());
    // After a 20 ms sleep and a new initialisation the clock has moved on by at least 15, so
    // initialising again keeps the epoch rather than restarting it. The margin allows for a coarse
    // timer.
    EXPECT_GE(Platform::Time::getWallTime().value, start + 15);
    Interface::closeLibrary();
}

TEST(LibraryFrame, AssertCallbackDefaultAndReplacement) {
    struct Capturing : Callback::AssertCallback {
        void showAssert(const char* expression, const char* file, unsigned int line) override {
            seen = std::string(expression) + "@" + file + ":" + std::to_string(line);
        }
        std::string seen;
    };
    const SharedPtr<Callback::AssertCallback>& first = Interface::getAssertCallback();
    ASSERT_TRUE(first);
    // The default callback is created once, and later calls return the same one.
    EXPECT_EQ(Interface::getAssertCallback().get(), first.get());  // created once
    // The default callback ends the process and prints the expression, file and line, which
    // EXPECT_DEATH matches.
    EXPECT_DEATH(Interface::getAssertCallback()->showAssert("x == 1", "game.cpp", 42), "x == 1.*game.cpp.*42");
    auto* capturing = new Capturing();
    Interface::setAssertCallback(SharedPtr<Callback::AssertCallback>(capturing));
    Interface::getAssertCallback()->showAssert("a", "b", 3);
    EXPECT_EQ(capturing->seen, "a@b:3");
    // Setting an empty pointer still leaves a callback in place.
    Interface::setAssertCallback(SharedPtr<Callback::AssertCallback>());
    EXPECT_NE(Interface::getAssertCallback().get(), nullptr);
}
