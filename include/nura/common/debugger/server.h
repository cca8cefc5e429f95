#pragma once
// Server: the process-wide remote debugging server a host embeds. The host
// creates it, registers its modules and starts it on an address of its choice;
// the server thread ("Debugger server Thread") runs the network loop, accepts
// debugger clients over TCP and handles their messages. Host threads and the
// server thread meet at one recursive server lock.
//
// Lock order everywhere: breakpoint/break-area lock, then the server lock, then a
// module's lock. The server thread never waits in a socket call longer than the
// wait time and never blocks on a slow client: sends are queued and written when
// the socket takes them. A host thread's send, and a stop, end the current wait at
// once. No operation throws: failures, a refused allocation included, are
// answered with null or false (and a log entry where one is described).
//
// Limits that protect the host from a misbehaving client (settable at any time;
// each refusal ends only that client's connection and logs a Message entry):
// - a frame announcing more than getMaxFrameLength() payload bytes (default
//   16 MiB) ends that client's connection before any memory is reserved for it;
// - a client whose queued messages would hold more than getMaxQueuedBytes()
//   (default 64 MiB; each message counted with its frame and what its stream and
//   queue node cost, TCPConnectionLayer::QUEUED_MESSAGE_COST) because it stopped
//   reading is disconnected; before that, while its queue holds more than 1 MiB,
//   its requests are no longer read (back-pressure), so a client that asks
//   without reading makes the server hold about 1 MiB for it, not the limit;
// - remote calls wait in a queue bounded in calls and bytes and shared fairly
//   between clients (rpchelper.h).
// What a client made the server hold is freed when it leaves (its queued calls
// and answers included), and MEMORY_RELEASE_DELAY_MS later the server thread
// gives the allocators' unused memory back (releaseUnusedMemory), so the host's
// footprint returns near where it was. The same happens when remote calls whose
// arguments held RPCHelper::RELEASE_AFTER_BYTES or more are done and none waits.
// - partly received frames of all clients together hold at most
//   getMaxPendingFrameBytes() (default 64 MiB): the client whose bytes would
//   pass it is disconnected;
// - a client whose frame (or frame header) gets no further byte for
//   getFrameProgressTimeout() milliseconds (default 10 s) is disconnected; a
//   client idle between frames is not;
// - a client that sends more than getMaxIgnoredMessagesPerSecond() empty frames
//   or messages without a handler within a second (default 10,000), and nothing
//   else, is disconnected;
// - computer and user names longer than MAX_CLIENT_NAME_LENGTH characters are
//   refused at identification, so no answer that names a client grows large.
// - at most getMaxConnections() clients at once (default 1024, fewer when the
//   process may open fewer descriptors): a connection beyond them is told so
//   (RequestRefused) and closed, with a Message entry;
// - per client: getMaxClientInstances() client-only instances in each module it
//   is attached to, getMaxClientStreams() network streams, its own share of the
//   remote call queue (RPCHelper::setClientLimits) and conditions of at most
//   getMaxConditionBytes(); each refusal answers with a text.
//
// Who may attach: by default anyone who reaches the port, as version 4 clients
// expect. A host that sets an access token (setAccessToken) serves nothing but
// the handshake and Authenticate before a client gave it; other requests are
// refused with a text, and a wrong token or a few refused requests end the
// connection. Protected mode (on by default) refuses peers other than loopback
// while the server listens on an address other than loopback without a token;
// setProtectedMode(false) serves them as before. Each refusal is logged with the
// peer's address. A wrong token is answered only after
// AUTHENTICATION_FAILURE_DELAY_MS, on that connection alone, which then closes:
// the guesser pays, nobody else. While a token is set, a connection that has not
// authenticated within getAuthenticationTimeout() is told so and closed, and when
// the server is full the oldest connection that has not authenticated is closed
// to admit a new one, so such connections never keep authenticated clients out.
// Every turn of the loop reads at most a few KiB per connection and serves the
// writable sockets too, so a flooding client cannot hold back the others. When
// the process runs out of descriptors, the server stops accepting for
// ACCEPT_PAUSE_MS at a time (logged once) and keeps serving its clients.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/debugger/idslottable.h>
#include <nura/common/debugger/module.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/network/sockets.h>
#include <nura/common/platform/mutex.h>
#include <nura/common/platform/plainmutex.h>
#include <nura/common/platform/time.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/threading/thread.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Network { namespace Message {
class Dispatcher;
class MessageHandler;
class MessageReader;
}}  // namespace Network::Message
namespace Reflection {
namespace Datatype {
class DatatypeBase;
}
namespace Function {
class FunctionRegistrar;
}
}  // namespace Reflection
namespace Debugger {

class AccessControl;
class ClientInfo;
class ConnectionLayer;
class Module;
class BreakpointInstance;
class ObjectInstance;
class NetworkStream;
namespace Detail {
class BreakControl;
class ServerAccess;
class StreamRegistry;
}  // namespace Detail

class NURA_API Server : public Threading::Threaded {
public:
    // Limits and defaults: const with one definition in the library, so that users may
    // bind them by reference (see export.h).
    static const std::uint32_t DEFAULT_MAX_FRAME_LENGTH = 16u * 1024u * 1024u;
    static const std::uint64_t DEFAULT_MAX_QUEUED_BYTES = 64ull * 1024u * 1024u;
    static const std::int64_t MEMORY_RELEASE_DELAY_MS = 250;
    static const std::uint64_t DEFAULT_MAX_PENDING_FRAME_BYTES = 64ull * 1024u * 1024u;
    static const unsigned int DEFAULT_FRAME_PROGRESS_TIMEOUT_MS = 10000;
    static const std::uint32_t DEFAULT_MAX_IGNORED_MESSAGES_PER_SECOND = 10000;
    static const std::uint32_t MAX_CLIENT_NAME_LENGTH = 256;
    static const unsigned int ACCEPT_PAUSE_MS = 100;
    static const std::uint32_t DEFAULT_MAX_CONNECTIONS = 1024;
    // Descriptors the default connection limit leaves to the rest of the process.
    static const std::uint32_t RESERVED_DESCRIPTORS = 64;
    static const std::uint32_t DEFAULT_MAX_CLIENT_INSTANCES = 10000;
    static const std::uint32_t DEFAULT_MAX_CLIENT_STREAMS = 1024;
    static const std::uint32_t DEFAULT_MAX_CONDITION_BYTES = 64u * 1024u;
    // Requests refused for want of authentication before the connection ends.
    static const unsigned int MAX_REFUSED_REQUESTS = 3;
    // Access tokens: the shortest one setAccessToken takes, how long a connection
    // may take to authenticate, and how long a wrong token's answer is held back.
    static const std::size_t MIN_ACCESS_TOKEN_LENGTH = 16;
    static const unsigned int DEFAULT_AUTHENTICATION_TIMEOUT_MS = 5000;
    static const unsigned int AUTHENTICATION_FAILURE_DELAY_MS = 1000;

