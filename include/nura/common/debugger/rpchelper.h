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
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/threading/thread.h>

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
    // Calls waiting at most; a client that queues more while a slow call runs has
    // the surplus dropped (with a log entry) instead of growing memory without end.
    static constexpr std::size_t MaxQueuedCalls = 16384;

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
    // first item is the value it is called on.
    bool addCall(const BasicString<char>& name, Reflection::Function::FunctionID function,
                 const std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar, std::uint32_t clientID,
                 IO::Stream* arguments, const Reflection::Datatype::DatatypeBase* object = nullptr);
    // Calls queued and not yet taken by the thread.
    std::size_t getQueuedCount() const;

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
    };

    explicit RPCHelper(Server* server);
    RPCHelper(const RPCHelper&) = delete;
    RPCHelper& operator=(const RPCHelper&) = delete;

    void execute(Call& call);
    void dropQueue();

    Server* m_server;
    Container::List<Call> m_queue;
    bool m_running = true;
    mutable std::mutex m_queueMutex;
    std::condition_variable m_work;
};

}  // namespace Debugger
}}  // namespace NURA::Common
