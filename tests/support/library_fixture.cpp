/*
 * Implements the shared test helpers. The counting callback puts a size-and-marker header before
 * each block, so free can find the size and count it back. LibraryTest gives that callback to
 * initLibrary in SetUp. In TearDown, after closeLibrary, it fails the test unless every byte and
 * block came back. LogRecorder keeps log entries under a mutex, and scratchDirectory makes a fresh
 * directory for each test case.
 */
#include "library_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

namespace nuratest {

namespace {
// Placed just before each block; its two 8-byte fields make 16 bytes, so the pointer after it
// stays 16-aligned.
struct BlockHeader {
    unsigned long long size;
    unsigned long long magic;
};
// Marks a live block; free checks it and then zeroes it, so a second free of the same block fails
// the check.
constexpr unsigned long long Magic = 0x4E5552414D454D31ull;
}  // namespace

void* CountingMemoryCallback::allocate(unsigned int size) {
    // Refused calls are counted too, so the failAt target is a call number.
    const unsigned long long number = ++m_allocations;
    if (m_failAll || (m_failAt && number == m_failAt)) return nullptr;
    // 16-byte blocks as the library promises (Windows has no aligned_alloc).
    void* raw = ::operator new(((size + sizeof(BlockHeader)) + 15) / 16 * 16, std::align_val_t(16), std::nothrow);
    if (!raw) return nullptr;
    // A 20-byte request reserves (20 + 16 + 15) / 16 * 16 = 48 bytes; the caller gets the part
    // after the header.
    BlockHeader* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    header->magic = Magic;
    // Only the requested size is counted, so the header and the rounding never show in bytesInUse.
    m_taken += size;
    ++m_blocks;
    return header + 1;
}

void CountingMemoryCallback::free(void* p) {
    if (!p) return;
    BlockHeader* header = static_cast<BlockHeader*>(p) - 1;
    EXPECT_EQ(header->magic, Magic) << "block not made by this callback, or freed twice";
    header->magic = 0;
    m_given += header->size;
    --m_blocks;
    ::operator delete(header, std::align_val_t(16));
}

void* FailingAllocator::allocate(unsigned int size) {
    if (++calls == failAt) return nullptr;
    ++live;
    // A zero-byte request still gets a real, non-null block.
    return std::malloc(size ? size : 1);
}

void FailingAllocator::free(void* p) {
    if (p) --live;
    std::free(p);
}

void LibraryTest::SetUp() {
    m_memory = NURA::Common::SharedPtr<CountingMemoryCallback>(new CountingMemoryCallback());
    NURA::Common::Interface::initLibrary(m_memory);
}

void LibraryTest::TearDown() {
    // closeLibrary runs first so the library has returned everything before the counters are read.
    NURA::Common::Interface::closeLibrary();
    EXPECT_EQ(NURA::Common::Interface::getInitCount(), 0u) << "test left the library initialised";
    EXPECT_EQ(m_memory->bytesInUse(), 0u) << "bytes not given back to the host";
    EXPECT_EQ(m_memory->blocksInUse(), 0u) << "blocks not given back to the host";
    m_memory.reset();
}

LogRecorder::LogRecorder(unsigned int mask) : m_mask(mask) {
    NURA::Common::Library::getLogManager()->registerLogDispatcher(mask, this, false);
}

LogRecorder::~LogRecorder() {
    // When getLogManager gives null, removal is skipped.
    if (NURA::Common::Debug::LogManager* manager = NURA::Common::Library::getLogManager())
        manager->removeLogDispatcher(m_mask, this);
}

void LogRecorder::dispatchLog(const NURA::Common::Debug::LogEntry& entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(std::string(NURA::Common::Debug::getLogTypeLabel(entry.type)) + "|" + entry.message.str() +
                        "|" + entry.function.str() + "|" + entry.file.str());
    m_messages.push_back(entry.message.str());
}

std::vector<std::string> LogRecorder::entries() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries;
}

std::vector<std::string> LogRecorder::messages() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
}

bool LogRecorder::contains(const std::string& text, bool prefix) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const std::string& m : m_messages)
        if (prefix ? m.compare(0, text.size(), text) == 0 : m == text) return true;
    return false;
}

void LogRecorder::clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
    m_messages.clear();
}

std::string scratchDirectory(const std::string& name) {
    const char* base = std::getenv("NURA_TEST_TMP");
    // ctest runs each test case as a process of its own, several at once: a directory per case
    // keeps them from clearing each other's files.
    std::string leaf = "nura-" + name;
    // For name "db" in test Suite.Case this gives "nura-db-Suite.Case".
    if (const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info())
        leaf += std::string("-") + test->test_suite_name() + "." + test->name();
    for (char& c : leaf)
        if (c == '/') c = '_';  // parameterised names
    std::filesystem::path dir =
        std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) / leaf;
    std::error_code ec;
    // Leftovers of an earlier run are removed first; the error code keeps a missing directory from
    // throwing.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir.string();
}

}  // namespace nuratest