    // Creates the one server (a second call while it exists does nothing). The
    // server takes its memory from `allocator`; `waitTime` is the longest time one
    // turn of the network loop waits for socket activity.
    static void createInstance(const SharedPtr<Memory::Allocator>& allocator,
                               Platform::BasicMilliSeconds<unsigned int> waitTime);
    // Stops a running server, then deletes it with its modules.
    static void destroyInstance();
    static Server* getInstance();
    // Starts the network loop on its own thread, listening at `address`.
    static bool runAsync(const Network::Sockets::HostAddress& address);
    // Stops the network loop and waits for the thread. The loop notices within
    // about one wait time; clients are disconnected and modules deleted (module
    // pointers the host holds are no longer valid afterwards).
    static bool exitAsync();
    static Platform::BasicMilliSeconds<unsigned int> getSystemTime();

    // Takes ownership on success; false for null or an identifier that is taken.
    bool registerMessageHandler(Network::Message::MessageHandler* handler);
    Platform::BasicMilliSeconds<unsigned int> getWaitTime() const { return m_waitTime; }
    // Stores the host's game time without the server lock (the game thread calls it
    // every frame and never waits for the server thread); waits while a break area
    // is held.
    void setGameTime(Platform::BasicMilliSeconds<unsigned int> time);
    Platform::BasicMilliSeconds<unsigned int> getGameTime() const { return m_gameTime.load(); }
    // A breakpoint holds a host thread.
    bool isBreakpointHolding() const;
    // A pending step, a held thread or a client's BreakflagClient: something that
    // may stop a passage in any module with a client. While it is clear, a passage
    // with nothing armed on its own path is recorded without the breakpoint lock or
    // the server lock (objectmodel.h).
    bool isStopArmed() const;

