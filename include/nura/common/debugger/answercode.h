#pragma once
// The debugger protocol's answer codes: the UINT08 that every answer carries after
// the items naming its request (GetVariableAnswer, SetBreakpointAnswer,
// ModuleConnectAnswer ...), values as on the wire. 0 is success everywhere; any
// other code names the first check that failed. Codes 1 to 3 mean the same for every
// request about a module's elements; from 4 on a code means what its request makes of
// it, so several names share one value.
#include <cstdint>

namespace NURA { namespace Common { namespace Debugger {

enum class AnswerCode : std::uint8_t {
    Ok = 0,  // done

    // The checks of every request about a module, in the order they are made.
    UnknownModule = 1,   // no module of that identifier (ModuleConnect: of that name, or the host has not attached it)
    NotAttached = 2,     // the module is attached to another client or none (ModuleConnect: another client holds it)
    UnknownElement = 3,  // the module has no instance or breakpoint of that identifier

    AlreadyAttached = 3,  // ModuleConnect: this client is attached to the module already
    NotIdentified = 3,    // Describe: the client has no accepted IdentityReply

    UnknownVariable = 4,  // GetVariable, SetVariable, SetWatches: not declared by the type or not registered
    SameValue = 4,        // SetBreakpoint, SetBreakpointObjectInstance: the flag has that value already
    NotBoolean = 4,       // SetBreakpointCondition: the condition's value is not Boolean

    ValueMismatch = 5,        // SetVariable: read-only, another type, or a string or array while the host runs
    ConditionUnreadable = 5,  // SetBreakpointCondition: the XML or the formula does not parse
    SameWatch = 5,            // SetWatches: the variable is watched (or not) already
    Unencodable = 5,          // GetVariable: the value has no wire form (a wide character outside Unicode)

    ConditionTooLong = 6,  // SetBreakpointCondition: longer than the server's limit

    // The flag of the answers that only say yes or no.
    Refused = 1,  // IdentityAnswer, NetworkStreamRegisterAnswer, NetworkStreamDeregisterAnswer

    // AuthenticateAnswer (the connection is closed after either).
    WrongToken = 1,       // the token is not the server's
    TooManyFailures = 2,  // too soon after failed attempts from the client's address; not compared
};

}}}  // namespace NURA::Common::Debugger
