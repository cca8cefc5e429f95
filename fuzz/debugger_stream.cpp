// Arbitrary bytes as one client connection's byte stream into a running debugger
// server: frames of any length and content, cut anywhere. Each input is sent on a
// fresh loopback connection, whose write side is then shut; the server must read
// everything, answer or drop each frame, and close the connection by itself once
// it sees the end (or earlier, for a frame over the limit). Checked besides the
// absence of crashes, leaks and unbounded allocations: the server always ends the
// connection, forgets the client and keeps serving the next one.
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/network/sockets.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

using namespace NURA::Common;

namespace {

unsigned short g_port = 0;

void check(bool condition) {
    if (!condition) std::abort();
}

int connectLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads (and drops) whatever the server answers until it closes the connection;
// false when it does not within the time limit.
bool drainUntilClosed(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Interface::initLibrary();
    Debugger::Server::createInstance(Library::getDebugAlloc(), 1);
    Debugger::Server* server = Debugger::Server::getInstance();
    // Small limits so that inputs reach them.
    server->setMaxFrameLength(4096);
    server->setMaxQueuedBytes(1u << 20);
    Debugger::Module* module = server->createModule("fuzz", 1, 4);
    module->registerBreakpointType("think");
    module->attach();
    check(Debugger::Server::runAsync(Network::Sockets::HostAddress(Network::Sockets::IPV4(127, 0, 0, 1), 0)));
    Network::Sockets::HostAddress bound;
    check(server->getListeningAddress(bound));
    g_port = bound.getPort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Debugger::Server* server = Debugger::Server::getInstance();
    const int fd = connectLoopback();
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server closed early (a frame over the limit)
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    check(drainUntilClosed(fd, 10000));
    ::close(fd);
    // The record goes before the socket is closed, so it is gone by now.
    check(Debugger::Detail::ServerAccess::getClientCount(*server) == 0);
    return 0;
}