    // Modules: registration, removal and lookup (see module.h).
    Module* createModule(const BasicString<char>& name, unsigned int version, unsigned int historyLength);
    // Detaches the module's client (letting a host thread held in the module go)
    // and removes the module. A host thread still inside one of its breakpoints
    // keeps the module alive until it leaves; a caller that holds no debugger lock
    // and is not the server thread waits for that thread (and only for it).
    bool destroyModule(Module*& module);
    bool getModule(Module*& out, unsigned int moduleID);
    bool getModule(Module*& out, const BasicString<char>& name, unsigned int version);

    // The limits described above. A changed frame limit applies to frames whose
    // header arrives afterwards.
    void setMaxFrameLength(std::uint32_t bytes) { m_maxFrameLength = bytes; }
    std::uint32_t getMaxFrameLength() const { return m_maxFrameLength.load(); }
    void setMaxQueuedBytes(std::uint64_t bytes) { m_maxQueuedBytes = bytes; }
    std::uint64_t getMaxQueuedBytes() const { return m_maxQueuedBytes.load(); }
    void setMaxPendingFrameBytes(std::uint64_t bytes) { m_maxPendingFrameBytes = bytes; }
    std::uint64_t getMaxPendingFrameBytes() const { return m_maxPendingFrameBytes.load(); }
    // 0: a stalled frame is never given up.
    void setFrameProgressTimeout(unsigned int milliseconds) { m_frameProgressTimeout = milliseconds; }
    unsigned int getFrameProgressTimeout() const { return m_frameProgressTimeout.load(); }
    // 0: no limit.
    void setMaxIgnoredMessagesPerSecond(std::uint32_t count) { m_maxIgnoredMessages = count; }
    std::uint32_t getMaxIgnoredMessagesPerSecond() const { return m_maxIgnoredMessages.load(); }

