// Every system call of the network layer on Windows (Winsock 2.2). Winsock
// already reports the Windows Sockets error numbers, so they are kept as the
// system gives them.
#include "common/network/socketcalls.h"

#include <nura/common/library.h>
#include <nura/common/network/sockets.h>

// Winsock first: windows.h without WIN32_LEAN_AND_MEAN would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace NURA { namespace Common { namespace Network {

namespace {

static_assert(sizeof(Sockets::Socket::Handle) == sizeof(SOCKET), "a handle holds a SOCKET");
static_assert(Sockets::Socket::InvalidHandle == static_cast<Sockets::Socket::Handle>(INVALID_SOCKET),
              "no socket is INVALID_SOCKET");

SOCKET toSocket(Sockets::Socket::Handle handle) { return static_cast<SOCKET>(handle); }
Sockets::Socket::Handle toHandle(SOCKET socket) { return static_cast<Sockets::Socket::Handle>(socket); }

// Winsock must be started before the first socket call of the process. Hosts do
// so through InitializeNetwork, but a debugging server also runs in hosts that
// never call it (nothing else needs it on Linux): the first socket starts
// Winsock once, for the rest of the process.
bool ensureStarted() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

namespace Sockets {

namespace {

thread_local int t_lastError = NoError;

// Records the calling thread's last Winsock error as the last socket error.
void recordError() { t_lastError = ::WSAGetLastError(); }

// The socket is inherited by no program the host starts (the counterpart of
// close-on-exec); a failure leaves it inheritable, which is harmless here.
void keepFromChildren(SOCKET socket) {
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

int getLastSocketError() { return t_lastError; }

// ---- addresses -------------------------------------------------------------

// ---- sockets ---------------------------------------------------------------

Socket::~Socket() {
    if (m_handle != InvalidHandle) ::closesocket(toSocket(m_handle));
    m_handle = InvalidHandle;
}

TCPSocket::TCPSocket(AddressFamily family) : Socket(InvalidHandle) {
    if (!ensureStarted()) {
        t_lastError = NotInitialised;
        return;
    }
    // Not inheritable: a host that starts programs must not hand them our sockets.
    const SOCKET handle = ::WSASocketW(family == ADDRESS_FAMILY_IPV4 ? AF_INET : family, SOCK_STREAM, IPPROTO_TCP,
                                       nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET)
        recordError();
    else
        m_handle = toHandle(handle);
}

TCPSocket::TCPSocket(Handle adopted, bool) : Socket(adopted) {}

TCPSocket::~TCPSocket() = default;

bool TCPSocket::listen(const HostAddress& address, int backlog) {
    if (m_handle == InvalidHandle) {
        t_lastError = NotASocket;
        return false;
    }
    // The port is this socket's alone. SO_REUSEADDR is never set here: on Windows
    // it lets any other socket bind the same port and take its connections. The
    // system's default already lets a restarted server bind while old
    // connections of its port linger, and the exclusive use keeps a second
    // listener out (AddressInUse), as address reuse does on Linux.
    const BOOL on = TRUE;
    (void)::setsockopt(toSocket(m_handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                       sizeof on);
    if (::bind(toSocket(m_handle), static_cast<const sockaddr*>(address.getOSAddress()),
               static_cast<int>(address.getOSAddressSize())) != 0) {
        recordError();
        return false;
    }
    if (::listen(toSocket(m_handle), backlog) != 0) {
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
    if (::connect(toSocket(m_handle), static_cast<const sockaddr*>(address.getOSAddress()),
                  static_cast<int>(address.getOSAddressSize())) != 0) {
        recordError();
        // A non-blocking connect under way: Winsock says "would block" where the
        // header promises "in progress", as POSIX systems say.
        if (t_lastError == WouldBlock) t_lastError = InProgress;
        return false;
    }
    return true;
}

bool TCPSocket::disconnect() {
    if (::shutdown(toSocket(m_handle), SD_BOTH) != 0) {
        recordError();
        return false;
    }
    return true;
}

bool TCPSocket::shutdownSending() {
    if (::shutdown(toSocket(m_handle), SD_SEND) != 0) {
        recordError();
        return false;
    }
    return true;
}

TCPSocket* TCPSocket::accept(HostAddress* peer) {
    sockaddr_storage address;
    int length = sizeof address;
    const SOCKET handle = ::accept(toSocket(m_handle), reinterpret_cast<sockaddr*>(&address), &length);
    if (handle == INVALID_SOCKET) {
        recordError();
        return nullptr;
    }
    keepFromChildren(handle);
    // An accepted socket takes the listener's mode here (a reactor's listener is
    // non-blocking); the header promises a blocking one.
    u_long nonBlocking = 0;
    if (::ioctlsocket(handle, FIONBIO, &nonBlocking) != 0) {
        recordError();
        ::closesocket(handle);
        return nullptr;
    }
    TCPSocket* socket = nullptr;
    try {
        const SharedPtr<Memory::Allocator>& allocator = getAllocator() ? getAllocator() : Library::getTempAlloc();
        socket = new (allocator) TCPSocket(toHandle(handle), true);
    } catch (...) {
        ::closesocket(handle);
        throw;
    }
    if (peer) peer->setFromOSAddress(&address, static_cast<unsigned int>(length));
    return socket;
}

int TCPSocket::receive(void* buffer, std::uint32_t size, std::uint32_t offset) {
    if (offset > size) {
        t_lastError = InvalidArgument;
        return -1;
    }
    // A single call never reports more than an int can hold.
    std::uint32_t count = size - offset;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    const int result = ::recv(toSocket(m_handle), static_cast<char*>(buffer) + offset, static_cast<int>(count), 0);
    if (result == SOCKET_ERROR) {
        recordError();
        return -1;
    }
    return result;
}

int TCPSocket::send(const void* buffer, std::uint32_t size, std::uint32_t offset, bool) {
    if (offset > size) {
        t_lastError = InvalidArgument;
        return -1;
    }
    // No signal to suppress here, and no hint to hold the bytes: a frame's pieces
    // leave as the socket's delay setting lets them.
    std::uint32_t count = size - offset;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    const int result =
        ::send(toSocket(m_handle), static_cast<const char*>(buffer) + offset, static_cast<int>(count), 0);
    if (result == SOCKET_ERROR) {
        recordError();
        return -1;
    }
    return result;
}

bool TCPSocket::setBlocking(bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    if (::ioctlsocket(toSocket(m_handle), FIONBIO, &nonBlocking) != 0) {
        recordError();
        return false;
    }
    m_blocking = blocking;
    return true;
}

bool TCPSocket::isBlocking() const { return m_handle != InvalidHandle && m_blocking; }

bool TCPSocket::setNoDelay(bool on) {
    const BOOL value = on ? TRUE : FALSE;
    if (::setsockopt(toSocket(m_handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
        recordError();
        return false;
    }
    return true;
}

bool TCPSocket::getLocalAddress(HostAddress& address) const {
    sockaddr_storage raw;
    int length = sizeof raw;
    if (::getsockname(toSocket(m_handle), reinterpret_cast<sockaddr*>(&raw), &length) != 0) {
        recordError();
        return false;
    }
    return address.setFromOSAddress(&raw, static_cast<unsigned int>(length));
}

}  // namespace Sockets

// ---- the reactor's wait -----------------------------------------------------

namespace Detail {

int waitForSockets(WaitEntry* entries, std::size_t count, std::int32_t timeoutMicroseconds) {
    // WSAPoll takes any number of sockets of any value. Only the watched ones are
    // passed: errors and hang-ups of a socket nobody watches would otherwise end
    // every wait at once.
    thread_local std::vector<WSAPOLLFD> fds;
    thread_local std::vector<std::size_t> indexes;
    fds.clear();
    indexes.clear();
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].readable = false;
        entries[i].writable = false;
        if (!entries[i].wantRead && !entries[i].wantWrite) continue;
        WSAPOLLFD fd;
        fd.fd = toSocket(entries[i].handle);
        fd.events =
            static_cast<SHORT>((entries[i].wantRead ? POLLRDNORM : 0) | (entries[i].wantWrite ? POLLWRNORM : 0));
        fd.revents = 0;
        fds.push_back(fd);
        indexes.push_back(i);
    }
    // Milliseconds here, rounded up: a short limit must not become a busy loop.
    INT timeout = -1;
    if (timeoutMicroseconds >= 0)
        timeout = static_cast<INT>((static_cast<std::int64_t>(timeoutMicroseconds) + 999) / 1000);
    if (fds.empty()) {
        // WSAPoll refuses an empty set; nothing to watch is a plain wait.
        if (timeout != 0) ::Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
        return 0;
    }
    const int result = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
    if (result == SOCKET_ERROR) {
        Sockets::recordError();
        return -1;
    }
    int ready = 0;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        WaitEntry& entry = entries[indexes[k]];
        const SHORT r = fds[k].revents;
        const bool trouble = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entry.readable = entry.wantRead && ((r & POLLRDNORM) != 0 || trouble);
        entry.writable = entry.wantWrite && ((r & POLLWRNORM) != 0 || trouble);
        if (entry.readable || entry.writable) ++ready;
    }
    return ready;
}

namespace {

void closeSocket(Handle& handle) {
    if (handle != Sockets::Socket::InvalidHandle) ::closesocket(toSocket(handle));
    handle = Sockets::Socket::InvalidHandle;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

bool createWakeHandles(Handle& watched, Handle& signalled) {
    watched = Sockets::Socket::InvalidHandle;
    signalled = Sockets::Socket::InvalidHandle;
    if (!ensureStarted()) return false;
    // Windows has no eventfd or pipe that a socket wait can watch: a connected
    // pair of loopback sockets stands in. The listener lives only while the pair
    // is made, on a port the system picks, held exclusively.
    Handle listener = toHandle(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    Handle connecting =
        toHandle(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    bool made = false;
    if (listener != Sockets::Socket::InvalidHandle && connecting != Sockets::Socket::InvalidHandle) {
        const BOOL on = TRUE;
        (void)::setsockopt(toSocket(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                           sizeof on);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        int length = sizeof address;
        sockaddr_in local;
        int localLength = sizeof local;
        if (::bind(toSocket(listener), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(toSocket(listener), 1) == 0 &&
            ::getsockname(toSocket(listener), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            ::connect(toSocket(connecting), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(toSocket(connecting), reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
            // Another program may connect to the short-lived port too: only the
            // connection from our own socket is taken (a few strangers at most).
            for (int attempt = 0; attempt < 8 && !made; ++attempt) {
                sockaddr_in peer;
                int peerLength = sizeof peer;
                const SOCKET accepted = ::accept(toSocket(listener), reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (accepted == INVALID_SOCKET) break;
                if (peerLength >= static_cast<int>(sizeof peer) && sameAddress(peer, local)) {
                    watched = toHandle(accepted);
                    made = true;
                } else {
                    ::closesocket(accepted);
                }
            }
        }
    }
    if (!made) Sockets::recordError();
    closeSocket(listener);
    if (made) {
        signalled = connecting;
        // The wake byte leaves at once, and neither end ever waits.
        const BOOL noDelay = TRUE;
        (void)::setsockopt(toSocket(signalled), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                           sizeof noDelay);
        u_long nonBlocking = 1;
        if (::ioctlsocket(toSocket(watched), FIONBIO, &nonBlocking) != 0 ||
            ::ioctlsocket(toSocket(signalled), FIONBIO, &nonBlocking) != 0) {
            Sockets::recordError();
            made = false;
        }
    } else {
        closeSocket(connecting);
    }
    if (!made) {
        closeSocket(watched);
        closeSocket(signalled);
    }
    return made;
}

void signalWakeHandle(Handle signalled) {
    if (signalled == Sockets::Socket::InvalidHandle) return;
    // A full buffer already wakes the wait; nothing else can go wrong here.
    const char one = 1;
    (void)::send(toSocket(signalled), &one, 1, 0);
}

void drainWakeHandle(Handle watched) {
    if (watched == Sockets::Socket::InvalidHandle) return;
    // Non-blocking: ends at "would block" once every wake byte is read. Bounded,
    // since a signalling thread may keep adding bytes.
    char bytes[256];
    for (int round = 0; round < 64; ++round) {
        if (::recv(toSocket(watched), bytes, sizeof bytes, 0) < static_cast<int>(sizeof bytes)) break;
    }
}

void closeWakeHandles(Handle watched, Handle signalled) {
    closeSocket(watched);
    closeSocket(signalled);
}

// Winsock counts its starts itself; each InitializeNetwork holds one.
int startSockets() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
}

void stopSockets() { (void)::WSACleanup(); }

}  // namespace Detail

}}}  // namespace NURA::Common::Network
