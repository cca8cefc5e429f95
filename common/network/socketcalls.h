#pragma once
// The system side of the network layer: the reactor's wait, its wake-up and the
// start of the socket interface. Each system has its own socketcalls.cpp
// (posix/, win32/) beside the socket classes' calls, so that no other source of
// the network layer touches the operating system.
#include <nura/common/basicstring.h>
#include <nura/common/network/sockets.h>

#include <cstddef>
#include <cstdint>

namespace NURA { namespace Common { namespace Network { namespace Detail {

using Handle = Sockets::Socket::Handle;

// One socket of a wait: what to watch for, and what was found. A socket that
// wants neither is left out of the wait (nothing of it can end the wait).
struct WaitEntry {
    Handle handle;
    bool wantRead;
    bool wantWrite;
    bool readable;  // data, end of stream or an error is waiting
    bool writable;  // a send would not wait, or an error is waiting
};

// Waits until a socket of `entries` is ready or `timeoutMicroseconds` passed
// (negative: no limit). Returns the number of ready sockets, 0 on time-out or an
// interrupting signal, -1 on failure (the last socket error tells why).
int waitForSockets(WaitEntry* entries, std::size_t count, std::int32_t timeoutMicroseconds);

// The reactor's way to be woken: a handle that a wait can watch (`watched`) and
// one that any thread can make it readable through (`signalled`). On Linux both
// are one eventfd; Windows has nothing of the kind that a socket wait can watch,
// so there they are the two ends of a connected loopback socket pair. False (both
// InvalidHandle) when none can be made.
bool createWakeHandles(Handle& watched, Handle& signalled);
// Makes `watched` readable (safe from any thread).
void signalWakeHandle(Handle signalled);
// Makes it unreadable again.
void drainWakeHandle(Handle watched);
void closeWakeHandles(Handle watched, Handle signalled);

// Starts the system's socket interface for one InitializeNetwork (the network
// layer counts them); 0 or the Windows Sockets error number.
int startSockets();
// Ends what one successful startSockets started.
void stopSockets();

// "%X.%X.%X.%X.%X.%X.%X.%X": the eight big-endian groups of an IPv6 address.
BasicString<char> ipv6GroupsText(const unsigned char bytes[16]);

}}}}  // namespace NURA::Common::Network::Detail
