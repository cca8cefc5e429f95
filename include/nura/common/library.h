#pragma once
// Library: the frame's static services used inside the library and by sibling
// modules (named allocators, the log manager and the "Common" reporter).
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common {

namespace Debug {
class LogManager;
class LogReporter;
}  // namespace Debug

class NURA_API Library {
public:
    Library() = delete;

    static void init(const SharedPtr<Memory::Allocator>& allocator);
    static void close();

    // The four named allocators; after initialisation all four hold the same
    // thread-safe free-list allocator. Null while the library is not initialised.
    static const SharedPtr<Memory::Allocator>& getDebugAlloc();
    static const SharedPtr<Memory::Allocator>& getExceptionAlloc();
    static const SharedPtr<Memory::Allocator>& getTempAlloc();
    static const SharedPtr<Memory::Allocator>& getStringAlloc();

    static Debug::LogManager* getLogManager();
    // The library's own reporter "Common" (null while not initialised).
    static Debug::LogReporter* getLogReporter();
};

}}  // namespace NURA::Common
