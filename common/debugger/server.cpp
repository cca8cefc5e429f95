// Server: life cycle of the one instance and its thread, the client records, the
// module registry and the sends to clients.
#include <nura/common/debugger/server.h>

#include "common/debugger/connectionlayer.h"
#include "common/debugger/handlers.h"
#include "common/debugger/messages.h"
#include "common/debugger/objecthandlers.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/network/message/dispatcher.h>
#include <nura/common/reflection/reflectioninterface.h>
#include <nura/common/threading/spinlock.h>

#include <mutex>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

// Builds the qualified name for log entries by joining string literals, so
// SERVER_FUNCTION("runAsync") becomes "NURA::Common::Debugger::Server::runAsync".
#define SERVER_FUNCTION(name) "NURA::Common::Debugger::Server::" name

// The one server and its thread. Create, destroy, run and exit serialise on one
// lock so that two host threads cannot start or free the server at once.
std::atomic<Server*> g_instance{nullptr};
// Set by a successful start and cleared when exitAsync joins the thread from another thread. It is
// read and written only under the lifecycle lock, and runAsync uses it to refuse a second start.
Threading::Thread* g_thread = nullptr;

// A function-local static, so the mutex exists on first use whatever the static initialisation
// order. It is recursive because destroyInstance calls exitAsync while already holding it.
std::recursive_mutex& lifecycleLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Text for destroyModule's log entries; the caller adds the closing parenthesis.
BasicString<char> moduleText(const Module* module) {
    return "(name: " + module->getName() + ", version: " + decimal(module->getVersion()) +
           ", id: " + decimal(module->getModuleID());
}

}  // namespace

ClientInfo::~ClientInfo() = default;

// Both containers take their memory from getAllocator(). The wait time is only stored here; start
// passes it on to the connection layer.
Server::Server(Platform::BasicMilliSeconds<unsigned int> waitTime)
    : m_waitTime(waitTime),
      m_clients(Memory::STLAllocator<ClientInfo*>(getAllocator())),
      m_modules(getAllocator()) {}

// After run has torn down, this finds no clients, layer, dispatcher or modules left, so it frees
// nothing a second time.
Server::~Server() {
    // A server that never ran (or whose start failed) still owns its modules.
    teardown();
}

void Server::createInstance(const SharedPtr<Memory::Allocator>& allocator,
                            Platform::BasicMilliSeconds<unsigned int> waitTime) {
    std::lock_guard<std::recursive_mutex> guard(lifecycleLock());
    // A second call while an instance exists does nothing, and the allocator and wait time it was
    // given are ignored.
    if (g_instance.load()) return;
    // A null allocator falls back to the library's debug allocator.
    const SharedPtr<Memory::Allocator>& from = allocator ? allocator : Library::getDebugAlloc();
    // Debugger operations throw nothing: without memory there is simply no server.
    try {
        // Messages carry values of the standard datatypes: the shared registry
        // lives as long as the server.
        Reflection::ReflectionInterface::init();
        try {
            // If the constructor throws, the registry opened just above is closed before the
            // exception reaches the outer handler, so every init stays paired with a close.
            g_instance = new (from) Server(waitTime);
        } catch (...) {
            Reflection::ReflectionInterface::close();
            throw;
        }
        NURA_LOG(Debug::Message, SERVER_FUNCTION("createInstance"), "Debugger server was created");
    } catch (Exceptions::Exception* e) {
        // Only exceptions thrown as Exceptions::Exception pointers are caught here, and this
        // handler owns and frees them. If logging throws after the store, the instance stays
        // created.
        delete e;
    }
}

