// The library frame: counted initialisation, the named allocators, the log manager
// with the "Common" reporter, and the assert callback.
#include <nura/common/callback/callbacks.h>
#include <nura/common/debug/log.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/memory/defaultallocator.h>
#include <nura/common/memory/freelistallocator.h>
#include <nura/common/memory/threadsafeallocator.h>
#include <nura/common/platform/time.h>

#include <new>

#include "common/memory/ownedblock.h"

namespace NURA { namespace Common {

namespace {

// initCount counts nested initLibrary calls. After Library::init, the four named allocators share
// one free list. logManager is created by init and deleted by close, and logReporter is the
// "Common" reporter taken from it.
struct FrameState {
    unsigned int initCount = 0;
    SharedPtr<Memory::Allocator> global;
    SharedPtr<Memory::Allocator> debug;
    SharedPtr<Memory::Allocator> exception;
    SharedPtr<Memory::Allocator> temporary;
    SharedPtr<Memory::Allocator> string;
    Debug::LogManager* logManager = nullptr;
    Debug::LogReporter* logReporter = nullptr;
};

// Constant-initialised, so it is valid before any constructor of the host runs.
FrameState& frame() {
    static FrameState state;
    return state;
}

SharedPtr<Callback::AssertCallback>& assertSlot() {
    // The assert callback is kept outside FrameState, so it can be set before initialisation and
    // is not cleared by Library::close.
    static SharedPtr<Callback::AssertCallback> slot;
    return slot;
}

void assign(SharedPtr<Memory::Allocator>& slot, const SharedPtr<Memory::Allocator>& value) {
    // Comparing pointers first means reassigning the same allocator leaves the slot untouched.
    if (slot.get() != value.get()) slot = value;
}

using GlobalCallbackAllocator = Memory::ThreadSafeAllocWrapper<Callback::CallbackAllocator, 4000>;
using GlobalDefaultAllocator = Memory::ThreadSafeAllocWrapper<Memory::DefaultAllocator, 4000>;
using SharedFreeList = Memory::ThreadSafeAllocWrapper<Memory::FreeListAllocator, 4000>;

}  // namespace

namespace Detail {

// The counter comes from the temporary allocator when it exists, otherwise from nothrow global
// new. destroyCounter chooses the same way at release time, so a counter must be released while
// the library is in the same initialised state as when it was created.
unsigned int* createCounter(unsigned int initial) {
    const SharedPtr<Memory::Allocator>& temp = Library::getTempAlloc();
    void* p = temp ? temp->allocate(sizeof(unsigned int)) : ::operator new(sizeof(unsigned int), std::nothrow);
    if (!p) Memory::Detail::throwOutOfMemory();
    unsigned int* counter = static_cast<unsigned int*>(p);
    *counter = initial;
    return counter;
}

void destroyCounter(unsigned int* counter) {
    const SharedPtr<Memory::Allocator>& temp = Library::getTempAlloc();
    if (temp)
        temp->free(counter);
    else
        ::operator delete(counter);
}

}  // namespace Detail

// ---- Interface ------------------------------------------------------------------

void Interface::initLibrary(const SharedPtr<Callback::MemoryCallback>& memoryCallback) {
    FrameState& f = frame();
    // Only the first call builds the frame; later calls just raise the count, which closeLibrary
    // must balance.
    if (++f.initCount > 1) return;
    try {
        SharedPtr<Memory::Allocator> global;
        // With a callback, the wrapper is constructed in storage obtained from that callback.
        // Without one, a default thread-safe allocator is made with new.
        if (memoryCallback) {
            // The wrapper's own storage comes from the callback and returns to it.
            void* storage = Memory::Detail::allocateFromCallback(sizeof(GlobalCallbackAllocator), memoryCallback.get());
            global = SharedPtr<Memory::Allocator>(new (storage) GlobalCallbackAllocator(memoryCallback));
        } else {
            global = SharedPtr<Memory::Allocator>(new GlobalDefaultAllocator());
        }
        f.global = global;
        Library::init(f.global);
    } catch (...) {
        Library::close();
        f.global.reset();
        f.initCount = 0;
        throw;
    }
}

void Interface::closeLibrary() {
    FrameState& f = frame();
    // A close with no matching init does nothing, and this check also keeps the unsigned count
    // from wrapping below zero.
    if (f.initCount == 0) return;  // unbalanced close: nothing to tear down
    // Teardown happens only when the last balanced close brings the count to zero.
    if (--f.initCount != 0) return;
    Library::close();
    // The global allocator is released after Library::close, so the named allocators and log
    // manager built from it go first.
    f.global.reset();
}

unsigned int Interface::getInitCount() { return frame().initCount; }

const SharedPtr<Memory::Allocator>& Interface::getGlobalAllocator() { return frame().global; }

void Interface::setAssertCallback(const SharedPtr<Callback::AssertCallback>& callback) { assertSlot() = callback; }

const SharedPtr<Callback::AssertCallback>& Interface::getAssertCallback() {
    SharedPtr<Callback::AssertCallback>& slot = assertSlot();
    // A default callback is created on first request, so this never returns an empty pointer.
    if (!slot) slot = SharedPtr<Callback::AssertCallback>(new Callback::AssertCallback());
    return slot;
}

Debug::LogReporter* Interface::getLogReporter() { return Library::getLogReporter(); }

// ---- Library --------------------------------------------------------------------

void Library::init(const SharedPtr<Memory::Allocator>& allocator) {
    FrameState& f = frame();
    Platform::Time::takeStartStamp();
    // One thread-safe free list is placed in storage from the given allocator and wraps that
    // allocator. It serves all four named slots.
    SharedPtr<Memory::Allocator> freeList(new (allocator) SharedFreeList(allocator));
    assign(f.debug, freeList);
    assign(f.exception, freeList);
    assign(f.temporary, freeList);
    assign(f.string, freeList);
    // The log manager lives in the debug allocator. Close resets the pointer, so each full init
    // creates a new manager.
    if (!f.logManager) f.logManager = new (f.debug) Debug::LogManager();
    f.logReporter = f.logManager->createLogReporter("Common");
    // If creating the reporter yields null, the code falls back to looking up an existing reporter
    // named "Common".
    if (!f.logReporter) f.logReporter = f.logManager->getLogReporter("Common");
}

void Library::close() {
    FrameState& f = frame();
    if (f.logManager) {
        // The reporter is deleted before the manager that created it.
        f.logManager->deleteLogReporter(f.logReporter);
        delete f.logManager;
    }
    f.logReporter = nullptr;
    f.logManager = nullptr;
    // The allocator slots are released only after the manager, whose storage came from the debug
    // allocator.
    f.debug.reset();
    f.exception.reset();
    f.temporary.reset();
    f.string.reset();
}

const SharedPtr<Memory::Allocator>& Library::getDebugAlloc() { return frame().debug; }
const SharedPtr<Memory::Allocator>& Library::getExceptionAlloc() { return frame().exception; }
const SharedPtr<Memory::Allocator>& Library::getTempAlloc() { return frame().temporary; }
const SharedPtr<Memory::Allocator>& Library::getStringAlloc() { return frame().string; }
Debug::LogManager* Library::getLogManager() { return frame().logManager; }
Debug::LogReporter* Library::getLogReporter() { return frame().logReporter; }

}}  // namespace NURA::Common
