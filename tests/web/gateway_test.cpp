// The gateway over loopback: bad messages get an error and the tab goes on, the page
// is served, another site cannot open a tab, and a game that goes away is reported
// to every tab while the gateway keeps serving. Connections, tabs and queues stay
// within their bounds, and the soak drives tabs that flood, stall and vanish.
#ifdef NURA_WEB_GATEWAY
#include "tools/web/gateway.h"
#include "tools/client/client.h"
#include "tools/tool_process.h"
#include "web/tabclient.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
// windows.h first: the header after it builds on its types and macros.
#include <windows.h>

#include <psapi.h>
#else
#include <unistd.h>
#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace webtest;  // asio, beast, http, websocket, tcp, Json and the test tab

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NURA_TEST_SANITIZED 1
#endif
#endif
#ifndef NURA_TEST_SANITIZED
#define NURA_TEST_SANITIZED 0
#endif

// A loopback connection to `port` that sends `bytes`, then nothing; 0 when it could not connect.
std::unique_ptr<tcp::socket> rawConnection(asio::io_context& io, unsigned short port, const std::string& bytes) {
    auto socket = std::make_unique<tcp::socket>(io);
    beast::error_code ec;
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec && !bytes.empty()) asio::write(*socket, asio::buffer(bytes), ec);
    return ec ? nullptr : std::move(socket);
}

// Whether the peer closes `socket` within the bound.
bool closedWithin(asio::io_context& io, tcp::socket& socket, int milliseconds) {
    char byte;
    bool done = false;
    beast::error_code ec;
    socket.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, std::size_t) { ec = e, done = true; });
    return runUntil(io, socket, done, milliseconds) && ec;
}

#if defined(_WIN32)
// This process's working set ("VmRSS") or its peak ("VmHWM") in kB; 0 when unknown.
long statusKb(const std::string&, const std::string& field) {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>((field == "VmHWM" ? counters.PeakWorkingSetSize : counters.WorkingSetSize) / 1024);
}
#else
// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"); 0 when unknown.
long statusKb(const std::string& pid, const std::string& field) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

// The processor time a process has used, in clock ticks.
long cpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = end + 2;
    while (at < text.size() && fields.size() < 13) {
        const std::size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        at = space == std::string::npos ? text.size() : space + 1;
    }
    return fields.size() == 13 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : 0;
}

#endif

long elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_gateway.start("127.0.0.1:0", error)) << error;
        ASSERT_TRUE(m_tab.open(m_gateway.port()));
        const Json hello = m_tab.receive();
        ASSERT_EQ(hello.value("event", ""), "state") << hello.dump();
    }
    NuraClient::LibraryScope m_library;
    nuraweb::Gateway m_gateway;
    TabClient m_tab;
};

TEST_F(GatewayTest, BadMessagesAreAnsweredWithAnErrorAndTheTabGoesOn) {
    struct Case {
        std::string message;
        std::string error;
    };
    const Case cases[] = {
        {"{not json", "message is not JSON"},
        {"[1, 2]", "message is not a JSON object"},
        {R"({"id": 7})", "message has no \"op\" string"},
        {R"({"id": 8, "op": "fly"})", "unknown op 'fly'"},
        {R"({"id": 9, "op": "rows", "type": "Agent"})", "not connected to a game: connect first"},
        {R"({"id": 10, "op": "attach", "module": "sim", "version": 1})", "not connected to a game: connect first"},
        {std::string(nuraweb::MaxMessageBytes + 1, ' '), "is over the limit of 65536"},
    };
    for (const Case& c : cases) {
        m_tab.send(c.message);
        const Json answer = m_tab.receive();
        EXPECT_FALSE(answer.value("ok", true)) << c.message.substr(0, 40);
        EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << answer.dump();
        // Still usable: a well-formed request is answered.
        EXPECT_TRUE(m_tab.request({{"op", "hello"}}).value("ok", false)) << c.message.substr(0, 40);
    }
    m_tab.send("{}", true);
    EXPECT_NE(m_tab.receive().value("error", "").find("binary"), std::string::npos);
    // A request's id comes back with its error.
    m_tab.send(R"({"id": "x1"})");
    EXPECT_EQ(m_tab.receive().value("id", ""), "x1");
}