void Server::destroyInstance() {
    std::lock_guard<std::recursive_mutex> guard(lifecycleLock());
    Server* server = g_instance.load();
    if (!server) return;
    // A running server thread is stopped first and, when called from another thread, joined before
    // the object is freed.
    if (g_thread) exitAsync();
    // The global is cleared before the delete, so getInstance no longer hands out the object being
    // freed.
    g_instance = nullptr;
    delete server;
    // Closed only after the delete, because the server's messages use the standard datatypes until
    // then.
    Reflection::ReflectionInterface::close();
    NURA_LOG(Debug::Message, SERVER_FUNCTION("destroyInstance"), "Debugger server was destroyed");
}

// A lock-free read; the pointer stays valid only until destroyInstance.
Server* Server::getInstance() { return g_instance.load(); }

bool Server::runAsync(const Network::Sockets::HostAddress& address) {
    static const char* const function = SERVER_FUNCTION("runAsync");
    std::lock_guard<std::recursive_mutex> guard(lifecycleLock());
    if (g_thread) {
        NURA_LOG(Debug::Error, function,
                 "There is already a running debugger server: use getInstance() instead of starting a new one");
        return false;
    }
    Server* server = g_instance.load();
    if (!server) {
        NURA_LOG(Debug::Error, function,
                 "Forgot to call createInstance() before runAsync() ? Debugger Server instance missing");
        return false;
    }
    try {
        return server->start(address);
    } catch (Exceptions::Exception* e) {
        // Out of memory on the way: nothing of the start stays behind.
        delete e;
        // An exception after the thread was created (for example while logging the success) leaves
        // a running server, so success is reported and the network is kept.
        if (g_thread) return true;
        // Otherwise the dispatcher, layer or clients that the partial start created are dropped.
        server->dropNetwork();
        return false;
    }
}

bool Server::start(const Network::Sockets::HostAddress& address) {
    // Log entries carry the runAsync name, the public call under which the start happens.
    static const char* const function = SERVER_FUNCTION("runAsync");
    Server* server = this;
    {
        // The network objects are swapped under the server lock, so sends and dispatches from
        // other threads see either none of them or the new ones.
        Lock lock(server->m_serverMutex);
        // What a failed earlier start left behind goes first.
        server->dropNetwork();
        server->m_hostAddress = address;
        // Set before the thread exists, so run's loop sees it true on its first check.
        server->m_running = true;
        server->m_dispatcher = new (server->getAllocator()) Network::Message::Dispatcher();
        // The stored wait is passed multiplied by 1000, so a wait of 50 reaches the layer as
        // 50000.
        server->m_connectionLayer = new (server->getAllocator())
            TCPConnectionLayer(server, static_cast<std::int64_t>(server->m_waitTime.value) * 1000);
    }
    // Connect runs outside the server lock and uses the address stored just above.
    if (!server->m_connectionLayer->connect(server->m_hostAddress)) {
        NURA_LOG(Debug::Error, function,
                 "Couldn't start debugger server because of error during connect of ConnectionLayer");
        server->dropNetwork();
        return false;
    }
    // Handlers are registered only after the layer has connected. A failure here also undoes that
    // connection through dropNetwork.
    if (!server->registerDefaultHandlers()) {
        NURA_LOG(Debug::Error, function,
                 "Couldn't start debugger server because of error during register default handler");
        server->dropNetwork();
        return false;
    }
    // The thread is given the server object itself.
    g_thread = new (server->getAllocator()) Threading::Thread(server, "Debugger server Thread", 16000);
    // A thread that could not be created is freed and the global reset, so a later runAsync can
    // try again.
    if (!g_thread->isValid()) {
        delete g_thread;
        g_thread = nullptr;
        NURA_LOG(Debug::Error, function, "Couldn't start debugger server because its thread couldn't be created");
        server->dropNetwork();
        return false;
    }
    NURA_LOG(Debug::Message, function, "Debugger server runs within his own thread");
    return true;
}