    // The access token a client must give (Authenticate) before anything but the
    // handshake is served; empty (the default) for none. Compared in constant time.
    // A token shorter than MIN_ACCESS_TOKEN_LENGTH bytes or of blanks only is
    // refused: false, an Error entry, and the server keeps the token it had (with
    // none, protected mode still keeps remote peers out). A change ends the
    // connections of clients that have not authenticated (they are told why);
    // clients authenticated before stay authenticated.
    bool setAccessToken(const BasicString<char>& token);
    bool hasAccessToken() const;
    // Protected mode, on by default: while no token is set and the server listens
    // on an address other than loopback, a peer other than loopback is told why
    // it is refused (and how to set a token or turn protection off) and
    // disconnected. false serves every peer as before; a host that turns it off
    // exposes the game's memory to anyone who reaches the port.
    void setProtectedMode(bool on);
    bool isProtectedMode() const;
    // The connection limit (0: the default) and the per-client caps described above.
    void setMaxConnections(std::uint32_t count) { m_maxConnections = count ? count : defaultMaxConnections(); }
    std::uint32_t getMaxConnections() const { return m_maxConnections.load(); }
    void setMaxClientInstances(std::uint32_t count) { m_maxClientInstances = count; }
    std::uint32_t getMaxClientInstances() const { return m_maxClientInstances.load(); }
    void setMaxClientStreams(std::uint32_t count) { m_maxClientStreams = count; }
    std::uint32_t getMaxClientStreams() const { return m_maxClientStreams.load(); }
    void setMaxConditionBytes(std::uint32_t bytes) { m_maxConditionBytes = bytes; }
    std::uint32_t getMaxConditionBytes() const { return m_maxConditionBytes.load(); }
    // DEFAULT_MAX_CONNECTIONS, or fewer when the process may not open that many
    // descriptors beside RESERVED_DESCRIPTORS.
    static std::uint32_t defaultMaxConnections();
    // While a token is set: how long a connection may take to authenticate before
    // it is told so and closed (0: no limit).
    void setAuthenticationTimeout(unsigned int milliseconds) { m_authenticationTimeout = milliseconds; }
    unsigned int getAuthenticationTimeout() const { return m_authenticationTimeout.load(); }

    // The host functions that clients may call remotely by name (modules have
    // registrars of their own, asked after this one).
    Reflection::Function::FunctionRegistrar& getFunctionRegistrar() const { return *m_functions; }
    // Marks the functions called `name` in `registrar` (the server's, a module's,
    // or a datatype's member functions) as quick, or no longer quick. While no
    // remote call is queued or running, the server thread runs a call of it in
    // place, under the server lock, and answers at once, which spares the
    // hand-over to the RPC helper's thread; otherwise it waits its turn in the
    // queue like any call, so calls still run one after another and are answered
    // in order.
    // A quick function returns within microseconds and never blocks. It may take
    // a module's lock or a lock of its own that no thread holds across a call into
    // the debugger; it takes no lock that the game thread holds while it calls
    // into the debugger (around setGameTime, a breakpoint passage or a stream
    // lookup), passes no breakpoint and reads no network stream. While it runs, the
    // server thread serves nobody: every client's requests, stream answers and
    // remote calls wait, and so does a host thread that needs the server lock (a
    // passage that may stop, module and type changes, a stream read without a
    // time limit). The game thread's per-frame calls do not wait for it:
    // setGameTime, a passage with nothing armed on its path, nextNetworkStream and
    // getNetworkStreamIDs take no server lock, and readNetworkStream waits for it
    // no longer than its time limit. On the server thread a breakpoint passage
    // cannot stop and a stream read returns nothing (both logged), so a function
    // that breaks the promise misbehaves visibly instead of stalling the server.
    // The mark covers the overloads `registrar` declares now and goes with a
    // module's registrar when the module is destroyed. False when `registrar`
    // declares no function called `name`.
    bool setQuickFunction(const Reflection::Function::FunctionRegistrar& registrar, const BasicString<char>& name,
                          bool quick = true);

    // A network stream a client registered, by its identifier; false when none.
    // The pointer is valid until the client deregisters the stream, disconnects or
    // the server stops.
    bool getNetworkStream(NetworkStream*& out, std::uint32_t streamID) const;
    // The identifiers of the registered streams called `name`, lowest first.
    Container::Vector<std::uint32_t> getNetworkStreamIDs(const BasicString<char>& name) const;
    // The stream called `name` registered first after the registration numbered
    // `after` (0: the first ever): true with its identifier, and `after` moves to
    // its registration. A host that polls for new streams every frame pays for the
    // new ones only, however many are registered.
    bool nextNetworkStream(const BasicString<char>& name, std::uint64_t& after, std::uint32_t& streamID) const;
    // A host thread's read of up to `count` bytes of stream `streamID` from
    // `position`, given up after `timeoutMs` (the wait for the server lock
    // included). Unlike a read through the pointer of getNetworkStream, the stream
    // cannot be freed between finding and reading it when its client deregisters
    // it or goes meanwhile (the read then ends with what arrived). Returns the
    // bytes read; 0 for an unknown stream, on a thread that holds the server lock
    // and when an answer of the client did not fit its request (the stream is
    // closed then; networkstream.h). Answers that come after the time is up are
    // dropped, so they never fill a later read: the stream stays usable.
    std::uint64_t readNetworkStream(std::uint32_t streamID, std::uint64_t position, void* dst, std::uint64_t count,
                                    unsigned int timeoutMs);

