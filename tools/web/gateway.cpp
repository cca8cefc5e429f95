// The gateway: Boost.Beast serves HTTP and the tabs' WebSockets on one Asio thread;
// the shared debugger connection lives on a worker thread of its own, because the
// client library's requests block until the game answers.
#include "web/gateway.h"

#include "client/client.h"
#include "web/session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace nuraweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A tab that reads slower than the game changes is dropped rather than queued for
// without bound.
constexpr std::size_t MaxQueuedMessages = 4096;

// Runs jobs one after another on a thread of its own.
class Worker {
public:
    Worker() : m_thread([this] { run(); }) {}
    ~Worker() { stop(); }
    // False once the worker stops: the job will not run.
    bool post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return false;
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
        return true;
    }
    // Runs the jobs already queued, then ends the thread.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

bool parseAddress(const std::string& text, asio::ip::address& address, unsigned short& port, std::string& error) {
    const std::size_t colon = text.rfind(':');
    boost::system::error_code ec;
    if (colon != std::string::npos) address = asio::ip::make_address(text.substr(0, colon), ec);
    unsigned long number = 0;
    bool digits = colon != std::string::npos && colon + 1 < text.size() && text.size() - colon <= 6;
    for (std::size_t i = colon + 1; digits && i < text.size(); ++i) {
        digits = text[i] >= '0' && text[i] <= '9';
        number = number * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (colon == std::string::npos || ec || !digits || number > 65535) {
        error = "bad address " + text + " (want A.B.C.D:PORT)";
        return false;
    }
    port = static_cast<unsigned short>(number);
    return true;
}

// "127.0.0.1:8080", "localhost:8080", "[::1]:8080": a Host header that names no site.
bool isAddressOrLocalhost(const std::string& host) {
    std::string name = host.substr(0, host.rfind(':'));
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec || name == "localhost";
}

// The value of `key` in the query of `target` ("/ws?token=..."), percent-decoded.
std::string queryValue(const std::string& target, const std::string& key) {
    const std::size_t query = target.find('?');
    if (query == std::string::npos) return std::string();
    std::size_t at = query + 1;
    while (at <= target.size()) {
        std::size_t end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(at, end - at);
        if (pair.compare(0, key.size() + 1, key + "=") == 0) {
            const auto hex = [](char c) {
                return c >= '0' && c <= '9'   ? c - '0'
                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            };
            std::string value;
            for (std::size_t i = key.size() + 1; i < pair.size(); ++i) {
                if (pair[i] == '%' && i + 2 < pair.size() && hex(pair[i + 1]) >= 0 && hex(pair[i + 2]) >= 0) {
                    value += static_cast<char>(hex(pair[i + 1]) * 16 + hex(pair[i + 2]));
                    i += 2;
                } else {
                    value += pair[i] == '+' ? ' ' : pair[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return std::string();
}

// Compares two secrets in time that depends on their lengths only, not on where they differ.
bool sameSecret(const std::string& given, const std::string& expected) {
    unsigned char differ = given.size() != expected.size() ? 1 : 0;
    const std::size_t n = given.size() > expected.size() ? given.size() : expected.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        differ = static_cast<unsigned char>(differ | (a ^ b));
    }
    return differ == 0;
}

}  // namespace

class Tab;

struct Gateway::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread ioThread;
    std::set<std::shared_ptr<Tab>> tabs;  // touched on the io thread only
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Session> session;  // touched on the worker only
    int requestTimeout = 5000;
    Access access;
    unsigned short boundPort = 0;
    bool started = false;

    void accept();
    // A message from a tab (io thread): checked here, carried out on the worker.
    void onMessage(const std::shared_ptr<Tab>& tab, const std::string& text);
    void sendTo(const std::weak_ptr<Tab>& tab, std::string text);
    void broadcast(std::string text);
};

// One tab's WebSocket.
class Tab : public std::enable_shared_from_this<Tab> {
public:
    Tab(tcp::socket socket, Gateway::Impl& gateway) : m_ws(std::move(socket)), m_gateway(gateway) {}

    void start(http::request<http::string_body> request) {
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(HardMessageBytes);
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->m_gateway.tabs.insert(self);
            self->m_gateway.onMessage(self, R"({"op":"hello"})");
            self->read();
        });
    }

    void send(std::string text) {
        if (m_closed) return;
        if (m_queue.size() >= MaxQueuedMessages) {
            close();
            return;
        }
        m_queue.push_back(std::move(text));
        if (m_queue.size() == 1) write();
    }

private:
    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            if (!self->m_ws.got_text())
                self->send(errorText("binary messages are not understood: send JSON as text"));
            else
                self->m_gateway.onMessage(self, text);
            self->read();
        });
    }

    void write() {
        m_ws.text(true);
        m_ws.async_write(asio::buffer(m_queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            self->m_queue.pop_front();
            if (!self->m_queue.empty()) self->write();
        });
    }

    void close() {
        if (m_closed) return;
        m_closed = true;
        m_queue.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_gateway.tabs.erase(shared_from_this());
    }

    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_queue;
    Gateway::Impl& m_gateway;
    bool m_closed = false;
};

