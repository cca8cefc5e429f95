// `nura info`: starts the library over a byte-counting host allocator, shows the
// frame it built, and proves on close that every byte came back.
#include "command.h"

#include <nura/common/callback/callbacks.h>
#include <nura/common/debug/log.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/math/rand.h>
#include <nura/common/platform/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

using namespace NURA::Common;

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace {

// 16-byte aligned blocks, as the library expects of its host (the C runtime of
// Windows has no aligned_alloc; its aligned blocks go back with _aligned_free).
void* alignedAllocate(std::size_t size) {
#if defined(_WIN32)
    // The C runtime of Windows takes the size first and the alignment second, the reverse of
    // aligned_alloc.
    return _aligned_malloc(size, 16);
#else
    // aligned_alloc wants a size that is a whole multiple of the alignment; allocate below rounds
    // every request up to one before calling here.
    return std::aligned_alloc(16, size);
#endif
}

void alignedFree(void* p) {
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

// Host memory callback that puts a 16-byte header before each block, holding the size the library
// asked for, so that free can count the bytes that come back without a lookup table.
class CountingCallback : public Callback::MemoryCallback {
public:
    void* allocate(unsigned int size) override {
        // Header plus request, rounded up to a multiple of 16: a request of 5 gives (5 + 16 + 15)
        // / 16 * 16 = 32 bytes. The block handed back stays 16-byte aligned.
        void* raw = alignedAllocate((static_cast<std::size_t>(size) + 16 + 15) / 16 * 16);
        // A failed allocation is passed on as null and is not counted.
        if (!raw) return nullptr;
        *static_cast<unsigned long long*>(raw) = size;
        // Only the requested size is counted, not the header or the padding, so it can match what
        // free adds back.
        taken += size;
        return static_cast<char*>(raw) + 16;
    }
    void free(void* p) override {
        if (!p) return;
        char* raw = static_cast<char*>(p) - 16;
        // Reads back the size stored by allocate, so given rises by exactly what taken rose by for
        // this block.
        given += *reinterpret_cast<unsigned long long*>(raw);
        alignedFree(raw);
    }
    // Atomic, so calls from several library threads can add to the counters without a race.
    std::atomic<unsigned long long> taken{0}, given{0};
};

void printAllocator(const char* slot, const SharedPtr<Memory::Allocator>& allocator) {
    // An empty allocator slot prints "(none)" and "no" rather than being dereferenced.
    std::printf("  %-10s %-14s thread safe: %s\n", slot, allocator ? allocator->getName() : "(none)",
                allocator && allocator->isThreadSafe() ? "yes" : "no");
}

int runInfo(const nuratool::Args&) {
    SharedPtr<CountingCallback> memory(new CountingCallback());
    Interface::initLibrary(memory);
    std::printf("allocators:\n");
    printAllocator("global", Interface::getGlobalAllocator());
    printAllocator("debug", Library::getDebugAlloc());
    printAllocator("exception", Library::getExceptionAlloc());
    printAllocator("temporary", Library::getTempAlloc());
    printAllocator("string", Library::getStringAlloc());
    Debug::LogReporter* reporter = Interface::getLogReporter();
    std::printf("log reporter: %s (log mask %u, assert mask %u)\n", reporter->getName().c_str(), reporter->getLogMask(),
                reporter->getAssertMask());
    std::printf("wall time: %u ms\n", Platform::Time::getWallTime().value);
    // A fixed seed makes the five numbers below the same on every run.
    Math::Rand::setSeed(1);
    std::printf("random numbers after setSeed(1):");
    for (int i = 0; i < 5; ++i) std::printf(" %d", Math::Rand::getRandInt32(0, 32767));
    std::printf("\n");
    Interface::closeLibrary();
    // The counters are read only after closeLibrary, when the library should have returned all of
    // its memory; this function still holds the callback through its SharedPtr.
    const unsigned long long taken = memory->taken, given = memory->given;
    std::printf("host memory: %llu bytes taken, %llu bytes given back (%s)\n", taken, given,
                taken == given ? "no leak" : "LEAK");
    // Exit status 1 on a leak.
    return taken == given ? 0 : 1;
}

}  // namespace

// runInfo is given in both function slots, since it takes no arguments.
NURA_TOOL_COMMAND(nuratool::Command{"info", "info               show the library frame built over a counting allocator",
                                    runInfo, 0, runInfo});
NURA_TOOL_HELP("info",
               "Starts the library over a counting allocator and prints what it set up. No options.\n\n"
               "example: nura info\n");
