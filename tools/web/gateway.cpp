// The gateway: Boost.Beast serves HTTP and the tabs' WebSockets on one Asio thread;
// the shared debugger connection lives on a worker thread of its own, because the
// client library's requests block until the game answers.
#include "web/gateway.h"

#include "client/client.h"
#include "web/session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <malloc.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace nuraweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Tab;

namespace {

// A tab's request waiting for the game, with the time its answer is due.
struct Queued {
    Json request;
    std::chrono::steady_clock::time_point deadline;
};

// The thread that owns the game's connection. It runs internal jobs (the game's
// events, a connect of the command line, the end) first, in order, and the tabs'
// requests one at a time, taking the tabs in turn, so that no tab waits behind
// another's backlog. A request still waiting, or still running, when its deadline
// passes is answered with an error by expire() and is not carried out (or its late
// answer is dropped).
class Worker {
public:
    using Serve = std::function<std::string(const Json&)>;
    using Deliver = std::function<void(const std::weak_ptr<Tab>&, std::string)>;

    Worker(Serve serve, Deliver deliver, std::size_t perTab, std::size_t total)
        : m_serve(std::move(serve)),
          m_deliver(std::move(deliver)),
          m_perTab(perTab),
          m_total(total),
          m_thread([this] { run(); }) {}
    ~Worker() { stop(); }
    // False once the worker stops: the job will not run.
    bool post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return false;
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
        return true;
    }
    // Queues a tab's request; empty when queued, else the error text to answer it with.
    std::string submit(std::uint64_t tabKey, const std::weak_ptr<Tab>& tab, Json request,
                       std::chrono::steady_clock::time_point deadline) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Json id = request.contains("id") ? request["id"] : Json();
        if (m_stopping) return errorText("the gateway is stopping", id);
        TabQueue& queue = m_queues[tabKey];
        if (queue.requests.size() >= m_perTab || m_queued >= m_total) {
            if (queue.requests.empty()) m_queues.erase(tabKey);
            return errorText(queue.requests.size() >= m_perTab
                                 ? "too many requests of this tab wait for the game (at most " +
                                       std::to_string(m_perTab) + "): wait for their answers"
                                 : "too many requests wait for the game (at most " + std::to_string(m_total) +
                                       " of all tabs): try again",
                             id);
        }
        queue.tab = tab;
        queue.requests.push_back(Queued{std::move(request), deadline});
        ++m_queued;
        m_wake.notify_one();
        return std::string();
    }
    // Forgets a closed tab's waiting requests.
    void drop(std::uint64_t tabKey) {
        std::deque<Queued> dropped;  // freed outside the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_queues.find(tabKey);
        if (found == m_queues.end()) return;
        m_queued -= found->second.requests.size();
        dropped.swap(found->second.requests);
        m_queues.erase(found);
        if (m_running.active && m_running.tabKey == tabKey) m_running.answered = true;
    }
    // The requests whose time is up, each with its error answer; they will not run.
    std::vector<std::pair<std::weak_ptr<Tab>, std::string>> expire(std::chrono::steady_clock::time_point now,
                                                                   int timeoutMs) {
        std::vector<std::pair<std::weak_ptr<Tab>, std::string>> late;
        const std::string why = "no answer from the game within " + std::to_string(timeoutMs) + " ms";
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running.active && !m_running.answered && m_running.deadline <= now) {
            m_running.answered = true;
            late.emplace_back(m_running.tab, timeoutText(why, m_running.id));
        }
        for (auto it = m_queues.begin(); it != m_queues.end();) {
            std::deque<Queued>& requests = it->second.requests;
            while (!requests.empty() && requests.front().deadline <= now) {
                const Json& request = requests.front().request;
                late.emplace_back(it->second.tab, timeoutText(why, request.contains("id") ? request["id"] : Json()));
                requests.pop_front();
                --m_queued;
            }
            it = requests.empty() ? m_queues.erase(it) : std::next(it);
        }
        return late;
    }
    std::size_t queued() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queued;
    }
    // Runs the jobs already queued, drops the tabs' requests, then ends the thread.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
    }

