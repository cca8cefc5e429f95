// Server: life cycle of the one instance and its thread, the client records, the
// module registry and the sends to clients.
#include <nura/common/debugger/server.h>

#include "common/debugger/access/accesscontrol.h"
#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/handlers/breakpointhandlers.h"
#include "common/debugger/transport/connectionlayer.h"
#include "common/debugger/handlers/describehandler.h"
#include "common/debugger/handlers/handlers.h"
#include "common/debugger/protocol/messages.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/handlers/objecthandlers.h"
#include "common/debugger/model/registrar.h"
#include "common/debugger/handlers/streamhandlers.h"
#include "common/debugger/model/streamregistry.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/networkstream.h>
#include <nura/common/debugger/rpchelper.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/network/message/dispatcher.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

#define SERVER_FUNCTION(name) "NURA::Common::Debugger::Server::" name

// The one server and its thread. Create, destroy, run and exit serialise on one
// lock so that two host threads cannot start or free the server at once.
std::atomic<Server*> g_instance{nullptr};
Threading::Thread* g_thread = nullptr;

std::recursive_mutex& lifecycleLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Handler>
Network::Message::MessageHandler* makeHandler(const SharedPtr<Memory::Allocator>& allocator, Server* server) {
    return new (allocator) Handler(server);
}

BasicString<char> moduleText(const Module* module) {
    return "(name: " + module->getName() + ", version: " + decimal(module->getVersion()) +
           ", id: " + decimal(module->getModuleID());
}

}  // namespace

ClientInfo::~ClientInfo() = default;

const std::uint32_t Server::DEFAULT_MAX_FRAME_LENGTH;
const std::uint64_t Server::DEFAULT_MAX_QUEUED_BYTES;
const std::int64_t Server::MEMORY_RELEASE_DELAY_MS;
const std::uint64_t Server::DEFAULT_MAX_PENDING_FRAME_BYTES;
const std::uint32_t Server::DEFAULT_MAX_IGNORED_MESSAGES_PER_SECOND;
const std::uint32_t Server::MAX_CLIENT_NAME_LENGTH;
const std::uint32_t Server::DEFAULT_MAX_CONNECTIONS;
const std::uint32_t Server::RESERVED_DESCRIPTORS;
const std::uint32_t Server::DEFAULT_MAX_CLIENT_INSTANCES;
const std::uint32_t Server::DEFAULT_MAX_CLIENT_STREAMS;
const std::uint32_t Server::DEFAULT_MAX_CONDITION_BYTES;
const std::size_t Server::MIN_ACCESS_TOKEN_LENGTH;
const unsigned int Server::DEFAULT_FRAME_PROGRESS_TIMEOUT_MS;
const unsigned int Server::ACCEPT_PAUSE_MS;
const unsigned int Server::MAX_REFUSED_REQUESTS;
const unsigned int Server::DEFAULT_AUTHENTICATION_TIMEOUT_MS;
const unsigned int Server::AUTHENTICATION_FAILURE_DELAY_MS;

Server::Server(Platform::BasicMilliSeconds<unsigned int> waitTime)
    : m_waitTime(waitTime),
      m_clients(Memory::STLAllocator<ClientInfo*>(getAllocator())),
      m_modules(getAllocator()),
      m_functions(Detail::newRegistrar(getAllocator())),
      m_quickFunctions(Memory::STLAllocator<QuickFunction>(getAllocator())),
      m_streams(new (getAllocator()) Detail::StreamRegistry(*this, m_serverMutex)),
      m_breakControl(new (getAllocator()) Detail::BreakControl(m_serverMutex)),
      m_access(new (getAllocator()) AccessControl(getAllocator())) {}

Server::~Server() {
    // A server that never ran (or whose start failed) still owns its modules.
    teardown();
    delete m_access;
}

