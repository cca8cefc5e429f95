#pragma once
// Small process-wide services of the platform layer that the core runtime needs:
// the message box replacement, the runtime's assert, and the runtime's random
// generator with the sequence callers were written against.
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Platform {

// Shows `text` to the user with `caption`. The host may replace the handler (a game
// shows its own dialog; tests capture the texts); the default writes both to
// standard error.
using MessageBoxHandler = void (*)(const char* text, const char* caption, void* context);
NURA_API void setMessageBoxHandler(MessageBoxHandler handler, void* context);
NURA_API void showMessageBox(const char* text, const char* caption);

// What a failed assertion does by default: prints expression, file and line to
// standard error and aborts the process.
[[noreturn]] NURA_API void runtimeAssert(const char* expression, const char* file, unsigned int line);

// The 15-bit linear congruential generator (state * 214013 + 2531011, result bits
// 16..30), one state per thread, starting at 1.
NURA_API void crtSrand(unsigned int seed);
NURA_API int crtRand();

// Number of processors (at least 1).
NURA_API unsigned int getProcessorCount();

// How many file descriptors the process may hold open at once (its soft limit);
// 0 when the system does not say or sets no limit. Windows sets no such limit on
// handles and sockets: 0 there.
NURA_API unsigned long long getDescriptorLimit();

// Gives the pages the process heap holds free back to the system, wherever they
// lie in the heap (freed blocks otherwise stay mapped after a burst). True when
// pages went back; false when none did or the heap offers no such service. On
// Windows the process and runtime heaps are compacted (HeapCompact), and true
// means that they could be, not how much went back. Costs a walk over the heap's free lists: for
// occasional calls, never on an allocation path.
NURA_API bool releaseFreeHeapPages();

}}}  // namespace NURA::Common::Platform