// One HTTP connection: files of the page, or the upgrade to a tab's WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, Gateway::Impl& gateway) : m_stream(std::move(socket)), m_gateway(gateway) {}

    void read() {
        m_parser.emplace();
        m_parser->header_limit(16 * 1024);
        m_parser->body_limit(16 * 1024);
        m_stream.expires_after(std::chrono::seconds(30));
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

private:
    void onRead(beast::error_code ec) {
        if (ec) {
            m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        http::request<http::string_body> request = m_parser->release();
        const std::string target(request.target());
        const std::string path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(request)) {
            // A page of another site must not drive the game through a tab's browser: the
            // origin must be the gateway's own, named by address or as localhost (a name
            // of another site that resolves to loopback is refused). Beyond loopback the
            // Origin is required (any program on the network could otherwise leave it
            // out), and so is the tabs' token.
            const Access& access = m_gateway.access;
            const auto origin = request.find(http::field::origin);
            const std::string host(request[http::field::host]);
            if (path != "/ws" || !isAddressOrLocalhost(host) || (origin == request.end() && access.originRequired) ||
                (origin != request.end() && std::string(origin->value()) != "http://" + host)) {
                respond(request, http::status::forbidden, "text/plain", "WebSocket only at /ws, from this page\n");
                return;
            }
            if (!access.tabToken.empty() && !sameSecret(queryValue(target, "token"), access.tabToken)) {
                respond(request, http::status::forbidden, "text/plain",
                        "this gateway wants its page token: open the page with #token=TOKEN or type it there\n");
                return;
            }
            m_stream.expires_never();
            std::make_shared<Tab>(m_stream.release_socket(), m_gateway)->start(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            respond(request, http::status::method_not_allowed, "text/plain", "only GET\n");
            return;
        }
        std::size_t count = 0;
        const PageFile* files = pageFiles(count);
        const std::string wanted = path == "/" ? "/index.html" : path;
        for (std::size_t i = 0; i < count; ++i) {
            if (wanted == files[i].path) {
                respond(request, http::status::ok, files[i].contentType,
                        std::string(reinterpret_cast<const char*>(files[i].data), files[i].size));
                return;
            }
        }
        respond(request, http::status::not_found, "text/plain", "no such file: " + path + "\n");
    }

    void respond(const http::request<http::string_body>& request, http::status status, const char* type,
                 std::string body) {
        auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        // No other site may frame the page (and so click or type in it for the user),
        // nor read a file as another type than the one given.
        response->set("Content-Security-Policy", "frame-ancestors 'none'");
        response->set("X-Frame-Options", "DENY");
        response->set("X-Content-Type-Options", "nosniff");
        response->keep_alive(request.keep_alive());
        if (request.method() != http::verb::head) response->body() = std::move(body);
        response->prepare_payload();
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                              if (ec || !response->keep_alive()) {
                                  self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
                                  return;
                              }
                              self->read();
                          });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    Gateway::Impl& m_gateway;
};

void Gateway::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) std::make_shared<HttpConnection>(std::move(socket), *this)->read();
        accept();
    });
}

void Gateway::Impl::onMessage(const std::shared_ptr<Tab>& tab, const std::string& text) {
    std::string refusal;
    Json request = parseRequest(text, refusal);
    if (!refusal.empty()) {
        tab->send(refusal);
        return;
    }
    std::weak_ptr<Tab> weak = tab;
    worker->post([this, weak, request] {
        if (session) sendTo(weak, toText(session->handle(request)));
    });
}