void Server::createInstance(const SharedPtr<Memory::Allocator>& allocator,
                            Platform::BasicMilliSeconds<unsigned int> waitTime) {
    std::lock_guard<std::recursive_mutex> guard(lifecycleLock());
    if (g_instance.load()) return;
    const SharedPtr<Memory::Allocator>& from = allocator ? allocator : Library::getDebugAlloc();
    // Debugger operations throw nothing: without memory there is simply no server.
    try {
        // Messages carry values of the standard datatypes: the shared registry
        // lives as long as the server.
        Reflection::ReflectionInterface::init();
        try {
            g_instance = new (from) Server(waitTime);
        } catch (...) {
            Reflection::ReflectionInterface::close();
            throw;
        }
        NURA_LOG(Debug::Message, SERVER_FUNCTION("createInstance"), "Debugger server was created");
        RPCHelper::createInstance(from, g_instance.load());
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

void Server::destroyInstance() {
    std::lock_guard<std::recursive_mutex> guard(lifecycleLock());
    Server* server = g_instance.load();
    if (!server) return;
    if (g_thread) exitAsync();
    // A helper thread the host started itself must not outlive the server it
    // answers through.
    if (RPCHelper::isRunning()) RPCHelper::exitAsync();
    g_instance = nullptr;
    delete server;
    Reflection::ReflectionInterface::close();
    NURA_LOG(Debug::Message, SERVER_FUNCTION("destroyInstance"), "Debugger server was destroyed");
    RPCHelper::destroyInstance();
}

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
        if (g_thread) return true;
        server->dropNetwork();
        return false;
    }
}

bool Server::start(const Network::Sockets::HostAddress& address) {
    static const char* const function = SERVER_FUNCTION("runAsync");
    Server* server = this;
    {
        Lock lock(server->m_serverMutex);
        // What a failed earlier start left behind goes first.
        server->dropNetwork();
        server->m_hostAddress = address;
        server->m_running = true;
        server->m_dispatcher = new (server->getAllocator()) Network::Message::Dispatcher();
        server->m_connectionLayer = new (server->getAllocator())
            TCPConnectionLayer(server, static_cast<std::int64_t>(server->m_waitTime.value) * 1000);
    }
    if (!server->m_connectionLayer->connect(server->m_hostAddress)) {
        NURA_LOG(Debug::Error, function,
                 "Couldn't start debugger server because of error during connect of ConnectionLayer");
        server->dropNetwork();
        return false;
    }
    if (!server->registerDefaultHandlers()) {
        NURA_LOG(Debug::Error, function,
                 "Couldn't start debugger server because of error during register default handler");
        server->dropNetwork();
        return false;
    }
    g_thread = new (server->getAllocator()) Threading::Thread(server, "Debugger server Thread", 16000);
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
        Lock lock(server->m_serverMutex);
        server->m_running = false;
        if (server->m_connectionLayer) server->m_connectionLayer->interrupt();
    }
    // Called on the server thread itself (from a handler): the loop ends after this
    // turn; a later exitAsync or destroyInstance from another thread collects it.
    if (Threading::Thread::getCurrentID() == g_thread->getID()) return true;
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
    NURA_LOG(Debug::Message, function, "Debugger server was stopped and his thread was deleted");
    return true;
}

Platform::BasicMilliSeconds<unsigned int> Server::getSystemTime() { return Platform::Time::getWallTime(); }

