#pragma once
// The server's handler of Authenticate. It runs on the server thread.
#include "common/debugger/handlers/handlers.h"

namespace NURA { namespace Common { namespace Debugger {

// Authenticate: { string:token }, answered with AuthenticateAnswer
// { uint8:code; string:text }. A wrong token is answered
// Server::AUTHENTICATION_FAILURE_DELAY_MS later, and the connection ends after
// the answer; its other requests are not served meanwhile.
NURA_REQUEST_HANDLER(Authenticate);

}}}  // namespace NURA::Common::Debugger
