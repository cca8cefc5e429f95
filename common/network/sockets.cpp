// Addresses and the socket error sentences; the system calls themselves are in
// each system's socketcalls.cpp.
#include <nura/common/network/sockets.h>

#include "common/network/socketcalls.h"
#include "common/network/systemsockets.h"

#include <cstdio>
#include <cstring>

namespace NURA { namespace Common { namespace Network {
namespace Sockets {

const IPV4 IPV4::ANY(0, 0, 0, 0);
const IPV4 IPV4::LOOPBACK(127, 0, 0, 1);

IPV4::IPV4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    std::memcpy(&m_address, bytes, 4);
}

// A null record gives the all-zero address, the same value as ANY.
IPV4::IPV4(const in_addr* address) : m_address(address ? address->s_addr : 0) {}

// Does nothing for a null record.
void IPV4::copyToOSAddress(in_addr* address) const {
    if (address) address->s_addr = m_address;
}

// Returns false without changing the raw record or the text when the record is null or too short
// for its family; a family other than IPv4 or IPv6 must still supply at least OS_ADDRESS_SIZE
// bytes.
bool HostAddress::setFromOSAddress(const void* address, unsigned int length) {
    if (!address || length < sizeof(SystemAddressFamily)) return false;
    SystemAddressFamily family;
    // The family is copied out rather than read through a cast, so the incoming record need not be
    // aligned.
    std::memcpy(&family, address, sizeof family);
    if (family == AF_INET) {
        if (length < sizeof(sockaddr_in)) return false;
        std::memcpy(m_raw, address, OS_ADDRESS_SIZE);
        // The text is rebuilt from the bytes just copied, so it always agrees with getAddress.
        m_text = getAddress().toString();
        return true;
    }
    if (family == AF_INET6) {
        if (length < sizeof(sockaddr_in6)) return false;
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        // Only the first 16 bytes fit the record; the text carries the address.
        std::memcpy(m_raw, address, OS_ADDRESS_SIZE);
        m_text = Detail::ipv6GroupsText(in6.sin6_addr.s6_addr);
        return true;
    }
    if (length < OS_ADDRESS_SIZE) return false;
    std::memcpy(m_raw, address, OS_ADDRESS_SIZE);
    // Other families keep their raw bytes but get no text.
    m_text.clear();
    return true;
}

// Takes the value as it lies in a system record, with no byte swapping, to match what the byte
// constructor stores.
IPV4 IPV4::fromNetworkOrder(std::uint32_t value) {
    IPV4 address;
    address.m_address = value;
    return address;
}

BasicString<char> IPV4::toString() const {
    unsigned char bytes[4];
    std::memcpy(bytes, &m_address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%i.%i.%i.%i", bytes[0], bytes[1], bytes[2], bytes[3]);
    return BasicString<char>(text);
}

HostAddress::HostAddress() : HostAddress(IPV4::ANY, 0) {}

HostAddress::HostAddress(const IPV4& address, std::uint16_t port) : m_text(address.toString()) {
    // Zeroed first, so whatever the record has beyond family, port and address is zero bytes.
    std::memset(m_raw, 0, sizeof m_raw);
    // The system record: family in host order, port in network order, address.
    const std::uint16_t family = ADDRESS_FAMILY_IPV4;
    std::memcpy(m_raw, &family, 2);
    // The port's high byte comes first: 8080 (0x1F90) is stored as 0x1F then 0x90, and getPort
    // joins them back into 8080 on any host.
    m_raw[2] = static_cast<unsigned char>(port >> 8);
    m_raw[3] = static_cast<unsigned char>(port & 0xFF);
    const std::uint32_t value = address.getNetworkOrder();
    std::memcpy(m_raw + 4, &value, 4);
}

// Read back in host order, as the constructor wrote it.
AddressFamily HostAddress::getFamily() const {
    std::uint16_t family;
    std::memcpy(&family, m_raw, 2);
    return family;
}

std::uint16_t HostAddress::getPort() const { return static_cast<std::uint16_t>((m_raw[2] << 8) | m_raw[3]); }

// The four address bytes sit right after the port, so a record filled by setFromOSAddress for IPv4
// reads the same way.
IPV4 HostAddress::getAddress() const {
    std::uint32_t value;
    std::memcpy(&value, m_raw + 4, 4);
    return IPV4::fromNetworkOrder(value);
}

}  // namespace Sockets

namespace Detail {

BasicString<char> ipv6GroupsText(const unsigned char bytes[16]) {
    unsigned int groups[8];
    // Each group joins two bytes, high byte first: the bytes 0x20 and 0x01 make the group 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned int>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    char text[48];
    // Eight groups of at most four hex digits plus seven dots need 39 characters, which fits the
    // 48-byte buffer with its terminator.
    std::snprintf(text, sizeof text, "%X.%X.%X.%X.%X.%X.%X.%X", groups[0], groups[1], groups[2], groups[3], groups[4],
                  groups[5], groups[6], groups[7]);
    return BasicString<char>(text);
}

}  // namespace Detail

namespace Sockets {

// Maps a socket error number to a fixed sentence. Zero gives the no-error sentence, and any number
// not listed falls to the default sentence, so the caller always gets text back.
BasicString<char> getSocketErrorText(int code) {
    switch (code) {
    case 0: return "No Error";
    case 10004: return "The blocking Windows Socket 1.1 call was canceled through WSACancelBlockingCall.";
    case 10013:
        return "An attempt to connect a datagram socket to broadcast address failed because setsockopt option "
               "SO_BROADCAST is not enabled.";
    case 10014:
        return "The sockaddr structure pointed to by the name contains incorrect address format for the "
               "associated address family or the namelen parameter is too small. This error is also returned "
               "if the sockaddr structure pointed to by the name parameter with a length specified in the "
               "namelen parameter is not in a valid part of the user address space. ";
    case 10022: return "The parameter s is a listening socket.";
    case 10036:
        return "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still "
               "processing a callback function.";
    case 10037:
        return "A nonblocking connect call is in progress on the specified socket. \n\nNote  In order to "
               "preserve backward compatibility, this error is reported as WSAEINVAL to Windows Sockets 1.1 "
               "applications that link to either Winsock.dll or Wsock32.dll.";
    case 10038: return "The descriptor specified in the s parameter is not a socket.";
    case 10047: return "Addresses in the specified family cannot be used with this socket.";
    case 10048:
        return "The socket's local address is already in use and the socket was not marked to allow address "
               "reuse with SO_REUSEADDR. This error usually occurs when executing bind, but could be delayed "
               "until this function if the bind was to a partially wildcard address (involving ADDR_ANY) and "
               "if a specific address needs to be committed at the time of this function.";
    case 10049: return "The remote address is not a valid address (such as ADDR_ANY).";
    case 10050: return "The network subsystem has failed.";
    case 10051: return "The network cannot be reached from this host at this time.";
    case 10055: return "No buffer space is available. The socket cannot be connected.";
    case 10056: return "The socket is already connected (connection-oriented sockets only).";
    case 10060: return "An attempt to connect timed out without establishing a connection.";
    case 10061: return "The attempt to connect was forcefully rejected.";
    case 10093: return "A successful WSAStartup call must occur before using this function.";
    default: return "An unknown error occurred. Potentially the network stack is completely broken.";
    }
}

}  // namespace Sockets
}}}  // namespace NURA::Common::Network