bool Server::registerDefaultHandlers() {
    const SharedPtr<Memory::Allocator>& allocator = getAllocator();
    // Made and registered one by one, so a failure leaves no handler unowned. The
    // first failed registration stops the sequence.
    using Make = Network::Message::MessageHandler* (*)(const SharedPtr<Memory::Allocator>&, Server*);
    static const Make makers[] = {
        &makeHandler<IdentityReplyMsgHandler>,
        &makeHandler<ModuleConnectMsgHandler>,
        &makeHandler<ModuleDisconnectMsgHandler>,
        &makeHandler<ObjectTypeAckMsgHandler>,
        &makeHandler<ObjectInstanceRequestMsgHandler>,
        &makeHandler<ObjectInstanceReleaseMsgHandler>,
        &makeHandler<GetVariableMsgHandler>,
        &makeHandler<SetVariableMsgHandler>,
        &makeHandler<SetBreakpointMsgHandler>,
        &makeHandler<SetBreakpointConditionMsgHandler>,
        &makeHandler<SetBreakpointClientMsgHandler>,
        &makeHandler<SetBreakpointObjectInstanceMsgHandler>,
        &makeHandler<MakeStepMsgHandler>,
        &makeHandler<ContinueMsgHandler>,
        &makeHandler<GetHistoryMsgHandler>,
        &makeHandler<SetWatchesMsgHandler>,
        &makeHandler<NetworkStreamAnswerMsgHandler>,
        &makeHandler<NetworkStreamDeregisterMsgHandler>,
        &makeHandler<NetworkStreamRegisterMsgHandler>,
        &makeHandler<RPCMsgHandler>,
        &makeHandler<DescribeMsgHandler>,
        &makeHandler<AuthenticateMsgHandler>,
    };
    for (Make make : makers) {
        Network::Message::MessageHandler* handler = make(allocator, this);
        if (registerMessageHandler(handler)) continue;
        delete handler;
        return false;
    }
    return true;
}

int Server::run() {
    Detail::BreakControl::enterServerThread();
    m_runMutex.lock();
    m_breakControl->getGate().activate();
    const bool helperStarted = RPCHelper::runAsync();
    int result = 0;
    while (m_running.load()) {
        // A turn that runs out of memory is a failed turn; the loop goes on, so the
        // host is never left with a dead server thread.
        try {
            result = m_connectionLayer->process();
        } catch (Exceptions::Exception* e) {
            delete e;
            result = -1;
        }
        bool releaseMemory = false;
        {
            Lock lock(m_serverMutex);
            m_breakControl->tryPass();
            releaseMemory = m_memoryReleaseAt != 0 && steadyMilliseconds() >= m_memoryReleaseAt;
            if (releaseMemory) m_memoryReleaseAt = 0;
        }
        // Not under the server lock: the walk over the allocators' free lists must
        // not hold up host threads that only want the server.
        if (releaseMemory) releaseUnusedMemory();
    }
    // A host thread held at the gate must not stay there once nobody can let it
    // pass: close opens the gate for good and releases the waiting threads.
    m_breakControl->getGate().close();
    m_runMutex.unlock();
    try {
        teardown();
    } catch (Exceptions::Exception* e) {
        // Out of memory while logging a disconnection: the destructor finishes the
        // teardown.
        delete e;
    }
    // Not under the server lock: a call under way may be sending its answer.
    if (helperStarted) RPCHelper::exitAsync();
    return result;
}

void Server::dropNetwork() {
    Lock lock(m_serverMutex);
    removeAllClients();
    delete m_connectionLayer;
    m_connectionLayer = nullptr;
    delete m_dispatcher;
    m_dispatcher = nullptr;
}

void Server::removeAllClients() {
    while (!m_clients.empty()) {
        const std::uint32_t id = m_clients.front()->clientID;
        // Through the layer, which ends the connection and calls disconnectClient;
        // a record without a connection is forgotten directly.
        if (m_connectionLayer && m_connectionLayer->disconnectClient(id)) continue;
        if (getClientInfo(id)) disconnectClient(id);
    }
}

void Server::teardown() {
    // A host thread that was let go at the stop still finishes its passage (it
    // holds the breakpoint lock throughout) before its module goes.
    Lock breakpointLock(m_breakpointMutex);
    Lock lock(m_serverMutex);
    dropNetwork();
    for (unsigned int id = m_modules.nextUsed(0); id != IdSlotTable<Module*>::InvalidID;
         id = m_modules.nextUsed(id + 1)) {
        Module* module = nullptr;
        m_modules.get(id, module);
        delete module;
    }
    m_modules.clear();
    m_streams->releaseAll();
}

