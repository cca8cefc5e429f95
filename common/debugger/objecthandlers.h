#pragma once
// The server's handlers for the object model: acknowledgement of types, the
// client's own instances, and reading and writing host variables. Each runs on
// the server thread while it holds the server lock.
#include "common/debugger/handlers.h"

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

// setBreakpoint: { uint32:moduleID; uint32:breakpointID; bool:value }
class SetBreakpointMsgHandler : public ServerMsgHandler {
public:
    explicit SetBreakpointMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// setBreakpointCondition: { uint32:moduleID; uint32:breakpointID; stream:formulaXML }
class SetBreakpointConditionMsgHandler : public ServerMsgHandler {
public:
    explicit SetBreakpointConditionMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// setBreakpointClient: {} - no answer
class SetBreakpointClientMsgHandler : public ServerMsgHandler {
public:
    explicit SetBreakpointClientMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// setBreakpointObjectInstance: { uint32:moduleID; uint32:instanceID; bool:value }
class SetBreakpointObjectInstanceMsgHandler : public ServerMsgHandler {
public:
    explicit SetBreakpointObjectInstanceMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// makeStep: { bool:sameInstance; uint32:breakpointTypeID } - no answer
class MakeStepMsgHandler : public ServerMsgHandler {
public:
    explicit MakeStepMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// continue: {} - no answer
class ContinueMsgHandler : public ServerMsgHandler {
public:
    explicit ContinueMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// getHistory: { uint32:moduleID; uint32:instanceID }
class GetHistoryMsgHandler : public ServerMsgHandler {
public:
    explicit GetHistoryMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// setWatches: { uint32:moduleID; uint32:instanceID; uint32:variableID; bool:watch }
class SetWatchesMsgHandler : public ServerMsgHandler {
public:
    explicit SetWatchesMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

// describe: { uint32:moduleID } - answered with the module's object types, their
// variables and breakpoint instances, and the remote-callable functions.
class DescribeMsgHandler : public ServerMsgHandler {
public:
    explicit DescribeMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

}}}  // namespace NURA::Common::Debugger
