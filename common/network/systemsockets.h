#pragma once
// The system's socket headers and address types, for the shared code that reads
// and writes the system's address records (sockets.cpp) without calling the
// system. The calls themselves are in each system's socketcalls.cpp.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace NURA { namespace Common { namespace Network { namespace Sockets {

#if defined(_WIN32)
using SystemAddressFamily = ADDRESS_FAMILY;
#else
using SystemAddressFamily = sa_family_t;
#endif

}}}}  // namespace NURA::Common::Network::Sockets
