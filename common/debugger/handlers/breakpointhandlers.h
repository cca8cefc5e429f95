#pragma once
// The server's handlers for breakpoints (flags, conditions, the client's break
// flag, object breakpoints), for a held host thread (MakeStep, Continue), and for
// histories and watches. Each runs on the server thread while it holds the server
// lock.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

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

}}}  // namespace NURA::Common::Debugger
