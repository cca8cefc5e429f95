#pragma once
// The debugger protocol's message catalogue: every message starts with its
// identifier as a typed UINT32 item. A client's request n is answered with n + 1
// where an answer exists. The numbers 1, 8, 0x15, 0x18, 0x19, 0x23 and 0x2C to
// 0x2F (above 0x01000000) are neither sent nor handled.
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Debugger {

// The protocol version a client must announce in IdentityReply.
constexpr unsigned int ProtocolVersion = 4;

namespace MessageIDs {

enum : unsigned int {
    BreakpointHit = 0x01000000,                      // server -> client
    ModuleTakenOver = 0x01000002,                    // server -> client
    ModuleConnect = 0x01000003,                      // client -> server
    ModuleConnectAnswer = 0x01000004,                // server -> client
    ModuleDisconnect = 0x01000005,                   // client -> server
    ModuleDisconnectAnswer = 0x01000006,             // server -> client
    ObjectGroupAnnounce = 0x01000007,                // server -> client
    ObjectTypeRemoved = 0x01000009,                  // server -> client
    ObjectInstanceAnnounce = 0x0100000A,             // server -> client
    ObjectInstanceReleased = 0x0100000B,             // server -> client
    GetHistory = 0x0100000C,                         // client -> server
    GetHistoryAnswer = 0x0100000D,                   // server -> client
    IdentityReply = 0x0100000E,                      // client -> server
    IdentityAnswer = 0x0100000F,                     // server -> client
    GetVariable = 0x01000010,                        // client -> server
    GetVariableAnswer = 0x01000011,                  // server -> client
    SetVariable = 0x01000012,                        // client -> server
    SetVariableAnswer = 0x01000013,                  // server -> client
    SetBreakpointClient = 0x01000014,                // client -> server
    SetBreakpointObjectInstance = 0x01000016,        // client -> server
    SetBreakpointObjectInstanceAnswer = 0x01000017,  // server -> client
    SetBreakpoint = 0x0100001A,                      // client -> server
    SetBreakpointAnswer = 0x0100001B,                // server -> client
    SetBreakpointCondition = 0x0100001C,             // client -> server
    SetBreakpointConditionAnswer = 0x0100001D,       // server -> client
    MakeStep = 0x0100001E,                           // client -> server
    Continue = 0x0100001F,                           // client -> server
    SetWatches = 0x01000020,                         // client -> server
    SetWatchesAnswer = 0x01000021,                   // server -> client
    ModuleDestroyed = 0x01000022,                    // server -> client
    RPC = 0x01000024,                                // client -> server
    RPCAnswer = 0x01000025,                          // server -> client
    NetworkStreamRegister = 0x01000026,              // client -> server
    NetworkStreamRegisterAnswer = 0x01000027,        // server -> client
    NetworkStreamAskData = 0x01000028,               // server -> client
    NetworkStreamAnswer = 0x01000029,                // client -> server
    NetworkStreamDeregister = 0x0100002A,            // client -> server
    NetworkStreamDeregisterAnswer = 0x0100002B,      // server -> client
    ObjectTypeAck = 0x01000030,                      // client -> server
    ObjectInstanceRequest = 0x01000031,              // client -> server
    ObjectInstanceRelease = 0x01000032,              // client -> server
    ObjectInstanceOwnerChanged = 0x01000033,         // server -> client
    // Outside the catalogue: a client that needs names asks for the module's
    // declarations; older clients never send it.
    Describe = 0x01000100,        // client -> server
    DescribeAnswer = 0x01000101,  // server -> client
    // Outside the catalogue too: the access token of a server that requires one,
    // and the notice that a request (or the connection, identifier 0) was refused.
    Authenticate = 0x01000102,        // client -> server
    AuthenticateAnswer = 0x01000103,  // server -> client
    RequestRefused = 0x01000104,      // server -> client
};

}  // namespace MessageIDs

// The catalogue name of a message identifier ("ModuleConnect"), or null for a
// number the catalogue does not hold.
NURA_API const char* getMessageName(unsigned int messageID);

}}}  // namespace NURA::Common::Debugger
