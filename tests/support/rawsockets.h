#pragma once
// The system's own socket calls for tests that act as an outside peer would
// (sharing nothing with the library's socket code), on Linux and on Windows:
// loopback IPv4 only. Handles have the library's handle type, so a test may
// also look at the library's sockets with them.
#include <nura/common/network/sockets.h>

#include <cstddef>
#include <cstdint>

namespace nuratest { namespace raw {

using Handle = NURA::Common::Network::Sockets::Socket::Handle;
constexpr Handle NoSocket = NURA::Common::Network::Sockets::Socket::InvalidHandle;
constexpr std::uint32_t Loopback = 0x7F000001u;

// A blocking TCP socket kept from child processes; NoSocket on failure.
Handle openTcp();
void closeSocket(Handle handle);
// Connects (blocking) to ipv4:port (host order); false on failure.
bool connectTo(Handle handle, std::uint16_t port, std::uint32_t ipv4 = Loopback);
// Binds 127.0.0.1 with a port the system picks and listens; the port comes back.
bool listenLoopback(Handle handle, std::uint16_t& port, int backlog = 1);
// One pending connection (waiting for it); NoSocket on failure.
Handle acceptOne(Handle listener);
// Shuts both directions down.
void hangUp(Handle handle);

// What the last failed call of the calling thread met.
enum class Failure { WouldBlock, Interrupted, Reset, Other };
Failure lastFailure();

// Sends or receives what the system takes now (`dontWait`) or waits for; the
// byte count, 0 for the end of the stream (receive), -1 on failure. A peer that
// is gone never raises a signal.
long sendSome(Handle handle, const void* data, std::size_t size, bool dontWait = false);
long receiveSome(Handle handle, void* data, std::size_t size, bool dontWait = false);

// 1 when something can be read (bytes, the end, a reset), 0 after `timeoutMs`,
// -1 on failure.
int waitReadable(Handle handle, int timeoutMs);

bool setNoDelay(Handle handle, bool on);
// The system's buffer sizes; 0 leaves one as it is.
bool setBufferSizes(Handle handle, int sendBytes, int receiveBytes);
// A close that resets the connection instead of ending it in order.
bool setHardClose(Handle handle);
// A blocking receive fails after `milliseconds` without bytes.
bool setReceiveTimeout(Handle handle, int milliseconds);

// Options the library sets or leaves: 1 set, 0 not set, -1 unreadable or not
// known on this system.
enum class Option { ReuseAddress, ExclusiveAddress, NoDelay, NonBlocking };
int getOption(Handle handle, Option option);

}}  // namespace nuratest::raw
