#include "support/threadstate.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace nuratest {

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool isSleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "tid (name) S ...": the name may hold spaces and parentheses, the state
    // follows the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state == 'S' || state == 'D';
}

}  // namespace nuratest
