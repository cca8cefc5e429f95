// GetVariable of a Float32 over loopback: one request and its answer at a time
// (goal: at most 1.2x the yardstick, a Redis PING round trip on the same
// machine), and answers per second with 64 requests in flight (goal: at least
// 0.5x Redis PINGs with 64 in flight); GetVariable of a 4 MiB byte array (goal:
// at least 1 GB/s of answer bytes). Redis runs as a child process on a loopback
// port the kernel picked; its benchmarks are skipped with a message when
// redis-server is not installed.
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/memory/stlallocator.h>
#include <nura/common/network/sockets.h>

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
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NURA::Common;
namespace Dbg = NURA::Common::Debugger;

#include "bench/support/loopback.h"

namespace {

using namespace nurabench;

// Reads one whole frame (header included) into `frame`.
bool receiveFrame(int fd, std::vector<char>& frame) {
    frame.resize(4);
    if (!receiveExactly(fd, frame.data(), 4)) return false;
    std::uint32_t n = 0;
    std::memcpy(&n, frame.data(), 4);
    frame.resize(4 + ntohl(n));
    return receiveExactly(fd, frame.data() + 4, frame.size() - 4);
}

std::vector<char> frameOf(const std::vector<unsigned char>& payload) {
    std::vector<char> frame(4 + payload.size());
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(payload.size()));
    std::memcpy(frame.data(), &n, 4);
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return frame;
}

// ---- Redis ---------------------------------------------------------------------

void BM_RedisPingRoundTrip(benchmark::State& state) {
    if (redis().fd() < 0) return state.SkipWithError(redis().problem());
    measureRoundTrip(state, redis().fd(), kPing, 7);
}
BENCHMARK(BM_RedisPingRoundTrip)->UseRealTime();

void BM_RedisPingPipelined(benchmark::State& state) {
    if (redis().fd() < 0) return state.SkipWithError(redis().problem());
    measurePipelined(state, redis().fd(), kPing, 7);
}
BENCHMARK(BM_RedisPingPipelined)->Arg(64)->UseRealTime();

// ---- the debugger server -----------------------------------------------------------

// A module "bench" with one instance holding a Float32 variable, and a client
// attached to it whose GetVariable answer length is known.
class DebuggerServer {
public:
    DebuggerServer() {
        Interface::initLibrary();
        Dbg::Server::createInstance(Library::getDebugAlloc(), 100);
        Dbg::Server* server = Dbg::Server::getInstance();
        Dbg::Module* module = server->createModule("bench", 1, 4);
        Dbg::ObjectType* type = module->createObjectGroup("g")->createObjectType("t");
        type->registerVariableType(Network::Message::STREAM_TYPE_FLOAT32, "speed", false);
        type->registerVariableType(Network::Message::STREAM_TYPE_ARRAY_UINT08, "blob", false);
        Dbg::ObjectInstance* instance = type->createObjectInstance("i");
        instance->registerVariable("speed", &m_speed);
        m_blob.reset(
            new Container::Vector<unsigned char>(Memory::STLAllocator<unsigned char>(Library::getDebugAlloc())));
        m_blob->resize(4u << 20);
        for (std::size_t i = 0; i < m_blob->size(); ++i) (*m_blob)[i] = static_cast<unsigned char>(i * 7);
        instance->registerVariable("blob", m_blob.get());
        instance->attach();
        type->attach();
        module->attach();
        namespace S = Network::Sockets;
        S::HostAddress bound;
        if (!Dbg::Server::runAsync(S::HostAddress(S::IPV4(127, 0, 0, 1), 0)) || !server->getListeningAddress(bound)) {
            m_problem = "the debugger server did not start";
            return;
        }
        m_fd = connectLoopback(bound.getPort());
        const std::vector<unsigned char> connect = {0x07, 0x01, 0x00, 0x00, 0x03, 0x0B, 0, 0, 0, 5,    'b',
                                                    'e',  'n',  'c',  'h',  0x07, 0,    0, 0, 1, 0x00, 0};
        std::vector<char> frame;
        // The connect answer, the group and the instance announcement.
        if (m_fd < 0 || !sendAll(m_fd, frameOf(connect)) || !receiveFrame(m_fd, frame) || !receiveFrame(m_fd, frame) ||
            !receiveFrame(m_fd, frame)) {
            m_problem = "cannot attach a client";
            return;
        }
        for (std::uint32_t variable : {0u, 1u}) {
            const std::uint32_t ids[3] = {module->getModuleID(), instance->getID(), variable};
            std::vector<unsigned char> get = {0x07, 0x01, 0x00, 0x00, 0x10};
            for (std::uint32_t id : ids) {
                get.push_back(0x07);
                for (int shift = 24; shift >= 0; shift -= 8) get.push_back(static_cast<unsigned char>(id >> shift));
            }
            m_request[variable] = frameOf(get);
            if (!sendAll(m_fd, m_request[variable]) || !receiveFrame(m_fd, frame)) {
                m_problem = "no GetVariable answer";
                return;
            }
            m_answerLength[variable] = frame.size();
        }
    }
    ~DebuggerServer() {
        if (m_fd >= 0) ::close(m_fd);
        Dbg::Server::destroyInstance();
        m_blob.reset();
        Interface::closeLibrary();
    }
    int fd() const { return m_fd; }
    const char* problem() const { return m_problem; }
    // Variable 0 is the Float32, 1 the 4 MiB byte array.
    const std::vector<char>& request(int variable = 0) const { return m_request[variable]; }
    std::size_t answerLength(int variable = 0) const { return m_answerLength[variable]; }

private:
    float m_speed = 2.5f;
    std::unique_ptr<Container::Vector<unsigned char>> m_blob;
    int m_fd = -1;
    const char* m_problem = nullptr;
    std::vector<char> m_request[2];
    std::size_t m_answerLength[2] = {0, 0};
};

