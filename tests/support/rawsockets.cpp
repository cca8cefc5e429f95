/*
 * Wraps the platform socket calls behind one Handle-based interface for tests, with Windows and
 * POSIX branches picked at compile time. Failures come back as NoSocket, false or -1, and
 * lastFailure maps the cause. It must therefore be called straight after the failing call, before
 * anything else changes errno or the Winsock error. Winsock is started once, on the first openTcp.
 * On Windows a per-call don't-wait is made by switching the socket to non-blocking around that
 * single call.
 */
#include "support/rawsockets.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <cstring>

namespace nuratest { namespace raw {

namespace {

#if defined(_WIN32)
using Native = SOCKET;
using Length = int;
Native native(Handle handle) { return static_cast<SOCKET>(handle); }
bool started() {
    // The static local runs WSAStartup once per process, even when first reached from several
    // threads at once, and every later call reuses its result.
    static const bool ok = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}
// Windows has no per-call "don't wait": the socket answers at once for the call.
class DontWait {
public:
    DontWait(Handle handle, bool on) : m_handle(handle), m_on(on) {
        u_long mode = 1;
        if (m_on) ::ioctlsocket(native(m_handle), FIONBIO, &mode);
    }
    ~DontWait() {
        u_long mode = 0;
        // The error of the send or receive just made is saved before ioctlsocket can overwrite it
        // and is restored afterwards, so lastFailure still sees it.
        const int error = ::WSAGetLastError();
        if (m_on) ::ioctlsocket(native(m_handle), FIONBIO, &mode);
        ::WSASetLastError(error);
    }
    DontWait(const DontWait&) = delete;
    DontWait& operator=(const DontWait&) = delete;

private:
    Handle m_handle;
    bool m_on;
};
#else
using Native = int;
using Length = socklen_t;
Native native(Handle handle) { return handle; }
bool started() { return true; }
#endif

// Both fields are stored in network byte order; ipv4 is taken in host order, e.g. 0x7F000001 for
// 127.0.0.1.
sockaddr_in addressOf(std::uint32_t ipv4, std::uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ipv4);
    return address;
}

bool setInt(Handle handle, int level, int name, int value) {
    // Cast to const char* because Winsock's setsockopt takes that type; POSIX takes it as const
    // void*.
    return ::setsockopt(native(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

}  // namespace

Handle openTcp() {
    if (!started()) return NoSocket;
#if defined(_WIN32)
    // WSA_FLAG_NO_HANDLE_INHERIT plays the part SOCK_CLOEXEC plays on POSIX: child processes do
    // not inherit the socket.
    const SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? NoSocket : static_cast<Handle>(s);
#else
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? NoSocket : s;
#endif
}

void closeSocket(Handle handle) {
    if (handle == NoSocket) return;
#if defined(_WIN32)
    ::closesocket(native(handle));
#else
    ::close(handle);
#endif
}

bool connectTo(Handle handle, std::uint16_t port, std::uint32_t ipv4) {
    const sockaddr_in address = addressOf(ipv4, port);
    return ::connect(native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool listenLoopback(Handle handle, std::uint16_t& port, int backlog) {
    // Port 0 lets the system pick a free port, which getsockname then reads back into port.
    sockaddr_in address = addressOf(Loopback, 0);
    Length length = sizeof address;
    // On any failing step, port is left unchanged.
    if (::bind(native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(native(handle), backlog) != 0 ||
        ::getsockname(native(handle), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port = ntohs(address.sin_port);
    return true;
}

Handle acceptOne(Handle listener) {
#if defined(_WIN32)
    const SOCKET s = ::accept(native(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? NoSocket : static_cast<Handle>(s);
#else
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? NoSocket : s;
#endif
}

// Shuts down both directions without closing, so the peer sees the end of the stream while the
// handle stays open.
void hangUp(Handle handle) {
#if defined(_WIN32)
    ::shutdown(native(handle), SD_BOTH);
#else
    ::shutdown(handle, SHUT_RDWR);
#endif
}

Failure lastFailure() {
#if defined(_WIN32)
    // Only would-block, interrupted and reset are told apart; every other error code becomes
    // Other.
    switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK: return Failure::WouldBlock;
    case WSAEINTR: return Failure::Interrupted;
    case WSAECONNRESET:
    case WSAECONNABORTED: return Failure::Reset;
    default: return Failure::Other;
    }
#else
    switch (errno) {
    // EWOULDBLOCK gets its own case only where it differs from EAGAIN, since duplicate case labels
    // do not compile.
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
        return Failure::WouldBlock;
    case EINTR: return Failure::Interrupted;
    case ECONNRESET:
    case ECONNABORTED: return Failure::Reset;
    default: return Failure::Other;
    }
#endif
}

long sendSome(Handle handle, const void* data, std::size_t size, bool dontWait) {
#if defined(_WIN32)
    DontWait mode(handle, dontWait);
    // Winsock takes an int length, so larger sizes are capped at the int maximum and sent
    // partially, as send may do anyway.
    const int count = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const int n = ::send(native(handle), static_cast<const char*>(data), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
#else
    // MSG_NOSIGNAL makes sending on a closed connection fail with an error rather than raise
    // SIGPIPE.
    return static_cast<long>(::send(handle, data, size, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0)));
#endif
}

long receiveSome(Handle handle, void* data, std::size_t size, bool dontWait) {
#if defined(_WIN32)
    DontWait mode(handle, dontWait);
    const int count = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const int n = ::recv(native(handle), static_cast<char*>(data), count, 0);
    return n == SOCKET_ERROR ? -1 : n;
#else
    return static_cast<long>(::recv(handle, data, size, dontWait ? MSG_DONTWAIT : 0));
#endif
}

// Gives 1 when poll reports any event, including a hang-up, 0 on timeout and -1 on error.
int waitReadable(Handle handle, int timeoutMs) {
#if defined(_WIN32)
    WSAPOLLFD entry;
    entry.fd = native(handle);
    entry.events = POLLRDNORM;
    entry.revents = 0;
    const int r = ::WSAPoll(&entry, 1, timeoutMs);
    return r == SOCKET_ERROR ? -1 : (r > 0 ? 1 : 0);
#else
    pollfd entry{handle, POLLIN, 0};
    const int r = ::poll(&entry, 1, timeoutMs);
    // An interrupted poll reads as a timeout, so callers just wait again.
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
#endif
}

bool setNoDelay(Handle handle, bool on) { return setInt(handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

bool setBufferSizes(Handle handle, int sendBytes, int receiveBytes) {
    bool ok = true;
    // Sizes of zero or below are left untouched; the call comes before && ok, so the receive size
    // is still tried after a failed send size.
    if (sendBytes > 0) ok = setInt(handle, SOL_SOCKET, SO_SNDBUF, sendBytes) && ok;
    if (receiveBytes > 0) ok = setInt(handle, SOL_SOCKET, SO_RCVBUF, receiveBytes) && ok;
    return ok;
}

bool setHardClose(Handle handle) {
    linger hard;
    hard.l_onoff = 1;
    // Linger on with a zero time makes closing drop unsent data and send a reset instead of a
    // normal close.
    hard.l_linger = 0;
    return ::setsockopt(native(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard) == 0;
}

bool setReceiveTimeout(Handle handle, int milliseconds) {
#if defined(_WIN32)
    // A DWORD of milliseconds here.
    const DWORD limit = static_cast<DWORD>(milliseconds);
#else
    timeval limit;
    // For example, 2500 ms becomes 2 s and 500000 microseconds.
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
#endif
    return ::setsockopt(native(handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) ==
           0;
}

int getOption(Handle handle, Option option) {
    int level = SOL_SOCKET;
    int name = 0;
    switch (option) {
    case Option::ReuseAddress: name = SO_REUSEADDR; break;
    case Option::ExclusiveAddress:
#if defined(_WIN32)
        name = SO_EXCLUSIVEADDRUSE;
        break;
#else
        // POSIX has no such option, so -1 reports that it cannot be read.
        return -1;
#endif
    case Option::NoDelay:
        level = IPPROTO_TCP;
        name = TCP_NODELAY;
        break;
    case Option::NonBlocking:
#if defined(_WIN32)
        // Windows cannot be asked.
        return -1;
#else
    {
        // On POSIX, non-blocking mode is a file status flag, read with fcntl rather than
        // getsockopt.
        const int flags = ::fcntl(handle, F_GETFL);
        return flags < 0 ? -1 : ((flags & O_NONBLOCK) != 0 ? 1 : 0);
    }
#endif
    }
    int value = 0;
    Length length = sizeof value;
    if (::getsockopt(native(handle), level, name, reinterpret_cast<char*>(&value), &length) != 0) return -1;
    return value != 0 ? 1 : 0;
}

}}  // namespace nuratest::raw
