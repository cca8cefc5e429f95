#pragma once
// RPCHelper: runs the debugger clients' remote calls one after another on a
// thread of its own ("RPCHelper Thread"), so a long call never stalls the
// server's network loop. The server queues each call it could resolve; the
// helper reads the arguments by their datatypes, calls the function and sends
// the typed result back to the client that asked.
//
// The thread sleeps while the queue is empty. The queue lock is held only to take
// calls out, never while a call runs, so queueing never waits for a call. A call
// whose arguments do not read is dropped with a log entry; a function that
// throws is logged and the helper goes on with the next call.
//
// The queue is shared fairly between clients. Each client's calls wait in order
// in a line of their own, and the helper takes one call from each client with
// calls waiting in turn, so a client with a long line never delays another's
// call by more than one call each. The queue is bounded in calls and in bytes
// (the arguments plus CallOverheadBytes per call). While the queue has room every
// call is taken; when it is full, a client's share is the limit divided among the
// clients with calls waiting: a client that already holds its share has the new
// call dropped, and a client below its share takes room from the newest calls of
// the client that holds the most. A flooding client thus loses its own calls,
// never another's. Drops are logged once per client and run of drops, with the
// count when the run ends.
//
// A call of a function the host marked quick (Server::setQuickFunction) is run
// at once on the calling thread, the server thread under the server lock, when
// no call is queued or running: that spares the wake-up of the helper thread.
// It is admitted, logged and answered as any call, and it claims the helper
// under the queue lock, so it never runs beside a call of the helper thread and
// the calls of all clients still run one at a time in the order they were taken.
//
// Everything queued for a client that leaves is dropped when it leaves, and a
// call of it that runs meanwhile is not answered, so a later connection that gets
// the same identifier never sees an answer it did not ask for.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/platform/plainmutex.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/threading/thread.h>
#include <nura/common/threadsafety.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Reflection { namespace Datatype {
class DatatypeBase;
}}  // namespace Reflection::Datatype
namespace Debugger {

class Server;

class NURA_API RPCHelper : public Threading::Threaded {
public:
    // Default limits of the queue: calls waiting at most, and bytes they may hold.
    static const std::size_t MaxQueuedCalls = 16384;  // defined in the library: see export.h
    static constexpr std::uint64_t MaxQueuedBytes = 64ull * 1024u * 1024u;
    // What one waiting call is counted for beyond its argument bytes and name: its
    // record and the argument stream's own object.
    static constexpr std::uint64_t CallOverheadBytes = 256;
    // Default limits of one client's waiting calls, whatever room the queue has.
    static constexpr std::size_t MaxClientCalls = 4096;
    static constexpr std::uint64_t MaxClientBytes = 16ull * 1024u * 1024u;
    // Once calls counted for this many bytes in all have run and no call waits, the
    // server gives the memory they used back (Server::releaseUnusedMemory).
    static constexpr std::uint64_t RELEASE_AFTER_BYTES = 1024u * 1024u;

    // Makes the one helper (a second call while it exists does nothing).
    static void createInstance(const SharedPtr<Memory::Allocator>& allocator, Server* server);
    // Stops a running thread, then deletes the helper with the calls still queued.
    static void destroyInstance();
    static RPCHelper* getInstance();
    // Starts the thread; false (with an Error log entry) when it already runs or
    // there is no helper.
    static bool runAsync();
    // Stops the thread after the call under way and waits for it; calls still
    // queued are dropped. False (with an Error log entry) without helper or thread.
    static bool exitAsync();
    static bool isRunning();

    // Queues a call of `function` in `registrar` for `clientID`; the helper owns
    // `arguments` (the argument items) from now on, also when false is returned
    // (the queue is full or out of memory).
    // With `object` the function is a member function of that datatype and the
    // first item is the value it is called on. A call refused because its client
    // holds its own limit sets `refusal` (when given) to the reason. A `quick`
    // call made by a thread that holds the server lock runs (and is answered)
    // before addCall returns when nothing is queued or running.
    bool addCall(const BasicString<char>& name, Reflection::Function::FunctionID function,
                 const std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar, std::uint32_t clientID,
                 IO::Stream* arguments, const Reflection::Datatype::DatatypeBase* object = nullptr,
                 BasicString<char>* refusal = nullptr, bool quick = false);
    // Calls queued and not yet taken by the thread, and the bytes counted for them.
    std::size_t getQueuedCount() const;
    std::size_t getQueuedCount(std::uint32_t clientID) const;
    std::uint64_t getQueuedBytes() const;
    // The queue's limits (see above); calls already waiting stay when they shrink.
    void setQueueLimits(std::size_t maxCalls, std::uint64_t maxBytes);
    // What one client's waiting calls may hold at most, in calls and bytes.
    void setClientLimits(std::size_t maxCalls, std::uint64_t maxBytes);
    // Drops every call queued for a client that left, and keeps a call of it that
    // runs now from being answered. The caller holds the server lock, under which
    // answers are sent.
    void forgetClient(std::uint32_t clientID);

