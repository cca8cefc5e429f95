#pragma once
// The server's handlers for network streams (register, deregister, the client's
// data answers) and remote calls. Each runs on the server thread while it holds
// the server lock.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

// NetworkStreamRegister: { string:name; uint32:streamID; uint32:length }
NURA_REQUEST_HANDLER(NetworkStreamRegister);

// NetworkStreamDeregister: { uint32:streamID }
NURA_REQUEST_HANDLER(NetworkStreamDeregister);

// NetworkStreamAnswer: { uint32:streamID; uint8[]:bytes }
NURA_REQUEST_HANDLER(NetworkStreamAnswer);

// RPC: { string:functionName; one item per argument }. Resolved here, run by the
// RPCHelper; never answered here.
class RPCMsgHandler : public ServerMsgHandler {
public:
    explicit RPCMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

}}}  // namespace NURA::Common::Debugger
