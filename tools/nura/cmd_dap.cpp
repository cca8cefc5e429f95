// `nura dap [--listen ADDR:PORT]`: a Debug Adapter Protocol adapter for editors, on
// standard input and output, or for one editor connection on a loopback TCP port.
#include "command.h"

#include "../dap/adapter.h"
#include "../dap/channel.h"

#include <nura/common/interface.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

using namespace NURA::Common;

namespace {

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

// Listens at `address`, prints where, and waits for one editor; -1 on failure.
int acceptEditor(const sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in bound = address;
    socklen_t length = sizeof bound;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(listener);
        return -1;
    }
    char host[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
    std::printf("listening on %s:%u\n", host, static_cast<unsigned int>(ntohs(bound.sin_port)));
    std::fflush(stdout);
    int editor;
    do editor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (editor < 0 && errno == EINTR);
    ::close(listener);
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
    int in = 0, out = 1;
    if (!listen.empty()) {
        sockaddr_in address;
        std::string error;
        if (!parseLoopback(listen, address, error)) {
            std::fprintf(stderr, "nura dap: %s\n", error.c_str());
            return 2;
        }
        in = out = acceptEditor(address);
        if (in < 0) {
            std::fprintf(stderr, "nura dap: cannot listen at %s\n", listen.c_str());
            return 1;
        }
    }
    // A vanished editor shows as a failed write, not as a signal that kills the adapter
    // while it still has to let the game go.
    std::signal(SIGPIPE, SIG_IGN);
    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    int status;
    {
        nuradap::Channel channel(in, out);
        nuradap::Adapter adapter(channel);
        g_channel = &channel;
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        status = adapter.run();
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        g_channel = nullptr;
    }
    Reflection::ReflectionInterface::close();
    Interface::closeLibrary();
    if (in != 0) ::close(in);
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
