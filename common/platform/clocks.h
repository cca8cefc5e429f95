#pragma once
// The system's clocks behind platform/time.h, read in posix/time.cpp and
// win32/time.cpp; the arithmetic on them is shared in time.cpp.
#include <cstdint>

namespace NURA { namespace Common { namespace Platform { namespace Clocks {

// The system clock's milliseconds since 1970, modulo 2^32. Every breakpoint
// passage reads this, so a system may keep the value between millisecond
// boundaries where it can do so exactly.
unsigned int systemMilliSeconds();

// value * to / from without overflow for any 64-bit value and any `from` and `to`
// below 2^32 (a counter's frequency, a unit's): whole seconds and the remainder
// are scaled separately.
inline unsigned long long scale(unsigned long long value, unsigned long long from, unsigned long long to) {
    return value / from * to + value % from * to / from;
}

}}}}  // namespace NURA::Common::Platform::Clocks
