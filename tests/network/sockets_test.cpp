// Addresses, the error sentences and the socket calls on loopback connections.
#include <nura/common/network/network.h>
#include <nura/common/network/sockets.h>

#include "support/library_fixture.h"
#include "support/rawsockets.h"
#include "support/threadstate.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace NURA::Common;
using namespace NURA::Common::Network::Sockets;

namespace {

class SocketTest : public nuratest::LibraryTest {};

struct SocketDeleter {
    void operator()(TCPSocket* s) const { delete s; }
};
using SocketPtr = std::unique_ptr<TCPSocket, SocketDeleter>;

SocketPtr makeSocket() { return SocketPtr(new (Library::getTempAlloc()) TCPSocket()); }

// A listener on 127.0.0.1 with a port the kernel chose.
SocketPtr listenLoopback(std::uint16_t& port) {
    SocketPtr listener = makeSocket();
    EXPECT_TRUE(listener->listen(HostAddress(IPV4::LOOPBACK, 0), 4));
    HostAddress bound;
    EXPECT_TRUE(listener->getLocalAddress(bound));
    port = bound.getPort();
    return listener;
}

// accept is nonblocking: retry a bounded number of times while the connection lands.
SocketPtr acceptWithin(TCPSocket& listener, HostAddress* peer) {
    for (int i = 0; i < 2000; ++i) {
        if (TCPSocket* s = listener.accept(peer)) return SocketPtr(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return SocketPtr();
}

}  // namespace

// Address texts and byte layouts only: nothing here opens a socket on these addresses.
TEST_F(SocketTest, AddressesAndTheirTexts) {
    EXPECT_EQ(IPV4(10, 0, 0, 255).toString(), "10.0.0.255");
    EXPECT_EQ(IPV4::ANY.toString(), "0.0.0.0");  // text only
    in_addr raw;
    IPV4(127, 0, 0, 1).copyToOSAddress(&raw);
    EXPECT_EQ(raw.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(IPV4(&raw), IPV4::LOOPBACK);

    const HostAddress address(IPV4::ANY, 4000);  // layout only, never bound
    unsigned char bytes[16];
    std::memcpy(bytes, address.getOSAddress(), 16);
    std::uint16_t family;
    std::memcpy(&family, bytes, 2);
    EXPECT_EQ(family, 2);
    EXPECT_EQ(bytes[2], 0x0F);
    EXPECT_EQ(bytes[3], 0xA0);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(address.toString(), "0.0.0.0");  // text only
    EXPECT_EQ(address.getPort(), 4000);

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr.s6_addr[0] = 0xFE;
    six.sin6_addr.s6_addr[1] = 0x80;
    six.sin6_addr.s6_addr[15] = 0x01;
    HostAddress peer;
    EXPECT_TRUE(peer.setFromOSAddress(&six, sizeof six));
    EXPECT_EQ(peer.toString(), "FE80.0.0.0.0.0.0.1");  // text only
    EXPECT_FALSE(peer.setFromOSAddress(&six, 8));
}

TEST_F(SocketTest, ErrorSentences) {
    EXPECT_EQ(getSocketErrorText(0), "No Error");
    EXPECT_EQ(getSocketErrorText(10060), "An attempt to connect timed out without establishing a connection.");
    EXPECT_EQ(getSocketErrorText(12345),
              "An unknown error occurred. Potentially the network stack is completely broken.");
    EXPECT_EQ(getSocketErrorText(Unknown), getSocketErrorText(12345));
    EXPECT_EQ(getSocketErrorText(10061), "The attempt to connect was forcefully rejected.");
    const std::string text10037 = getSocketErrorText(10037).str();
    EXPECT_NE(text10037.find("specified socket. \n\nNote  In order"), std::string::npos);
    const std::string text10014 = getSocketErrorText(10014).str();
    EXPECT_EQ(text10014.back(), ' ');
    EXPECT_EQ(text10014.rfind("The sockaddr structure", 0), 0u);
    EXPECT_EQ(getSocketErrorText(10048).str().substr(0, 40), "The socket's local address is already in");
}

TEST_F(SocketTest, InitializeNetworkReportsTheVersion) {
    nuratest::LogRecorder log;
    EXPECT_TRUE(Network::InitializeNetwork());
    EXPECT_EQ(log.entries(),
              std::vector<std::string>{"DbgMsg|Winsock initialized ! Version: 2.2 Max Version: 2.2|"
                                       "NURA::Common::Network::InitializeNetwork|common/network/network"});
    Network::CloseNetwork();

    // Calls pair up: a CloseNetwork without its InitializeNetwork ends nothing
    // that the others hold (on Windows the sockets would stop working).
    SocketPtr first = makeSocket();
    ASSERT_TRUE(first->isValid());
    ASSERT_TRUE(Network::InitializeNetwork());
    ASSERT_TRUE(Network::InitializeNetwork());
    for (int i = 0; i < 4; ++i) Network::CloseNetwork();
    std::uint16_t port = 0;
    SocketPtr listener = listenLoopback(port);
    EXPECT_NE(port, 0);
    SocketPtr client = makeSocket();
    EXPECT_TRUE(client->connect(HostAddress(IPV4::LOOPBACK, port)));
}

TEST_F(SocketTest, ListenConnectAcceptAndTransfer) {
    std::uint16_t port = 0;
    SocketPtr listener = listenLoopback(port);
    ASSERT_NE(port, 0);

    // Nothing pending: a non-blocking listener answers at once.
    ASSERT_TRUE(listener->setBlocking(false));
    EXPECT_EQ(listener->accept(nullptr), nullptr);
    EXPECT_EQ(getLastSocketError(), WouldBlock);

    // A second listener on the same port fails with the address-in-use number.
    SocketPtr other = makeSocket();
    EXPECT_FALSE(other->listen(HostAddress(IPV4::LOOPBACK, port), 4));
    EXPECT_EQ(getLastSocketError(), 10048);

    SocketPtr client = makeSocket();
    ASSERT_TRUE(client->connect(HostAddress(IPV4::LOOPBACK, port)));
    HostAddress peer;
    SocketPtr server = acceptWithin(*listener, &peer);
    ASSERT_TRUE(server);
    EXPECT_EQ(peer.toString(), "127.0.0.1");
    EXPECT_EQ(server->getAllocator().get(), listener->getAllocator().get());

    // Accepted from a non-blocking listener, the socket still blocks, as promised
    // (Windows would hand on the listener's mode): a receive waits for its time limit.
    EXPECT_TRUE(server->isBlocking());
    ASSERT_TRUE(nuratest::raw::setReceiveTimeout(server->getHandle(), 300));
    char buffer[16] = {};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server->receive(buffer, sizeof buffer, 0), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));

    // Nothing to read yet: -1 and WouldBlock, not a closed connection.
    ASSERT_TRUE(server->setBlocking(false));
    EXPECT_EQ(server->receive(buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(getLastSocketError(), WouldBlock);

    const char hello[] = "xxhello";
    EXPECT_EQ(client->send(hello, 7, 2), 5);
    int got = -1;
    for (int i = 0; i < 2000 && got < 0; ++i) {
        got = server->receive(buffer, 8, 3);
        if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buffer + 3, 5), "hello");
    EXPECT_EQ(server->receive(buffer, 2, 3), -1);  // offset beyond size

    // The peer goes away: receive sees the end, and sending does not kill the
    // process with a signal.
    client.reset();
    got = -1;
    for (int i = 0; i < 2000 && got < 0; ++i) {
        got = server->receive(buffer, sizeof buffer, 0);
        if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, 0);
    int sent = 0;
    for (int i = 0; i < 100 && sent >= 0; ++i) sent = server->send(hello, 7, 0);
    EXPECT_EQ(sent, -1);
}

TEST_F(SocketTest, FailuresCarryWindowsSocketsNumbers) {
    // A port nobody listens on: take one from the kernel, then close it.
    std::uint16_t port = 0;
    { SocketPtr listener = listenLoopback(port); }
    SocketPtr client = makeSocket();
    EXPECT_FALSE(client->connect(HostAddress(IPV4::LOOPBACK, port)));
    EXPECT_EQ(getLastSocketError(), ConnectionRefused);
    EXPECT_EQ(getSocketErrorText(getLastSocketError()), "The attempt to connect was forcefully rejected.");

    SocketPtr unconnected = makeSocket();
    EXPECT_FALSE(unconnected->disconnect());
    EXPECT_EQ(getLastSocketError(), NotConnected);

    SocketPtr bad(new (Library::getTempAlloc()) TCPSocket(12345));
    EXPECT_FALSE(bad->isValid());
    EXPECT_EQ(getLastSocketError(), FamilyNotSupported);
    EXPECT_FALSE(bad->listen(HostAddress(IPV4::LOOPBACK, 0), 1));
}

TEST_F(SocketTest, SocketsWaitAndSetOnlyTheListenersPortRuleUnlessAsked) {
    using nuratest::raw::Option;
    const auto option = [](const TCPSocket& socket, Option which) {
        return nuratest::raw::getOption(socket.getHandle(), which);
    };
    SocketPtr listener = makeSocket();
    ASSERT_TRUE(listener->listen(HostAddress(IPV4::LOOPBACK, 0), 4));
    HostAddress bound;
    ASSERT_TRUE(listener->getLocalAddress(bound));
    EXPECT_TRUE(listener->isBlocking());
#if defined(_WIN32)
    // The port is held exclusively; address reuse would let another program take it.
    EXPECT_EQ(option(*listener, Option::ExclusiveAddress), 1);
    EXPECT_EQ(option(*listener, Option::ReuseAddress), 0);
#else
    EXPECT_EQ(option(*listener, Option::NonBlocking), 0);
    EXPECT_EQ(option(*listener, Option::ReuseAddress), 1);
#endif

    SocketPtr client = makeSocket();
    ASSERT_TRUE(client->connect(bound));
    SocketPtr server(listener->accept(nullptr));  // pending already: the wait ends at once
    ASSERT_TRUE(server);
    for (TCPSocket* socket : {client.get(), server.get()}) {
        EXPECT_TRUE(socket->isBlocking());
        EXPECT_EQ(option(*socket, Option::NoDelay), 0);
    }
    ASSERT_TRUE(server->setNoDelay(true));
    EXPECT_EQ(option(*server, Option::NoDelay), 1);

    // A blocking receive waits for bytes that come later (bounded by a receive
    // time limit, should they never come).
    ASSERT_TRUE(nuratest::raw::setReceiveTimeout(server->getHandle(), 5000));
    // The bytes leave once the receiving thread waits for them.
    std::atomic<pid_t> receiverThread{nuratest::currentThreadId()};
    std::thread later([&client, &receiverThread] {
        nuratest::waitUntilSleeping(receiverThread, [] { return false; });
        client->send("late", 4, 0);
    });
    char buffer[8] = {};
    const int got = server->receive(buffer, sizeof buffer, 0);
    later.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
}
