#pragma once
// The plain loopback client the network benchmarks measure with, and the Redis server
// they compare against: redis-server is started as a child process on a loopback port the
// kernel picked, and stopped at exit. Benchmarks that need it skip with a message when
// redis-server is not installed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace nurabench {

inline int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline bool sendAll(int fd, const std::vector<char>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `count` bytes, waiting at most two seconds for each piece.
inline bool receiveExactly(int fd, char* buffer, std::size_t count) {
    std::size_t at = 0;
    while (at < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer + at, count - at, 0);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// One request, one answer of known length (checked against `expected` when given).
inline void measureRoundTrip(benchmark::State& state, int fd, const std::vector<char>& request,
                             std::size_t answerLength, const char* expected = nullptr) {
    std::vector<char> answer(answerLength);
    for (auto _ : state) {
        if (!sendAll(fd, request) || !receiveExactly(fd, answer.data(), answerLength)) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    if (expected && std::memcmp(answer.data(), expected, answerLength) != 0) state.SkipWithError("unexpected answer");
}

// `inFlight` requests sent back to back, then all their answers.
inline void measurePipelined(benchmark::State& state, int fd, const std::vector<char>& request,
                             std::size_t answerLength) {
    const std::size_t inFlight = static_cast<std::size_t>(state.range(0));
    std::vector<char> batch;
    for (std::size_t i = 0; i < inFlight; ++i) batch.insert(batch.end(), request.begin(), request.end());
    std::vector<char> answers(answerLength * inFlight);
    for (auto _ : state) {
        if (!sendAll(fd, batch) || !receiveExactly(fd, answers.data(), answers.size())) {
            state.SkipWithError("pipelined round trip failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inFlight));
}

// One of several round trips measured in turn: its counter's name and the callable,
// which answers whether it succeeded.
struct Turn {
    const char* name;
    std::function<bool()> run;
};

// Round trips taken in turn in every iteration, so that load from other processes
// weighs on all alike. The counters give each one's mean in nanoseconds, which are
// also returned (empty when one failed).
inline std::vector<double> measureEachInTurn(benchmark::State& state, const std::vector<Turn>& turns) {
    std::vector<double> ns(turns.size(), 0.0);
    for (auto _ : state) {
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!turns[i].run()) {
                state.SkipWithError("round trip failed");
                return {};
            }
            ns[i] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    for (std::size_t i = 0; i < turns.size(); ++i) {
        ns[i] /= static_cast<double>(state.iterations());
        state.counters[turns[i].name] = ns[i];
    }
    return ns;
}

// Two round trips taken in turn; the counters add the ratio second / first.
template <typename First, typename Second>
void measureInTurn(benchmark::State& state, const char* firstName, First first, const char* secondName, Second second) {
    const std::vector<double> ns = measureEachInTurn(state, {{firstName, first}, {secondName, second}});
    if (!ns.empty()) state.counters["ratio"] = ns[1] / ns[0];
}

// A port the kernel picked on 127.0.0.1 (free when this returns).
inline std::uint16_t pickLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

inline const std::vector<char> kPing = {'*', '1', '\r', '\n', '$', '4', '\r', '\n', 'P', 'I', 'N', 'G', '\r', '\n'};
inline const char kPong[] = "+PONG\r\n";

class RedisServer {
public:
    RedisServer() {
        if (::access("/usr/bin/redis-server", X_OK) != 0) {
            m_problem = "redis-server is not installed (apt-get install redis-server)";
            return;
        }
        m_port = pickLoopbackPort();
        const std::string port = std::to_string(m_port);
        m_pid = ::fork();
        if (m_pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            ::execl("/usr/bin/redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save",
                    "", "--appendonly", "no", "--daemonize", "no", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait (bounded) until it answers a PING.
        for (int i = 0; i < 500 && m_fd < 0; ++i) {
            ::usleep(10000);
            const int fd = connectLoopback(m_port);
            if (fd < 0) continue;
            char answer[7];
            if (sendAll(fd, kPing) && receiveExactly(fd, answer, 7) && std::memcmp(answer, kPong, 7) == 0)
                m_fd = fd;
            else
                ::close(fd);
        }
        if (m_fd < 0) m_problem = "redis-server did not answer";
    }
    ~RedisServer() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int fd() const { return m_fd; }
    const char* problem() const { return m_problem; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    int m_fd = -1;
    const char* m_problem = nullptr;
};

inline RedisServer& redis() {
    static RedisServer server;
    return server;
}

}  // namespace nurabench