bool Server::exitAsync() {
    static const char* const function = SERVER_FUNCTION("exitAsync");
    std::lock_guard<std::recursive_mutex> guard(lifecycleLock());
    Server* server = g_instance.load();
    if (!server) {
        NURA_LOG(Debug::Error, function, "Debugger Server instance doesn't exist, did you call destroyInstance before");
        return false;
    }
    if (!g_thread) {
        NURA_LOG(Debug::Error, function,
                 "Debugger Server thread isn't running - did you start debugger server with runAsync() ?");
        return false;
    }
    {
        // The flag is cleared and the layer interrupted under the server lock, so a process call
        // that is waiting returns and the loop then sees the flag.
        Lock lock(server->m_serverMutex);
        server->m_running = false;
        if (server->m_connectionLayer) server->m_connectionLayer->interrupt();
    }
    // Called on the server thread itself (from a handler): the loop ends after this
    // turn; a later exitAsync or destroyInstance from another thread collects it.
    if (Threading::Thread::getCurrentID() == g_thread->getID()) return true;
    // Blocks until run has finished, including its teardown. The lifecycle lock stays held
    // meanwhile, so no start or destroy can interleave.
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
    NURA_LOG(Debug::Message, function, "Debugger server was stopped and his thread was deleted");
    return true;
}

// Wall-clock time, as opposed to the game time the host reports through setGameTime.
Platform::BasicMilliSeconds<unsigned int> Server::getSystemTime() { return Platform::Time::getWallTime(); }

bool Server::registerDefaultHandlers() {
    const SharedPtr<Memory::Allocator>& allocator = getAllocator();
    // Made and registered one by one, so a failure leaves no handler unowned. The
    // first failed registration stops the sequence.
    using Make = Network::Message::MessageHandler* (*)(const SharedPtr<Memory::Allocator>&, Server*);
    // Captureless lambdas convert to the plain function pointer Make. The array order is the
    // registration order: if the fourth registration fails, the first three stay registered and
    // start then drops the whole dispatcher.
    static const Make makers[] = {
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) IdentityReplyMsgHandler(s);
        },
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) ModuleConnectMsgHandler(s);
        },
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) ModuleDisconnectMsgHandler(s);
        },
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) ObjectTypeAckMsgHandler(s);
        },
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) ObjectInstanceRequestMsgHandler(s);
        },
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) ObjectInstanceReleaseMsgHandler(s);
        },
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) GetVariableMsgHandler(s);
        },
        [](const SharedPtr<Memory::Allocator>& a, Server* s) -> Network::Message::MessageHandler* {
            return new (a) SetVariableMsgHandler(s);
        },
    };
    for (Make make : makers) {
        Network::Message::MessageHandler* handler = make(allocator, this);
        if (registerMessageHandler(handler)) continue;
        // A handler that failed to register still belongs to this loop, so it is freed before the
        // failure is reported.
        delete handler;
        return false;
    }
    return true;
}

int Server::run() {
    // m_runMutex is held for the whole loop and released before teardown, so anyone who locks it
    // waits until the loop has ended.
    m_runMutex.lock();
    // The gate is active only while this loop runs and is closed right after it.
    m_gate.activate();
    int result = 0;
    // An atomic load on every turn, because exitAsync clears the flag from another thread.
    while (m_running.load()) {
        // A turn that runs out of memory is a failed turn; the loop goes on, so the
        // host is never left with a dead server thread.
        try {
            // The result of the last turn becomes the thread's return value.
            result = m_connectionLayer->process();
        } catch (Exceptions::Exception* e) {
            delete e;
            result = -1;
        }
    }
    // A host thread held at the gate must not stay there once nobody can let it
    // pass: close opens the gate for good and releases the waiting threads.
    m_gate.close();
    m_runMutex.unlock();
    try {
        // Teardown runs on the server thread, so modules and clients are gone before exitAsync's
        // join returns.
        teardown();
    } catch (Exceptions::Exception* e) {
        // Out of memory while logging a disconnection: the destructor finishes the
        // teardown.
        delete e;
    }
    return result;
}

