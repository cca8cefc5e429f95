// The contended half of CriticalSection: bounded spinning on a plain read of the
// lock word, then sleeping on a parking place shared by all locks whose address
// hashes to it. Sharing keeps every lock object small (allocators, reference
// counts and log managers each carry one); a wake-up meant for another lock of the
// same place only makes its sleepers look at their own word again.
#include <nura/common/platform/criticalsection.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace NURA { namespace Common { namespace Platform {

namespace {

struct ParkingPlace {
    std::mutex mutex;
    std::condition_variable wake;
};

constexpr std::size_t ParkingPlaces = 64;

// Never destroyed: threads may still leave critical sections while static objects
// are torn down at process exit.
ParkingPlace& parkingFor(const void* lock) {
    alignas(ParkingPlace) static unsigned char storage[sizeof(ParkingPlace) * ParkingPlaces];
    static ParkingPlace* places = [] {
        ParkingPlace* p = reinterpret_cast<ParkingPlace*>(storage);
        for (std::size_t i = 0; i < ParkingPlaces; ++i) new (&p[i]) ParkingPlace();
        return p;
    }();
    const std::uint64_t key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(lock) >> 4);
    return places[(key * 0x9E3779B97F4A7C15ull) >> 58];
}

}  // namespace

void CriticalSection::lockContended() {
    for (unsigned int turn = 0; turn < m_spinCount; ++turn) {
        pause();
        if (m_state.load(std::memory_order_relaxed) != Free) continue;
        int expected = Free;
        if (m_state.compare_exchange_weak(expected, Held, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
    // Mark the word so that the owner wakes us, then sleep until a wake-up finds it
    // free. The exchange is made under the place's mutex: an owner that lets go
    // after it has seen the mark takes the same mutex before it notifies, so the
    // wake-up cannot fall between the test and the wait.
    ParkingPlace& place = parkingFor(this);
    std::unique_lock<std::mutex> hold(place.mutex);
    while (m_state.exchange(HeldWithSleepers, std::memory_order_acquire) != Free) place.wake.wait(hold);
}

void CriticalSection::wakeSleeper() {
    ParkingPlace& place = parkingFor(this);
    { std::lock_guard<std::mutex> hold(place.mutex); }
    place.wake.notify_all();
}

}}}  // namespace NURA::Common::Platform
