// Clocks of the platform layer (see platform/time.h).
#include <nura/common/platform/time.h>

#include <atomic>

#include <time.h>

namespace NURA { namespace Common { namespace Platform {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr unsigned long long kFileTimeUnixOffset = 116444736000000000ull;
constexpr unsigned long long kNoStamp = ~0ull;

std::atomic<unsigned long long> g_startStamp{kNoStamp};

}  // namespace

unsigned long long Time::getSystemFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A clock set before 1970 would give a negative count; report the epoch instead
    // of a value from the far future.
    if (now.tv_sec < 0) return kFileTimeUnixOffset;
    return static_cast<unsigned long long>(now.tv_sec) * 10000000ull +
           static_cast<unsigned long long>(now.tv_nsec) / 100ull + kFileTimeUnixOffset;
}

unsigned long long Time::getPerformanceCounter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + static_cast<unsigned long long>(now.tv_nsec);
}

unsigned long long Time::getPerformanceFrequency() { return 1000000000ull; }

BasicMilliSeconds<unsigned long long> Time::getLocalTime() {
    const unsigned long long fileTime = getSystemFileTime();
    return BasicMilliSeconds<unsigned long long>((fileTime - kFileTimeUnixOffset) / 10ull / 1000ull);
}

BasicMilliSeconds<unsigned long long> Time::getGMTTime() { return BasicMilliSeconds<unsigned long long>(0); }

BasicMilliSeconds<unsigned int> Time::getWallTime() {
    // getLocalTime's milliseconds, without its detour through file time: every
    // breakpoint passage reads this clock.
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    const unsigned long long local = clock.tv_sec < 0 ? 0
                                                      : static_cast<unsigned long long>(clock.tv_sec) * 1000ull +
                                                            static_cast<unsigned long long>(clock.tv_nsec) / 1000000ull;
    const unsigned int now = static_cast<unsigned int>(local);
    const unsigned int start = static_cast<unsigned int>(g_startStamp.load(std::memory_order_acquire));
    return BasicMilliSeconds<unsigned int>(now - start);
}

MicroSeconds Time::getPerformanceCount() {
    const unsigned long long counter = getPerformanceCounter();
    const unsigned long long frequency = getPerformanceFrequency();
    const unsigned long long ticksPerMicroSecond = frequency / 1000000ull;
    // Integer ticks per microsecond first, as callers' arithmetic expects. A
    // counter slower than 1 MHz would make that zero; scale exactly instead.
    if (ticksPerMicroSecond == 0)
        return MicroSeconds(static_cast<unsigned long long>(static_cast<unsigned __int128>(counter) * 1000000ull /
                                                            (frequency ? frequency : 1)));
    return MicroSeconds(counter / ticksPerMicroSecond);
}

void Time::takeStartStamp() {
    unsigned long long expected = kNoStamp;
    g_startStamp.compare_exchange_strong(expected, getLocalTime().value, std::memory_order_acq_rel);
}

unsigned long long Time::getStartStamp() { return g_startStamp.load(std::memory_order_acquire); }

}}}  // namespace NURA::Common::Platform