    // Gives the unused memory of the server's allocator, the library's shared
    // allocators and the allocator under them back (each one that is thread safe);
    // returns the bytes the free lists gave back. Walks every free list under its
    // allocator's lock, so it is for occasional calls.
    unsigned long long releaseUnusedMemory();

    // The address the server listens at while it runs (the port the system chose
    // when runAsync was given port 0); false when it does not listen.
    bool getListeningAddress(Network::Sockets::HostAddress& address) const;

    // The debugger's locks: the breakpoint lock (held for a whole breakpoint
    // passage) and the break-area lock (objectmodel.h) come before the server lock.
    Platform::Mutex& getBreakpointMutex() const NURA_RETURN_CAPABILITY(m_breakpointMutex) { return m_breakpointMutex; }
    Platform::Mutex& getBreakAreaMutex() NURA_RETURN_CAPABILITY(m_breakAreaMutex) { return m_breakAreaMutex; }
    Platform::Mutex& getServerMutex() const NURA_RETURN_CAPABILITY(m_serverMutex) { return m_serverMutex; }
    // Server lock held: lets the held host thread go (at once on the server
    // thread, else at its next turn). `module` non-null: only a thread held in it.
    void releaseHeldThread(const Module* module = nullptr) NURA_REQUIRES(m_serverMutex);

    // The thread body: the network loop, then the teardown.
    int run() override;

    ~Server() override;

private:
    // The connection layer's, the handlers' and the object model's side of the
    // server, reached through Detail::ServerAccess (common/debugger/server/serveraccess.h);
    // hosts do not call it.
    friend class Detail::ServerAccess;

    // Queues a payload for a client. On true the server owns the payload; on false
    // the caller keeps (and deletes) it. `moreFollow`: the caller sends more to
    // the client right after, so the payload waits to leave with them.
    bool sendMessage(std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false);
    bool addClient(std::uint32_t clientID, const Network::Sockets::HostAddress& peer = {});
    // A new connection from `peer` (server thread): true to serve it; false with
    // the text the peer is told before it is disconnected.
    bool admitConnection(Network::Sockets::HostAddress& peer, BasicString<char>& refusal);
    // Whether a client's request of `messageID` may be handled; one refused for
    // want of authentication is answered here. The caller holds the server lock.
    bool admitRequest(std::uint32_t messageID, std::uint32_t clientID) NURA_REQUIRES(m_serverMutex);
    // queueMessage, findClient and findModule are sendMessage, getClientInfo and
    // getModule for a caller that holds the server lock (the handlers).
    bool queueMessage(std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false)
        NURA_REQUIRES(m_serverMutex);
    ClientInfo* findClient(std::uint32_t clientID) const NURA_REQUIRES(m_serverMutex);
    bool findModule(Module*& out, unsigned int moduleID) NURA_REQUIRES(m_serverMutex);
    // Sends what is queued for the client, then ends its connection; its further
    // requests are dropped meanwhile.
    bool closeClient(std::uint32_t clientID);
    AccessControl& getAccessControl() { return *m_access; }
    bool setClientInfo(std::uint32_t protocolVersion, std::uint32_t clientID, const BasicString<char>& name,
                       const BasicString<char>& user);
    // Forgets a client whose connection ends: detaches it from its modules.
    bool disconnectClient(std::uint32_t clientID);
    // Has the server thread give the allocators' unused memory back
    // MEMORY_RELEASE_DELAY_MS from now (once for a burst of requests).
    void scheduleMemoryRelease() NURA_REQUIRES(m_serverMutex);
    // Hands one complete message of a client to its handler. False when the
    // message was dropped.
    bool dispatchMessage(IO::Stream* payload, std::uint32_t clientID);
    // The same for a message whose identifier the caller has read (`reader`
    // stands after it) and found `handler` for, holding the server lock.
    bool dispatchMessage(std::uint32_t messageID, Network::Message::MessageHandler& handler,
                         Network::Message::MessageReader& reader, std::uint32_t clientID) NURA_REQUIRES(m_serverMutex);
    // The record of a connected client, null when the connection is unknown.
    ClientInfo* getClientInfo(std::uint32_t clientID) const;
    std::size_t getClientCount() const;
    Network::Message::Dispatcher* getDispatcher() const { return m_dispatcher.get(); }
    // Holding a host thread at a breakpoint, steps and continues.
    Detail::BreakControl& getBreakControl() const { return *m_breakControl; }