private:
    struct TabQueue {
        std::weak_ptr<Tab> tab;
        std::deque<Queued> requests;
    };
    struct Running {
        bool active = false;
        bool answered = false;  // by expire() or drop(): the worker's answer is dropped
        std::uint64_t tabKey = 0;
        std::weak_ptr<Tab> tab;
        Json id;
        std::chrono::steady_clock::time_point deadline;
    };

    static std::string timeoutText(const std::string& why, const Json& id) {
        Json reply = Json::parse(errorText(why, id));
        reply["status"] = NuraClient::statusName(NuraClient::Status::Timeout);
        return toText(reply);
    }

    void run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty() || m_queued > 0; });
            if (!m_jobs.empty()) {
                std::function<void()> job = std::move(m_jobs.front());
                m_jobs.pop_front();
                lock.unlock();
                job();
                continue;
            }
            if (m_stopping) return;
            // The next tab after the one served last, in the order of their keys.
            auto next = m_queues.upper_bound(m_lastTab);
            if (next == m_queues.end()) next = m_queues.begin();
            m_lastTab = next->first;
            Json request = std::move(next->second.requests.front().request);
            m_running.active = true;
            m_running.answered = false;
            m_running.tabKey = next->first;
            m_running.tab = next->second.tab;
            m_running.id = request.contains("id") ? request["id"] : Json();
            m_running.deadline = next->second.requests.front().deadline;
            next->second.requests.pop_front();
            --m_queued;
            if (next->second.requests.empty()) m_queues.erase(next);
            lock.unlock();
            std::string answer = m_serve(request);
            lock.lock();
            const bool answered = m_running.answered;
            const std::weak_ptr<Tab> tab = m_running.tab;
            m_running = Running();
            lock.unlock();
            if (!answered) m_deliver(tab, std::move(answer));
        }
    }

    Serve m_serve;
    Deliver m_deliver;
    const std::size_t m_perTab;
    const std::size_t m_total;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::map<std::uint64_t, TabQueue> m_queues;  // only tabs with requests waiting
    std::size_t m_queued = 0;
    std::uint64_t m_lastTab = 0;
    Running m_running;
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

// A failed accept (no descriptor left) waits this long before the next; requests whose
// time is up are looked for this often.
constexpr int AcceptPauseMs = 100;
constexpr int SweepMs = 100;

// A tab's send queue past this many bytes gives memory back to the system once the tab is gone.
constexpr std::size_t TrimAfterBytes = 1024 * 1024;

namespace {

// Gives the allocator's free memory back to the system.
void trimHeap() {
#if defined(_WIN32)
    ::_heapmin();
#else
    ::malloc_trim(0);
#endif
}

// How many connections the gateway serves at most: well below the descriptor limit, the
// rest being for the game's connection, the gateway's own descriptors and a margin.
// Windows sockets are no descriptors and have no such limit.
std::size_t connectionLimit() {
    std::size_t limit = 512;
#if !defined(_WIN32)
    rlimit descriptors = {};
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 ? descriptors.rlim_cur : 1024;
    limit = soft == RLIM_INFINITY || soft / 2 > 512 ? 512 : static_cast<std::size_t>(soft / 2);
#endif
    return limit < 4 ? 4 : limit;
}

// A listener keeps its port while old connections linger. On Windows that option would let
// another program's socket take over the port, so the port is held exclusively there.
#if defined(_WIN32)
using ListenerAddressOption = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#else
using ListenerAddressOption = asio::socket_base::reuse_address;
#endif

}  // namespace

class HttpConnection;

struct Gateway::Impl {
    // The connections' registry is declared before the io_context, so that it outlives
    // the handlers the io_context destroys (and the connections they hold) at the end.
    std::map<std::uint64_t, std::weak_ptr<HttpConnection>> pages;  // HTTP connections, oldest first (io thread)
    std::uint64_t nextKey = 0;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptPause{io};  // waits out a failed accept (no descriptor left)
    asio::steady_timer sweep{io};        // answers the requests the game did not answer in time
    unsigned failedAccepts = 0;
    std::thread ioThread;
    std::set<std::shared_ptr<Tab>> tabs;  // touched on the io thread only, handshaking ones too
    Json lastState;                       // the state as last broadcast (io thread): the answer to hello
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Session> session;  // touched on the worker only
    int requestTimeout = 5000;
    Access access;
    GatewayLimits limits;
    unsigned short boundPort = 0;
    bool started = false;

