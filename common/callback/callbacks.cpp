// Default host callbacks and the memory-callback allocator.
#include <nura/common/callback/callbacks.h>
#include "common/platform/system.h"

namespace NURA { namespace Common { namespace Callback {

MemoryCallback::~MemoryCallback() = default;

AssertCallback::~AssertCallback() = default;

// Forwards to the platform's runtime assertion with the failed expression and its source position.
void AssertCallback::showAssert(const char* expression, const char* file, unsigned int line) {
    Platform::runtimeAssert(expression, file, line);
}

MathCallback::~MathCallback() = default;
void MathCallback::initalizeRandomGenerator(unsigned int seed) { Platform::crtSrand(seed); }
// The platform value is cast to unsigned, so any result is returned as a non-negative number.
unsigned int MathCallback::getRandomNumber() { return static_cast<unsigned int>(Platform::crtRand()); }

// Registers under the name "Callback" and shares ownership of the callback, which therefore lives
// at least as long as this allocator.
CallbackAllocator::CallbackAllocator(const SharedPtr<MemoryCallback>& callback)
    : Allocator("Callback"),
      m_callback(callback) {}
CallbackAllocator::~CallbackAllocator() = default;

void* CallbackAllocator::allocate(unsigned int size) { return m_callback->allocate(size); }

// A null pointer is never passed on to the callback.
void CallbackAllocator::free(void* p) {
    if (p) m_callback->free(p);
}

}}}  // namespace NURA::Common::Callback