TEST_F(GatewayTest, ServesThePageAndRefusesTabsOfAnotherSite) {
    const auto page = httpGet(m_gateway.port(), "/?module=sim&version=1");
    EXPECT_EQ(page.first, 200);
    EXPECT_NE(page.second.find("app.js"), std::string::npos);
    EXPECT_EQ(httpGet(m_gateway.port(), "/app.js").first, 200);
    EXPECT_EQ(httpGet(m_gateway.port(), "/../etc/passwd").first, 404);
    TabClient foreign;
    EXPECT_FALSE(foreign.open(m_gateway.port(), "http://elsewhere.example"));
    // A site's name that resolves to loopback, with its own origin.
    TabClient rebound;
    const std::string site = "elsewhere.example:" + std::to_string(m_gateway.port());
    EXPECT_FALSE(rebound.open(m_gateway.port(), "http://" + site, site));
    TabClient same;
    EXPECT_TRUE(same.open(m_gateway.port(), "http://127.0.0.1:" + std::to_string(m_gateway.port())));
}

TEST_F(GatewayTest, AGameThatCannotBeReachedIsAnError) {
    // A loopback port nothing listens on: bind one and close it.
    unsigned short closed;
    {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed = acceptor.local_endpoint().port();
    }
    const Json answer = m_tab.request({{"op", "connect"}, {"game", "127.0.0.1:" + std::to_string(closed)}});
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_EQ(answer.value("status", ""), "connection lost") << answer.dump();
    EXPECT_FALSE(m_tab.request({{"op", "hello"}}).value("connected", true));
}

TEST(GatewayLimits, SilentConnectionsCloseAndTheOldestMakeRoomForANewPageAndTab) {
    NuraClient::LibraryScope library;
    nuraweb::Gateway gateway;
    nuraweb::GatewayLimits limits;
    limits.maxConnections = 8;  // and so 4 tabs
    limits.requestMs = 1000;
    limits.tabIdleMs = 1000;
    gateway.setLimits(limits);
    std::string error;
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    const unsigned short port = gateway.port();
    asio::io_context io;
    // A request's header that never ends, and a connection that sends nothing.
    auto partial = rawConnection(io, port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    auto idle = rawConnection(io, port, "");
    ASSERT_TRUE(partial && idle);
    EXPECT_TRUE(closedWithin(io, *partial, 4000));
    EXPECT_TRUE(closedWithin(io, *idle, 4000));
    // A tab that answers the pings stays though it sends nothing; one that never reads goes.
    TabClient live, silent;
    ASSERT_TRUE(live.open(port));
    ASSERT_TRUE(silent.open(port));
    EXPECT_EQ(live.receive().value("event", ""), "state");
    EXPECT_TRUE(live.receive(3000).is_null());
    EXPECT_TRUE(live.timedOut()) << "the gateway closed a tab that answers its pings";
    EXPECT_TRUE(silent.endsWithin(3000));
    // More connections and tabs than the bounds: the oldest HTTP connections and the
    // quietest tabs make room, and a new page and a new tab are served.
    std::vector<std::unique_ptr<tcp::socket>> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(rawConnection(io, port, ""));
    std::vector<std::unique_ptr<TabClient>> tabs;
    for (int i = 0; i < 8; ++i) {
        tabs.push_back(std::make_unique<TabClient>());
        EXPECT_TRUE(tabs.back()->open(port));
    }
    EXPECT_EQ(httpGet(port, "/").first, 200);
    TabClient fresh;
    ASSERT_TRUE(fresh.open(port));
    EXPECT_EQ(fresh.receive().value("event", ""), "state");
    const nuraweb::GatewayStats held = gateway.stats();
    EXPECT_LE(held.connections, 8u);
    EXPECT_LE(held.tabs, 4u);
}

#ifdef NURA_TOOL_PATH
// Ends a child at once, as SIGKILL does.
void killNow(NuraClient::ChildProcess& child) {
#if defined(_WIN32)
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.pid()))) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
    }
#else
    child.signal(SIGKILL);
#endif
}

