#pragma once
// Logging: named reporters filter entries by a mask of log types and hand them to
// the dispatchers the host registered for each type. The library's own reporter
// is "Common" (Library::getLogReporter()).
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/idwrapper.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/platform/criticalsection.h>

#include <atomic>

namespace NURA { namespace Common { namespace Debug {

enum LogType : unsigned int {
    DbgMsg = 1,
    DbgErr = 2,
    Message = 4,
    Warning = 8,
    Error = 16,
};

// "DbgMsg", "DbgErr", "Message", "Warning", "Error", or "UNKNOWN" for anything else.
NURA_API const char* getLogTypeLabel(unsigned int type);

struct LogEntry {
    LogType type;
    BasicString<char> message;
    BasicString<char> reporter;
    BasicString<char> function;
    BasicString<char> file;
    unsigned int line;
};

// Implemented by the host; the manager never deletes dispatchers.
class NURA_API LogDispatcher {
public:
    virtual ~LogDispatcher();
    virtual void dispatchLog(const LogEntry& entry) = 0;
};

class LogManager;

class NURA_API LogReporter : public Memory::MemoryManaged {
public:
    void reportLog(LogType type, const BasicString<char>& message, const BasicString<char>& function,
                   const BasicString<char>& file, unsigned int line) const;
    void enableLogType(LogType type, bool enable);
    void enableAssertType(LogType type, bool enable);
    // The masks may change while other threads log (a host's console, say).
    void setLogMask(unsigned int mask) { m_logMask.store(mask, std::memory_order_relaxed); }
    void setAssertMask(unsigned int mask) { m_assertMask.store(mask, std::memory_order_relaxed); }
    unsigned int getLogMask() const { return m_logMask.load(std::memory_order_relaxed); }
    unsigned int getAssertMask() const { return m_assertMask.load(std::memory_order_relaxed); }
    const BasicString<char>& getName() const { return m_name; }
    LogManager* getLogManager() const { return m_manager; }

private:
    friend class LogManager;
    LogReporter(const BasicString<char>& name, LogManager* manager);
    ~LogReporter() override;

    std::atomic<unsigned int> m_logMask{255};
    std::atomic<unsigned int> m_assertMask{0};
    BasicString<char> m_name;
    LogManager* m_manager;
};

class NURA_API LogManager : public Singleton<LogManager>, public Memory::MemoryManaged {
public:
    LogManager();
    ~LogManager() override;
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    // Null when a reporter of that name exists already.
    LogReporter* createLogReporter(const BasicString<char>& name);
    LogReporter* getLogReporter(const BasicString<char>& name) const;
    // Frees the reporter if its name is in the table; otherwise does nothing.
    void deleteLogReporter(LogReporter* reporter);

    void setGlobalLogTypes(unsigned int mask);
    void setGlobalAssertTypes(unsigned int mask);
    void enableGlobalLogType(LogType type, bool enable);
    void enableGlobalAssertType(LogType type, bool enable);

    // For each type bit of `mask`: when exclusive, first empties that type's list;
    // then appends the dispatcher.
    void registerLogDispatcher(unsigned int mask, LogDispatcher* dispatcher, bool exclusive);
    // Removes every occurrence of the dispatcher from the lists of `mask`'s bits.
    // Both may be called while other threads log: once removeLogDispatcher returns,
    // no thread is inside the dispatcher for those bits, so it may be destroyed.
    void removeLogDispatcher(unsigned int mask, LogDispatcher* dispatcher);

    // The manager's own reporter "LogManager" (not in the name table).
    LogReporter* getOwnReporter() const { return m_ownReporter; }

private:
    friend class LogReporter;
    void dispatch(const LogEntry& entry);

    LogReporter* m_ownReporter;
    Container::LookUp<BasicString<char>, LogReporter*> m_reporters;
    Container::List<LogDispatcher*> m_dispatchers[5];
    mutable Platform::CriticalSection m_section{4000};
};

// ---- The library's logging entry point -------------------------------------
// Every log site of the library goes through NURA_LOG, so that an entry always
// names its type, the fully qualified function (given by the call site, because
// a helper logs in the name of the public operation it serves) and the source
// it comes from (filled in from the file the call stands in).

// True when the library reporter "Common" exists and lets entries of `type` pass,
// so a call site can skip building a text nobody reads.
NURA_API bool isLogged(LogType type);

// One entry on the library reporter; nothing while the library is closed.
// `path` is a source path; the entry names it from its last "common/" on, without
// the extension ("/src/common/io/stream.cpp" -> "common/io/stream").
NURA_API void log(LogType type, const BasicString<char>& message, const char* function, const char* path,
                  unsigned int line);

// The source name `log` makes of a path (exposed for tests).
NURA_API BasicString<char> sourceName(const char* path);

}}}  // namespace NURA::Common::Debug

// NURA_LOG(Debug::Message, "NURA::Common::Debugger::Server::runAsync", "text" + more):
// the message is built only when the entry will be reported.
#define NURA_LOG(type, function, message)                                                  \
    do {                                                                                   \
        if (::NURA::Common::Debug::isLogged(type))                                         \
            ::NURA::Common::Debug::log((type), (message), (function), __FILE__, __LINE__); \
    } while (0)
