// The Win32 clocks behind platform/time.h (see clocks.h).
//
// The system clock is GetSystemTimePreciseAsFileTime, already in the library's
// unit (100 ns since 1601). The wall clock reads it every time: the cache the
// POSIX side keeps pays off only where a clock read costs far more than a counter
// read, and on Windows the precise clock is itself the performance counter plus a
// little arithmetic, so there is nothing to gain by caching.
//
// The performance counter keeps the documented frequency of 1,000,000,000: the
// counter's ticks are scaled to nanoseconds, seconds and remainder apart, so the
// product never overflows (the counter's own frequency is far below 2^32).
#include <nura/common/platform/time.h>

#include <windows.h>

#include "common/platform/clocks.h"

namespace NURA { namespace Common { namespace Platform {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr unsigned long long kFileTimeUnixOffset = 116444736000000000ull;

unsigned long long counterFrequency() {
    static const unsigned long long frequency = [] {
        LARGE_INTEGER f;
        // Never fails on any system this library runs on; a zero would divide.
        return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<unsigned long long>(f.QuadPart) : 1ull;
    }();
    return frequency;
}

}  // namespace

unsigned int Clocks::systemMilliSeconds() {
    const unsigned long long fileTime = Time::getSystemFileTime();
    if (fileTime < kFileTimeUnixOffset) return 0;
    return static_cast<unsigned int>((fileTime - kFileTimeUnixOffset) / 10000ull);
}

unsigned long long Time::getSystemFileTime() {
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

unsigned long long Time::getPerformanceCounter() {
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return Clocks::scale(static_cast<unsigned long long>(counter.QuadPart), counterFrequency(), 1000000000ull);
}

}}}  // namespace NURA::Common::Platform
