#pragma once
// The server's handlers for the object model: acknowledgement of types, the
// client's own instances, and reading and writing host variables. Each runs on
// the server thread while it holds the server lock.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

// objectTypeAck: { uint32:moduleID; uint32:typeID } - no answer
class ObjectTypeAckMsgHandler : public ServerMsgHandler {
public:
    explicit ObjectTypeAckMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// objectInstanceRequest: { uint32:moduleID; uint32:typeID; string:name } - no answer
class ObjectInstanceRequestMsgHandler : public ServerMsgHandler {
public:
    explicit ObjectInstanceRequestMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// objectInstanceRelease: { uint32:moduleID; uint32:instanceID } - no answer
class ObjectInstanceReleaseMsgHandler : public ServerMsgHandler {
public:
    explicit ObjectInstanceReleaseMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// getVariable: { uint32:moduleID; uint32:instanceID; uint32:variableID }
class GetVariableMsgHandler : public ServerMsgHandler {
public:
    explicit GetVariableMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// setVariable: { uint32:moduleID; uint32:instanceID; uint32:variableID; stream:value }
class SetVariableMsgHandler : public ServerMsgHandler {
public:
    explicit SetVariableMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

}}}  // namespace NURA::Common::Debugger
