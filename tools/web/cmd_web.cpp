// `nura web [--listen ADDR:PORT] [GAME_ADDR:PORT]`: the browser inspector. Serves the
// page and one shared debugger connection until interrupted.
#include "../nura/command.h"

#include "client/client.h"
#include "web/gateway.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

int runWeb(const nuratool::Args& args) {
    std::string listen = "127.0.0.1:8080", game;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--listen" && i + 1 < args.size()) {
            listen = args[++i];
        } else if (game.empty() && !args[i].empty() && args[i][0] != '-') {
            game = args[i];
        } else {
            std::fprintf(stderr, "usage: nura web [--listen ADDR:PORT] [GAME_ADDR:PORT]\n");
            return 2;
        }
    }
    // A tab that goes away mid-write is a failed write, not a signal that ends the gateway.
    std::signal(SIGPIPE, SIG_IGN);
    NuraClient::LibraryScope library;
    nuraweb::Gateway gateway;
    std::string error;
    if (!gateway.start(listen, error)) {
        std::fprintf(stderr, "nura web: %s\n", error.c_str());
        return 1;
    }
    const std::string host = listen.substr(0, listen.rfind(':'));
    std::printf("open http://%s:%u/\n", host == "0.0.0.0" ? "127.0.0.1" : host.c_str(), gateway.port());
    std::fflush(stdout);
    if (!game.empty()) {
        const std::string failure = gateway.connectGame(game);
        if (failure.empty())
            std::printf("connected to %s\n", game.c_str());
        else
            std::printf("cannot connect to %s: %s (the page can try again)\n", game.c_str(), failure.c_str());
        std::fflush(stdout);
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    gateway.stop();
    return 0;
}

}  // namespace

NURA_TOOL_COMMAND("web", "web [--listen ADDR:PORT] [GAME_ADDR:PORT]  browser inspector of a running game", &runWeb,
                  -1, nullptr);
NURA_TOOL_HELP("web",
               "Serves a page that shows a running game: its agents in a table, an instance's\n"
               "variables, breakpoints and run control. Every open tab shares one debugger\n"
               "connection. The first line printed is the address to open.\n\n"
               "options:\n"
               "  --listen ADDR:PORT  where the page is served (default 127.0.0.1:8080; port 0 picks a free one)\n"
               "  GAME_ADDR:PORT      connect to this game at once (else the page asks)\n\n"
               "example: nura web --listen 127.0.0.1:0 127.0.0.1:4000   (see docs/inspector.md)\n");