    // A host thread's breakpoint passage (server lock held): it uses `module` and
    // `type` until endPassage, across the hold.
    void beginPassage(Module* module, ObjectType* type) NURA_REQUIRES(m_serverMutex);
    // Deletes what was destroyed while the passage used it, and wakes the threads
    // that wait for the passage to end.
    void endPassage() NURA_REQUIRES(m_serverMutex);
    // A type being destroyed (server lock held): true when the current passage
    // stands on it, and the server deletes it at the passage's end.
    bool retireType(ObjectType* type) NURA_REQUIRES(m_serverMutex);
    // Makes and enters a network stream of a client; false when the client is
    // unknown or the identifier is taken.
    bool registerNetworkStream(std::uint32_t streamID, const BasicString<char>& name, std::uint32_t length,
                               std::uint32_t clientID);
    // Frees a stream of that client; false when it has no stream of that identifier.
    bool deregisterNetworkStream(std::uint32_t streamID, std::uint32_t clientID);
    // Finds the function a remote call names: first in the server's registrar, then
    // in each module's in module order, then "<datatype>::<member>" among the
    // member functions of the registered datatypes (`object` is then the datatype
    // whose value the call works on). `quick` says whether the host marked the
    // function quick. False when no bound function has that name.
    bool resolveRemoteFunction(const BasicString<char>& name, Reflection::Function::FunctionID& function,
                               std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar,
                               const Reflection::Datatype::DatatypeBase*& object, bool& quick) const;
    bool findRemoteFunction(const BasicString<char>& name, Reflection::Function::FunctionID& function,
                            std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar,
                            const Reflection::Datatype::DatatypeBase*& object) const NURA_REQUIRES(m_serverMutex);

    Server(Platform::BasicMilliSeconds<unsigned int> waitTime);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool start(const Network::Sockets::HostAddress& address);
    Module* makeModule(const BasicString<char>& name, unsigned int version, unsigned int historyLength)
        NURA_REQUIRES(m_serverMutex);
    bool registerDefaultHandlers();
    // Disconnects every client, deletes the connection layer and the dispatcher.
    void dropNetwork();
    void removeAllClients() NURA_REQUIRES(m_serverMutex);
    // Detaches a client from its modules and deletes its record.
    void forgetClient(ClientInfo* client) NURA_REQUIRES(m_serverMutex);
    // dropNetwork, then deletes every module.
    void teardown();

