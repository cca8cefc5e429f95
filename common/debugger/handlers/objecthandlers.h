#pragma once
// The server's handlers for the object model: acknowledgement of types, the
// client's own instances, and reading and writing host variables. Each runs on
// the server thread while it holds the server lock.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

// objectTypeAck: { uint32:moduleID; uint32:typeID } - no answer
NURA_REQUEST_HANDLER(ObjectTypeAck);

// objectInstanceRequest: { uint32:moduleID; uint32:typeID; string:name } - no answer
NURA_REQUEST_HANDLER(ObjectInstanceRequest);

// objectInstanceRelease: { uint32:moduleID; uint32:instanceID } - no answer
NURA_REQUEST_HANDLER(ObjectInstanceRelease);

// getVariable: { uint32:moduleID; uint32:instanceID; uint32:variableID }
NURA_REQUEST_HANDLER(GetVariable);

// setVariable: { uint32:moduleID; uint32:instanceID; uint32:variableID; stream:value }
NURA_REQUEST_HANDLER(SetVariable);

}}}  // namespace NURA::Common::Debugger
