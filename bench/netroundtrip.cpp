// Round trips over loopback: a small request and its answer against the debugger
// server (IdentityReply -> IdentityAnswer) and, as the yardstick, a Redis PING ->
// +PONG, both through the same plain socket client. Also frames per second with
// many requests in flight from one client.
//
// Redis runs as a child process on a loopback port the kernel picked; the Redis
// benchmarks are skipped with a message when redis-server is not installed. The
// debugger side is built when the debugger server is part of the tree.
#include <benchmark/benchmark.h>

#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/network/sockets.h>

#if __has_include(<nura/common/debugger/server.h>)
#include <nura/common/debugger/server.h>
#define NURA_BENCH_HAS_SERVER 1
#endif

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/loopback.h"

namespace {

using namespace nurabench;

// ---- Redis ---------------------------------------------------------------------

void BM_RedisPingRoundTrip(benchmark::State& state) {
    if (redis().fd() < 0) return state.SkipWithError(redis().problem());
    measureRoundTrip(state, redis().fd(), kPing, 7, kPong);
}
BENCHMARK(BM_RedisPingRoundTrip)->UseRealTime();

void BM_RedisPingPipelined(benchmark::State& state) {
    if (redis().fd() < 0) return state.SkipWithError(redis().problem());
    measurePipelined(state, redis().fd(), kPing, 7);
}
BENCHMARK(BM_RedisPingPipelined)->Arg(64)->UseRealTime();

// ---- the debugger server ---------------------------------------------------------

#ifdef NURA_BENCH_HAS_SERVER
namespace Dbg = NURA::Common::Debugger;

// IdentityReply: UINT32 0x0100000E, BSTRING name, BSTRING user, UINT32 4; framed.
std::vector<char> identityReplyFrame() {
    const std::vector<unsigned char> payload = {0x07, 0x01, 0x00, 0x00, 0x0E, 0x0B, 0, 0, 0, 5,
                                                'b',  'e',  'n',  'c',  'h',  0x0B, 0, 0, 0, 4,
                                                'u',  's',  'e',  'r',  0x07, 0,    0, 0, 4};
    std::vector<char> frame(4 + payload.size());
    frame[3] = static_cast<char>(payload.size());
    for (std::size_t k = 0; k < payload.size(); ++k) frame[4 + k] = static_cast<char>(payload[k]);
    return frame;
}
// IdentityAnswer: accepted, empty text.
const char kIdentityAnswer[] = {0, 0, 0, 12, 0x07, 0x01, 0x00, 0x00, 0x0F, 0x05, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00};

class DebuggerServer {
public:
    DebuggerServer() {
        NURA::Common::Interface::initLibrary();
        Dbg::Server::createInstance(NURA::Common::Library::getDebugAlloc(), 100);
        namespace S = NURA::Common::Network::Sockets;
        S::HostAddress bound;
        if (!Dbg::Server::runAsync(S::HostAddress(S::IPV4(127, 0, 0, 1), 0)) ||
            !Dbg::Server::getInstance()->getListeningAddress(bound)) {
            m_problem = "the debugger server did not start";
            return;
        }
        m_fd = connectLoopback(bound.getPort());
        if (m_fd < 0) m_problem = "cannot connect to the debugger server";
    }
    ~DebuggerServer() {
        if (m_fd >= 0) ::close(m_fd);
        Dbg::Server::destroyInstance();
        NURA::Common::Interface::closeLibrary();
    }
    int fd() const { return m_fd; }
    const char* problem() const { return m_problem; }

private:
    int m_fd = -1;
    const char* m_problem = nullptr;
};

DebuggerServer& debuggerServer() {
    static DebuggerServer server;
    return server;
}

void BM_NuraIdentityRoundTrip(benchmark::State& state) {
    if (debuggerServer().fd() < 0) return state.SkipWithError(debuggerServer().problem());
    measureRoundTrip(state, debuggerServer().fd(), identityReplyFrame(), sizeof kIdentityAnswer, kIdentityAnswer);
}
BENCHMARK(BM_NuraIdentityRoundTrip)->UseRealTime();

void BM_NuraIdentityPipelined(benchmark::State& state) {
    if (debuggerServer().fd() < 0) return state.SkipWithError(debuggerServer().problem());
    measurePipelined(state, debuggerServer().fd(), identityReplyFrame(), sizeof kIdentityAnswer);
}
BENCHMARK(BM_NuraIdentityPipelined)->Arg(64)->UseRealTime();

// Both round trips taken in turn in every iteration, so that load from other
// processes weighs on both alike; the counters give each one's mean and the ratio.
void BM_RoundTripRatio(benchmark::State& state) {
    if (redis().fd() < 0) return state.SkipWithError(redis().problem());
    if (debuggerServer().fd() < 0) return state.SkipWithError(debuggerServer().problem());
    const std::vector<char> request = identityReplyFrame();
    char answer[sizeof kIdentityAnswer];
    char pong[7];
    measureInTurn(
        state, "redis_ns",
        [&] { return sendAll(redis().fd(), kPing) && receiveExactly(redis().fd(), pong, sizeof pong); }, "nura_ns",
        [&] {
            return sendAll(debuggerServer().fd(), request) &&
                   receiveExactly(debuggerServer().fd(), answer, sizeof answer);
        });
}
BENCHMARK(BM_RoundTripRatio)->UseRealTime();
#endif

}  // namespace