bool Server::registerNetworkStream(std::uint32_t streamID, const BasicString<char>& name, std::uint32_t length,
                                   std::uint32_t clientID) {
    Lock lock(m_serverMutex);
    ClientInfo* client = getClientInfo(clientID);
    return client && m_streams->add(streamID, name, length, *client);
}

bool Server::deregisterNetworkStream(std::uint32_t streamID, std::uint32_t clientID) {
    Lock lock(m_serverMutex);
    return m_streams->remove(streamID, clientID, getClientInfo(clientID));
}

bool Server::getNetworkStream(NetworkStream*& out, std::uint32_t streamID) const {
    return m_streams->find(out, streamID);
}

Container::Vector<std::uint32_t> Server::getNetworkStreamIDs(const BasicString<char>& name) const {
    return m_streams->idsOf(name);
}

bool Server::nextNetworkStream(const BasicString<char>& name, std::uint64_t& after, std::uint32_t& streamID) const {
    return m_streams->next(name, after, streamID);
}

std::uint64_t Server::readNetworkStream(std::uint32_t streamID, std::uint64_t position, void* dst, std::uint64_t count,
                                        unsigned int timeoutMs) {
    return m_streams->read(streamID, position, dst, count, timeoutMs);
}

namespace {
// The first bound overload of `name` in a registrar.
bool findBound(const Reflection::Function::FunctionRegistrar& registrar, const BasicString<char>& name,
               Reflection::Function::FunctionID& out) {
    Container::Vector<Reflection::Function::FunctionID> ids;
    if (!registrar.getFunctionIDs(name, ids)) return false;
    for (const Reflection::Function::FunctionID& id : ids) {
        if (registrar.isRegistered(id)) {
            out = id;
            return true;
        }
    }
    return false;
}
}  // namespace

bool Server::setQuickFunction(const Reflection::Function::FunctionRegistrar& registrar, const BasicString<char>& name,
                              bool quick) {
    Container::Vector<Reflection::Function::FunctionID> ids;
    if (!registrar.getFunctionIDs(name, ids) || ids.empty()) return false;
    Lock lock(m_serverMutex);
    try {
        for (const Reflection::Function::FunctionID& id : ids) {
            auto marked = std::find_if(m_quickFunctions.begin(), m_quickFunctions.end(), [&](const QuickFunction& q) {
                return q.registrar == &registrar && q.function == id;
            });
            if (quick && marked == m_quickFunctions.end()) m_quickFunctions.push_back(QuickFunction{&registrar, id});
            if (!quick && marked != m_quickFunctions.end()) m_quickFunctions.erase(marked);
        }
    } catch (Exceptions::Exception* e) {
        delete e;  // without memory the marks made so far stay
        return false;
    }
    return true;
}

bool Server::resolveRemoteFunction(const BasicString<char>& name, Reflection::Function::FunctionID& function,
                                   std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar,
                                   const Reflection::Datatype::DatatypeBase*& object, bool& quick) const {
    Lock lock(m_serverMutex);
    quick = false;
    if (!findRemoteFunction(name, function, registrar, object)) return false;
    quick = std::any_of(m_quickFunctions.begin(), m_quickFunctions.end(), [&](const QuickFunction& q) {
        return q.registrar == registrar.get() && q.function == function;
    });
    return true;
}

