#pragma once
// The server's handlers for network streams (register, deregister, the client's
// data answers) and remote calls. Each runs on the server thread while it holds
// the server lock.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

// NetworkStreamRegister: { string:name; uint32:streamID; uint32:length }
class NetworkStreamRegisterMsgHandler : public ServerMsgHandler {
public:
    explicit NetworkStreamRegisterMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// NetworkStreamDeregister: { uint32:streamID }
class NetworkStreamDeregisterMsgHandler : public ServerMsgHandler {
public:
    explicit NetworkStreamDeregisterMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// NetworkStreamAnswer: { uint32:streamID; uint8[]:bytes }
class NetworkStreamAnswerMsgHandler : public ServerMsgHandler {
public:
    explicit NetworkStreamAnswerMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// RPC: { string:functionName; one item per argument }. Resolved here, run by the
// RPCHelper; never answered here.
class RPCMsgHandler : public ServerMsgHandler {
public:
    explicit RPCMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

}}}  // namespace NURA::Common::Debugger
