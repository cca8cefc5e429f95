#pragma once
// IPv4 addresses, socket addresses and a thin TCP socket class over the operating
// system's sockets. Failures are reported by results (false, null, -1); the reason
// is kept per thread as a Windows Sockets error number (getLastSocketError), so
// that getSocketErrorText gives the sentence hosts and their log readers know.
//
// Sockets are blocking, as the system makes them, and carry no options beyond
// those named below: a call waits until it can move bytes (or accept, or
// connect). setBlocking(false) makes them answer at once instead (-1 with
// SocketError::WouldBlock when nothing can move); a Reactor does so for every
// socket it drives, so its thread is never stopped by a slow peer. A peer that
// closes or resets never raises a signal. On Windows the first socket starts the
// system's socket interface (Winsock 2.2) for the rest of the process, so a
// server works also where the host never called InitializeNetwork.
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

#include <cstdint>

struct in_addr;

namespace NURA { namespace Common { namespace Network { namespace Sockets {

// The operating system's address-family number; only IPv4 (2) is used.
using AddressFamily = int;
constexpr AddressFamily ADDRESS_FAMILY_IPV4 = 2;

// Socket failures as Windows Sockets error numbers. On POSIX systems the
// operating system's error codes are translated in one table (the socket
// source); codes without a counterpart there become Unknown, whose text is the
// "unknown error" sentence. On Windows the numbers are Winsock's own, as it
// reports them (a number not listed here also gets the "unknown error" text).
enum SocketError : int {
    NoError = 0,
    Interrupted = 10004,
    AccessDenied = 10013,
    BadAddress = 10014,
    InvalidArgument = 10022,
    TooManySockets = 10024,
    WouldBlock = 10035,
    InProgress = 10036,
    AlreadyInProgress = 10037,
    NotASocket = 10038,
    MessageTooLong = 10040,
    ProtocolNotSupported = 10043,
    OperationNotSupported = 10045,
    FamilyNotSupported = 10047,
    AddressInUse = 10048,
    AddressNotAvailable = 10049,
    NetworkDown = 10050,
    NetworkUnreachable = 10051,
    ConnectionAborted = 10053,
    ConnectionReset = 10054,
    NoBufferSpace = 10055,
    AlreadyConnected = 10056,
    NotConnected = 10057,
    ShutDown = 10058,
    TimedOut = 10060,
    ConnectionRefused = 10061,
    HostUnreachable = 10065,
    NotInitialised = 10093,
    Unknown = 0x7FFFFFFF
};

// The error of the last failed socket call on the calling thread, as a Windows
// Sockets number (one of SocketError).
NURA_API int getLastSocketError();

// The sentence for a Windows Sockets error number; any number without one gives
// "An unknown error occurred. Potentially the network stack is completely broken."
NURA_API BasicString<char> getSocketErrorText(int code);

// One IPv4 address, kept in network byte order as the system's address record
// holds it.
class NURA_API IPV4 {
public:
    // 0.0.0.0
    static const IPV4 ANY;
    // 127.0.0.1
    static const IPV4 LOOPBACK;

    IPV4() : m_address(0) {}
    // The four bytes as written, a.b.c.d.
    IPV4(unsigned char a, unsigned char b, unsigned char c, unsigned char d);
    // Copies the address of a system address record.
    explicit IPV4(const in_addr* address);
    static IPV4 fromNetworkOrder(std::uint32_t value);

    // Writes the address into a system address record.
    void copyToOSAddress(in_addr* address) const;
    std::uint32_t getNetworkOrder() const { return m_address; }
    // Dotted text of the four bytes in network order, for example 127.0.0.1.
    BasicString<char> toString() const;

    bool operator==(const IPV4& o) const { return m_address == o.m_address; }
    bool operator!=(const IPV4& o) const { return m_address != o.m_address; }

private:
    std::uint32_t m_address;
};

// A socket address: the 16-byte system IPv4 record (family 2 in host order, port
// in network order, the address, 8 zero bytes) and its text form.
class NURA_API HostAddress {
public:
    static constexpr unsigned int OS_ADDRESS_SIZE = 16;

    // 0.0.0.0, port 0.
    HostAddress();
    HostAddress(const IPV4& address, std::uint16_t port);

    // Fills the address from a raw system socket address of `length` bytes (as
    // accept returns it). IPv4 keeps the dotted text; IPv6 gives eight groups
    // "%X.%X.%X.%X.%X.%X.%X.%X" (only the family is kept of it); any other family
    // leaves the text empty. False (and nothing changed) when `length` is too short
    // for the family.
    bool setFromOSAddress(const void* address, unsigned int length);