// The lock is taken again here while teardown and start may already hold it. Clients go first,
// while the layer still exists to end their connections, then the layer, then the dispatcher.
void Server::dropNetwork() {
    Lock lock(m_serverMutex);
    removeAllClients();
    delete m_connectionLayer;
    m_connectionLayer = nullptr;
    delete m_dispatcher;
    m_dispatcher = nullptr;
}

void Server::removeAllClients() {
    // The front is read afresh on every pass, because disconnectClient removes and frees the
    // record that was at the front.
    while (!m_clients.empty()) {
        const std::uint32_t id = m_clients.front()->clientID;
        // Through the layer, which ends the connection and calls disconnectClient;
        // a record without a connection is forgotten directly.
        if (m_connectionLayer && m_connectionLayer->disconnectClient(id)) continue;
        if (getClientInfo(id)) disconnectClient(id);
    }
}

void Server::teardown() {
    Lock lock(m_serverMutex);
    dropNetwork();
    // Walks the used ids from 0 upwards, continuing past each id found, until nextUsed returns
    // InvalidID.
    for (unsigned int id = m_modules.nextUsed(0); id != IdSlotTable<Module*>::InvalidID;
         id = m_modules.nextUsed(id + 1)) {
        Module* module = nullptr;
        m_modules.get(id, module);
        // Modules are freed only after dropNetwork, so no client is left that could reach them.
        delete module;
    }
    // Until this clear the slots still hold the pointers just deleted.
    m_modules.clear();
}

bool Server::registerMessageHandler(Network::Message::MessageHandler* handler) {
    // A null handler is refused before the lock is taken.
    if (!handler) return false;
    Lock lock(m_serverMutex);
    try {
        // Without a dispatcher (before start or after dropNetwork) nothing can be registered.
        return m_dispatcher && m_dispatcher->registerHandler(handler);
    } catch (Exceptions::Exception* e) {
        delete e;  // not registered: the caller keeps the handler
        return false;
    }
}

bool Server::dispatchMessage(IO::Stream* payload, std::uint32_t clientID) {
    Lock lock(m_serverMutex);
    // False when there is no dispatcher, for example after teardown; otherwise the dispatcher's
    // verdict on this client's payload.
    return m_dispatcher && m_dispatcher->dispatch(payload, clientID);
}

void Server::setGameTime(Platform::BasicMilliSeconds<unsigned int> time) {
    {
        Lock lock(m_serverMutex);
        // Written under the server lock; getGameTime reads the atomic value without it.
        m_gameTime = time.value;
    }
    // A host thread that reports its time waits while a break area is held.
    m_breakAreaMutex.lock();
    m_breakAreaMutex.unlock();
}

// A lock-free read of the value setGameTime stored.
Platform::BasicMilliSeconds<unsigned int> Server::getGameTime() const { return m_gameTime.load(); }

bool Server::getListeningAddress(Network::Sockets::HostAddress& address) const {
    Lock lock(m_serverMutex);
    // False when there is no layer, that is before start or after the network was dropped.
    return m_connectionLayer && m_connectionLayer->getListeningAddress(address);
}

Module* Server::createModule(const BasicString<char>& name, unsigned int version, unsigned int historyLength) {
    // The lock is held across makeModule, so the duplicate check and taking the slot form one
    // step; the nested getModule locks again.
    Lock lock(m_serverMutex);
    try {
        return makeModule(name, version, historyLength);
    } catch (Exceptions::Exception* e) {
        // Out of memory: no module, and nothing of it stays behind.
        delete e;
        return nullptr;
    }
}