    // Set up and torn down under the server lock while the network loop does not
    // run; the loop reads them without it, so they are not GUARDED_BY.
    Network::Sockets::HostAddress m_hostAddress;
    Memory::OwnedPtr<ConnectionLayer> m_connectionLayer;
    Memory::OwnedPtr<Network::Message::Dispatcher> m_dispatcher;
    Platform::BasicMilliSeconds<unsigned int> m_waitTime;
    std::atomic<unsigned int> m_gameTime{0};
    std::atomic<bool> m_running{true};
    // Lock order, checked by Clang: breakpoint and break-area locks, this lock, a
    // module's lock.
    mutable Platform::Mutex m_serverMutex NURA_ACQUIRED_BEFORE(Module::m_mutex);
    Container::List<ClientInfo*> m_clients NURA_GUARDED_BY(m_serverMutex);
    IdSlotTable<Module*> m_modules NURA_GUARDED_BY(m_serverMutex);
    // Shared with queued remote calls, which may outlive a change of the table.
    std::shared_ptr<Reflection::Function::FunctionRegistrar> m_functions;
    // The functions marked quick (setQuickFunction); a handful, searched in turn.
    struct QuickFunction {
        const Reflection::Function::FunctionRegistrar* registrar;
        Reflection::Function::FunctionID function;
    };
    Container::Vector<QuickFunction> m_quickFunctions NURA_GUARDED_BY(m_serverMutex);
    Memory::OwnedPtr<Detail::StreamRegistry> m_streams;
    Memory::OwnedPtr<Detail::BreakControl> m_breakControl;
    // Held by a host thread while it works inside a break area.
    Platform::Mutex m_breakAreaMutex NURA_ACQUIRED_BEFORE(m_serverMutex);
    mutable Platform::Mutex m_breakpointMutex NURA_ACQUIRED_BEFORE(m_serverMutex);
    // The breakpoint passage under way and what was destroyed under its feet.
    Module* m_passageModule NURA_GUARDED_BY(m_serverMutex) = nullptr;
    ObjectType* m_passageType NURA_GUARDED_BY(m_serverMutex) = nullptr;
    Memory::OwnedPtr<Module> m_retiredModule NURA_GUARDED_BY(m_serverMutex);
    Memory::OwnedPtr<ObjectType> m_retiredType NURA_GUARDED_BY(m_serverMutex);
    Platform::PlainMutex m_passageLock NURA_ACQUIRED_AFTER(m_serverMutex);
    std::condition_variable m_passageEnded;
    std::uint64_t m_passagesEnded NURA_GUARDED_BY(m_passageLock) = 0;
    std::atomic<std::uint32_t> m_maxFrameLength{DEFAULT_MAX_FRAME_LENGTH};
    std::atomic<std::uint64_t> m_maxQueuedBytes{DEFAULT_MAX_QUEUED_BYTES};
    std::atomic<std::uint64_t> m_maxPendingFrameBytes{DEFAULT_MAX_PENDING_FRAME_BYTES};
    std::atomic<unsigned int> m_frameProgressTimeout{DEFAULT_FRAME_PROGRESS_TIMEOUT_MS};
    std::atomic<std::uint32_t> m_maxIgnoredMessages{DEFAULT_MAX_IGNORED_MESSAGES_PER_SECOND};
    std::atomic<std::uint32_t> m_maxConnections{defaultMaxConnections()};
    std::atomic<std::uint32_t> m_maxClientInstances{DEFAULT_MAX_CLIENT_INSTANCES};
    std::atomic<std::uint32_t> m_maxClientStreams{DEFAULT_MAX_CLIENT_STREAMS};
    std::atomic<std::uint32_t> m_maxConditionBytes{DEFAULT_MAX_CONDITION_BYTES};
    std::atomic<unsigned int> m_authenticationTimeout{DEFAULT_AUTHENTICATION_TIMEOUT_MS};
    Memory::OwnedPtr<AccessControl> m_access;
    // When the server thread next gives memory back (steady milliseconds; 0: not
    // due). Guarded by the server lock.
    std::int64_t m_memoryReleaseAt NURA_GUARDED_BY(m_serverMutex) = 0;
};

}  // namespace Debugger
}}  // namespace NURA::Common
