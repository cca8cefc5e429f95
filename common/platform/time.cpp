// Clocks of the platform layer (see platform/time.h): the arithmetic every system
// shares. The system's clocks are read in posix/time.cpp and win32/time.cpp.
#include <nura/common/platform/time.h>

#include <atomic>

#include "common/platform/clocks.h"

namespace NURA { namespace Common { namespace Platform {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr unsigned long long kFileTimeUnixOffset = 116444736000000000ull;
constexpr unsigned long long kNoStamp = ~0ull;

std::atomic<unsigned long long> g_startStamp{kNoStamp};

}  // namespace

unsigned long long Time::getPerformanceFrequency() { return 1000000000ull; }

BasicMilliSeconds<unsigned long long> Time::getLocalTime() {
    const unsigned long long fileTime = getSystemFileTime();
    return BasicMilliSeconds<unsigned long long>((fileTime - kFileTimeUnixOffset) / 10ull / 1000ull);
}

BasicMilliSeconds<unsigned long long> Time::getGMTTime() { return BasicMilliSeconds<unsigned long long>(0); }

BasicMilliSeconds<unsigned int> Time::getWallTime() {
    // getLocalTime's milliseconds, without its detour through file time, and
    // cached between millisecond boundaries: every breakpoint passage reads this.
    const unsigned int now = Clocks::systemMilliSeconds();
    const unsigned int start = static_cast<unsigned int>(g_startStamp.load(std::memory_order_acquire));
    return BasicMilliSeconds<unsigned int>(now - start);
}

MicroSeconds Time::getPerformanceCount() {
    const unsigned long long counter = getPerformanceCounter();
    const unsigned long long frequency = getPerformanceFrequency();
    const unsigned long long ticksPerMicroSecond = frequency / 1000000ull;
    // Integer ticks per microsecond first, as callers' arithmetic expects. A
    // counter slower than 1 MHz would make that zero; scale exactly instead.
    if (ticksPerMicroSecond == 0) return MicroSeconds(Clocks::scale(counter, frequency ? frequency : 1, 1000000ull));
    return MicroSeconds(counter / ticksPerMicroSecond);
}

void Time::takeStartStamp() {
    unsigned long long expected = kNoStamp;
    g_startStamp.compare_exchange_strong(expected, getLocalTime().value, std::memory_order_acq_rel);
}

unsigned long long Time::getStartStamp() { return g_startStamp.load(std::memory_order_acquire); }

}}}  // namespace NURA::Common::Platform
