// Threading::Thread over the platform's counted thread handles.
//
// An owning Thread holds one reference to the thread's record (taken with
// Platform::Thread::releaseHandle), so the exit code stays readable until the
// object goes, whether or not the thread has ended. Operations borrow a further
// reference for their duration.
#include "common/platform/thread.h"
#include <nura/common/threading/thread.h>

#include <algorithm>
#include <new>
#include <string>

namespace NURA { namespace Common { namespace Threading {

namespace {

// Hand-off of a plain start routine to the new thread. It comes from the process
// heap, not from the creator's allocator: the new thread frees it, perhaps after
// the creator and its (possibly not thread-safe) allocator are gone.
struct StartRecord {
    Thread::StartRoutine start;
    void* argument;
};

unsigned int runStartRecord(void* p) {
    StartRecord* record = static_cast<StartRecord*>(p);
    const Thread::StartRoutine start = record->start;
    void* const argument = record->argument;
    delete record;
    return static_cast<unsigned int>(start(argument));
}

// Starts the thread and returns its handle (this object's reference), or null.
void* startThread(Platform::Thread::StartRoutine routine, void* argument, const BasicString<char>& name,
                  int stackSize) {
    const std::string announced(name.data(), std::min<std::size_t>(name.size(), Thread::MaxNameLength));
    Platform::Thread thread;
    if (!thread.create(routine, argument, announced.c_str(), stackSize > 0 ? static_cast<unsigned int>(stackSize) : 0))
        return nullptr;
    return thread.releaseHandle();
}

}  // namespace

Threaded::~Threaded() = default;

unsigned int Thread::runThreaded(void* p) {
    Threaded* threaded = static_cast<Threaded*>(p);
    const int code = threaded->run();
    threaded->m_exitCode = code;
    return static_cast<unsigned int>(code);
}

Thread::Thread(StartRoutine start, void* argument, const BasicString<char>& name, int stackSize)
    : m_handle(nullptr),
      m_notOwned(false) {
    if (!start) return;
    StartRecord* record = new (std::nothrow) StartRecord{start, argument};
    if (!record) return;
    m_handle = startThread(&runStartRecord, record, name, stackSize);
    if (!m_handle) delete record;
}

Thread::Thread(Threaded* threaded, const BasicString<char>& name, int stackSize)
    : m_handle(nullptr),
      m_notOwned(false) {
    if (threaded) m_handle = startThread(&Thread::runThreaded, threaded, name, stackSize);
}

Thread::Thread(void* handle) : m_handle(handle), m_notOwned(true) {}

Thread::Thread(const Thread& other) : MemoryManaged(other), m_handle(nullptr), m_notOwned(other.m_notOwned) {
    if (!other.m_handle) return;
    m_handle = other.m_notOwned ? other.m_handle : Platform::Thread::fromHandle(other.m_handle).releaseHandle();
}

Thread& Thread::operator=(const Thread& other) {
    if (this == &other) return *this;
    void* handle = other.m_handle;
    if (handle && !other.m_notOwned) handle = Platform::Thread::fromHandle(handle).releaseHandle();
    if (m_handle && !m_notOwned) Platform::Thread::closeHandle(m_handle);
    m_handle = handle;
    m_notOwned = other.m_notOwned;
    return *this;
}

Thread::~Thread() {
    if (m_handle && !m_notOwned) Platform::Thread::closeHandle(m_handle);
}

Thread Thread::getCurrentThread() { return Thread(Platform::Thread::current().getHandle()); }

int Thread::getCurrentID() { return static_cast<int>(Platform::Thread::currentId()); }

void Thread::exit(int code) { Platform::Thread::exitCurrent(static_cast<unsigned int>(code)); }

void Thread::sleep(unsigned int milliseconds) { Platform::Thread::sleep(milliseconds); }

int Thread::join() {
    if (!m_handle) return -1;
    Platform::Thread thread = Platform::Thread::fromHandle(m_handle);
    unsigned int code = 0;
    if (!thread.join(code)) return -1;
    return static_cast<int>(code);
}

int Thread::getID() const {
    if (!m_handle) return 0;
    return static_cast<int>(Platform::Thread::fromHandle(m_handle).getId());
}

void Thread::setPriority(ThreadPriority priority) {
    if (!m_handle) return;
    Platform::Thread::fromHandle(m_handle).setPriority(static_cast<Platform::ThreadPriority>(priority));
}

ThreadPriority Thread::getPriority() const {
    if (!m_handle) return THREADPRIORITY_NORMAL;
    return static_cast<ThreadPriority>(Platform::Thread::fromHandle(m_handle).getPriority());
}

void* Thread::releaseHandle() {
    void* handle = m_handle;
    m_handle = nullptr;
    m_notOwned = false;
    return handle;
}

void Thread::closeHandle() {
    if (m_handle && !m_notOwned) Platform::Thread::closeHandle(m_handle);
    m_handle = nullptr;
    m_notOwned = false;
}

}}}  // namespace NURA::Common::Threading
