#pragma once
// Interfaces the host implements to supply memory, show assertions and draw random
// numbers, and the adapter that turns a memory callback into an allocator.
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/referencecounted.h>

namespace NURA { namespace Common { namespace Callback {

// The host's allocator. Blocks must be aligned to 16 bytes.
class NURA_API MemoryCallback : public Memory::AllocatorCaptured, public ReferenceCounted {
public:
    ~MemoryCallback() override;
    // May return null; the library reports that as out of memory.
    virtual void* allocate(unsigned int size) = 0;
    virtual void free(void* p) = 0;
};

// How a failed assertion is shown. The default prints expression, file and line to
// standard error and aborts, as the C runtime's assert does.
class NURA_API AssertCallback : public Memory::AllocatorCaptured, public ReferenceCounted {
public:
    ~AssertCallback() override;
    virtual void showAssert(const char* expression, const char* file, unsigned int line);
};

// A random-number source a host may offer; the default is the runtime generator.
class NURA_API MathCallback {
public:
    virtual ~MathCallback();
    virtual void initalizeRandomGenerator(unsigned int seed);
    virtual unsigned int getRandomNumber();
};

// A memory callback as an allocator ("Callback"); not thread safe by itself.
class NURA_API CallbackAllocator : public Memory::Allocator {
public:
    explicit CallbackAllocator(const SharedPtr<MemoryCallback>& callback);
    ~CallbackAllocator() override;
    void* allocate(unsigned int size) override;
    void free(void* p) override;
    const SharedPtr<MemoryCallback>& getCallback() const { return m_callback; }

private:
    SharedPtr<MemoryCallback> m_callback;
};

}}}  // namespace NURA::Common::Callback