    void accept();
    void onAcceptFailed(const beast::error_code& ec);
    // Closes the oldest HTTP connections, or the quietest tab, until one more fits.
    void makeRoom();
    void closeQuietestTab();
    void sweepLate();
    // A message from a tab (io thread): checked here, carried out on the worker.
    void onMessage(const std::shared_ptr<Tab>& tab, const std::string& text);
    void sendTo(const std::weak_ptr<Tab>& tab, std::string text);
    void broadcast(const Json& message);
};

// One tab's WebSocket.
class Tab : public std::enable_shared_from_this<Tab> {
public:
    Tab(tcp::socket socket, Gateway::Impl& gateway)
        : m_ws(std::move(socket)),
          m_gateway(gateway),
          m_key(++gateway.nextKey) {}

    void start(http::request<http::string_body> request) {
        const GatewayLimits& limits = m_gateway.limits;
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = std::chrono::milliseconds(limits.requestMs);
        timeouts.idle_timeout = std::chrono::milliseconds(limits.tabIdleMs);
        timeouts.keep_alive_pings = true;
        m_ws.set_option(timeouts);
        m_ws.read_message_max(HardMessageBytes);
        while (!m_gateway.tabs.empty() && m_gateway.tabs.size() >= m_gateway.limits.maxTabs)
            m_gateway.closeQuietestTab();
        m_gateway.tabs.insert(shared_from_this());
        m_heard = std::chrono::steady_clock::now();
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_closed) {
                self->close();
                return;
            }
            self->m_open = true;
            self->m_gateway.onMessage(self, R"({"op":"hello"})");
            self->read();
        });
    }

    // Queues a message. A state replaces an older state that has not gone out; a tab
    // whose queue would pass the byte bound is dropped.
    void send(std::string text, bool isState = false) {
        if (m_closed || !m_open) return;
        // The front is being written; anything after it may still change.
        if (isState) {
            for (std::size_t i = 1; i < m_queue.size(); ++i) {
                if (!m_queue[i].isState) continue;
                m_bytes -= m_queue[i].text.size();
                m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (!m_queue.empty() && m_bytes + text.size() > m_gateway.limits.tabSendBytes) {
            close();
            return;
        }
        m_bytes += text.size();
        if (m_bytes > m_peakBytes) m_peakBytes = m_bytes;
        m_queue.push_back(Outgoing{std::move(text), isState});
        if (m_queue.size() == 1) write();
    }

    void close() {
        if (m_closed) return;
        m_closed = true;
        m_queue.clear();
        m_queue.shrink_to_fit();
        m_bytes = 0;
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
        if (m_gateway.worker) m_gateway.worker->drop(m_key);
        m_gateway.tabs.erase(shared_from_this());
        // A tab that held megabytes leaves the allocator's arenas swollen: give them back.
        if (m_peakBytes > TrimAfterBytes) trimHeap();
    }

    std::uint64_t key() const { return m_key; }
    std::size_t queuedBytes() const { return m_bytes; }
    // When the tab last sent a message (or opened).
    std::chrono::steady_clock::time_point heard() const { return m_heard; }

private:
    struct Outgoing {
        std::string text;
        bool isState;
    };

    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->m_closed) {
                self->close();
                return;
            }
            self->m_heard = std::chrono::steady_clock::now();
            std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            if (self->m_buffer.capacity() > MaxMessageBytes) self->m_buffer.shrink_to_fit();
            if (!self->m_ws.got_text())
                self->send(errorText("binary messages are not understood: send JSON as text"));
            else
                self->m_gateway.onMessage(self, text);
            self->read();
        });
    }

    void write() {
        m_ws.text(true);
        m_ws.async_write(asio::buffer(m_queue.front().text),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec || self->m_closed) {
                                 self->close();
                                 return;
                             }
                             self->m_bytes -= self->m_queue.front().text.size();
                             self->m_queue.pop_front();
                             if (!self->m_queue.empty()) self->write();
                         });
    }

    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    std::deque<Outgoing> m_queue;
    std::size_t m_bytes = 0;  // of m_queue's texts
    std::size_t m_peakBytes = 0;
    Gateway::Impl& m_gateway;
    const std::uint64_t m_key;
    std::chrono::steady_clock::time_point m_heard;
    bool m_open = false;
    bool m_closed = false;
};

