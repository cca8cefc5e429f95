// Names of the message catalogue, for logs and tests.
#include <nura/common/debugger/messageids.h>

namespace NURA { namespace Common { namespace Debugger {

// Gives a log or test the spelling of a message constant. The string is a literal, so the caller
// never frees it and may keep it for as long as it likes.
const char* getMessageName(unsigned int messageID) {
    // Case labels must be distinct constant expressions. If two of the listed MessageIDs ever had
    // the same value, this switch would no longer compile, so it also keeps the catalogue's values
    // apart. Requests and their answers sit next to each other, so a new message pair is added as
    // two cases.
    switch (messageID) {
    case MessageIDs::BreakpointHit: return "BreakpointHit";
    case MessageIDs::ModuleTakenOver: return "ModuleTakenOver";
    case MessageIDs::ModuleConnect: return "ModuleConnect";
    case MessageIDs::ModuleConnectAnswer: return "ModuleConnectAnswer";
    case MessageIDs::ModuleDisconnect: return "ModuleDisconnect";
    case MessageIDs::ModuleDisconnectAnswer: return "ModuleDisconnectAnswer";
    case MessageIDs::ObjectGroupAnnounce: return "ObjectGroupAnnounce";
    case MessageIDs::ObjectTypeRemoved: return "ObjectTypeRemoved";
    case MessageIDs::ObjectInstanceAnnounce: return "ObjectInstanceAnnounce";
    case MessageIDs::ObjectInstanceReleased: return "ObjectInstanceReleased";
    case MessageIDs::GetHistory: return "GetHistory";
    case MessageIDs::GetHistoryAnswer: return "GetHistoryAnswer";
    case MessageIDs::IdentityReply: return "IdentityReply";
    case MessageIDs::IdentityAnswer: return "IdentityAnswer";
    case MessageIDs::GetVariable: return "GetVariable";
    case MessageIDs::GetVariableAnswer: return "GetVariableAnswer";
    case MessageIDs::SetVariable: return "SetVariable";
    case MessageIDs::SetVariableAnswer: return "SetVariableAnswer";
    case MessageIDs::SetBreakpointClient: return "SetBreakpointClient";
    case MessageIDs::SetBreakpointObjectInstance: return "SetBreakpointObjectInstance";
    case MessageIDs::SetBreakpointObjectInstanceAnswer: return "SetBreakpointObjectInstanceAnswer";
    case MessageIDs::SetBreakpoint: return "SetBreakpoint";
    case MessageIDs::SetBreakpointAnswer: return "SetBreakpointAnswer";
    case MessageIDs::SetBreakpointCondition: return "SetBreakpointCondition";
    case MessageIDs::SetBreakpointConditionAnswer: return "SetBreakpointConditionAnswer";
    case MessageIDs::MakeStep: return "MakeStep";
    case MessageIDs::Continue: return "Continue";
    case MessageIDs::SetWatches: return "SetWatches";
    case MessageIDs::SetWatchesAnswer: return "SetWatchesAnswer";
    case MessageIDs::ModuleDestroyed: return "ModuleDestroyed";
    case MessageIDs::RPC: return "RPC";
    case MessageIDs::RPCAnswer: return "RPCAnswer";
    case MessageIDs::NetworkStreamRegister: return "NetworkStreamRegister";
    case MessageIDs::NetworkStreamRegisterAnswer: return "NetworkStreamRegisterAnswer";
    case MessageIDs::NetworkStreamAskData: return "NetworkStreamAskData";
    case MessageIDs::NetworkStreamAnswer: return "NetworkStreamAnswer";
    case MessageIDs::NetworkStreamDeregister: return "NetworkStreamDeregister";
    case MessageIDs::NetworkStreamDeregisterAnswer: return "NetworkStreamDeregisterAnswer";
    case MessageIDs::ObjectTypeAck: return "ObjectTypeAck";
    case MessageIDs::ObjectInstanceRequest: return "ObjectInstanceRequest";
    case MessageIDs::ObjectInstanceRelease: return "ObjectInstanceRelease";
    case MessageIDs::ObjectInstanceOwnerChanged: return "ObjectInstanceOwnerChanged";
    case MessageIDs::Describe: return "Describe";
    case MessageIDs::DescribeAnswer: return "DescribeAnswer";
    case MessageIDs::Authenticate: return "Authenticate";
    case MessageIDs::AuthenticateAnswer: return "AuthenticateAnswer";
    case MessageIDs::RequestRefused: return "RequestRefused";
    // Any identifier outside the catalogue gives null rather than a placeholder. A caller that
    // prints the name must test for null first, for example to fall back on printing the number.
    default: return nullptr;
    }
}

}}}  // namespace NURA::Common::Debugger