bool Server::findRemoteFunction(const BasicString<char>& name, Reflection::Function::FunctionID& function,
                                std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar,
                                const Reflection::Datatype::DatatypeBase*& object) const {
    object = nullptr;
    if (findBound(*m_functions, name, function)) {
        registrar = m_functions;
        return true;
    }
    bool found = false;
    for (unsigned int id = m_modules.nextUsed(0); !found && id != IdSlotTable<Module*>::InvalidID;
         id = m_modules.nextUsed(id + 1)) {
        Module* module = nullptr;
        m_modules.get(id, module);
        if (!module) continue;
        Lock moduleLock(module->getMutex());
        if (findBound(module->getFunctionRegistrar(), name, function)) {
            registrar = Detail::ModuleAccess::getSharedFunctionRegistrar(*module);
            found = true;
        }
    }
    if (found) return true;
    // "<datatype>::<member>": a member function of a registered datatype, called
    // on a value the client sends first. The datatypes live as long as the server.
    const std::string text = name.str();
    const std::size_t split = text.find("::");
    const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    if (split == std::string::npos || !types) return false;
    const Reflection::Datatype::DatatypeBase* type = types->getDatatype(BasicString<char>(text.substr(0, split)));
    if (!type || !findBound(type->getMemberFunctions(), BasicString<char>(text.substr(split + 2)), function))
        return false;
    // Not owned: the shared pointer only carries the registrar to the helper.
    registrar =
        std::shared_ptr<Reflection::Function::FunctionRegistrar>(std::shared_ptr<void>(), &type->getMemberFunctions());
    object = type;
    return true;
}

bool Server::registerMessageHandler(Network::Message::MessageHandler* handler) {
    if (!handler) return false;
    Lock lock(m_serverMutex);
    try {
        return m_dispatcher && m_dispatcher->registerHandler(handler);
    } catch (Exceptions::Exception* e) {
        delete e;  // not registered: the caller keeps the handler
        return false;
    }
}

bool Server::dispatchMessage(IO::Stream* payload, std::uint32_t clientID) {
    Lock lock(m_serverMutex);
    if (!m_dispatcher || !payload) return false;
    Network::Message::MessageReader reader(payload, true);
    unsigned int messageID = 0;
    if (!reader.read(messageID)) return false;
    Network::Message::MessageHandler* handler = m_dispatcher->getHandler(messageID);
    return handler && dispatchMessage(messageID, *handler, reader, clientID);
}

bool Server::dispatchMessage(std::uint32_t messageID, Network::Message::MessageHandler& handler,
                             Network::Message::MessageReader& reader, std::uint32_t clientID) {
    return admitRequest(messageID, clientID) && handler.handle(reader, clientID);
}

void Server::setGameTime(Platform::BasicMilliSeconds<unsigned int> time) {
    // An atomic store: the game thread calls this every frame and must never wait
    // for the server thread, which holds the server lock through a quick remote
    // call or a message handler.
    m_gameTime.store(time.value);
    // A host thread that reports its time waits while a break area is held.
    m_breakAreaMutex.lock();
    m_breakAreaMutex.unlock();
}

bool Server::getListeningAddress(Network::Sockets::HostAddress& address) const {
    Lock lock(m_serverMutex);
    return m_connectionLayer && m_connectionLayer->getListeningAddress(address);
}

Module* Server::createModule(const BasicString<char>& name, unsigned int version, unsigned int historyLength) {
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
    if (getModule(existing, name, version)) {
        NURA_LOG(Debug::Error, function,
                 "Tried to register already registered module (name: " + name + ", version: " + decimal(version) + ")");
        return nullptr;
    }
    if (historyLength == 0) {
        NURA_LOG(Debug::Error, function,
                 "Tried to create Module with historyLength=0 -> debugger needs history to report holding "
                 "breakpoints");
        return nullptr;
    }
    const unsigned int id = m_modules.take(nullptr);
    if (id == IdSlotTable<Module*>::InvalidID) return nullptr;
    Module* module = nullptr;
    try {
        module = new (getAllocator()) Module(name, version, id, this, historyLength);
    } catch (...) {
        m_modules.release(id);
        throw;
    }
    m_modules.set(id, module);
    NURA_LOG(Debug::Message, function,
             "Registered new module (name: " + name + ", version: " + decimal(version) + ", id: " + decimal(id) + ")");
    return module;
}