    int run() override;
    ~RPCHelper() override;

private:
    struct Call {
        BasicString<char> name;
        Reflection::Function::FunctionID function;
        std::shared_ptr<Reflection::Function::FunctionRegistrar> registrar;
        std::uint32_t clientID;
        IO::Stream* arguments;
        const Reflection::Datatype::DatatypeBase* object;
        std::uint64_t bytes;  // what the call counts against the limits
    };
    // One client's waiting calls, oldest first; present while calls wait.
    struct Line {
        explicit Line(const SharedPtr<Memory::Allocator>& allocator) : calls(Memory::STLAllocator<Call>(allocator)) {}
        Container::List<Call> calls;
        std::uint64_t bytes = 0;
        // Calls of this client dropped since the first drop was logged.
        std::uint64_t dropped = 0;
    };
    using Lines = Container::LookUp<std::uint32_t, Line>;

    explicit RPCHelper(Server* server);
    RPCHelper(const RPCHelper&) = delete;
    RPCHelper& operator=(const RPCHelper&) = delete;

    // Queue lock held: makes `call` the call under way, which no other call may
    // run beside.
    void claim(const Call& call) NURA_REQUIRES(m_queueMutex);
    // Runs the claimed call, then frees the helper for the next and sends the
    // answer.
    void runClaimed(Call& call);
    // Reads the arguments, calls and builds the answer; null when there is none.
    Memory::OwnedPtr<IO::Stream> execute(Call& call);
    void dropQueue();
    // Queue lock held: makes room for `call` of a line or says why there is none
    // (null when the call fits).
    const char* admit(Lines::iterator line, const Call& call) NURA_REQUIRES(m_queueMutex);
    // Queue lock held: counts a dropped call of a line and logs the first of a run.
    void noteDropped(Line& line, std::uint32_t clientID, const BasicString<char>& name, const char* reason)
        NURA_REQUIRES(m_queueMutex);
    // Queue lock held: deletes a line, logging the drops it still counts.
    void eraseLine(Lines::iterator line) NURA_REQUIRES(m_queueMutex);
    // Queue lock held: the next call in turn, taken out of the queue.
    Call takeNext() NURA_REQUIRES(m_queueMutex);

    Server* m_server;
    Lines m_lines NURA_GUARDED_BY(m_queueMutex);
    std::size_t m_queuedCalls NURA_GUARDED_BY(m_queueMutex) = 0;
    std::uint64_t m_queuedBytes NURA_GUARDED_BY(m_queueMutex) = 0;
    std::size_t m_maxCalls NURA_GUARDED_BY(m_queueMutex) = MaxQueuedCalls;
    std::uint64_t m_maxBytes NURA_GUARDED_BY(m_queueMutex) = MaxQueuedBytes;
    std::size_t m_maxClientCalls NURA_GUARDED_BY(m_queueMutex) = MaxClientCalls;
    std::uint64_t m_maxClientBytes NURA_GUARDED_BY(m_queueMutex) = MaxClientBytes;
    // The client whose line is served next (the lowest identifier at or above it).
    std::uint32_t m_turn NURA_GUARDED_BY(m_queueMutex) = 0;
    // The client of the call that runs now (on the helper thread, or a quick call
    // on the server thread), and whether it left meanwhile.
    bool m_executing NURA_GUARDED_BY(m_queueMutex) = false;
    std::uint32_t m_executingClient NURA_GUARDED_BY(m_queueMutex) = 0;
    bool m_executingOrphaned NURA_GUARDED_BY(m_queueMutex) = false;
    // Bytes of the calls run since the memory was last given back.
    std::uint64_t m_bytesSinceRelease NURA_GUARDED_BY(m_queueMutex) = 0;
    bool m_running NURA_GUARDED_BY(m_queueMutex) = true;
    mutable Platform::PlainMutex m_queueMutex;
    std::condition_variable m_work;
};

}  // namespace Debugger
}}  // namespace NURA::Common