// One HTTP connection: files of the page, or the upgrade to a tab's WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, Gateway::Impl& gateway)
        : m_stream(std::move(socket)),
          m_gateway(gateway),
          m_key(++gateway.nextKey) {}
    ~HttpConnection() { m_gateway.pages.erase(m_key); }

    void start() {
        m_gateway.pages.emplace(m_key, shared_from_this());
        read();
    }

    // Closes at once (to make room for a newer connection).
    void closeNow() {
        m_gateway.pages.erase(m_key);
        m_stream.close();
    }

    void read() {
        m_parser.emplace();
        m_parser->header_limit(16 * 1024);
        m_parser->body_limit(16 * 1024);
        // A request comes whole within the bound, or the connection closes: a client
        // that sends nothing, or a byte at a time, holds no descriptor for long.
        m_stream.expires_after(std::chrono::milliseconds(m_gateway.limits.requestMs));
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

private:
    void onRead(beast::error_code ec) {
        if (ec) {
            m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        // The response, too, goes out within the bound.
        m_stream.expires_after(std::chrono::milliseconds(m_gateway.limits.requestMs));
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
        if (path == "/operations.json") {
            respond(request, http::status::ok, "application/json", operationsText());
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
    const std::uint64_t m_key;
};

void Gateway::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            onAcceptFailed(ec);
            return;
        }
        if (failedAccepts > 0) {
            std::fprintf(stderr, "nura web: accepting connections again after %u failed attempts\n", failedAccepts);
            failedAccepts = 0;
        }
        makeRoom();
        std::make_shared<HttpConnection>(std::move(socket), *this)->start();
        accept();
    });
}

void Gateway::Impl::onAcceptFailed(const beast::error_code& ec) {
    const int error = ec.value();
    if (ec.category() != boost::system::system_category() ||
        (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)) {
        // The peer gave up before the accept, or the like: the next one is unaffected.
        accept();
        return;
    }
    // No descriptor (or memory) left: the connection stays pending and the listener
    // readable, so accepting again at once would spin. A descriptor is freed by closing
    // the oldest HTTP connection, and the accept waits a moment.
    if (failedAccepts++ == 0)
        std::fprintf(stderr, "nura web: cannot accept a connection (%s); new connections wait, %d ms at a time\n",
                     ec.message().c_str(), AcceptPauseMs);
    if (!pages.empty()) {
        std::shared_ptr<HttpConnection> oldest = pages.begin()->second.lock();
        pages.erase(pages.begin());
        if (oldest) oldest->closeNow();
    }
    acceptPause.expires_after(std::chrono::milliseconds(AcceptPauseMs));
    acceptPause.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
    });
}

void Gateway::Impl::makeRoom() {
    while (pages.size() + tabs.size() >= limits.maxConnections) {
        if (!pages.empty()) {
            std::shared_ptr<HttpConnection> oldest = pages.begin()->second.lock();
            pages.erase(pages.begin());
            if (oldest) oldest->closeNow();
        } else if (!tabs.empty()) {
            closeQuietestTab();
        } else {
            return;
        }
    }
}

void Gateway::Impl::closeQuietestTab() {
    std::shared_ptr<Tab> quietest;
    for (const std::shared_ptr<Tab>& tab : tabs)
        if (!quietest || tab->heard() < quietest->heard()) quietest = tab;
    if (quietest) quietest->close();
}

void Gateway::Impl::sweepLate() {
    sweep.expires_after(std::chrono::milliseconds(SweepMs));
    sweep.async_wait([this](beast::error_code ec) {
        if (ec || !worker) return;
        for (auto& late : worker->expire(std::chrono::steady_clock::now(), requestTimeout))
            if (std::shared_ptr<Tab> tab = late.first.lock()) tab->send(std::move(late.second));
        sweepLate();
    });
}

void Gateway::Impl::onMessage(const std::shared_ptr<Tab>& tab, const std::string& text) {
    std::string refusal;
    Json request = parseRequest(text, refusal);
    if (!refusal.empty()) {
        tab->send(refusal);
        return;
    }
    // hello needs no game: it is answered at once with the state as last broadcast,
    // even while the game keeps the worker waiting.
    if (request["op"] == "hello") {
        Json reply = lastState;
        reply["ok"] = true;
        if (request.contains("id")) reply["id"] = request["id"];
        reply["op"] = "hello";
        tab->send(toText(reply));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeout);
    const std::string refused = worker->submit(tab->key(), tab, std::move(request), deadline);
    if (!refused.empty()) tab->send(refused);
}

