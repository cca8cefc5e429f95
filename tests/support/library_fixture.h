#pragma once
// Shared test fixtures: a host memory callback that counts every byte the library
// takes and gives back (and can refuse the n-th allocation), and a GoogleTest
// fixture that runs each test inside initLibrary/closeLibrary with it and fails
// the test when anything is left behind.
#include <nura/common/callback/callbacks.h>
#include <nura/common/debug/log.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace nuratest {

class CountingMemoryCallback : public NURA::Common::Callback::MemoryCallback {
public:
    void* allocate(unsigned int size) override;
    void free(void* p) override;

    // Makes the n-th allocate from now on (1-based) return null; 0 switches off.
    void failAllocationNumber(unsigned long long n) { m_failAt = n ? m_allocations.load() + n : 0; }
    // Makes every allocation from now on fail (true) or succeed (false).
    void failAll(bool fail) { m_failAll = fail; }

    unsigned long long bytesTaken() const { return m_taken; }
    unsigned long long bytesGiven() const { return m_given; }
    unsigned long long bytesInUse() const { return m_taken - m_given; }
    unsigned long long allocations() const { return m_allocations; }
    unsigned long long blocksInUse() const { return m_blocks; }

private:
    std::atomic<unsigned long long> m_taken{0}, m_given{0}, m_allocations{0}, m_blocks{0};
    std::atomic<unsigned long long> m_failAt{0};
    std::atomic<bool> m_failAll{false};
};

// Runs each test with the library initialised over a counting callback and checks
// after closeLibrary that every block was given back.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    CountingMemoryCallback& memory() { return *m_memory; }

private:
    NURA::Common::SharedPtr<CountingMemoryCallback> m_memory;
};

// An allocator over the process heap that refuses its `failAt`-th request
// (counting from 1; 0 never refuses) and counts the blocks it has out.
class FailingAllocator : public NURA::Common::Memory::Allocator {
public:
    FailingAllocator() : Allocator("Failing") {}
    void* allocate(unsigned int size) override;
    void free(void* p) override;
    int calls = 0, failAt = 0, live = 0;
};

// Records every entry of the log types in `mask` while it lives (registered with
// the library's log manager; safe to receive entries from any thread). Each entry
// is kept as "Type|message|function|source".
class LogRecorder : public NURA::Common::Debug::LogDispatcher {
public:
    explicit LogRecorder(unsigned int mask = 31);
    ~LogRecorder() override;
    void dispatchLog(const NURA::Common::Debug::LogEntry& entry) override;

    std::vector<std::string> entries() const;
    std::vector<std::string> messages() const;  // the message texts only
    // True when some entry's message equals `text` (or, with `prefix`, starts with it).
    bool contains(const std::string& text, bool prefix = false) const;
    void clear();

private:
    unsigned int m_mask;
    mutable std::mutex m_lock;
    std::vector<std::string> m_entries, m_messages;
};

// A scratch directory for the test (removed at the start of each run).
std::string scratchDirectory(const std::string& name);

// Runs `body` once for every allocation it makes, with that allocation refused
// (n = 1, 2, ...), until a run finishes without reaching the refused one. `body`
// must cope with each failure (its own assertions say how). Returns the runs made.
template <typename Body>
unsigned int forEachAllocationFailure(CountingMemoryCallback& memory, Body body, unsigned int limit = 100000) {
    unsigned int n = 1;
    for (; n <= limit; ++n) {
        const unsigned long long before = memory.allocations();
        memory.failAllocationNumber(n);
        body();
        memory.failAllocationNumber(0);
        if (memory.allocations() - before < n) break;
    }
    return n;
}

}  // namespace nuratest
