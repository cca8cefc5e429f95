#pragma once
// A tab of the gateway for tests: one WebSocket over loopback whose every wait ends
// within a bound (a blocking read would not: a receive time-out on the socket does
// not end an Asio read).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// Runs `io` until `done` or `milliseconds` pass; at the time-out `socket` is closed, so
// that the operation ends (and the connection with it). False on the time-out.
inline bool runUntil(asio::io_context& io, tcp::socket& socket, const bool& done, int milliseconds) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    if (done) return true;
    beast::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    return false;
}

// One tab's WebSocket; every wait ends within a bound.
class TabClient {
public:
    bool open(unsigned short port, const std::string& origin = std::string(), std::string host = std::string(),
              const std::string& target = "/ws") {
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        beast::error_code ec;
        bool done = false;
        m_ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        [&](beast::error_code e) { ec = e, done = true; });
        if (!runUntil(m_io, m_ws.next_layer(), done, 5000) || ec) return false;
        m_ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (!origin.empty()) request.set(http::field::origin, origin);
        }));
        done = false;
        m_ws.async_handshake(host, target, [&](beast::error_code e) { ec = e, done = true; });
        return runUntil(m_io, m_ws.next_layer(), done, 5000) && !ec;
    }
    void send(const std::string& text, bool binary = false) {
        m_ws.binary(binary);
        beast::error_code ec;
        m_ws.write(asio::buffer(text), ec);
    }
    // The next message; null when none came within the bound (timedOut() then says
    // so, and the connection is closed) or the connection ended.
    Json receive(int milliseconds = 5000) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool done = false;
        m_ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
        m_timedOut = !runUntil(m_io, m_ws.next_layer(), done, milliseconds);
        if (ec) return Json();
        // Null as well for a message that is not JSON (as bytes that are not UTF-8 make it).
        const Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        return message.is_discarded() ? Json() : message;
    }
    bool timedOut() const { return m_timedOut; }
    // Whether the gateway ends the connection within the bound (reading what comes before).
    bool endsWithin(int milliseconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (int i = 0; i < 1000; ++i) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (receive(static_cast<int>(left.count())).is_null()) return !m_timedOut;
        }
        return false;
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
    // The first message for which `wanted` holds, passing over the rest.
    template <class Predicate>
    Json until(Predicate wanted) {
        for (int i = 0; i < 500; ++i) {
            const Json message = receive();
            if (message.is_null() || wanted(message)) return message;
        }
        return Json();
    }
    // The next event of that name, passing over the rest.
    Json event(const std::string& name) {
        return until([&](const Json& message) { return message.value("event", "") == name; });
    }
    void close() {
        beast::error_code ignored;
        m_ws.next_layer().close(ignored);
    }

private:
    asio::io_context m_io;
    websocket::stream<tcp::socket> m_ws{m_io};
    int m_id = 0;
    bool m_timedOut = false;
};

// GET `target`: the status and the body (status 0 when no answer came within 5 s).
inline std::pair<int, std::string> httpGet(unsigned short port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    bool done = false;
    socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                         [&](beast::error_code e) { ec = e, done = true; });
    if (!runUntil(io, socket, done, 5000) || ec) return {0, ec.message()};
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    done = false;
    http::async_read(socket, buffer, response, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
    if (!runUntil(io, socket, done, 5000) || ec) return {0, ec.message()};
    return {response.result_int(), response.body()};
}

}  // namespace webtest
