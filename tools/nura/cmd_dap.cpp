// `nura dap [--listen ADDR:PORT]`: a Debug Adapter Protocol adapter for editors, on
// standard input and output, or for one editor connection on a loopback TCP port.
#include "command.h"

#include "../dap/adapter.h"
#include "../dap/channel.h"

#include <nura/common/interface.h>
#include <nura/common/reflection/reflectioninterface.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

using namespace NURA::Common;

namespace {

#if defined(_WIN32)
using SocketHandle = SOCKET;
const SocketHandle NoSocket = INVALID_SOCKET;
void closeSocket(SocketHandle socket) { ::closesocket(socket); }
#else
using SocketHandle = int;
const SocketHandle NoSocket = -1;
void closeSocket(SocketHandle socket) { ::close(socket); }
#endif

// SIGINT and SIGTERM end the session as the end of the editor's input does: the adapter
// detaches and lets a held game thread go before it exits.
std::atomic<nuradap::Channel*> g_channel{nullptr};
void onSignal(int) {
    if (nuradap::Channel* channel = g_channel.load()) channel->interrupt();
}

// Reads A.B.C.D:PORT; only loopback addresses, since whoever connects controls the game.
bool parseLoopback(const std::string& text, sockaddr_in& out, std::string& error) {
    unsigned int a, b, c, d, port;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) != 5 || a > 255 || b > 255 ||
        c > 255 || d > 255 || port > 65535) {
        error = "bad address " + text + " (want A.B.C.D:PORT)";
        return false;
    }
    if (a != 127) {
        error = "address " + text + " is not a loopback address (127.x.x.x)";
        return false;
    }
    out = sockaddr_in();
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    out.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    return true;
}

// Listens at `address`, prints where, and waits for one editor; NoSocket on failure.
SocketHandle acceptEditor(const sockaddr_in& address) {
#if defined(_WIN32)
    // Sockets are not inherited by the game or other children; the listener keeps its
    // port to itself (Windows would let another socket take a port shared by reuse).
    const SocketHandle listener =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == NoSocket) return NoSocket;
    const BOOL yes = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    int length = sizeof(sockaddr_in);
    sockaddr_in bound = address;
#else
    const SocketHandle listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == NoSocket) return NoSocket;
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in bound = address;
    socklen_t length = sizeof bound;
#endif
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        closeSocket(listener);
        return NoSocket;
    }
    char host[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
    std::printf("listening on %s:%u\n", host, static_cast<unsigned int>(ntohs(bound.sin_port)));
    std::fflush(stdout);
    SocketHandle editor;
#if defined(_WIN32)
    editor = ::accept(listener, nullptr, nullptr);
#else
    do editor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (editor < 0 && errno == EINTR);
#endif
    closeSocket(listener);
    return editor;
}

int runDap(const nuratool::Args& args) {
    std::string listen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--listen" && i + 1 < args.size()) {
            listen = args[++i];
        } else {
            std::fprintf(stderr, "usage: nura dap [--listen ADDR:PORT]\n");
            return 2;
        }
    }
    SocketHandle editor = NoSocket;
    if (!listen.empty()) {
        sockaddr_in address;
        std::string error;
        if (!parseLoopback(listen, address, error)) {
            std::fprintf(stderr, "nura dap: %s\n", error.c_str());
            return 2;
        }
#if defined(_WIN32)
        WSADATA winsock;
        if (::WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
            std::fprintf(stderr, "nura dap: Winsock cannot be started\n");
            return 1;
        }
#endif
        editor = acceptEditor(address);
        if (editor == NoSocket) {
            std::fprintf(stderr, "nura dap: cannot listen at %s\n", listen.c_str());
#if defined(_WIN32)
            ::WSACleanup();
#endif
            return 1;
        }
    }
#if defined(_WIN32)
    // The frames count bytes: the C runtime must neither turn LF into CR LF nor stop at
    // Ctrl-Z on the editor's pipes.
    if (editor == NoSocket) {
        ::_setmode(::_fileno(stdin), _O_BINARY);
        ::_setmode(::_fileno(stdout), _O_BINARY);
    }
#else
    // A vanished editor shows as a failed write, not as a signal that kills the adapter
    // while it still has to let the game go.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    int status;
    {
        std::unique_ptr<nuradap::Channel> channel(
            editor == NoSocket ? new nuradap::Channel(0, 1)
                               : new nuradap::Channel(nuradap::Channel::Socket{static_cast<std::uintptr_t>(editor)}));
        nuradap::Adapter adapter(*channel);
        g_channel = channel.get();
#if defined(_WIN32)
        // Ctrl-C and Ctrl-Break reach the handler on a thread of their own.
        std::signal(SIGINT, onSignal);
        std::signal(SIGBREAK, onSignal);
        std::signal(SIGTERM, onSignal);
#else
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
#endif
        status = adapter.run();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
#if defined(_WIN32)
        std::signal(SIGBREAK, SIG_DFL);
#endif
        g_channel = nullptr;
    }
    Reflection::ReflectionInterface::close();
    Interface::closeLibrary();
    if (editor != NoSocket) {
        closeSocket(editor);
#if defined(_WIN32)
        ::WSACleanup();
#endif
    }
    return status;
}

}  // namespace

NURA_TOOL_COMMAND("dap", "dap [--listen ADDR:PORT]  Debug Adapter Protocol adapter for editors (VS Code)", &runDap, -1,
                  nullptr);
NURA_TOOL_HELP("dap",
               "Speaks the Debug Adapter Protocol with an editor and the debugger protocol with a game.\n\n"
               "options:\n"
               "  --listen ADDR:PORT  serve one editor connection on that loopback address instead of\n"
               "                      standard input and output\n\n"
               "example: nura dap --listen 127.0.0.1:4711   (see docs/vscode.md)\n");
