// The POSIX clocks behind platform/time.h (see clocks.h).
#include <nura/common/platform/time.h>

#include <nura/common/compiler.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/platform/clocks.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace NURA { namespace Common { namespace Platform {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr unsigned long long kFileTimeUnixOffset = 116444736000000000ull;

// Milliseconds since 1970 from the system clock, modulo 2^32, and how many
// nanoseconds are left until the next millisecond begins.
unsigned int readSystemMilliSeconds(unsigned long long& nanoSecondsToNext) {
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    if (clock.tv_sec < 0) {
        nanoSecondsToNext = 0;
        return 0;
    }
    const unsigned long long nanoSeconds = static_cast<unsigned long long>(clock.tv_nsec);
    nanoSecondsToNext = 1000000ull - nanoSeconds % 1000000ull;
    return static_cast<unsigned int>(static_cast<unsigned long long>(clock.tv_sec) * 1000ull +
                                     nanoSeconds / 1000000ull);
}

#if defined(__x86_64__)

// The wall clock is read by every breakpoint passage, but its value changes only
// once a millisecond, and a system clock read costs about as much as the rest of a
// passage. So the last value is kept with the time stamp counter reading at which
// the next millisecond begins: until then a read costs one counter read and a few
// loads. The counter is used only where the kernel itself keeps time with it (an
// invariant counter, synchronised between cores), and its rate is measured against
// the monotonic clock over the first few milliseconds of use; until then, and
// wherever the counter cannot be trusted, every read asks the system clock.
class MilliSecondCache {
public:
    // The system clock's milliseconds (modulo 2^32), from the cache when it is fresh.
    unsigned int read() {
        const std::uint64_t now = NURA_READ_TIME_STAMP_COUNTER();
        const std::uint32_t sequence = m_sequence.load(std::memory_order_acquire);
        // Acquire loads keep the second sequence read after them, and the writer's
        // release stores keep them after its odd sequence: a read that overlaps a
        // refill sees the sequence change.
        const std::uint64_t from = m_from.load(std::memory_order_acquire);
        const std::uint64_t until = m_until.load(std::memory_order_acquire);
        const unsigned int value = m_value.load(std::memory_order_acquire);
        // `from` guards against a counter that reads lower on this core than on
        // the one that filled the cache.
        if ((sequence & 1u) == 0 && m_sequence.load(std::memory_order_relaxed) == sequence && now >= from &&
            now < until)
            return value;
        return refill();
    }

private:
    static constexpr std::uint64_t kUncalibrated = 0;
    static constexpr std::uint64_t kUnusable = ~0ull;
    // The rate is measured over at least this long; errors of the two reads that
    // bracket it stay far below one part in a thousand.
    static constexpr unsigned long long kCalibrationNanoSeconds = 5000000ull;

