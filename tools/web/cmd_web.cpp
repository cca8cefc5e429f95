// `nura web [--listen ADDR:PORT] [--token-file FILE] [--page-token-file FILE] [GAME_ADDR:PORT]`:
// the browser inspector. Serves the page and one shared debugger connection until interrupted.
#include "../nura/command.h"

#include "client/client.h"
#include "client/system.h"
#include "web/gateway.h"

#if !defined(_WIN32)
#include "client/childprocess.h"

#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Set by onSignal and polled every 100 ms by runWeb's wait loop. It is atomic because on Windows
// the handler runs on a thread of its own.
std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

// Runs the inspector: it parses the arguments, checks the address and tokens, starts the gateway,
// prints the address to open, may connect to a game, then waits until interrupted and stops the
// gateway. It returns 2 for bad usage or configuration, 1 when the gateway cannot listen, and 0
// otherwise.
int runWeb(const nuratool::Args& args) {
    std::string listen = "127.0.0.1:8080", game, tokenFile, pageTokenFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--listen" && i + 1 < args.size()) {
            listen = args[++i];
        } else if (args[i] == "--token-file" && i + 1 < args.size()) {
            tokenFile = args[++i];
        } else if (args[i] == "--page-token-file" && i + 1 < args.size()) {
            pageTokenFile = args[++i];
        } else if (game.empty() && !args[i].empty() && args[i][0] != '-') {
            game = args[i];
        } else {
            std::fprintf(stderr,
                         "usage: nura web [--listen ADDR:PORT] [--token-file FILE] [--page-token-file FILE] "
                         "[GAME_ADDR:PORT]\n");
            return 2;
        }
    }
    std::string error;
    if (!nuraweb::isListenAddress(listen, error)) {
        std::fprintf(stderr, "nura web: %s\n", error.c_str());
        return 2;
    }
    nuraweb::Access access;
    // The game's token as `nura dbg` takes it; the page's from its own file or variable.
    if (!NuraClient::readAccessToken(tokenFile, access.gameToken, error) ||
        !NuraClient::readAccessToken(pageTokenFile, access.tabToken, error, "NURA_WEB_TOKEN")) {
        std::fprintf(stderr, "nura web: %s\n", error.c_str());
        return 2;
    }
    // This refuses a page token shorter than the minimum, and a listen address beyond loopback
    // without a page token. A loopback address needs no page token.
    error = nuraweb::accessProblem(listen, access);
    if (!error.empty()) {
        std::fprintf(stderr, "nura web: %s\n", error.c_str());
        return 2;
    }
    if (!nuraweb::isLoopbackAddress(listen))
        std::fprintf(stderr,
                     "nura web: warning: listening on %s: anyone who reaches the port can load the page, and a tab "
                     "with the page token controls the game. The token travels in clear like everything else: on a "
                     "network you do not trust, listen on 127.0.0.1 and use an SSH tunnel (docs/security.md)\n",
                     listen.c_str());
#if !defined(_WIN32)
    // A tab that goes away mid-write is a failed write, not a signal that ends the gateway.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // It is declared before the gateway, so it is destroyed after it, once the gateway has
    // stopped.
    NuraClient::LibraryScope library;
    nuraweb::Gateway gateway;
    gateway.setAccess(access);
    if (!gateway.start(listen, error)) {
        std::fprintf(stderr, "nura web: %s\n", error.c_str());
        return 1;
    }
    const std::string host = listen.substr(0, listen.rfind(':'));
    std::printf("open http://%s:%u/\n", host == "0.0.0.0" ? "127.0.0.1" : host.c_str(), gateway.port());
    if (!access.tabToken.empty())
        std::printf("the page asks for the page token (or add #token=TOKEN to the address, percent-encoded)\n");
    std::fflush(stdout);
    // A failed connect does not end the command; the page may retry.
    if (!game.empty()) {
        const std::string failure = gateway.connectGame(game);
        if (failure.empty())
            std::printf("connected to %s\n", game.c_str());
        else
            std::printf("cannot connect to %s: %s (the page can try again)\n", game.c_str(), failure.c_str());
        std::fflush(stdout);
    }
#if defined(_WIN32)
    // Ctrl-C and Ctrl-Break reach the handler on a thread of their own.
    std::signal(SIGINT, onSignal);
    std::signal(SIGBREAK, onSignal);
    std::signal(SIGTERM, onSignal);
#else
    // The handlers go in only after the gateway is serving; an interrupt before that ends the
    // process with the default action.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
    // On Windows a program without a console is asked to stop through an event instead.
    NuraClient::InterruptRequest interrupt;
    while (!g_stop && !interrupt.take()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Default actions come back before stopping, so a second Ctrl-C while the gateway shuts down
    // ends the process at once.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
#if defined(_WIN32)
    std::signal(SIGBREAK, SIG_DFL);
#endif
    gateway.stop();
    return 0;
}

#if defined(_WIN32)
// The demo drives headless Chromium through Node's playwright-core, which the Linux test
// setup installs; a Windows build says so instead.
int demoWeb(const nuratool::Args&) {
    std::printf("skipped: the inspector's demo runs on Linux (headless Chromium driven by Node)\n");
    return 0;
}
#else
// readlink does not terminate the path, so only its n bytes are taken. It falls back to "nura"
// when the link cannot be read.
std::string thisProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("nura");
}

