// The Win32 heap and descriptor services of platform/system.h.
#include "common/platform/system.h"

#include <windows.h>

#include <malloc.h>

namespace NURA { namespace Common { namespace Platform {

bool releaseFreeHeapPages() {
    // HeapCompact coalesces a heap's free blocks and decommits the pages it can.
    // It returns the largest free block, which says nothing about how many pages
    // went back: true means the heaps could be compacted. The C runtime allocates
    // from its own heap (the process heap on current runtimes, another one on old
    // ones): both are compacted.
    HANDLE processHeap = ::GetProcessHeap();
    HANDLE runtimeHeap = reinterpret_cast<HANDLE>(::_get_heap_handle());
    bool compacted = processHeap && ::HeapCompact(processHeap, 0) != 0;
    if (runtimeHeap && runtimeHeap != processHeap && ::HeapCompact(runtimeHeap, 0) != 0) compacted = true;
    return compacted;
}

unsigned long long getDescriptorLimit() {
    // Windows sets no per-process limit on handles or sockets that a server could
    // size itself by (the kernel's is in the millions): no limit.
    return 0;
}

}}}  // namespace NURA::Common::Platform