    unsigned int refill() {
        // The clock read between two counter reads: from the second on the value
        // has begun, and its millisecond ends `toNext` after the first at the
        // earliest (1/64 less covers an error in the rate).
        unsigned long long toNext = 0;
        const std::uint64_t before = NURA_READ_TIME_STAMP_COUNTER();
        const unsigned int value = readSystemMilliSeconds(toNext);
        const std::uint64_t from = NURA_READ_TIME_STAMP_COUNTER();
        const std::uint64_t ticksPerMilliSecond = rate();
        if (ticksPerMilliSecond == kUncalibrated || ticksPerMilliSecond == kUnusable) return value;
        const std::uint64_t ticks = Compiler::mulDiv(toNext, ticksPerMilliSecond, 1000000ull);
        const std::uint64_t until = before + ticks - ticks / 64;
        if (until <= from) return value;
        // One thread fills the cache at a time; the others keep their own answer.
        std::uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
        if ((sequence & 1u) != 0 ||
            !m_sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed))
            return value;
        m_from.store(from, std::memory_order_release);
        m_until.store(until, std::memory_order_release);
        m_value.store(value, std::memory_order_release);
        m_sequence.store(sequence + 2, std::memory_order_release);
        return value;
    }

    // Counter ticks per millisecond, kUncalibrated while still measuring or
    // kUnusable.
    std::uint64_t rate() {
        const std::uint64_t known = m_ticksPerMilliSecond.load(std::memory_order_acquire);
        if (known != kUncalibrated) return known;
        // The monotonic clock between two counter reads: a thread preempted in
        // between gives a wide bracket, which the check below refuses.
        const std::uint64_t before = NURA_READ_TIME_STAMP_COUNTER();
        timespec clock{};
        clock_gettime(CLOCK_MONOTONIC, &clock);
        const std::uint64_t after = NURA_READ_TIME_STAMP_COUNTER();
        const unsigned long long nanoSeconds = static_cast<unsigned long long>(clock.tv_sec) * 1000000000ull +
                                               static_cast<unsigned long long>(clock.tv_nsec);
        const std::uint64_t ticks = before + (after - before) / 2, uncertainty = after - before;
        std::lock_guard<std::mutex> lock(m_calibration);
        const std::uint64_t decided = m_ticksPerMilliSecond.load(std::memory_order_relaxed);
        if (decided != kUncalibrated) return decided;
        if (m_startTicks == 0 && !counterIsTrusted()) {
            m_ticksPerMilliSecond.store(kUnusable, std::memory_order_release);
            return kUnusable;
        }
        if (m_startTicks != 0 && nanoSeconds < m_startNanoSeconds + kCalibrationNanoSeconds) return kUncalibrated;
        // Both brackets together within 1/4096 of the measured span, or measure
        // again from this reading.
        if (m_startTicks == 0 || after <= m_startTicks ||
            (uncertainty + m_startUncertainty) * 4096 > ticks - m_startTicks) {
            m_startTicks = ticks;
            m_startUncertainty = uncertainty;
            m_startNanoSeconds = nanoSeconds;
            return kUncalibrated;
        }
        const std::uint64_t perMilliSecond =
            Compiler::mulDiv(ticks - m_startTicks, 1000000ull, nanoSeconds - m_startNanoSeconds);
        // Anything outside 100 MHz to 20 GHz is not a clock to keep time with.
        const std::uint64_t result =
            perMilliSecond >= 100000ull && perMilliSecond <= 20000000ull ? perMilliSecond : kUnusable;
        m_ticksPerMilliSecond.store(result, std::memory_order_release);
        return result;
    }

    // The processor says its counter runs at a constant rate in every power state,
    // and the kernel keeps its own clocks with it (which it does only after
    // checking that the cores agree).
    static bool counterIsTrusted() {
        unsigned int registers[4] = {};
        if (!Compiler::cpuid(0x80000007u, registers) || (registers[3] & (1u << 8)) == 0) return false;
        const int file =
            ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
        if (file < 0) return false;
        char name[16] = {};
        const ssize_t length = ::read(file, name, sizeof(name) - 1);
        ::close(file);
        return length >= 3 && std::strncmp(name, "tsc", 3) == 0 && (length == 3 || name[3] == '\n');
    }

    std::atomic<std::uint32_t> m_sequence{0};
    std::atomic<std::uint64_t> m_from{0};
    std::atomic<std::uint64_t> m_until{0};
    std::atomic<unsigned int> m_value{0};
    std::atomic<std::uint64_t> m_ticksPerMilliSecond{kUncalibrated};
    std::mutex m_calibration;
    std::uint64_t m_startTicks = 0;
    std::uint64_t m_startUncertainty = 0;
    unsigned long long m_startNanoSeconds = 0;
};

MilliSecondCache g_milliSeconds;

#endif

}  // namespace

unsigned int Clocks::systemMilliSeconds() {
#if defined(__x86_64__)
    return g_milliSeconds.read();
#else
    unsigned long long toNext = 0;
    return readSystemMilliSeconds(toNext);
#endif
}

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

}}}  // namespace NURA::Common::Platform