void Gateway::Impl::sendTo(const std::weak_ptr<Tab>& tab, std::string text) {
    asio::post(io, [tab, text = std::move(text)]() mutable {
        if (std::shared_ptr<Tab> alive = tab.lock()) alive->send(std::move(text));
    });
}

void Gateway::Impl::broadcast(const Json& message) {
    const bool isState = message.value("event", "") == "state";
    // The state is kept whole for hello; every other event only as text.
    asio::post(io, [this, text = toText(message), isState, state = isState ? message : Json()]() mutable {
        if (isState) lastState = std::move(state);
        // A tab that fails its send leaves the set; iterate over a copy.
        const std::set<std::shared_ptr<Tab>> all = tabs;
        for (const std::shared_ptr<Tab>& tab : all) tab->send(text, isState);
    });
}

Gateway::Gateway() : m_impl(new Impl) {}

Gateway::~Gateway() { stop(); }

void Gateway::setRequestTimeout(int milliseconds) { m_impl->requestTimeout = milliseconds > 0 ? milliseconds : 1; }

void Gateway::setLimits(const GatewayLimits& limits) { m_impl->limits = limits; }

GatewayStats Gateway::stats() {
    Impl& impl = *m_impl;
    if (!impl.started) return GatewayStats();
    std::promise<GatewayStats> done;
    std::future<GatewayStats> answer = done.get_future();
    asio::post(impl.io, [&impl, &done] {
        GatewayStats stats;
        stats.tabs = impl.tabs.size();
        stats.connections = impl.pages.size() + impl.tabs.size();
        for (const std::shared_ptr<Tab>& tab : impl.tabs) stats.sendQueueBytes += tab->queuedBytes();
        stats.queuedRequests = impl.worker ? impl.worker->queued() : 0;
        done.set_value(stats);
    });
    return answer.get();
}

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
    if (!access.tabToken.empty() && access.tabToken.size() < NuraClient::MinAccessTokenLength)
        return "the page token has " + std::to_string(access.tabToken.size()) + " bytes; a token needs at least " +
               std::to_string(NuraClient::MinAccessTokenLength);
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
    if (!ec) impl.acceptor.set_option(ListenerAddressOption(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen at " + listenAddress + ": " + ec.message();
        impl.acceptor.close(ec);
        return false;
    }
    impl.boundPort = impl.acceptor.local_endpoint(ec).port();
    GatewayLimits& limits = impl.limits;
    if (limits.maxConnections == 0) limits.maxConnections = connectionLimit();
    if (limits.maxTabs == 0) limits.maxTabs = limits.maxConnections / 2;
    if (limits.maxTabs == 0) limits.maxTabs = 1;
    // Events of the game come on the client's receive thread; they are handled on the
    // worker, by whichever session is current then (none once the gateway stops).
    impl.session.reset(new Session(
        impl.requestTimeout, [&impl](const Json& message) { impl.broadcast(message); },
        [&impl](const Session::GameEvent& event) {
            impl.worker->post([&impl, event] {
                if (impl.session) impl.session->onEvent(event);
            });
        }));
    impl.session->setAccessToken(impl.access.gameToken);
    // The state before any broadcast, for hello.
    impl.lastState = impl.session->handle(Json{{"op", "hello"}});
    impl.lastState.erase("ok");
    impl.lastState.erase("op");
    impl.worker.reset(new Worker(
        [&impl](const Json& request) { return impl.session ? toText(impl.session->handle(request)) : std::string(); },
        [&impl](const std::weak_ptr<Tab>& tab, std::string text) {
            if (!text.empty()) impl.sendTo(tab, std::move(text));
        },
        limits.tabRequests, limits.totalRequests));
    impl.accept();
    impl.sweepLate();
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
        impl.acceptPause.cancel();
        impl.sweep.cancel();
        // The tabs' pending operations hold them; they end with the io_context.
        impl.tabs.clear();
        impl.io.stop();
    });
    if (impl.ioThread.joinable()) impl.ioThread.join();
    impl.worker.reset();
}

}  // namespace nuraweb
