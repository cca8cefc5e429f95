#pragma once
// Process-wide start and end of the socket layer. Call InitializeNetwork once
// before the first socket is made and CloseNetwork after the last one is gone.
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Network {

// Prepares the process for sockets. Always succeeds here (the system needs no
// start-up); it keeps reporting the socket interface version 2.2 in its DbgMsg
// log entry, which hosts and their log filters know. Peers that close their end
// never raise a signal: every send of this library suppresses it.
NURA_API bool InitializeNetwork();

// Ends the socket layer; sockets still open stay usable until they are deleted.
NURA_API void CloseNetwork();

}}}  // namespace NURA::Common::Network
