// Log manager and reporters: filtering by mask and dispatch by type bit.
#include <nura/common/debug/log.h>
#include <nura/common/library.h>
#include <nura/common/spinlock.h>

#include <cstring>

namespace NURA { namespace Common { namespace Debug {

// Matches one type value at a time, so a combined mask such as DbgMsg | Error, or any value not
// listed, gets "UNKNOWN".
const char* getLogTypeLabel(unsigned int type) {
    switch (type) {
    case DbgMsg: return "DbgMsg";
    case DbgErr: return "DbgErr";
    case Message: return "Message";
    case Warning: return "Warning";
    case Error: return "Error";
    default: return "UNKNOWN";
    }
}

LogDispatcher::~LogDispatcher() = default;

LogReporter::LogReporter(const BasicString<char>& name, LogManager* manager) : m_name(name), m_manager(manager) {}
LogReporter::~LogReporter() = default;

void LogReporter::reportLog(LogType type, const BasicString<char>& message, const BasicString<char>& function,
                            const BasicString<char>& file, unsigned int line) const {
    // Any bit of type that is also in the reporter's log mask lets the entry through. A reporter
    // built without a manager drops everything. The reporter's own name goes into the entry as its
    // source.
    if ((type & getLogMask()) == 0 || !m_manager) return;
    LogEntry entry{type, message, m_name, function, file, line};
    m_manager->dispatch(entry);
}

// type may hold several bits; all of them are set or cleared together, and bits outside type stay
// as they were. Relaxed ordering updates the mask word atomically without ordering it against
// other memory.
void LogReporter::enableLogType(LogType type, bool enable) {
    if (enable)
        m_logMask.fetch_or(type, std::memory_order_relaxed);
    else
        m_logMask.fetch_and(~static_cast<unsigned int>(type), std::memory_order_relaxed);
}

// Same bit rule as enableLogType, applied to the assert mask.
void LogReporter::enableAssertType(LogType type, bool enable) {
    if (enable)
        m_assertMask.fetch_or(type, std::memory_order_relaxed);
    else
        m_assertMask.fetch_and(~static_cast<unsigned int>(type), std::memory_order_relaxed);
}

// One dispatcher list per type bit, indexed 0 to 4, which is why every loop over them stops at bit
// 5.
LogManager::LogManager()
    : m_ownReporter(nullptr),
      m_reporters(std::less<BasicString<char>>(),
                  Memory::STLAllocator<std::pair<const BasicString<char>, LogReporter*>>(getAllocator())),
      m_dispatchers{Container::List<LogDispatcher*>(Memory::STLAllocator<LogDispatcher*>(getAllocator())),
                    Container::List<LogDispatcher*>(Memory::STLAllocator<LogDispatcher*>(getAllocator())),
                    Container::List<LogDispatcher*>(Memory::STLAllocator<LogDispatcher*>(getAllocator())),
                    Container::List<LogDispatcher*>(Memory::STLAllocator<LogDispatcher*>(getAllocator())),
                    Container::List<LogDispatcher*>(Memory::STLAllocator<LogDispatcher*>(getAllocator()))} {
    // The manager's own reporter is kept outside m_reporters, so getLogReporter cannot find it and
    // the global mask setters never change its masks.
    m_ownReporter = new (getAllocator()) LogReporter("LogManager", this);
}

// Every reporter in the table and the manager's own one are deleted here; dispatchers in the lists
// are not, so whoever registered them keeps them.
LogManager::~LogManager() {
    for (auto& entry : m_reporters) delete entry.second;
    m_reporters.clear();
    delete m_ownReporter;
}

// The reporter table and the dispatcher lists change under the lock that dispatch
// holds, so hosts may configure logging while other threads log.
LogReporter* LogManager::createLogReporter(const BasicString<char>& name) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    // A name already taken yields nullptr rather than a second reporter, so callers must check the
    // result.
    if (m_reporters.count(name)) return nullptr;
    LogReporter* reporter = new (getAllocator()) LogReporter(name, this);
    // If inserting throws, the new reporter is freed before the exception goes on, so nothing
    // leaks.
    try {
        m_reporters.emplace(name, reporter);
    } catch (...) {
        delete reporter;
        throw;
    }
    return reporter;
}

LogReporter* LogManager::getLogReporter(const BasicString<char>& name) const {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    auto it = m_reporters.find(name);
    return it == m_reporters.end() ? nullptr : it->second;
}

void LogManager::deleteLogReporter(LogReporter* reporter) {
    if (!reporter) return;
    ScopedLock<Platform::CriticalSection> hold(m_section);
    auto it = m_reporters.find(reporter->getName());
    // Only the exact pointer stored under that name is erased and deleted; a reporter of another
    // manager, or m_ownReporter, is left untouched.
    if (it == m_reporters.end() || it->second != reporter) return;
    m_reporters.erase(it);
    delete reporter;
}

// Replaces the whole mask of every reporter now in the table; reporters created later are not
// affected.
void LogManager::setGlobalLogTypes(unsigned int mask) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    for (auto& entry : m_reporters) entry.second->setLogMask(mask);
}
void LogManager::setGlobalAssertTypes(unsigned int mask) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    for (auto& entry : m_reporters) entry.second->setAssertMask(mask);
}
void LogManager::enableGlobalLogType(LogType type, bool enable) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    for (auto& entry : m_reporters) entry.second->enableLogType(type, enable);
}
void LogManager::enableGlobalAssertType(LogType type, bool enable) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    for (auto& entry : m_reporters) entry.second->enableAssertType(type, enable);
}