// `nura sim` and `nura web` on free loopback ports, and the page driven in headless
// Chromium through one session (tools/web/demo.mjs); the screenshot's path is printed.
// Without a browser, Node or playwright-core (the test packages) the step says so.
int demoWeb(const nuratool::Args&) {
    // The demo starts this same program twice, as `nura sim` and `nura web`, and hands both
    // addresses to the Node script.
    const std::string web = nuratool::dataDirectory() + "/../tools/web";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the tools never change their environment
    const char* chosen = std::getenv("NURA_CHROMIUM");
    const std::string chromium = chosen && *chosen ? chosen : "/usr/bin/chromium";
    // This names the first absent requirement. A missing one makes the demo print "skipped" and
    // return 0, so its absence is not a failure.
    const char* missing = ::access(chromium.c_str(), X_OK) != 0 ? "chromium"
                          : ::access((web + "/node_modules/playwright-core/index.mjs").c_str(), R_OK) != 0
                              ? "playwright-core (npm ci --ignore-scripts in tools/web)"
                              : nullptr;
    if (missing) {
        std::printf("skipped: the inspector's demo needs %s; scripts/setup.sh test installs it\n", missing);
        return 0;
    }
    const std::string dir = nuratool::makeDemoDirectory("web");
    if (dir.empty()) return 1;
    NuraClient::ChildProcess sim, gateway, driver;
    std::string simLine, webLine, line;
    // Both children listen on port 0. Each must print its first line, which carries its address,
    // within 10 seconds, or the demo gives up.
    if (!sim.start(thisProgram(), {"sim", "--listen", "127.0.0.1:0", "--agents", "8", "--frame-ms", "20"}) ||
        !sim.readLine(simLine, 10000) || !gateway.start(thisProgram(), {"web", "--listen", "127.0.0.1:0"}) ||
        !gateway.readLine(webLine, 10000)) {
        std::printf("cannot start nura sim and nura web\n");
        return 1;
    }
    // The game address is the last space-separated word of sim's first line. The URL runs from
    // "http" up to, but not including, the web line's last character.
    const std::string game = simLine.substr(simLine.rfind(' ') + 1);
    const std::string url = webLine.substr(webLine.find("http"), webLine.size() - webLine.find("http") - 1);
    std::printf("%s\n%s\n", simLine.c_str(), webLine.c_str());
    const std::string shot = dir + "/inspector.png";
    if (!driver.start("/usr/bin/env", {"node", web + "/demo.mjs", url, game, chromium, shot})) {
        std::printf("cannot start node\n");
        return 1;
    }
    while (driver.readLine(line, 60000)) std::printf("%s\n", line.c_str());
    // The driver gets 30 seconds to exit. Both children then get SIGTERM, which in `nura web` sets
    // g_stop and leads to an orderly stop.
    const int status = driver.waitExit(30);
    sim.signal(SIGTERM);
    gateway.signal(SIGTERM);
    // Success needs both a zero exit status and a readable screenshot; a driver that exits 0
    // without writing it still fails.
    if (status != 0 || ::access(shot.c_str(), R_OK) != 0) {
        std::printf("the page could not be driven (exit status %d)\n", status);
        return 1;
    }
    std::printf("screenshot: %s\n", shot.c_str());
    // Both children must also exit with status 0 within 10 seconds of SIGTERM for the demo to
    // pass.
    return gateway.waitExit(10) == 0 && sim.waitExit(10) == 0 ? 0 : 1;
}
#endif

}  // namespace

// This registers runWeb as the `web` command and demoWeb as its demo.
NURA_TOOL_COMMAND("web",
                  "web [--listen ADDR:PORT] [--token-file FILE] [--page-token-file FILE] [GAME_ADDR:PORT]  browser "
                  "inspector of a running game",
                  &runWeb, 95, &demoWeb);
// This is the long help text shown for `nura web`; its option defaults must match runWeb's parsing
// and the token variables read above.
NURA_TOOL_HELP("web",
               "Serves a page that shows a running game: its agents in a table, an instance's\n"
               "variables, breakpoints and run control. Every open tab shares one debugger\n"
               "connection. The first line printed is the address to open.\n\n"
               "Whoever opens a tab controls the game. On loopback (the default) only this\n"
               "computer reaches the page; to listen on another address the gateway wants a\n"
               "page token, which every tab must give. Other sites may not frame the page, and\n"
               "a link's ?game= is connected to only after you confirm it on the page.\n\n"
               "options:\n"
               "  --listen ADDR:PORT      where the page is served (default 127.0.0.1:8080; port 0 picks a free one)\n"
               "  --token-file FILE       the game's access token, the first line of FILE (else $NURA_TOKEN)\n"
               "  --page-token-file FILE  the token tabs must give, the first line of FILE (else $NURA_WEB_TOKEN);\n"
               "                          required to listen beyond loopback. The page takes it typed in, or\n"
               "                          once as #token=TOKEN at the end of its address\n"
               "  GAME_ADDR:PORT          connect to this game at once (else the page asks)\n\n"
               "example: nura web --listen 127.0.0.1:0 127.0.0.1:4000   (see docs/inspector.md)\n");
