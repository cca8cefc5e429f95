#pragma once
// A handle to a native thread: creates threads with a start routine, waits for
// them, reads their exit codes, names them and keeps their priority. Handles are
// counted references to the thread's record (copying a Thread gives a second
// handle to the same thread), so the record outlives the thread for as long as
// someone may still ask for its exit code, and a thread whose handles are all
// gone releases its resources by itself when it ends.
#include <nura/common/export.h>

#include <string>

namespace NURA { namespace Common { namespace Platform {

// Thread priorities; the values are those of the original platform and are
// reported back unchanged. Applying them to the system scheduler is best effort
// (raising a priority usually needs privileges and then silently has no effect).
enum ThreadPriority {
    ThreadPriorityIdle = -15,
    ThreadPriorityLowest = -2,
    ThreadPriorityBelowNormal = -1,
    ThreadPriorityNormal = 0,
    ThreadPriorityAboveNormal = 1,
    ThreadPriorityHighest = 2,
    ThreadPriorityTimeCritical = 15
};

struct ThreadRecord;  // private to the implementation

class NURA_API Thread {
public:
    using StartRoutine = unsigned int (*)(void* argument);

    // The exit code reported for a thread that has not ended yet.
    static const unsigned int StillActive = 259;  // defined in the library: see export.h
    // The Linux kernel keeps this many characters of a thread's name; Windows keeps
    // the whole name.
    static constexpr unsigned int SystemNameLength = 15;

    Thread() noexcept : m_record(nullptr) {}
    ~Thread();
    Thread(const Thread& other) noexcept;
    Thread& operator=(const Thread& other) noexcept;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;

    // Starts `start(argument)` on a new thread; this handle then refers to it (a
    // handle it held before is closed). `name` (may be null) is set before the
    // routine runs. `stackSize` is a minimum, as on the original platform: the
    // thread gets at least the system's default stack. False when the thread
    // cannot be created; the handle is then empty.
    bool create(StartRoutine start, void* argument, const char* name = nullptr, unsigned int stackSize = 0);

    // A handle to the calling thread (also for threads this layer did not create).
    static Thread current();

    bool isValid() const { return m_record != nullptr; }

    // Closes this handle (the thread runs on); the handle becomes empty.
    void close();

    // Raw handles for wrappers that store a plain pointer: getHandle() lends the
    // handle; releaseHandle() hands this object's reference to the caller, who
    // must pass it to closeHandle() later; fromHandle() opens a further reference
    // to a raw handle, which stays valid for its owner.
    void* getHandle() const { return m_record; }
    void* releaseHandle();
    static void closeHandle(void* handle);
    static Thread fromHandle(void* handle);

    // Waits without limit for the thread to end and stores its exit code. False
    // without waiting for an empty handle or when a thread would wait for itself.
    bool join(unsigned int& exitCode);
    // The same, returning the exit code (StillActive when join is refused).
    unsigned int join();

    // Waits at most `milliSeconds` for the thread to end; true when it has ended.
    bool waitFor(unsigned int milliSeconds);

    // The exit code of an ended thread (true), or StillActive (false) while it runs.
    bool getExitCode(unsigned int& exitCode) const;
    bool isRunning() const;

    // The thread's system-wide identifier (the kernel's thread id), 0 when empty.
    unsigned int getId() const;

    // Keeps the full name and gives the system as much of it as the system keeps
    // (on Linux its first SystemNameLength characters).
    bool setName(const char* name);
    std::string getName() const;

    // Stores the priority and applies it as far as the system allows. False for a
    // value that is not one of the enumerators or for an empty handle.
    bool setPriority(ThreadPriority priority);
    ThreadPriority getPriority() const;

    // Ends the calling thread with `exitCode`. The stack is unwound (destructors
    // run) and the code is reported to every handle; a catch (...) on the way must
    // rethrow. On Linux the unwinding is pthread_exit's; on Windows it is a private
    // exception that the thread's entry function catches, so there a thread that
    // this layer did not create (which has no such entry) ends with ExitThread:
    // its code is reported, but its stack is not unwound.
    [[noreturn]] static void exitCurrent(unsigned int exitCode);

    // Inside a catch (...) handler: true when what is being caught is not an
    // ordinary exception but the unwinding of exitCurrent (or, on Linux, a
    // cancellation), which the handler must rethrow so that the thread can end.
    static bool isExitUnwinding();

    // Sleeps at least `milliSeconds`; 0 gives up the rest of the time slice.
    static void sleep(unsigned int milliSeconds);

    // The calling thread's identifier (see getId).
    static unsigned int currentId();

private:
    explicit Thread(ThreadRecord* record) noexcept : m_record(record) {}
    ThreadRecord* m_record;
};

}}}  // namespace NURA::Common::Platform
