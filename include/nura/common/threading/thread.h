#pragma once
// Threading::Thread: a library object around one native thread (start routine or
// Threaded object, join with exit code, priority, naming); Threading::Threaded is
// the interface of an object that a thread runs.
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common { namespace Threading {

// Thread priorities; the values are those of the platform's thread priorities and
// are passed through unchanged.
enum ThreadPriority {
    THREADPRIORITY_IDLE = -15,
    THREADPRIORITY_LOWEST = -2,
    THREADPRIORITY_BELOW_NORMAL = -1,
    THREADPRIORITY_NORMAL = 0,
    THREADPRIORITY_ABOVE_NORMAL = 1,
    THREADPRIORITY_HIGHEST = 2,
    THREADPRIORITY_TIME_CRITICAL = 15
};

class Thread;

// An object whose run() a Thread executes; run()'s result becomes the exit code of
// the thread and is kept here.
class NURA_API Threaded : public Memory::MemoryManaged {
public:
    Threaded() = default;
    ~Threaded() override;

    virtual int run() = 0;

    // -1 until run() has returned, then its result. Read it after Thread::join.
    int getExitCode() const { return m_exitCode; }

private:
    friend class Thread;
    int m_exitCode = -1;
};

class NURA_API Thread : public Memory::MemoryManaged {
public:
    using StartRoutine = int (*)(void* argument);

    // Characters of the name that are announced for debuggers and kept by the
    // thread (the kernel itself keeps 15).
    static const unsigned int MaxNameLength = 26;

    // Starts `start(argument)` at once with at least `stackSize` bytes of stack.
    // When the thread cannot be created the handle is null; nothing is thrown.
    Thread(StartRoutine start, void* argument, const BasicString<char>& name, int stackSize = 0);
    // Starts a thread that calls threaded->run() and stores its result in the
    // Threaded's exit code. `threaded` must outlive the thread.
    Thread(Threaded* threaded, const BasicString<char>& name, int stackSize = 0);
    // Wraps an existing handle (from releaseHandle or getHandle) without owning it.
    explicit Thread(void* handle);
    // A copy refers to the same thread; a copy of an owning Thread owns a handle of
    // its own, so both may be destroyed in any order.
    Thread(const Thread& other);
    Thread& operator=(const Thread& other);
    // Closes the handle when it is owned and not null (the thread runs on).
    ~Thread() override;

    // The calling thread, not owned.
    static Thread getCurrentThread();
    // The calling thread's system-wide identifier.
    static int getCurrentID();
    // Ends the calling thread with `code` (destructors on its stack run).
    [[noreturn]] static void exit(int code);
    static void sleep(unsigned int milliseconds);

    // Waits without time limit for the thread to end and returns its exit code;
    // -1 at once for a null handle or for a thread that would wait for itself.
    int join();

    // The identifier of this thread (0 for a null handle).
    int getID() const;
    bool isValid() const { return m_handle != nullptr; }

    // Stores the priority and applies it as far as the system allows.
    void setPriority(ThreadPriority priority);
    ThreadPriority getPriority() const;

    // Returns the handle and forgets it. The handle of an owning Thread now belongs
    // to the caller, who closes it with Platform::Thread::closeHandle; a handle this
    // object did not own stays its owner's.
    void* releaseHandle();
    // Closes the handle, if any, and forgets it. A handle this object does not own
    // is only forgotten: its owner still relies on it.
    void closeHandle();
    void* getHandle() const { return m_handle; }

private:
    // Start routine of threads running a Threaded object.
    static unsigned int runThreaded(void* threaded);

    void* m_handle;
    bool m_notOwned;
};

}}}  // namespace NURA::Common::Threading
