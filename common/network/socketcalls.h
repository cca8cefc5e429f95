#pragma once
// The reactor's wait, kept beside the other socket system calls (socketcalls.cpp)
// so that no other source of the network layer touches the operating system.
#include <cstddef>
#include <cstdint>

namespace NURA { namespace Common { namespace Network { namespace Detail {

// One socket of a wait: what to watch for, and what was found. A socket that
// wants neither is left out of the wait (nothing of it can end the wait).
struct WaitEntry {
    int handle;
    bool wantRead;
    bool wantWrite;
    bool readable;  // data, end of stream or an error is waiting
    bool writable;  // a send would not wait, or an error is waiting
};

// Waits until a socket of `entries` is ready or `timeoutMicroseconds` passed
// (negative: no limit). Returns the number of ready sockets, 0 on time-out or an
// interrupting signal, -1 on failure (the last socket error tells why).
int waitForSockets(WaitEntry* entries, std::size_t count, std::int32_t timeoutMicroseconds);

// A handle that a wait can watch and any thread can make readable: the reactor's
// way to be woken. -1 when none can be made.
int createWakeHandle();
// Makes the handle readable (safe from any thread, also from signal handlers).
void signalWakeHandle(int handle);
// Makes it unreadable again.
void drainWakeHandle(int handle);
void closeWakeHandle(int handle);

}}}}  // namespace NURA::Common::Network::Detail
