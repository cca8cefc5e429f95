#pragma once
// The server's handlers for breakpoints (flags, conditions, the client's break
// flag, object breakpoints), for a held host thread (MakeStep, Continue), and for
// histories and watches. Each runs on the server thread while it holds the server
// lock.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

// setBreakpoint: { uint32:moduleID; uint32:breakpointID; bool:value }
NURA_REQUEST_HANDLER(SetBreakpoint);

// setBreakpointCondition: { uint32:moduleID; uint32:breakpointID; stream:formulaXML }
NURA_REQUEST_HANDLER(SetBreakpointCondition);

// setBreakpointClient: {} - no answer
NURA_REQUEST_HANDLER(SetBreakpointClient);

// setBreakpointObjectInstance: { uint32:moduleID; uint32:instanceID; bool:value }
NURA_REQUEST_HANDLER(SetBreakpointObjectInstance);

// makeStep: { bool:sameInstance; uint32:breakpointTypeID } - no answer
NURA_REQUEST_HANDLER(MakeStep);

// continue: {} - no answer
NURA_REQUEST_HANDLER(Continue);

// getHistory: { uint32:moduleID; uint32:instanceID }
NURA_REQUEST_HANDLER(GetHistory);

// setWatches: { uint32:moduleID; uint32:instanceID; uint32:variableID; bool:watch }
NURA_REQUEST_HANDLER(SetWatches);

}}}  // namespace NURA::Common::Debugger