DebuggerServer& debuggerServer() {
    static DebuggerServer server;
    return server;
}

void BM_GetVariableRoundTrip(benchmark::State& state) {
    DebuggerServer& s = debuggerServer();
    if (s.problem()) return state.SkipWithError(s.problem());
    measureRoundTrip(state, s.fd(), s.request(), s.answerLength());
}
BENCHMARK(BM_GetVariableRoundTrip)->UseRealTime();

void BM_GetVariablePipelined(benchmark::State& state) {
    DebuggerServer& s = debuggerServer();
    if (s.problem()) return state.SkipWithError(s.problem());
    measurePipelined(state, s.fd(), s.request(), s.answerLength());
}
BENCHMARK(BM_GetVariablePipelined)->Arg(64)->UseRealTime();

// The Redis yardstick and GetVariable taken in turn in every iteration, so that
// load from other processes weighs on both alike: one round trip each, and 64 in
// flight each (the ratio is GetVariable's time over Redis's: at most 1.2 for the
// round trip; at most 2, that is at least 0.5x the rate, for 64 in flight).
void BM_GetVariableVersusRedis(benchmark::State& state) {
    DebuggerServer& s = debuggerServer();
    if (redis().fd() < 0) return state.SkipWithError(redis().problem());
    if (s.problem()) return state.SkipWithError(s.problem());
    const std::size_t inFlight = static_cast<std::size_t>(state.range(0));
    std::vector<char> pings, gets;
    for (std::size_t i = 0; i < inFlight; ++i) {
        pings.insert(pings.end(), kPing.begin(), kPing.end());
        gets.insert(gets.end(), s.request().begin(), s.request().end());
    }
    std::vector<char> pongs(7 * inFlight), answers(s.answerLength() * inFlight);
    measureInTurn(
        state, "redis_ns",
        [&] { return sendAll(redis().fd(), pings) && receiveExactly(redis().fd(), pongs.data(), pongs.size()); },
        "nura_ns", [&] { return sendAll(s.fd(), gets) && receiveExactly(s.fd(), answers.data(), answers.size()); });
}
BENCHMARK(BM_GetVariableVersusRedis)->Arg(1)->Arg(64)->UseRealTime();

void BM_GetVariableLargeArray(benchmark::State& state) {
    DebuggerServer& s = debuggerServer();
    if (s.problem()) return state.SkipWithError(s.problem());
    measureRoundTrip(state, s.fd(), s.request(1), s.answerLength(1));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.answerLength(1)));
}
BENCHMARK(BM_GetVariableLargeArray)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
