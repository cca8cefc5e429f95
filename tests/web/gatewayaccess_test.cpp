// Who may use the gateway and what reaches its tabs: text of the game that is not
// UTF-8, the headers that keep other sites from framing the page, the game's token,
// and the tabs' token and Origin rule of a gateway that listens beyond loopback.
#ifdef NURA_WEB_GATEWAY
#include "tools/client/client.h"
#include "tools/tool_process.h"
#include "tools/web/gateway.h"
#include "web/tabclient.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <process.h>
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace webtest;  // asio, beast, http, websocket, tcp, Json and the test tab

const std::string Replacement = "\xEF\xBF\xBD";  // U+FFFD

tcp::endpoint loopback(unsigned short port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

void boundReads(tcp::socket& socket) {
#if defined(_WIN32)
    const DWORD limit = 10000;  // milliseconds
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
#else
    timeval limit = {10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
}

// The response to a raw HTTP request (status and headers).
http::response<http::string_body> exchange(unsigned short port, http::request<http::string_body> request) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(loopback(port), ec);
    boundReads(socket);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.prepare_payload();
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    return response;
}

std::string writeTokenFile(const std::string& token) {
#if defined(_WIN32)
    const std::string path = ::testing::TempDir() + "gatewayaccess_token_" + std::to_string(::_getpid());
    std::ofstream(path) << token << "\n";
#else
    const std::string path = ::testing::TempDir() + "gatewayaccess_token_" + std::to_string(::getpid());
    std::ofstream(path) << token << "\n";
    ::chmod(path.c_str(), 0600);
#endif
    return path;
}

// The names of the instances in a state message's model.
std::vector<std::string> instanceNames(const Json& state) {
    std::vector<std::string> names;
    if (!state.contains("model") || !state["model"].is_object()) return names;
    for (const Json& type : state["model"]["types"])
        for (const Json& instance : type["instances"]) names.push_back(instance.value("name", ""));
    return names;
}

bool hasName(const Json& state, const std::string& name) {
    const std::vector<std::string> names = instanceNames(state);
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(GatewayAccess, PagesMayNotBeFramedAndALinkOrListenBeyondLoopbackNeedsItsToken) {
    nuraweb::Gateway gateway;
    std::string error;
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    // Every response: a file, a missing one, a refused method, a refused WebSocket.
    http::request<http::string_body> upgrade(http::verb::get, "/elsewhere", 11);
    upgrade.set(http::field::connection, "Upgrade");
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.set(http::field::sec_websocket_version, "13");
    const http::request<http::string_body> requests[] = {
        {http::verb::get, "/", 11}, {http::verb::get, "/nothing", 11}, {http::verb::post, "/", 11}, upgrade};
    const int statuses[] = {200, 404, 405, 403};
    for (int i = 0; i < 4; ++i) {
        const auto response = exchange(gateway.port(), requests[i]);
        EXPECT_EQ(response.result_int(), statuses[i]);
        EXPECT_EQ(response["Content-Security-Policy"], "frame-ancestors 'none'") << statuses[i];
        EXPECT_EQ(response["X-Frame-Options"], "DENY") << statuses[i];
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff") << statuses[i];
    }

    // Beyond loopback the gateway serves only with a tab token.
    nuraweb::Access access;
    EXPECT_NE(nuraweb::accessProblem("0.0.0.0:8080", access).find("page token"), std::string::npos);
    EXPECT_EQ(nuraweb::accessProblem("127.0.0.1:8080", access), "");
    // A page token is as strong as the game's must be, on loopback too.
    access.tabToken = "x";
    EXPECT_NE(nuraweb::accessProblem("127.0.0.1:8080", access).find("at least 16"), std::string::npos);
    access.tabToken = "0123456789abcdef";
    EXPECT_EQ(nuraweb::accessProblem("0.0.0.0:8080", access), "");
}

#ifdef NURA_TOOL_PATH
TEST(GatewayAccess, TheGameTokenIsGivenAndATabNeedsThePageTokenAndItsOrigin) {
    const std::string tokenFile = writeTokenFile("game-secret-0123456789");
    toolstest::SimProcess sim({"--agents", "1", "--frame-ms", "20", "--token-file", tokenFile});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const Json attach = {{"op", "attach"}, {"module", "sim"}, {"version", 1}};
    nuraweb::Gateway without;
    std::string error;
    ASSERT_TRUE(without.start("127.0.0.1:0", error)) << error;
    EXPECT_EQ(without.connectGame(sim.address()), "");
    TabClient refused;
    ASSERT_TRUE(refused.open(without.port()));
    EXPECT_NE(refused.request(attach).value("error", "").find("Authentication required"), std::string::npos);

    nuraweb::Gateway gateway;
    nuraweb::Access access;
    access.gameToken = "game-secret-0123456789";
    access.tabToken = "tab/secret+1-0123456789";
    access.originRequired = true;
    gateway.setAccess(access);
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    EXPECT_EQ(gateway.connectGame(sim.address()), "");
    const std::string origin = "http://127.0.0.1:" + std::to_string(gateway.port());
    const std::string right = "/ws?token=tab%2Fsecret%2B1-0123456789";
    struct Case {
        std::string target, origin;
    };
    for (const Case& c : {Case{"/ws", origin}, Case{"/ws?token=tab%2Fsecret%2B2-0123456789", origin},
                          Case{"/ws?token=tab%2Fsecret%2B1-0123456789x", origin}, Case{right, ""}}) {
        TabClient refused;
        EXPECT_FALSE(refused.open(gateway.port(), c.origin, std::string(), c.target)) << c.target << " " << c.origin;
    }
    TabClient tab;
    ASSERT_TRUE(tab.open(gateway.port(), origin, std::string(), right));
    const Json state = tab.receive();
    EXPECT_EQ(state.value("event", ""), "state");
    EXPECT_TRUE(state.value("connected", false)) << state.dump();
    EXPECT_TRUE(tab.request(attach).value("ok", false));
    ::unlink(tokenFile.c_str());
}

TEST(GatewayText, BytesOfTheGameThatAreNotUtf8ReachTabsReplacedAndTheGatewayGoesOn) {
    toolstest::SimProcess sim({"--agents", "2", "--frame-ms", "5"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    NuraClient::LibraryScope library;
    nuraweb::Gateway gateway;
    std::string error;
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    TabClient tab;
    ASSERT_TRUE(tab.open(gateway.port()));
    ASSERT_TRUE(tab.request({{"op", "connect"}, {"game", sim.address()}}).value("ok", false));
    ASSERT_TRUE(tab.request({{"op", "attach"}, {"module", "sim"}, {"version", 1}}).value("ok", false));

    // Another client, unattached, names an agent with a byte that is not UTF-8.
    NuraClient::Client other;
    ASSERT_TRUE(other.connect(sim.address(), "pc\xFF", "user").ok());
    NuraClient::CallResult called;
    NuraClient::Value name;
    ASSERT_TRUE(NuraClient::parseValue(static_cast<std::uint8_t>(NuraClient::Tag::BString), "a\xFF", name, error));
    ASSERT_TRUE(other.callTyped("spawnAgent", {name}, called).ok());
    const Json spawned = tab.until([](const Json& m) { return hasName(m, "a" + Replacement); });
    ASSERT_FALSE(spawned.is_null()) << "the gateway sent nothing readable";
    EXPECT_GE(spawned.value("alteredNames", 0), 1);
    // The name as the page shows it finds the instance, whose values are read as well. (Only
    // these: the game does not answer for the wide-string title it makes of such a name.)
    const Json rows = tab.request(
        {{"op", "rows"}, {"type", "Agent"}, {"instances", {"a" + Replacement}}, {"variables", {"name", "hp"}}});
    ASSERT_EQ(rows["rows"].size(), 1u) << rows.dump();
    EXPECT_EQ(rows["rows"][0]["values"].value("name", ""), "\"a" + Replacement + "\"");

    // What the page sends as an escape, the game stores as bytes and announces back.
    const Json result = tab.request({{"op", "call"}, {"function", "spawnAgent"}, {"arguments", {"\"c\\xFF\""}}});
    EXPECT_TRUE(result.value("ok", false)) << result.dump();
    EXPECT_FALSE(tab.until([](const Json& m) { return hasName(m, "c" + Replacement); }).is_null());

    // A client whose computer name is not UTF-8 takes the module over.
    std::uint32_t module = NuraClient::NoID;
    ASSERT_TRUE(other.attach("sim", 1, true, module).ok());
    const Json detached = tab.until([](const Json& m) { return m.value("event", "") == "detached"; });
    EXPECT_NE(detached.value("text", "").find("pc" + Replacement), std::string::npos) << detached.dump();
    EXPECT_NE(detached.value("text", "").find("not UTF-8"), std::string::npos);
    EXPECT_TRUE(tab.request({{"op", "hello"}}).value("connected", false));
}
#endif

}  // namespace
#endif