bool Server::destroyModule(Module*& module) {
    static const char* const function = SERVER_FUNCTION("destroyModule");
    std::uint64_t passagesEnded = 0;
    bool wait = false;
    {
        // Not the breakpoint lock: a thread held in another module keeps it for as
        // long as that module's client lets it wait.
        Lock lock(m_serverMutex);
        if (!module) {
            NURA_LOG(Debug::Error, function, "Tried to destroyModule that is a NULL pointer");
            return false;
        }
        Module* held = nullptr;
        const bool used = m_modules.get(module->getModuleID(), held);
        if (!used || held != module) {
            if (used && held) {
                NURA_LOG(Debug::Error, function,
                         "Tried to unregister module " + moduleText(module) +
                             " ) but its moduleID is occupied by another module " + moduleText(held) + ")");
            } else {
                NURA_LOG(Debug::Error, function, "Tried to unregister unknown module " + moduleText(module) + ")");
            }
            return false;
        }
        if (ClientInfo* client = Detail::ModuleAccess::getClient(*module)) {
            // Without memory for the notice the module still goes.
            try {
                Detail::Payload notice = Detail::moduleDestroyed(getAllocator(), module->getModuleID());
                if (sendMessage(client->clientID, notice.get())) notice.release();
            } catch (Exceptions::Exception* e) {
                delete e;
            }
        }
        // The detach lets a host thread held in the module go and ends its step.
        Detail::ModuleAccess::disconnectClient(*module);
        m_breakControl->endStepIn(module);
        m_modules.release(module->getModuleID());
        // A later registrar may take the same address.
        const Reflection::Function::FunctionRegistrar* functions = &module->getFunctionRegistrar();
        m_quickFunctions.erase(std::remove_if(m_quickFunctions.begin(), m_quickFunctions.end(),
                                              [&](const QuickFunction& q) { return q.registrar == functions; }),
                               m_quickFunctions.end());
        if (m_passageModule == module) {
            // A host thread is still inside one of the module's breakpoints (let go,
            // not yet out): the module goes when it leaves. Waiting for it is safe
            // only for a thread that owns none of the locks it needs on its way
            // out, and is not the server thread that lets it through the gate.
            m_retiredModule = module;
            wait = !Detail::BreakControl::onServerThread() && !m_breakpointMutex.isOwnedByCurrentThread() &&
                   !module->getMutex().isOwnedByCurrentThread();
            Platform::PlainLock guard(m_passageLock);
            passagesEnded = m_passagesEnded;
        } else {
            delete module;
        }
        module = nullptr;
    }
    if (wait && !m_serverMutex.isOwnedByCurrentThread()) {
        Platform::PlainLock guard(m_passageLock);
        guard.wait(m_passageEnded, [&]() NURA_REQUIRES(m_passageLock) { return m_passagesEnded != passagesEnded; });
    }
    return true;
}

bool Server::getModule(Module*& out, unsigned int moduleID) {
    Lock lock(m_serverMutex);
    return findModule(out, moduleID);
}