Module* Server::makeModule(const BasicString<char>& name, unsigned int version, unsigned int historyLength) {
    static const char* const function = SERVER_FUNCTION("createModule");
    Module* existing = nullptr;
    // Only the same name with the same version counts as a duplicate; another version of the same
    // name is accepted.
    if (getModule(existing, name, version)) {
        NURA_LOG(Debug::Error, function,
                 "Tried to register already registered module (name: " + name + ", version: " + decimal(version) + ")");
        return nullptr;
    }
    // Checked before any slot is taken, so a rejected call leaves the table unchanged.
    if (historyLength == 0) {
        NURA_LOG(Debug::Error, function,
                 "Tried to create Module with historyLength=0 -> debugger needs history to report holding "
                 "breakpoints");
        return nullptr;
    }
    // Reserves a slot holding nullptr, so the module can be built knowing its id. InvalidID means
    // no slot is free.
    const unsigned int id = m_modules.take(nullptr);
    if (id == IdSlotTable<Module*>::InvalidID) return nullptr;
    Module* module = nullptr;
    try {
        module = new (getAllocator()) Module(name, version, id, this, historyLength);
    } catch (...) {
        // The reserved slot is freed before the exception goes on to createModule, which turns it
        // into nullptr.
        m_modules.release(id);
        throw;
    }
    // Only from here on does the slot point at the module; in between, getModule by id finds the
    // null and logs it.
    m_modules.set(id, module);
    NURA_LOG(Debug::Message, function,
             "Registered new module (name: " + name + ", version: " + decimal(version) + ", id: " + decimal(id) + ")");
    return module;
}

// The pointer is taken by reference and set to null on success, so the caller's copy is not used
// after the delete.
bool Server::destroyModule(Module*& module) {
    static const char* const function = SERVER_FUNCTION("destroyModule");
    Lock lock(m_serverMutex);
    if (!module) {
        NURA_LOG(Debug::Error, function, "Tried to destroyModule that is a NULL pointer");
        return false;
    }
    Module* held = nullptr;
    // The module counts as registered only if the slot for its own id holds this very pointer.
    const bool used = m_modules.get(module->getModuleID(), held);
    if (used && held == module) {
        // A module with a connected client first sends that client a ModuleDestroyed notice
        // carrying its id.
        if (ClientInfo* client = module->getClient()) {
            // Without memory for the notice the module still goes.
            try {
                Detail::Payload notice = Detail::newMessage(getAllocator(), MessageIDs::ModuleDestroyed);
                Network::Message::MessageBuilder builder(notice.get(), true);
                builder.write(module->getModuleID());
                // The wrapper lets go of the stream only when the send accepted it.
                if (sendMessage(client->clientID, notice.get())) notice.release();
            } catch (Exceptions::Exception* e) {
                delete e;
            }
        }
        // The slot is released before the delete, and a later createModule may reuse the id.
        m_modules.release(module->getModuleID());
        delete module;
        module = nullptr;
        return true;
    }
    // A slot holding another module is reported separately; a free slot or a still-null reserved
    // slot counts as unknown.
    if (used && held) {
        NURA_LOG(Debug::Error, function,
                 "Tried to unregister module " + moduleText(module) +
                     " ) but its moduleID is occupied by another module " + moduleText(held) + ")");
    } else {
        NURA_LOG(Debug::Error, function, "Tried to unregister unknown module " + moduleText(module) + ")");
    }
    return false;
}

bool Server::getModule(Module*& out, unsigned int moduleID) {
    static const char* const function = SERVER_FUNCTION("getModule");
    Lock lock(m_serverMutex);
    Module* module = nullptr;
    // An unknown id and a null slot are logged as different errors, and out is left untouched on
    // either failure.
    if (!m_modules.get(moduleID, module)) {
        NURA_LOG(Debug::Error, function, "Tried to get unknown module via moduleID: " + decimal(moduleID));
        return false;
    }
    if (!module) {
        NURA_LOG(Debug::Error, function, "Registered Modules has a NULL pointer to moduleID: " + decimal(moduleID));
        return false;
    }
    out = module;
    return true;
}

