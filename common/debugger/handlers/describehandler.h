#pragma once
// The server's handler of Describe, which names a module's declarations. It runs
// on the server thread while it holds the server lock.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

// describe: { uint32:moduleID } - answered with the module's object types, their
// variables and breakpoint instances, and the remote-callable functions.
NURA_REQUEST_HANDLER(Describe);

}}}  // namespace NURA::Common::Debugger
