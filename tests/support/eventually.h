#pragma once
// Bounded waiting for tests with threads: polls a condition every millisecond until it
// holds or the time limit passes. The limit is generous because a loaded sanitizer run
// is slow; a test that passes returns as soon as the condition holds.
#include <chrono>
#include <thread>

namespace nuratest {

template <typename C>
bool eventually(C condition, int milliSeconds = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace nuratest