    // The 16-byte record the socket calls take.
    const void* getOSAddress() const { return m_raw; }
    unsigned int getOSAddressSize() const { return OS_ADDRESS_SIZE; }

    AddressFamily getFamily() const;
    // The port in host byte order.
    std::uint16_t getPort() const;
    IPV4 getAddress() const;
    const BasicString<char>& toString() const { return m_text; }

private:
    alignas(4) unsigned char m_raw[OS_ADDRESS_SIZE];
    BasicString<char> m_text;
};

// Owner of one system socket handle; deleting it closes the handle.
class NURA_API Socket : public Memory::MemoryManaged {
public:
    // The system's handle type; InvalidHandle (all bits set) means no socket. On
    // Windows a SOCKET is a pointer-sized unsigned number (INVALID_SOCKET is all
    // bits set); the system headers stay out of this header, so it is spelled as
    // the fixed-width type of the same size.
#if defined(_WIN32)
    using Handle = std::uintptr_t;
    static constexpr Handle InvalidHandle = ~static_cast<Handle>(0);
#else
    using Handle = int;
    static constexpr Handle InvalidHandle = -1;
#endif

    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Handle getHandle() const { return m_handle; }
    bool isValid() const { return m_handle != InvalidHandle; }

protected:
    explicit Socket(Handle handle) : m_handle(handle) {}
    Handle m_handle;
};

// A TCP stream socket: a listener, an outgoing connection or an accepted one.
class NURA_API TCPSocket : public Socket {
public:
    // Opens a stream socket of the family; a failed open leaves InvalidHandle.
    explicit TCPSocket(AddressFamily family = ADDRESS_FAMILY_IPV4);
    ~TCPSocket() override;

    // Binds and listens. The one option this class sets by itself: a restarted
    // server binds while old connections of its port linger, and a port that
    // another socket listens on still fails (AddressInUse). On Linux that is
    // address reuse; on Windows the port is held exclusively instead, since
    // address reuse there would let another program bind the same port.
    bool listen(const HostAddress& address, int backlog);
    // Connects: waits until the connection stands or fails (a non-blocking socket
    // answers false with InProgress at once and connects in the background).
    bool connect(const HostAddress& address);
    // Shuts the connection down in both directions.
    bool disconnect();
    // Ends the sending direction only: the peer reads what was sent, then the end
    // of the stream, and may still send (a close that leaves nothing unread).
    bool shutdownSending();
    // One pending connection, or null on failure; a blocking listener waits for
    // one, a non-blocking one answers null with WouldBlock when none is pending.
    // `peer`, when given, receives the peer's address. The new socket is
    // blocking, comes from this socket's allocator (the library's temporary
    // allocator when this one has none) and owns the accepted handle.
    TCPSocket* accept(HostAddress* peer);
    // Receives at most size - offset bytes into buffer + offset. Returns the byte
    // count, 0 when the peer closed its end, -1 on failure (WouldBlock when the
    // socket is non-blocking and nothing is waiting).
    int receive(void* buffer, std::uint32_t size, std::uint32_t offset);
    // Sends size - offset bytes from buffer + offset; a non-blocking socket sends
    // as far as the system takes them now. Returns the byte count, or -1
    // (WouldBlock when the socket is non-blocking and nothing fits).
    // `moreFollows` lets the system hold the bytes briefly to join them with the
    // next send (which must come without it), so a frame's header and pieces can
    // travel in one packet. Windows has no such hint: there the bytes leave as
    // any other send's do.
    int send(const void* buffer, std::uint32_t size, std::uint32_t offset, bool moreFollows = false);

    // Switches between waiting calls (the default) and calls that answer at once.
    bool setBlocking(bool blocking);
    bool isBlocking() const;
    // Sends small pieces at once instead of holding them to join later ones (off
    // by default). A server that answers requests wants it on.
    bool setNoDelay(bool on);

    // The address the socket is bound to (the port the system chose for port 0).
    bool getLocalAddress(HostAddress& address) const;

private:
    friend class SocketAccess;
    explicit TCPSocket(Handle adopted, bool);
#if defined(_WIN32)
    // Windows cannot be asked whether a socket blocks; the socket remembers what
    // it was set to.
    bool m_blocking = true;
#endif
};

}}}}  // namespace NURA::Common::Network::Sockets