TEST_F(GatewayTest, AGameThatGoesAwayIsReportedToEveryTabAndTheGatewayKeepsServing) {
    toolstest::SimProcess sim({"--agents", "3", "--frame-ms", "5"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    TabClient other;
    ASSERT_TRUE(other.open(m_gateway.port()));
    ASSERT_TRUE(m_tab.request({{"op", "connect"}, {"game", sim.address()}}).value("ok", false));
    EXPECT_EQ(m_tab.request({{"op", "instance"}, {"instance", "agent0"}}).value("error", ""),
              "not attached to a module: attach first");
    const Json attached = m_tab.request({{"op", "attach"}, {"module", "sim"}, {"version", 1}});
    ASSERT_TRUE(attached.value("ok", false)) << attached.dump();
    const Json rows = m_tab.request({{"op", "rows"}, {"type", "Agent"}, {"filter", "name == \"agent1\""}});
    ASSERT_EQ(rows["rows"].size(), 1u) << rows.dump();
    EXPECT_EQ(rows["rows"][0]["instance"], "agent1");
    // Filters are translated once per text and still computed on each instance's values.
    const Json second = m_tab.request({{"op", "rows"}, {"type", "Agent"}, {"filter", "name == \"agent2\""}});
    ASSERT_EQ(second["rows"].size(), 1u) << second.dump();
    EXPECT_EQ(second["rows"][0]["instance"], "agent2");
    const Json again = m_tab.request({{"op", "rows"}, {"type", "Agent"}, {"filter", "name == \"agent1\""}});
    ASSERT_EQ(again["rows"].size(), 1u) << again.dump();
    EXPECT_EQ(again["rows"][0]["instance"], "agent1");
    // A filter reaches into arrays and vectors as a breakpoint's condition does.
    const Json reaching = m_tab.request({{"op", "rows"},
                                         {"type", "Agent"},
                                         {"filter", "inventory[0] == 2 and Size(inventory) == 1 and position.z == 0"}});
    ASSERT_EQ(reaching["rows"].size(), 1u) << reaching.dump();
    EXPECT_EQ(reaching["rows"][0]["instance"], "agent2");
    const Json bad = m_tab.request({{"op", "rows"}, {"type", "Agent"}, {"filter", "hp <"}});
    EXPECT_GT(bad.value("column", 0), 0) << bad.dump();
    EXPECT_NE(m_tab.request({{"op", "rows"}, {"type", "Agent"}, {"filter", "hp + 1"}})
                  .value("error", "")
                  .find("not a condition"),
              std::string::npos);

    killNow(sim);
    const Json lost = other.event("gameLost");
    EXPECT_FALSE(lost.is_null());
    EXPECT_FALSE(m_tab.event("gameLost").is_null());
    const Json state = m_tab.request({{"op", "hello"}});
    EXPECT_FALSE(state.value("connected", true));
    EXPECT_FALSE(state.value("attached", true));
    EXPECT_NE(m_tab.request({{"op", "rows"}, {"type", "Agent"}}).value("error", "").find("connect first"),
              std::string::npos);
    EXPECT_EQ(httpGet(m_gateway.port(), "/").first, 200);
}

TEST(WebCommand, ABadListenAddressIsAUsageError) {
    toolstest::ToolProcess web({"web", "--listen", "127.0.0.1"});
    EXPECT_EQ(web.waitExit(10), 2);
}

TEST_F(GatewayTest, AModuleHeldByAnotherClientIsTakenOverOnlyWhenForced) {
    toolstest::SimProcess sim({"--agents", "2", "--frame-ms", "5"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const Json attach = {{"op", "attach"}, {"module", "sim"}, {"version", 1}};
    ASSERT_TRUE(m_tab.request({{"op", "connect"}, {"game", sim.address()}}).value("ok", false));
    ASSERT_TRUE(m_tab.request(attach).value("ok", false));
    nuraweb::Gateway second;
    std::string error;
    ASSERT_TRUE(second.start("127.0.0.1:0", error)) << error;
    ASSERT_EQ(second.connectGame(sim.address()), "");
    TabClient other;
    ASSERT_TRUE(other.open(second.port()));
    const Json refused = other.request(attach);
    EXPECT_FALSE(refused.value("ok", true));
    EXPECT_TRUE(refused.value("takeover", false)) << refused.dump();
    Json forced = attach;
    forced["force"] = true;
    EXPECT_TRUE(other.request(forced).value("ok", false));
    EXPECT_NE(m_tab.event("detached").value("text", "").find("taken over"), std::string::npos);
    EXPECT_FALSE(m_tab.request({{"op", "hello"}}).value("attached", true));
}
TEST(GatewayLimits, ADescriptorLimitNeitherSpinsNorLocksOutANewPageOrTab) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows sockets are no descriptors: the gateway has no descriptor limit to run into there";
#else
    NuraClient::ChildProcess web;
    ASSERT_TRUE(web.start(
        "/bin/sh", {"-c", std::string("ulimit -n 128 && exec ") + NURA_TOOL_PATH + " web --listen 127.0.0.1:0"}));
    std::string line;
    ASSERT_TRUE(web.readLine(line, 10000));
    const unsigned short port = static_cast<unsigned short>(std::atoi(line.c_str() + line.rfind(':') + 1));
    ASSERT_NE(port, 0) << line;
    // More idle connections and tabs than the process has descriptors.
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> crowd;
    for (int i = 0; i < 200; ++i)
        if (auto socket = rawConnection(io, port, "")) crowd.push_back(std::move(socket));
    std::vector<std::unique_ptr<TabClient>> tabs;
    for (int i = 0; i < 80; ++i) {
        tabs.push_back(std::make_unique<TabClient>());
        if (!tabs.back()->open(port)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = cpuTicks(web.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpuTicks(web.pid()) - before, sysconf(_SC_CLK_TCK)) << "the gateway spins with its connections held";
    EXPECT_EQ(httpGet(port, "/").first, 200);
    TabClient fresh;
    ASSERT_TRUE(fresh.open(port));
    EXPECT_EQ(fresh.receive().value("event", ""), "state");
    web.signal(SIGTERM);
    EXPECT_EQ(web.waitExit(20), 0);
#endif
}

TEST(GatewayQueues, AStoppedGameAndAFloodingTabDelayNoOtherTab) {
#if defined(_WIN32)
    GTEST_SKIP() << "the game is stopped with SIGSTOP, which Windows does not have";
#else
    toolstest::SimProcess sim({"--agents", "20", "--frame-ms", "5"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    NuraClient::LibraryScope library;
    nuraweb::Gateway gateway;
    gateway.setRequestTimeout(1000);
    std::string error;
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    TabClient patient, flood;
    ASSERT_TRUE(patient.open(gateway.port()));
    ASSERT_TRUE(patient.request({{"op", "connect"}, {"game", sim.address()}}).value("ok", false));
    ASSERT_TRUE(patient.request({{"op", "attach"}, {"module", "sim"}, {"version", 1}}).value("ok", false));
    ASSERT_TRUE(flood.open(gateway.port()));
    sim.signal(SIGSTOP);
    constexpr int Flood = 200;
    for (int id = 1; id <= Flood; ++id) flood.send(Json{{"id", id}, {"op", "rows"}, {"type", "Agent"}}.dump());
    // hello needs no game, and a request of the game waits for at most one of the
    // other tab's: each is answered within its bound, not after the flood.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(patient.request({{"op", "hello"}}).value("ok", false));
    EXPECT_LT(elapsedMs(asked), 2000);
    EXPECT_LE(gateway.stats().queuedRequests, 32u);
    asked = std::chrono::steady_clock::now();
    const Json rows = patient.request({{"op", "rows"}, {"type", "Agent"}});
    EXPECT_FALSE(rows.value("ok", true)) << rows.dump();
    EXPECT_LT(elapsedMs(asked), 4000) << rows.dump();
    // Every flooding request is answered: at once when over the tab's bound, else with
    // the time-out.
    int answered = 0, refused = 0;
    asked = std::chrono::steady_clock::now();
    for (int i = 0; i < Flood + 50 && answered < Flood && elapsedMs(asked) < 15000; ++i) {
        const Json answer = flood.receive();
        if (answer.is_null()) break;
        if (!answer.contains("id")) continue;
        ++answered;
        EXPECT_FALSE(answer.value("ok", true));
        if (answer.value("error", "").find("too many requests") != std::string::npos) ++refused;
    }
    EXPECT_EQ(answered, Flood);
    EXPECT_GE(refused, Flood / 2);
    sim.signal(SIGCONT);
#endif
}

TEST(GatewayQueues, ATabThatNeverReadsHoldsOnlyTheNewestStateAndGoesPastItsBytes) {
    toolstest::SimProcess sim({"--agents", "2000", "--frame-ms", "20"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    NuraClient::LibraryScope library;
    nuraweb::Gateway gateway;
    nuraweb::GatewayLimits limits;
    limits.tabSendBytes = 2 * 1024 * 1024;
    gateway.setLimits(limits);
    std::string error;
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    TabClient reader, stalled;
    ASSERT_TRUE(reader.open(gateway.port()));
    ASSERT_TRUE(reader.request({{"op", "connect"}, {"game", sim.address()}}).value("ok", false));
    ASSERT_TRUE(reader.request({{"op", "attach"}, {"module", "sim"}, {"version", 1}}).value("ok", false));
    ASSERT_TRUE(stalled.open(gateway.port()));
    // Each condition set is a state of the 2000 agents (over 200 kB) to every tab.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(
            reader
                .request(
                    {{"op", "condition"}, {"breakpoint", "Agent.think"}, {"condition", "hp > " + std::to_string(i)}})
                .value("ok", false));
    nuraweb::GatewayStats held = gateway.stats();
    EXPECT_EQ(held.tabs, 2u) << "the tab that does not read was dropped for states it need not see";
    EXPECT_LE(held.sendQueueBytes, limits.tabSendBytes);
    // Answers are not replaced: the tab that asks for them and reads none goes.
    for (int round = 0; round < 50 && held.tabs > 1; ++round) {
        for (int i = 0; i < 10; ++i) stalled.send(R"({"op": "hello"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held = gateway.stats();
        EXPECT_LE(held.sendQueueBytes, limits.tabSendBytes + 1024 * 1024);
    }
    EXPECT_EQ(held.tabs, 1u);
    EXPECT_TRUE(reader.request({{"op", "hello"}}).value("attached", false));
}

// Tabs that connect, flood requests, stop reading and vanish mid-flight, for
// NURA_SOAK_SECONDS (5 by default); afterwards a new tab is answered at once and the
// gateway holds nothing of them.
TEST(GatewaySoak, TabsThatFloodStopReadingAndVanishLeaveTheGatewayServing) {
    const char* given = std::getenv("NURA_SOAK_SECONDS");
    const long seconds = given && std::atol(given) > 0 ? std::min(std::atol(given), 3600L) : 5;
    toolstest::SimProcess sim({"--agents", "300", "--frame-ms", "5"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    NuraClient::LibraryScope library;
    nuraweb::Gateway gateway;
    gateway.setRequestTimeout(2000);
    std::string error;
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    const unsigned short port = gateway.port();
    TabClient owner;
    ASSERT_TRUE(owner.open(port));
    ASSERT_TRUE(owner.request({{"op", "connect"}, {"game", sim.address()}}).value("ok", false));
    ASSERT_TRUE(owner.request({{"op", "attach"}, {"module", "sim"}, {"version", 1}}).value("ok", false));
    const Json rows = {{"op", "rows"}, {"type", "Agent"}};
    long operations = 0, connections = 1, rounds = 0, firstRss = 0, peakRss = 0;
    std::vector<std::unique_ptr<TabClient>> stalled;  // the last few tabs that stopped reading
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // A tab floods more requests than it may queue and vanishes before the answers.
        {
            TabClient flood;
            ASSERT_TRUE(flood.open(port));
            for (int i = 0; i < 60; ++i) flood.send(rows.dump());
            operations += 60;
        }
        // Another asks, then reads nothing more; the oldest of those goes now and then.
        stalled.push_back(std::make_unique<TabClient>());
        ASSERT_TRUE(stalled.back()->open(port));
        for (int i = 0; i < 10; ++i) stalled.back()->send(rows.dump());
        operations += 10;
        if (stalled.size() > 4) stalled.erase(stalled.begin());
        // States go out to all of them, and a reading tab is served throughout.
        ASSERT_TRUE(owner
                        .request({{"op", "condition"},
                                  {"breakpoint", "Agent.think"},
                                  {"condition", "hp > " + std::to_string(rounds % 50)}})
                        .value("ok", false));
        TabClient reader;
        ASSERT_TRUE(reader.open(port));
        ASSERT_TRUE(reader.request(rows).value("ok", false));
        operations += 2;
        connections += 3;
        ++rounds;
        const long rss = statusKb("self", "VmRSS");
        if (rounds == 1) firstRss = rss;
        peakRss = std::max(peakRss, rss);
    }
    stalled.clear();
    TabClient fresh;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(fresh.open(port));
    EXPECT_TRUE(fresh.receive().value("attached", false));
    EXPECT_TRUE(fresh.request(rows).value("ok", false));
    EXPECT_LT(elapsedMs(asked), 5000);
    // What the vanished tabs left goes within a few request timeouts.
    nuraweb::GatewayStats held;
    for (int i = 0; i < 100; ++i) {
        held = gateway.stats();
        if (held.tabs == 2 && held.queuedRequests == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(held.tabs, 2u);
    EXPECT_EQ(held.queuedRequests, 0u);
    EXPECT_LT(held.sendQueueBytes, 1024u * 1024);
    std::printf(
        "soak: %ld s, %ld rounds, %ld requests, %ld connections, RSS %ld kB after the first round, "
        "peak %ld kB, high-water %ld kB\n",
        seconds, rounds, operations, connections, firstRss, peakRss, statusKb("self", "VmHWM"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !NURA_TEST_SANITIZED
    // Freed memory is held back by the sanitizers; without them it stays bounded.
    EXPECT_LT(peakRss - firstRss, 256L * 1024);
#endif
}
#endif

}  // namespace
#endif
