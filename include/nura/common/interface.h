#pragma once
// Interface: what the host calls to start and stop the library. Calls are counted:
// only the first initLibrary builds the frame and only the matching last
// closeLibrary tears it down. The host calls these from one thread while no other
// library thread runs.
#include <nura/common/callback/callbacks.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common {

namespace Debug {
class LogReporter;
}

class NURA_API Interface {
public:
    Interface() = delete;

    // With a callback, every byte the library takes passes through it (blocks it
    // returns must be 16-byte aligned, as malloc's are); without one the process
    // heap serves. Throws Memory::OutOfMemoryException when the callback cannot
    // supply the frame's own objects; the library then stays uninitialised.
    static void initLibrary(
        const SharedPtr<Callback::MemoryCallback>& memoryCallback = SharedPtr<Callback::MemoryCallback>());
    static void closeLibrary();
    // How many initLibrary calls are not yet balanced by closeLibrary.
    static unsigned int getInitCount();

    static const SharedPtr<Memory::Allocator>& getGlobalAllocator();

    static void setAssertCallback(const SharedPtr<Callback::AssertCallback>& callback);
    // Creates the default callback when none is set.
    static const SharedPtr<Callback::AssertCallback>& getAssertCallback();

    static Debug::LogReporter* getLogReporter();
};

}}  // namespace NURA::Common
