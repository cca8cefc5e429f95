// The gateway over loopback: bad messages get an error and the tab goes on, the page
// is served, another site cannot open a tab, and a game that goes away is reported
// to every tab while the gateway keeps serving.
#ifdef NURA_WEB_GATEWAY
#include "tools/web/gateway.h"
#include "tools/client/client.h"
#include "tools/tool_process.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <chrono>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// Every read of a test socket ends within this bound.
void boundReads(tcp::socket& socket, int milliseconds) {
    timeval limit = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// One tab's WebSocket, read synchronously with a bound.
class TabClient {
public:
    bool open(unsigned short port, const std::string& origin = std::string(), std::string host = std::string()) {
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        beast::error_code ec;
        m_ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        boundReads(m_ws.next_layer(), 5000);
        m_ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (!origin.empty()) request.set(http::field::origin, origin);
        }));
        m_ws.handshake(host, "/ws", ec);
        return !ec;
    }
    void send(const std::string& text, bool binary = false) {
        m_ws.binary(binary);
        beast::error_code ec;
        m_ws.write(asio::buffer(text), ec);
    }
    // The next message; null when none came within the bound or the connection ended.
    Json receive() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        m_ws.read(buffer, ec);
        if (ec) return Json();
        return Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    }
    // The answer to request `id`, passing over events.
    Json answer(int id) {
        for (int i = 0; i < 200; ++i) {
            const Json message = receive();
            if (message.is_null() || (message.contains("id") && message["id"] == id)) return message;
        }
        return Json();
    }
    Json request(Json message) {
        const int id = ++m_id;
        message["id"] = id;
        send(message.dump());
        return answer(id);
    }
    // The next event of that name, passing over the rest.
    Json event(const std::string& name) {
        for (int i = 0; i < 200; ++i) {
            const Json message = receive();
            if (message.is_null() || message.value("event", "") == name) return message;
        }
        return Json();
    }

private:
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws{m_io};
    int m_id = 0;
};

// GET `target`: the status and the body.
std::pair<int, std::string> get(unsigned short port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {0, ec.message()};
    boundReads(socket, 5000);
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    if (ec) return {0, ec.message()};
    return {response.result_int(), response.body()};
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
    const auto page = get(m_gateway.port(), "/?module=sim&version=1");
    EXPECT_EQ(page.first, 200);
    EXPECT_NE(page.second.find("app.js"), std::string::npos);
    EXPECT_EQ(get(m_gateway.port(), "/app.js").first, 200);
    EXPECT_EQ(get(m_gateway.port(), "/../etc/passwd").first, 404);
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

#ifdef NURA_TOOL_PATH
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
    const Json bad = m_tab.request({{"op", "rows"}, {"type", "Agent"}, {"filter", "hp <"}});
    EXPECT_GT(bad.value("column", 0), 0) << bad.dump();
    EXPECT_NE(m_tab.request({{"op", "rows"}, {"type", "Agent"}, {"filter", "hp + 1"}})
                  .value("error", "")
                  .find("not a condition"),
              std::string::npos);

    sim.signal(SIGKILL);
    const Json lost = other.event("gameLost");
    EXPECT_FALSE(lost.is_null());
    EXPECT_FALSE(m_tab.event("gameLost").is_null());
    const Json state = m_tab.request({{"op", "hello"}});
    EXPECT_FALSE(state.value("connected", true));
    EXPECT_FALSE(state.value("attached", true));
    EXPECT_NE(m_tab.request({{"op", "rows"}, {"type", "Agent"}}).value("error", "").find("connect first"),
              std::string::npos);
    EXPECT_EQ(get(m_gateway.port(), "/").first, 200);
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
#endif

}  // namespace
#endif