// A dispatcher is not called once removeLogDispatcher has returned.
void LogManager::registerLogDispatcher(unsigned int mask, LogDispatcher* dispatcher, bool exclusive) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    // Bits of mask above bit 4 are ignored. With exclusive, only the lists of the bits in mask are
    // emptied first: mask 0b101 clears lists 0 and 2 and leaves 1, 3 and 4 as they were.
    for (unsigned int bit = 0; bit < 5; ++bit) {
        if (!(mask & (1u << bit))) continue;
        if (exclusive) m_dispatchers[bit].clear();
        // Registering the same dispatcher twice for a bit puts it in that list twice, so it
        // receives each entry twice.
        m_dispatchers[bit].push_back(dispatcher);
    }
}

void LogManager::removeLogDispatcher(unsigned int mask, LogDispatcher* dispatcher) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    for (unsigned int bit = 0; bit < 5; ++bit)
        if (mask & (1u << bit)) m_dispatchers[bit].remove(dispatcher);
}

void LogManager::dispatch(const LogEntry& entry) {
    ScopedLock<Platform::CriticalSection> hold(m_section);
    // An entry whose type has several bits reaches a dispatcher registered for two of them once
    // per bit. Every dispatcher runs with m_section held.
    for (unsigned int bit = 0; bit < 5; ++bit) {
        if (!(entry.type & (1u << bit))) continue;
        for (LogDispatcher* dispatcher : m_dispatchers[bit]) dispatcher->dispatchLog(entry);
    }
}

// False when the library has no reporter; otherwise any bit shared by type and the reporter's log
// mask counts.
bool isLogged(LogType type) {
    const LogReporter* reporter = Library::getLogReporter();
    return reporter && (reporter->getLogMask() & type) != 0;
}

// Shortens a source path for log entries: "/src/nura/common/debug/log.cpp" starts at the "common/"
// that begins a component and gives "common/debug/log". A path without such a component is kept
// whole, and only the last component loses its last extension, so "a.b/c" stays as is and
// "x/y.tar.gz" gives "x/y.tar".
BasicString<char> sourceName(const char* path) {
    if (!path) return BasicString<char>();
    const char* start = path;
    // The scan runs to the end of the string, so a later "common/" component wins over an earlier
    // one.
    for (const char* p = path; *p; ++p)
        if ((p == path || p[-1] == '/' || p[-1] == '\\') && std::strncmp(p, "common/", 7) == 0) start = p;
    const char* end = start + std::strlen(start);
    for (const char* p = end; p != start; --p) {
        if (p[-1] == '.') {
            end = p - 1;
            break;
        }
        if (p[-1] == '/' || p[-1] == '\\') break;
    }
    return BasicString<char>(start, static_cast<std::size_t>(end - start));
}

// A null function becomes an empty string; sourceName and reportLog run only when the library has
// a reporter.
void log(LogType type, const BasicString<char>& message, const char* function, const char* path, unsigned int line) {
    if (const LogReporter* reporter = Library::getLogReporter())
        reporter->reportLog(type, message, function ? function : "", sourceName(path), line);
}

}}}  // namespace NURA::Common::Debug