void Gateway::Impl::sendTo(const std::weak_ptr<Tab>& tab, std::string text) {
    asio::post(io, [tab, text = std::move(text)]() mutable {
        if (std::shared_ptr<Tab> alive = tab.lock()) alive->send(std::move(text));
    });
}

void Gateway::Impl::broadcast(std::string text) {
    asio::post(io, [this, text = std::move(text)] {
        // A tab that fails its send leaves the set; iterate over a copy.
        const std::set<std::shared_ptr<Tab>> all = tabs;
        for (const std::shared_ptr<Tab>& tab : all) tab->send(text);
    });
}

Gateway::Gateway() : m_impl(new Impl) {}

Gateway::~Gateway() { stop(); }

void Gateway::setRequestTimeout(int milliseconds) { m_impl->requestTimeout = milliseconds; }

void Gateway::setAccess(const Access& access) { m_impl->access = access; }

bool isListenAddress(const std::string& text, std::string& error) {
    asio::ip::address address;
    unsigned short port = 0;
    return parseAddress(text, address, port, error);
}

bool isLoopbackAddress(const std::string& listenAddress) {
    asio::ip::address address;
    unsigned short port = 0;
    std::string error;
    return parseAddress(listenAddress, address, port, error) && address.is_loopback();
}

std::string accessProblem(const std::string& listenAddress, const Access& access) {
    if (isLoopbackAddress(listenAddress) || !access.tabToken.empty()) return std::string();
    return "listening at " + listenAddress +
           " without a page token: whoever reaches the port would control the game (and the gateway's own "
           "connection comes from loopback, which a game in protected mode serves). Give one with "
           "--page-token-file FILE or NURA_WEB_TOKEN, or listen on 127.0.0.1 and use an SSH tunnel "
           "(docs/security.md)";
}

bool Gateway::start(const std::string& listenAddress, std::string& error) {
    Impl& impl = *m_impl;
    if (impl.started) {
        error = "the gateway is already serving";
        return false;
    }
    asio::ip::address address;
    unsigned short port = 0;
    if (!parseAddress(listenAddress, address, port, error)) return false;
    error = accessProblem(listenAddress, impl.access);
    if (!error.empty()) return false;
    if (!address.is_loopback()) impl.access.originRequired = true;
    boost::system::error_code ec;
    const tcp::endpoint endpoint(address, port);
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen at " + listenAddress + ": " + ec.message();
        impl.acceptor.close(ec);
        return false;
    }
    impl.boundPort = impl.acceptor.local_endpoint(ec).port();
    impl.worker.reset(new Worker);
    // Events of the game come on the client's receive thread; they are handled on the
    // worker, by whichever session is current then (none once the gateway stops).
    impl.session.reset(new Session(
        impl.requestTimeout, [&impl](const Json& message) { impl.broadcast(toText(message)); },
        [&impl](const Session::GameEvent& event) {
            impl.worker->post([&impl, event] {
                if (impl.session) impl.session->onEvent(event);
            });
        }));
    impl.session->setAccessToken(impl.access.gameToken);
    impl.accept();
    impl.ioThread = std::thread([&impl] { impl.io.run(); });
    impl.started = true;
    return true;
}

unsigned short Gateway::port() const { return m_impl->boundPort; }

std::string Gateway::connectGame(const std::string& address) {
    Impl& impl = *m_impl;
    if (!impl.started) return "the gateway is not serving";
    std::promise<std::string> done;
    std::future<std::string> answer = done.get_future();
    const bool queued = impl.worker->post([&] {
        const Json reply = impl.session->handle(Json{{"op", "connect"}, {"game", address}});
        done.set_value(reply.value("ok", false) ? std::string() : reply.value("error", std::string("failed")));
    });
    return queued ? answer.get() : std::string("the gateway is stopping");
}

void Gateway::stop() {
    Impl& impl = *m_impl;
    if (!impl.started) return;
    impl.started = false;
    // The game connection goes first, on the thread that owns it, so that no event of
    // it reaches a worker or an io thread that has ended.
    impl.worker->post([&impl] { impl.session.reset(); });
    impl.worker->stop();
    asio::post(impl.io, [&impl] {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        // The tabs' pending operations hold them; they end with the io_context.
        impl.tabs.clear();
        impl.io.stop();
    });
    if (impl.ioThread.joinable()) impl.ioThread.join();
    impl.worker.reset();
}

}  // namespace nuraweb