bool Server::findModule(Module*& out, unsigned int moduleID) {
    static const char* const function = SERVER_FUNCTION("getModule");
    Module* module = nullptr;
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

bool Server::sendMessage(std::uint32_t clientID, IO::Stream* payload, bool moreFollow) {
    Lock lock(m_serverMutex);
    return queueMessage(clientID, payload, moreFollow);
}

bool Server::queueMessage(std::uint32_t clientID, IO::Stream* payload, bool moreFollow) {
    return m_connectionLayer && m_connectionLayer->sendHeld(clientID, payload, moreFollow);
}

bool Server::addClient(std::uint32_t clientID, const Network::Sockets::HostAddress& peer) {
    Lock lock(m_serverMutex);
    if (getClientInfo(clientID)) return false;
    ClientInfo* client = nullptr;
    try {
        client = new (getAllocator()) ClientInfo(clientID);
        client->peer = peer;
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
    if (protocolVersion != ProtocolVersion) {
        NURA_LOG(Debug::Message, function,
                 "Client (" + name + ", " + user + ") tried to connected with wrong protocolNumber (" +
                     decimal(protocolVersion) + ") server uses (" + decimal(ProtocolVersion) + ")");
        return false;
    }
    ClientInfo* client = getClientInfo(clientID);
    if (!client) return false;
    client->name = name;
    client->user = user;
    client->identified = true;
    NURA_LOG(Debug::Message, function, "Connected client (name: " + name + ", user: " + user + ")");
    return true;
}

bool Server::disconnectClient(std::uint32_t clientID) {
    Lock lock(m_serverMutex);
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
    m_breakControl->forgetClient(client);
    m_modules.forEach([&](unsigned int, Module* module) {
        if (!module) return;
        Lock moduleLock(module->getMutex());
        if (Detail::ModuleAccess::getClient(*module) == client) Detail::ModuleAccess::disconnectClient(*module);
    });
    m_streams->releaseAllOf(client->clientID);
    if (RPCHelper* helper = RPCHelper::getInstance()) helper->forgetClient(client->clientID);
    m_clients.remove(client);
    delete client;
    // What the client made the server hold is freed now or at the reactor's next
    // purge; the memory goes back a moment later, once for a burst of departures.
    scheduleMemoryRelease();
}

void Server::scheduleMemoryRelease() {
    if (m_memoryReleaseAt == 0) m_memoryReleaseAt = steadyMilliseconds() + MEMORY_RELEASE_DELAY_MS;
}

unsigned long long Server::releaseUnusedMemory() {
    // The server's allocator, the library's shared free list, then the allocator
    // under both, so that chunks the free lists give back reach the system too.
    // Each once, and only those that may be walked while other threads allocate.
    const SharedPtr<Memory::Allocator>* const allocators[] = {
        &getAllocator(), &Library::getDebugAlloc(), &Library::getStringAlloc(), &Interface::getGlobalAllocator()};
    const Memory::Allocator* done[4] = {};
    unsigned long long released = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        Memory::Allocator* allocator = allocators[i]->get();
        if (!allocator || !allocator->isThreadSafe() || std::find(done, done + i, allocator) != done + i) continue;
        done[i] = allocator;
        released += allocator->releaseUnusedMemory();
    }
    return released;
}

void Server::beginPassage(Module* module, ObjectType* type) {
    m_passageModule = module;
    m_passageType = type;
}

void Server::endPassage() {
    m_passageModule = nullptr;
    m_passageType = nullptr;
    // The type first: it is no longer in its module's groups.
    delete m_retiredType;
    m_retiredType = nullptr;
    delete m_retiredModule;
    m_retiredModule = nullptr;
    {
        Platform::PlainLock guard(m_passageLock);
        ++m_passagesEnded;
    }
    m_passageEnded.notify_all();
}

bool Server::retireType(ObjectType* type) {
    if (!type || type != m_passageType) return false;
    m_retiredType = type;
    return true;
}

bool Server::isBreakpointHolding() const { return m_breakControl->isHolding(); }

bool Server::isStopArmed() const { return m_breakControl->isStopArmed(); }

void Server::releaseHeldThread(const Module* module) { m_breakControl->releaseHeldThread(module); }

ClientInfo* Server::getClientInfo(std::uint32_t clientID) const {
    Lock lock(m_serverMutex);
    return findClient(clientID);
}

ClientInfo* Server::findClient(std::uint32_t clientID) const {
    for (ClientInfo* client : m_clients)
        if (client->clientID == clientID) return client;
    return nullptr;
}

std::size_t Server::getClientCount() const {
    Lock lock(m_serverMutex);
    return m_clients.size();
}

}}}  // namespace NURA::Common::Debugger