// A linear walk that returns the first match. It logs nothing on a miss, since makeModule uses it
// as its duplicate test.
bool Server::getModule(Module*& out, const BasicString<char>& name, unsigned int version) {
    Lock lock(m_serverMutex);
    for (unsigned int id = m_modules.nextUsed(0); id != IdSlotTable<Module*>::InvalidID;
         id = m_modules.nextUsed(id + 1)) {
        Module* module = nullptr;
        m_modules.get(id, module);
        if (module && module->getName() == name && module->getVersion() == version) {
            out = module;
            return true;
        }
    }
    return false;
}

bool Server::sendMessage(std::uint32_t clientID, IO::Stream* payload) {
    Lock lock(m_serverMutex);
    // False when there is no layer.
    return m_connectionLayer && m_connectionLayer->send(clientID, payload);
}

bool Server::addClient(std::uint32_t clientID) {
    Lock lock(m_serverMutex);
    // A duplicate id is refused and the existing record is kept.
    if (getClientInfo(clientID)) return false;
    ClientInfo* client = nullptr;
    try {
        client = new (getAllocator()) ClientInfo(clientID);
        // If push_back throws, the new record is freed here. If the allocation itself threw,
        // client is still null and deleting it does nothing.
        m_clients.push_back(client);
    } catch (Exceptions::Exception* e) {
        delete e;
        delete client;
        return false;
    }
    return true;
}

bool Server::setClientInfo(std::uint32_t protocolVersion, std::uint32_t clientID, const BasicString<char>& name,
                           const BasicString<char>& user) {
    static const char* const function = SERVER_FUNCTION("setClientInfo");
    Lock lock(m_serverMutex);
    // The version is checked before the client lookup, so a mismatch leaves the record without a
    // name.
    if (protocolVersion != ProtocolVersion) {
        NURA_LOG(Debug::Message, function,
                 "Client (" + name + ", " + user + ") tried to connected with wrong protocolNumber (" +
                     decimal(protocolVersion) + ") server uses (" + decimal(ProtocolVersion) + ")");
        return false;
    }
    ClientInfo* client = getClientInfo(clientID);
    // An unknown client id returns false without a log entry.
    if (!client) return false;
    client->name = name;
    client->user = user;
    NURA_LOG(Debug::Message, function, "Connected client (name: " + name + ", user: " + user + ")");
    return true;
}

bool Server::disconnectClient(std::uint32_t clientID) {
    Lock lock(m_serverMutex);
    // An id that is unknown or already removed returns false, and nothing is logged or freed.
    ClientInfo* client = getClientInfo(clientID);
    if (!client) return false;
    // Without memory for the log entry the client goes all the same.
    try {
        NURA_LOG(Debug::Message, SERVER_FUNCTION("disconnectClient"),
                 "Disconnecting client (name: " + client->name + ", user: " + client->user + ")");
    } catch (Exceptions::Exception* e) {
        delete e;
    }
    forgetClient(client);
    return true;
}

void Server::forgetClient(ClientInfo* client) {
    // The holding-client pointer is cleared first, so it never refers to the freed record.
    if (m_holdingClient == client) m_holdingClient = nullptr;
    // Each module's own mutex guards its client link. Modules bound to this client are
    // disconnected before the record is freed.
    m_modules.forEach([&](unsigned int, Module* module) {
        if (!module) return;
        Lock moduleLock(module->getMutex());
        if (module->getClient() == client) module->disconnectClient();
    });
    // Removed by pointer and then freed; the pointer must not be used after this.
    m_clients.remove(client);
    delete client;
}

// A linear search that returns the first record with this id, or null when there is none.
ClientInfo* Server::getClientInfo(std::uint32_t clientID) const {
    Lock lock(m_serverMutex);
    for (ClientInfo* client : m_clients)
        if (client->clientID == clientID) return client;
    return nullptr;
}

// Counted under the lock, but the count may change as soon as the lock is released.
std::size_t Server::getClientCount() const {
    Lock lock(m_serverMutex);
    return m_clients.size();
}

}}}  // namespace NURA::Common::Debugger
