// The POSIX heap and descriptor services of platform/system.h.
#include "common/platform/system.h"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace NURA { namespace Common { namespace Platform {

bool releaseFreeHeapPages() {
#if defined(__GLIBC__)
    // malloc_trim returns 1 when it gave memory back to the system. Without glibc nothing is
    // attempted and false is returned.
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

unsigned long long getDescriptorLimit() {
    rlimit limit{};
    // A failed getrlimit and an unlimited soft limit both give 0.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<unsigned long long>(limit.rlim_cur);
}

}}}  // namespace NURA::Common::Platform
