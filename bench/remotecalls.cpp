// The debugger's network streams and remote calls over loopback, measured with a
// plain socket client:
//  - BM_NetworkStreamRead: a host thread reads a 1 MiB stream whose bytes the
//    client serves in answers of 64 bytes (bytes per second);
//  - BM_RemoteCallsInFlight: calls of add(Integer32, Integer32) with many in
//    flight from one client (calls per second), of the ordinary "add" (run by the
//    helper thread) and of "addQuick", the same function marked quick (run by the
//    server thread while nothing waits);
//  - BM_QuickVersusOrdinaryInFlight: 64 ordinary calls in flight and 64 quick ones,
//    taken in turn (calls per second of each);
//  - BM_RemoteCallVersusGetVariable: one ordinary call and one quick call at a
//    time against one GetVariable round trip, taken in turn so that load from
//    other processes weighs on all alike (goal: a call within 1.3x the round
//    trip);
//  - BM_IdleHelperCpu: the CPU time the idle RPCHelper thread (and the whole
//    process, server thread included) uses over 5 idle seconds.
#include <benchmark/benchmark.h>

#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/networkstream.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/network/sockets.h>
#include <nura/common/reflection/functionregistrar.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace NURA::Common;

#include "bench/support/loopback.h"

namespace {

using namespace nurabench;

constexpr std::uint32_t StreamID = 1;
constexpr std::uint32_t StreamLength = 1u << 20;

int add(int a, int b) { return a + b; }

// ---- a plain client --------------------------------------------------------------

void put32(std::vector<char>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
std::uint32_t get32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}
void u32Item(std::vector<char>& out, std::uint32_t v) {
    out.push_back(7);
    put32(out, v);
}
void stringItem(std::vector<char>& out, const char* text) {
    out.push_back(11);
    put32(out, static_cast<std::uint32_t>(std::strlen(text)));
    out.insert(out.end(), text, text + std::strlen(text));
}
// Frames a payload: 4-byte big-endian length, then the payload.
std::vector<char> frame(const std::vector<char>& payload) {
    std::vector<char> out;
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool receiveFrame(int fd, std::vector<char>& payload) {
    char header[4];
    if (!receiveExactly(fd, header, 4)) return false;
    payload.resize(get32(header));
    return receiveExactly(fd, payload.data(), payload.size());
}

// A running server on a loopback port the kernel picked, and one connected client.
class Session {
public:
    Session() {
        Interface::initLibrary();
        Debugger::Server::createInstance(Library::getDebugAlloc(), 100);
        m_server = Debugger::Server::getInstance();
        m_server->getFunctionRegistrar().registerFunction("add", &add);
        m_server->getFunctionRegistrar().registerFunction("addQuick", &add);
        m_server->setQuickFunction(m_server->getFunctionRegistrar(), "addQuick");
        Network::Sockets::HostAddress address(Network::Sockets::IPV4(127, 0, 0, 1), 0), bound;
        if (!Debugger::Server::runAsync(address) || !m_server->getListeningAddress(bound)) return;
        m_fd = connectLoopback(bound.getPort());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_fd >= 0 && NURA::Common::Debugger::Detail::ServerAccess::getClientCount(*m_server) == 0 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Session() {
        if (m_fd >= 0) ::close(m_fd);
        Debugger::Server::destroyInstance();
        Interface::closeLibrary();
    }
    bool ok() const {
        return m_fd >= 0 && NURA::Common::Debugger::Detail::ServerAccess::getClientCount(*m_server) == 1;
    }
    int fd() const { return m_fd; }
    Debugger::Server* server() const { return m_server; }

private:
    Debugger::Server* m_server = nullptr;
    int m_fd = -1;
};

// A framed call of add(a, b) under `name`: INT32 items have tag 3.
std::vector<char> addCall(int a, int b, const char* name = "add") {
    std::vector<char> call;
    u32Item(call, Debugger::MessageIDs::RPC);
    stringItem(call, name);
    call.push_back(3);
    put32(call, static_cast<std::uint32_t>(a));
    call.push_back(3);
    put32(call, static_cast<std::uint32_t>(b));
    return frame(call);
}

void BM_NetworkStreamRead(benchmark::State& state) {
    Session session;
    if (!session.ok()) return state.SkipWithError("no server");
    std::vector<char> request;
    u32Item(request, Debugger::MessageIDs::NetworkStreamRegister);
    stringItem(request, "level");
    u32Item(request, StreamID);
    u32Item(request, StreamLength);
    std::vector<char> payload;
    Debugger::NetworkStream* stream = nullptr;
    if (!sendAll(session.fd(), frame(request)) || !receiveFrame(session.fd(), payload) ||
        !session.server()->getNetworkStream(stream, StreamID))
        return state.SkipWithError("registration failed");

    std::vector<char> file(StreamLength);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
    std::vector<char> target(StreamLength);
    for (auto _ : state) {
        stream->seek(0, IO::Stream::SORIGIN_BEGIN);
        std::uint64_t got = 0;
        std::thread host([&] { got = stream->read(target.data(), target.size()); });
        // Serve every request: AskData is 5 + 5 + 5 + 5 bytes (identifier, stream,
        // position, wanted).
        bool failed = false;
        std::uint64_t served = 0;
        while (served < StreamLength) {
            if (!receiveFrame(session.fd(), payload) || payload.size() != 20) {
                failed = true;
                break;
            }
            const std::uint32_t position = get32(payload.data() + 11);
            const std::uint32_t wanted = get32(payload.data() + 16);
            std::vector<char> answer;
            u32Item(answer, Debugger::MessageIDs::NetworkStreamAnswer);
            u32Item(answer, StreamID);
            answer.push_back(static_cast<char>(133));
            put32(answer, wanted);
            answer.insert(answer.end(), file.begin() + position, file.begin() + position + wanted);
            if (!sendAll(session.fd(), frame(answer))) {
                failed = true;
                break;
            }
            served += wanted;
        }
        if (failed) stream->close();
        host.join();
        if (failed || got != StreamLength || target != file) return state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * StreamLength);
}
BENCHMARK(BM_NetworkStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// `inFlight` pipelined calls of add(40, 2) under `name`, sent and answered.
class CallBatch {
public:
    CallBatch(int fd, int inFlight, const char* name) : m_fd(fd) {
        const std::vector<char> one = addCall(40, 2, name);
        for (int i = 0; i < inFlight; ++i) m_batch.insert(m_batch.end(), one.begin(), one.end());
        // Framed RPCAnswer: length, identifier, BSTRING name, INT32 result.
        m_answers.resize((4 + 5 + 5 + std::strlen(name) + 5) * static_cast<std::size_t>(inFlight));
    }
    bool operator()() { return sendAll(m_fd, m_batch) && receiveExactly(m_fd, m_answers.data(), m_answers.size()); }
    bool summed() const { return get32(m_answers.data() + m_answers.size() - 4) == 42; }

private:
    int m_fd;
    std::vector<char> m_batch, m_answers;
};

void BM_RemoteCallsInFlight(benchmark::State& state) {
    Session session;
    if (!session.ok()) return state.SkipWithError("no server");
    const int inFlight = static_cast<int>(state.range(0));
    CallBatch calls(session.fd(), inFlight, state.range(1) ? "addQuick" : "add");
    for (auto _ : state)
        if (!calls()) return state.SkipWithError("calls failed");
    if (!calls.summed()) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * inFlight);
}
BENCHMARK(BM_RemoteCallsInFlight)->ArgNames({"in_flight", "quick"})->ArgsProduct({{1, 64, 256}, {0, 1}})->UseRealTime();

void BM_QuickVersusOrdinaryInFlight(benchmark::State& state) {
    Session session;
    if (!session.ok()) return state.SkipWithError("no server");
    constexpr int InFlight = 64;
    CallBatch ordinary(session.fd(), InFlight, "add"), quick(session.fd(), InFlight, "addQuick");
    const std::vector<double> ns =
        measureEachInTurn(state, {{"call_batch_ns", std::ref(ordinary)}, {"quick_batch_ns", std::ref(quick)}});
    if (ns.empty()) return;
    if (!ordinary.summed() || !quick.summed()) return state.SkipWithError("wrong sum");
    state.counters["call_per_s"] = InFlight * 1e9 / ns[0];
    state.counters["quick_per_s"] = InFlight * 1e9 / ns[1];
}
BENCHMARK(BM_QuickVersusOrdinaryInFlight)->UseRealTime();

void BM_RemoteCallVersusGetVariable(benchmark::State& state) {
    Session session;
    if (!session.ok()) return state.SkipWithError("no server");
    // A module with one instance holding a Float32, and the client attached to it.
    float speed = 2.5f;
    Debugger::Module* module = session.server()->createModule("bench", 1, 4);
    Debugger::ObjectType* type = module->createObjectGroup("g")->createObjectType("t");
    type->registerVariableType(Network::Message::STREAM_TYPE_FLOAT32, "speed", false);
    Debugger::ObjectInstance* instance = type->createObjectInstance("i");
    instance->registerVariable("speed", &speed);
    instance->attach();
    type->attach();
    module->attach();
    std::vector<char> connect;
    u32Item(connect, Debugger::MessageIDs::ModuleConnect);
    stringItem(connect, "bench");
    u32Item(connect, 1);
    connect.push_back(0);  // BOOL false
    connect.push_back(0);
    std::vector<char> payload;
    // The connect answer, the group and the instance announcement.
    if (!sendAll(session.fd(), frame(connect)) || !receiveFrame(session.fd(), payload) ||
        !receiveFrame(session.fd(), payload) || !receiveFrame(session.fd(), payload))
        return state.SkipWithError("cannot attach");
    std::vector<char> get;
    u32Item(get, Debugger::MessageIDs::GetVariable);
    u32Item(get, module->getModuleID());
    u32Item(get, instance->getID());
    u32Item(get, 0);
    const std::vector<char> getFrame = frame(get), callFrame = addCall(40, 2), quickFrame = addCall(40, 2, "addQuick");
    const auto roundTrip = [&](const std::vector<char>& request) {
        return [&] { return sendAll(session.fd(), request) && receiveFrame(session.fd(), payload); };
    };
    const std::vector<double> ns = measureEachInTurn(
        state,
        {{"get_ns", roundTrip(getFrame)}, {"call_ns", roundTrip(callFrame)}, {"quick_ns", roundTrip(quickFrame)}});
    if (ns.empty()) return;
    state.counters["call_ratio"] = ns[1] / ns[0];
    state.counters["quick_ratio"] = ns[2] / ns[0];
}
BENCHMARK(BM_RemoteCallVersusGetVariable)->UseRealTime();

// Clock ticks of user and system time of the thread named `name`, or -1.
long threadTicks(const char* name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    long ticks = -1;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) break;
        std::vector<std::string> fields;
        std::size_t at = close + 2;
        while (at < text.size()) {
            const std::size_t space = text.find(' ', at);
            fields.push_back(text.substr(at, space - at));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        if (fields.size() > 12) ticks = std::stol(fields[11]) + std::stol(fields[12]);
        break;
    }
    ::closedir(tasks);
    return ticks;
}

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_IdleHelperCpu(benchmark::State& state) {
    Session session;
    if (!session.ok()) return state.SkipWithError("no server");
    // One call so the helper has worked once and now waits for the next.
    std::vector<char> payload;
    if (!sendAll(session.fd(), addCall(1, 2)) || !receiveFrame(session.fd(), payload))
        return state.SkipWithError("call failed");
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    for (auto _ : state) {
        const long helperBefore = threadTicks("RPCHelper Threa");
        const double processBefore = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long helperAfter = threadTicks("RPCHelper Threa");
        const double processAfter = processCpuSeconds();
        if (helperBefore < 0 || helperAfter < 0) return state.SkipWithError("helper thread not found");
        state.counters["helper_cpu_ms"] =
            1000.0 * static_cast<double>(helperAfter - helperBefore) / static_cast<double>(ticksPerSecond);
        state.counters["process_cpu_ms"] = 1000.0 * (processAfter - processBefore);
    }
}
BENCHMARK(BM_IdleHelperCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
