#pragma once
// The library's time base: the system clock in milliseconds since 1970, a wall
// clock counted from the library's first initialisation, and a high-resolution
// counter in microseconds. All functions are static and thread safe.
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Platform {

// A count of milliseconds. Absolute times use unsigned long long; relative times
// (the wall time, the debugger's game time) use unsigned int and wrap after about
// 49.7 days, so compare them by difference, not by magnitude.
template <typename T>
struct BasicMilliSeconds {
    T value;

    constexpr BasicMilliSeconds() : value(0) {}
    constexpr BasicMilliSeconds(T milliSeconds) : value(milliSeconds) {}

    constexpr BasicMilliSeconds operator+(BasicMilliSeconds other) const {
        return BasicMilliSeconds(static_cast<T>(value + other.value));
    }
    constexpr BasicMilliSeconds operator-(BasicMilliSeconds other) const {
        return BasicMilliSeconds(static_cast<T>(value - other.value));
    }
    constexpr bool operator==(BasicMilliSeconds other) const { return value == other.value; }
    constexpr bool operator!=(BasicMilliSeconds other) const { return value != other.value; }
    constexpr bool operator<(BasicMilliSeconds other) const { return value < other.value; }
    constexpr bool operator<=(BasicMilliSeconds other) const { return value <= other.value; }
    constexpr bool operator>(BasicMilliSeconds other) const { return value > other.value; }
    constexpr bool operator>=(BasicMilliSeconds other) const { return value >= other.value; }
};

using MilliSeconds = BasicMilliSeconds<unsigned long long>;
using RelativeMilliSeconds = BasicMilliSeconds<unsigned int>;

// A count of microseconds from the high-resolution counter.
struct MicroSeconds {
    unsigned long long value;

    constexpr MicroSeconds() : value(0) {}
    constexpr MicroSeconds(unsigned long long microSeconds) : value(microSeconds) {}

    constexpr MicroSeconds operator-(MicroSeconds other) const { return MicroSeconds(value - other.value); }
    constexpr bool operator==(MicroSeconds other) const { return value == other.value; }
    constexpr bool operator!=(MicroSeconds other) const { return value != other.value; }
    constexpr bool operator<(MicroSeconds other) const { return value < other.value; }
    constexpr bool operator<=(MicroSeconds other) const { return value <= other.value; }
    constexpr bool operator>(MicroSeconds other) const { return value > other.value; }
    constexpr bool operator>=(MicroSeconds other) const { return value >= other.value; }
};

class NURA_API Time {
public:
    // Milliseconds since 1970-01-01 00:00 UTC from the system clock. Despite the
    // name the value is UTC; no time zone is applied.
    static BasicMilliSeconds<unsigned long long> getLocalTime();

    // Always zero: callers treat a zero GMT time as "not available".
    static BasicMilliSeconds<unsigned long long> getGMTTime();

    // Milliseconds since the library was first initialised, modulo 2^32: the low
    // 32 bits of the local time minus the low 32 bits of the start stamp. Before
    // any stamp is taken the stamp's low word is all ones, so the result is the
    // low word of the local time plus one.
    static BasicMilliSeconds<unsigned int> getWallTime();

    // The high-resolution counter in whole microseconds (monotonic, arbitrary origin).
    static MicroSeconds getPerformanceCount();

    // Takes the local time as the start stamp, but only while no stamp has been
    // taken yet (the stamp is all ones), so re-initialising the library keeps the
    // first stamp. Called by the library's initialisation.
    static void takeStartStamp();

    // The start stamp in milliseconds since 1970, or all ones when none was taken.
    static unsigned long long getStartStamp();

    // The system clock as 100-nanosecond units since 1601-01-01 UTC.
    static unsigned long long getSystemFileTime();

    // The raw high-resolution counter and its ticks per second (1,000,000,000:
    // the counter is the monotonic clock in nanoseconds).
    static unsigned long long getPerformanceCounter();
    static unsigned long long getPerformanceFrequency();
};

}}}  // namespace NURA::Common::Platform
