#pragma once
// The gateway of `nura web`: an HTTP server that hands out the inspector page and
// speaks JSON over one WebSocket per tab, and one debugger connection to the game
// (through the client library) that every tab shares. Requests that reach the game
// run one at a time on a worker thread, so the controlling actions of several tabs
// are serialised; whatever changes the shared state (attach, a lost game, a held
// thread) is broadcast to every tab. Tabs take turns: each has a bounded queue of
// requests, served round-robin, and a request the game does not answer in time is
// answered with an error. docs/inspector.md lists the messages and the bounds.
#include <cstddef>
#include <memory>
#include <string>

namespace nuraweb {

// A text message longer than this is answered with an error and dropped; the
// connection stays open. Frames over HardMessageBytes close the connection (the
// WebSocket "message too big" close), since they are not even read.
constexpr std::size_t MaxMessageBytes = 64 * 1024;
constexpr std::size_t HardMessageBytes = 1024 * 1024;

// The gateway's bounds on what tabs and connections may hold. The defaults suit a
// person with a few tabs; tests narrow them.
struct GatewayLimits {
    // Open connections, HTTP and WebSocket together; 0 takes half the process's
    // descriptor limit, at most 512. At the bound the oldest HTTP connection is closed
    // to make room, so a new page can always be served.
    std::size_t maxConnections = 0;
    // Open tabs (WebSockets); 0 takes half of maxConnections. At the bound the tab
    // that has sent nothing for the longest time is closed to make room.
    std::size_t maxTabs = 0;
    // The time an HTTP request (its header and body), a response and a WebSocket
    // handshake may take; a connection that sends no request closes after it too.
    int requestMs = 5000;
    // A tab that sends nothing is pinged after half of this, and closed when the ping
    // stays unanswered for the rest (a browser answers pings on its own).
    int tabIdleMs = 60000;
    // The bytes of messages waiting to be sent to one tab: a tab past it is dropped.
    // A newer state replaces an older one that has not gone out yet.
    std::size_t tabSendBytes = 4 * 1024 * 1024;
    // Requests waiting for the game: per tab and for all tabs together. More are
    // answered with an error at once.
    std::size_t tabRequests = 32;
    std::size_t totalRequests = 256;
};

// What the gateway holds at a moment (for tests and soaks).
struct GatewayStats {
    std::size_t connections = 0;  // HTTP connections and tabs
    std::size_t tabs = 0;
    std::size_t queuedRequests = 0;
    std::size_t sendQueueBytes = 0;  // over every tab
};

// One file the gateway serves, embedded in the binary by the build.
struct PageFile {
    const char* path;  // "/index.html"
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};
// Whether `text` is an address the gateway can listen at ("A.B.C.D:PORT"); else `error` says why.
bool isListenAddress(const std::string& text, std::string& error);

// Who may use the gateway, and what it tells the game.
struct Access {
    // The game's access token, given with each connect (empty: none).
    std::string gameToken;
    // The tabs' token: when set, a tab's WebSocket is opened only with it, as
    // /ws?token=TOKEN (percent-encoded). Required to listen beyond loopback, since
    // whoever opens a tab controls the game, and the gateway's own connection comes
    // from loopback, where a game in protected mode serves anyone.
    std::string tabToken;
    // A tab's WebSocket must send an Origin that names its Host ("http://" + Host).
    // Always so beyond loopback.
    bool originRequired = false;
};
// Why the gateway must not serve at `listenAddress` with `access` (empty when it may):
// beyond loopback only with a tab token.
std::string accessProblem(const std::string& listenAddress, const Access& access);
// Whether `listenAddress` ("A.B.C.D:PORT") is on loopback (127.0.0.0/8).
bool isLoopbackAddress(const std::string& listenAddress);

// The page's files (generated from tools/web/page and the npm packages it uses).
const PageFile* pageFiles(std::size_t& count);

class Gateway {
public:
    Gateway();
    ~Gateway();  // stops
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // The bound of each request to the game (default 5000 ms); before start.
    void setRequestTimeout(int milliseconds);
    // Who may use it (default: loopback rules, no tokens); before start.
    void setAccess(const Access& access);
    // The bounds on connections, tabs and queues; before start.
    void setLimits(const GatewayLimits& limits);
    // Listens on "A.B.C.D:PORT" (port 0 picks a free one) and starts serving on a
    // thread of its own. False with a message in `error` when it cannot, or must not
    // (accessProblem).
    bool start(const std::string& listenAddress, std::string& error);
    // The port it listens on (after start).
    unsigned short port() const;
    // Connects the shared debugger connection to a game, as a tab's "connect" does;
    // the result reaches every tab. Empty when it worked, else why not.
    std::string connectGame(const std::string& address);
    // What the gateway holds now (asks its io thread; zeros when not serving).
    GatewayStats stats();
    // Closes the game connection and every tab, and stops serving.
    void stop();

    struct Impl;  // defined in gateway.cpp, where its connections reach it

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace nuraweb
