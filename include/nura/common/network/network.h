#pragma once
// Process-wide start and end of the socket layer. Call InitializeNetwork once
// before the first socket is made and CloseNetwork after the last one is gone.
#include <nura/common/export.h>

namespace NURA { namespace Common { namespace Network {

// Prepares the process for sockets. On Linux it always succeeds (the system
// needs no start-up); on Windows it starts Winsock 2.2 and fails (false, with an
// Error log entry naming the Windows Sockets error) when Winsock cannot start.
// It keeps reporting the socket interface version 2.2 in its DbgMsg log entry,
// which hosts and their log filters know. Peers that close their end never raise
// a signal: every send of this library suppresses it (Windows raises none).
// Calls are counted: each successful one is ended by one CloseNetwork.
NURA_API bool InitializeNetwork();

// Ends what one successful InitializeNetwork started; a call without one does
// nothing. Sockets still open stay usable until they are deleted (on Windows the
// first socket of the process holds Winsock for the rest of the process).
NURA_API void CloseNetwork();

}}}  // namespace NURA::Common::Network
