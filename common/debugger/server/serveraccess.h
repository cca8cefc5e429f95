#pragma once
// ServerAccess: the library's own way into the parts of the Server that only the
// connection layer, the message handlers and the object model use (client
// records, dispatch, breakpoint passages, stream registration). Hosts see none
// of them.
#include <nura/common/debugger/server.h>

#include <memory>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

class ServerAccess {
public:
    // Clients and their connections.
    static bool sendMessage(Server& server, std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false) {
        return server.sendMessage(clientID, payload, moreFollow);
    }
    static bool addClient(Server& server, std::uint32_t clientID, const Network::Sockets::HostAddress& peer = {}) {
        return server.addClient(clientID, peer);
    }
    static bool admitConnection(Server& server, Network::Sockets::HostAddress& peer, BasicString<char>& refusal) {
        return server.admitConnection(peer, refusal);
    }
    static bool closeClient(Server& server, std::uint32_t clientID) { return server.closeClient(clientID); }
    static void scheduleMemoryRelease(Server& server) NURA_REQUIRES(server.m_serverMutex) {
        server.scheduleMemoryRelease();
    }
    // Sends `payload` after `delayMs` and closes the connection (ConnectionLayer::
    // sendLaterAndClose); on true the payload is the layer's.
    static bool sendLaterAndClose(Server& server, std::uint32_t clientID, IO::Stream* payload, unsigned int delayMs);
    static AccessControl& getAccessControl(Server& server) { return server.getAccessControl(); }
    static bool setClientInfo(Server& server, std::uint32_t protocolVersion, std::uint32_t clientID,
                              const BasicString<char>& name, const BasicString<char>& user) {
        return server.setClientInfo(protocolVersion, clientID, name, user);
    }
    static bool disconnectClient(Server& server, std::uint32_t clientID) { return server.disconnectClient(clientID); }
    static bool dispatchMessage(Server& server, IO::Stream* payload, std::uint32_t clientID) {
        return server.dispatchMessage(payload, clientID);
    }
    static ClientInfo* getClientInfo(const Server& server, std::uint32_t clientID) {
        return server.getClientInfo(clientID);
    }
    // The same for the holder of the server lock (handlers): no lock is taken again.
    static bool dispatchMessage(Server& server, std::uint32_t messageID, Network::Message::MessageHandler& handler,
                                Network::Message::MessageReader& reader, std::uint32_t clientID)
        NURA_REQUIRES(server.m_serverMutex) {
        return server.dispatchMessage(messageID, handler, reader, clientID);
    }
    static bool queueMessage(Server& server, std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false)
        NURA_REQUIRES(server.m_serverMutex) {
        return server.queueMessage(clientID, payload, moreFollow);
    }
    static ClientInfo* findClient(const Server& server, std::uint32_t clientID) NURA_REQUIRES(server.m_serverMutex) {
        return server.findClient(clientID);
    }
    static bool findModule(Server& server, Module*& out, unsigned int moduleID) NURA_REQUIRES(server.m_serverMutex) {
        return server.findModule(out, moduleID);
    }
    static std::size_t getClientCount(const Server& server) { return server.getClientCount(); }
    static Network::Message::Dispatcher* getDispatcher(const Server& server) { return server.getDispatcher(); }
    static BreakControl& getBreakControl(const Server& server) { return server.getBreakControl(); }

    // Breakpoint passages (the server lock held).
    static void beginPassage(Server& server, Module* module, ObjectType* type) NURA_REQUIRES(server.m_serverMutex) {
        server.beginPassage(module, type);
    }
    static void endPassage(Server& server) NURA_REQUIRES(server.m_serverMutex) { server.endPassage(); }
    static bool retireType(Server& server, ObjectType* type) NURA_REQUIRES(server.m_serverMutex) {
        return server.retireType(type);
    }

    // Streams and remote calls.
    static bool registerNetworkStream(Server& server, std::uint32_t streamID, const BasicString<char>& name,
                                      std::uint32_t length, std::uint32_t clientID) {
        return server.registerNetworkStream(streamID, name, length, clientID);
    }
    static bool deregisterNetworkStream(Server& server, std::uint32_t streamID, std::uint32_t clientID) {
        return server.deregisterNetworkStream(streamID, clientID);
    }
    static bool resolveRemoteFunction(const Server& server, const BasicString<char>& name,
                                      Reflection::Function::FunctionID& function,
                                      std::shared_ptr<Reflection::Function::FunctionRegistrar>& registrar,
                                      const Reflection::Datatype::DatatypeBase*& object, bool& quick) {
        return server.resolveRemoteFunction(name, function, registrar, object, quick);
    }
};

}}}}  // namespace NURA::Common::Debugger::Detail
