// Every system call of the network layer on POSIX systems, and the one table
// that turns the system's error codes into Windows Sockets numbers.
#include "common/network/socketcalls.h"

#include <nura/common/library.h>
#include <nura/common/network/sockets.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <vector>

namespace NURA { namespace Common { namespace Network {

namespace Sockets {

namespace {

// Holds the calling thread's last failure as a library error code. Successful calls leave it
// unchanged, so it is only meaningful right after a call reports failure.
thread_local int t_lastError = NoError;

// Several POSIX codes share one library code; for example, both EBADF and ENOTSOCK become
// NotASocket. Any errno not listed maps to Unknown.
int translateErrno(int code) {
    switch (code) {
    case 0: return NoError;
    case EINTR: return Interrupted;
    case EACCES:
    case EPERM: return AccessDenied;
    case EFAULT: return BadAddress;
    case EINVAL: return InvalidArgument;
    case EMFILE:
    case ENFILE: return TooManySockets;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WouldBlock;
    case EINPROGRESS: return InProgress;
    case EALREADY: return AlreadyInProgress;
    case ENOTSOCK:
    case EBADF: return NotASocket;
    case EMSGSIZE: return MessageTooLong;
    case EPROTONOSUPPORT: return ProtocolNotSupported;
    case EOPNOTSUPP: return OperationNotSupported;
    case EAFNOSUPPORT: return FamilyNotSupported;
    case EADDRINUSE: return AddressInUse;
    case EADDRNOTAVAIL: return AddressNotAvailable;
    case ENETDOWN: return NetworkDown;
    case ENETUNREACH: return NetworkUnreachable;
    case ECONNABORTED: return ConnectionAborted;
    case ECONNRESET: return ConnectionReset;
    case ENOBUFS:
    case ENOMEM: return NoBufferSpace;
    case EISCONN: return AlreadyConnected;
    case ENOTCONN: return NotConnected;
    case EPIPE: return ShutDown;
    case ETIMEDOUT: return TimedOut;
    case ECONNREFUSED: return ConnectionRefused;
    case EHOSTUNREACH: return HostUnreachable;
    default: return Unknown;
    }
}

// Records the calling thread's errno as the last socket error.
void recordError() { t_lastError = translateErrno(errno); }

}  // namespace

int getLastSocketError() { return t_lastError; }

// ---- addresses -------------------------------------------------------------

// ---- sockets ---------------------------------------------------------------

Socket::~Socket() {
    // The handle is closed only if one was ever opened or adopted.
    if (m_handle != InvalidHandle) ::close(m_handle);
    m_handle = InvalidHandle;
}

// ADDRESS_FAMILY_IPV4 becomes AF_INET, and any other family value is passed to socket() as it is.
// If creation fails, the handle stays InvalidHandle, so a later listen or connect reports
// NotASocket.
TCPSocket::TCPSocket(AddressFamily family) : Socket(InvalidHandle) {
    // Close-on-exec: a host that starts programs must not hand them our sockets.
    const int handle = ::socket(family == ADDRESS_FAMILY_IPV4 ? AF_INET : family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        recordError();
    else
        m_handle = handle;
}

// Takes ownership of an already open descriptor, which ~Socket then closes.
TCPSocket::TCPSocket(Handle adopted, bool) : Socket(adopted) {}

TCPSocket::~TCPSocket() = default;

bool TCPSocket::listen(const HostAddress& address, int backlog) {
    if (m_handle == InvalidHandle) {
        t_lastError = NotASocket;
        return false;
    }
    // Lets a restarted listener bind a port whose old connections are still winding down. A
    // failure here is ignored because bind below reports any real problem.
    const int on = 1;
    (void)::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_handle, static_cast<const sockaddr*>(address.getOSAddress()), address.getOSAddressSize()) != 0) {
        recordError();
        return false;
    }
    if (::listen(m_handle, backlog) != 0) {
        recordError();
        return false;
    }
    return true;
}

bool TCPSocket::connect(const HostAddress& address) {
    if (m_handle == InvalidHandle) {
        t_lastError = NotASocket;
        return false;
    }
    int result;
    do {
        // A call interrupted by a signal is simply retried.
        result = ::connect(m_handle, static_cast<const sockaddr*>(address.getOSAddress()), address.getOSAddressSize());
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        recordError();
        return false;
    }
    return true;
}

bool TCPSocket::disconnect() {
    // This shuts down both directions but does not release the descriptor; the destructor still
    // closes it.
    if (::shutdown(m_handle, SHUT_RDWR) != 0) {
        recordError();
        return false;
    }
    return true;
}

bool TCPSocket::shutdownSending() {
    // Only the sending side is closed: the peer reads end of stream while this side can still
    // receive.
    if (::shutdown(m_handle, SHUT_WR) != 0) {
        recordError();
        return false;
    }
    return true;
}

TCPSocket* TCPSocket::accept(HostAddress* peer) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    int handle;
    do {
        // accept4 sets close-on-exec as it creates the descriptor, matching the flag used for
        // sockets made in the constructor.
        handle = ::accept4(m_handle, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        recordError();
        return nullptr;
    }
    TCPSocket* socket = nullptr;
    try {
        // The socket's own allocator is used when it has one, otherwise the library's temporary
        // allocator.
        const SharedPtr<Memory::Allocator>& allocator = getAllocator() ? getAllocator() : Library::getTempAlloc();
        socket = new (allocator) TCPSocket(handle, true);
    } catch (...) {
        ::close(handle);
        // The accepted descriptor is closed before the exception propagates, since no object owns
        // it yet.
        throw;
    }
    // The peer address is filled in only after the socket object exists.
    if (peer) peer->setFromOSAddress(&address, length);
    return socket;
}

// Reads into buffer + offset at most size - offset bytes. For example, size 100 and offset 40
// reads up to 60 bytes at byte 40. The result is 0 when the peer has closed the connection, and -1
// after the error is recorded.
int TCPSocket::receive(void* buffer, std::uint32_t size, std::uint32_t offset) {
    if (offset > size) {
        t_lastError = InvalidArgument;
        return -1;
    }
    // A single call never reports more than an int can hold.
    std::size_t count = size - offset;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    ssize_t result;
    do {
        result = ::recv(m_handle, static_cast<char*>(buffer) + offset, count, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        recordError();
        return -1;
    }
    return static_cast<int>(result);
}

// MSG_NOSIGNAL turns writing to a closed peer into EPIPE, reported as ShutDown, instead of a
// SIGPIPE that would end the process. MSG_MORE asks the kernel to hold back a partial segment
// until more data follows. Fewer bytes than requested may be sent, so callers must loop on the
// count.
int TCPSocket::send(const void* buffer, std::uint32_t size, std::uint32_t offset, bool moreFollows) {
    if (offset > size) {
        t_lastError = InvalidArgument;
        return -1;
    }
    std::size_t count = size - offset;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    ssize_t result;
    do {
        result = ::send(m_handle, static_cast<const char*>(buffer) + offset, count,
                        MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        recordError();
        return -1;
    }
    return static_cast<int>(result);
}

bool TCPSocket::setBlocking(bool blocking) {
    // Reading the flags first keeps every flag other than O_NONBLOCK unchanged.
    const int flags = ::fcntl(m_handle, F_GETFL);
    if (flags < 0 || ::fcntl(m_handle, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
        recordError();
        return false;
    }
    return true;
}

bool TCPSocket::isBlocking() const {
    const int flags = ::fcntl(m_handle, F_GETFL);
    // If the flags cannot be read, the socket is reported as non-blocking.
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

bool TCPSocket::setNoDelay(bool on) {
    const int value = on ? 1 : 0;
    // Setting this disables Nagle's delay, so small writes go out at once.
    if (::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        recordError();
        return false;
    }
    return true;
}

bool TCPSocket::getLocalAddress(HostAddress& address) const {
    sockaddr_storage raw;
    socklen_t length = sizeof raw;
    if (::getsockname(m_handle, reinterpret_cast<sockaddr*>(&raw), &length) != 0) {
        recordError();
        return false;
    }
    return address.setFromOSAddress(&raw, length);
}

}  // namespace Sockets

// ---- the reactor's wait -----------------------------------------------------

namespace Detail {

// Returns the number of entries ready to read or write, 0 on timeout or on a signal, and -1 on
// failure. A negative timeout waits without limit. The vector is kept per thread so repeated waits
// do not reallocate.
int waitForSockets(WaitEntry* entries, std::size_t count, std::int32_t timeoutMicroseconds) {
    // poll has no limit on descriptor values or on their number.
    thread_local std::vector<pollfd> fds;
    fds.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // poll skips negative descriptors: errors and hang-ups of a socket nobody
        // watches would otherwise end every wait at once.
        const bool watched = entries[i].wantRead || entries[i].wantWrite;
        fds[i].fd = watched ? entries[i].handle : -1;
        fds[i].events = static_cast<short>((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    timespec limit;
    timespec* limitPointer = nullptr;
    if (timeoutMicroseconds >= 0) {
        // For example, 1500000 microseconds becomes 1 second plus 500000000 nanoseconds.
        limit.tv_sec = timeoutMicroseconds / 1000000;
        limit.tv_nsec = static_cast<long>(timeoutMicroseconds % 1000000) * 1000;
        limitPointer = &limit;
    }
    const int result = ::ppoll(fds.data(), static_cast<nfds_t>(count), limitPointer, nullptr);
    if (result < 0) {
        // A signal meant for the host is not the network's failure.
        if (errno == EINTR) return 0;
        Sockets::recordError();
        return -1;
    }
    int ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        // An error or hang-up marks the watched direction ready, so the caller's following read or
        // write meets the failure and reports it.
        const bool trouble = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = entries[i].wantRead && ((r & POLLIN) != 0 || trouble);
        entries[i].writable = entries[i].wantWrite && ((r & POLLOUT) != 0 || trouble);
        if (entries[i].readable || entries[i].writable) ++ready;
    }
    return ready;
}

bool createWakeHandles(Handle& watched, Handle& signalled) {
    // One eventfd is both ends: a write makes it readable.
    watched = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Both outputs name the same descriptor, which is why closeWakeHandles closes only the first.
    signalled = watched;
    return watched >= 0;
}

// Each write adds 1 to the eventfd counter. Any nonzero count makes the watched handle readable.
void signalWakeHandle(Handle handle) {
    if (handle < 0) return;
    const std::uint64_t one = 1;
    // A full counter already wakes the wait; nothing else can go wrong here.
    ssize_t written;
    do {
        written = ::write(handle, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

// One read returns the whole count and resets it to zero. Because the descriptor is non-blocking,
// reading an empty counter returns at once instead of waiting.
void drainWakeHandle(Handle handle) {
    if (handle < 0) return;
    std::uint64_t value;
    ssize_t got;
    do {
        got = ::read(handle, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
}

// The second handle is the same descriptor, and closing it again could close an unrelated
// descriptor that reused the number.
void closeWakeHandles(Handle watched, Handle) {
    if (watched >= 0) ::close(watched);
}

// Sockets are ready in every process here, and sends suppress the broken-pipe
// signal themselves: nothing to start.
int startSockets() { return 0; }

// startSockets acquires nothing, so there is nothing to release here.
void stopSockets() {}

}  // namespace Detail

}}}  // namespace NURA::Common::Network
