/*
 * Asks the kernel whether another thread is blocked, so that a test can wait for that. On Linux it
 * reads the state letter from the thread's stat entry under /proc/self/task. On Windows it opens
 * the thread and compares its processor time before and after a 50 ms pause. Both versions return
 * false when the thread cannot be opened or read.
 */
#include "support/threadstate.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace nuratest {

#if defined(_WIN32)

pid_t currentThreadId() { return static_cast<pid_t>(::GetCurrentThreadId()); }

bool isSleeping(pid_t thread) {
    HANDLE handle = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(thread));
    if (!handle) return false;
    // The result is the kernel time plus the user time. Each FILETIME is rebuilt as one 64-bit
    // count from its two 32-bit halves. The lambda returns false when the times cannot be read.
    auto usedTime = [handle](unsigned long long& total) {
        FILETIME created, exited, kernel, user;
        if (!::GetThreadTimes(handle, &created, &exited, &kernel, &user)) return false;
        total = ((static_cast<unsigned long long>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime) +
                ((static_cast<unsigned long long>(user.dwHighDateTime) << 32) | user.dwLowDateTime);
        return true;
    };
    unsigned long long before = 0, after = 0;
    bool sleeping = usedTime(before);
    if (sleeping) {
        ::Sleep(50);
        DWORD code = 0;
        // A thread that has exited also uses no more time, so the STILL_ACTIVE exit code check
        // keeps an ended thread from counting as sleeping.
        sleeping = usedTime(after) && after == before && ::GetExitCodeThread(handle, &code) && code == STILL_ACTIVE;
    }
    ::CloseHandle(handle);
    return sleeping;
}

#else

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool isSleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "tid (name) S ...": the name may hold spaces and parentheses, the state
    // follows the last ')'.
    const std::size_t close = line.rfind(')');
    // The check keeps close + 2 inside the line. For "42 (a) b) S 1", the last ')' is followed by
    // a space and then 'S'.
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    // 'S' is an interruptible sleep and 'D' an uninterruptible one; a running or ready thread
    // ('R') and every other letter count as not sleeping.
    return state == 'S' || state == 'D';
}

#endif

}  // namespace nuratest
