// Breakpoint passages on host threads:
//   - Passage: with a client attached to the module and nothing armed, a passage
//     that does not stop and records a history entry with two stored variables;
//     goal at most 40 ns. The limit beside it is a plain mutex lock/unlock plus
//     appending a 32-byte record to a vector (MutexAppendLimit);
//   - Passage with 2 and 4 threads, each passing its own breakpoint and instance
//     of one module (goal for 2: at least 1.6x the passages per second of one),
//     and PassageTwoModules, the threads spread over two modules (goal for 2: at
//     least 1.8x);
//   - PassageNoClient: the same in a module without a client; goal at most 40 ns;
//   - PassageManyInstances: one breakpoint passed for each of 10,000 instances in
//     turn, histories 64 long and full, three stored variables (as `nura sim`
//     does): the cost of a passage whose instance's state is cold in the cache;
//     PassageManyInstancesFrames passes them in frames with a 20 ms sleep after
//     each, as a game does (items per second count passages, not frames);
//   - PassageCondition: a breakpoint with the client's break flag set and the
//     condition ((hp < 10) and (distance > 5.5)) or (state == 3) false, so it is
//     evaluated and the passage recorded; goal at most 1.5x Passage.
#include "common/debugger/model/objectmodelaccess.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/debugger/variables.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/network/sockets.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/threading/spinlock.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace NURA::Common;
namespace Dbg = NURA::Common::Debugger;

namespace {

const char kCondition[] =
    "<condition datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"or\">"
    " <lhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"and\">"
    "  <lhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"smaller\">"
    "   <lhs datatype=\"Integer32\" expressiontype=\"variable\"><name>hp</name></lhs>"
    "   <rhs datatype=\"Integer32\" expressiontype=\"value\"><value>10</value></rhs>"
    "  </lhs>"
    "  <rhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"greater\">"
    "   <lhs datatype=\"Float\" expressiontype=\"variable\"><name>distance</name></lhs>"
    "   <rhs datatype=\"Float\" expressiontype=\"value\"><value>5.5</value></rhs>"
    "  </rhs>"
    " </lhs>"
    " <rhs datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"equal\">"
    "  <lhs datatype=\"Integer32\" expressiontype=\"variable\"><name>state</name></lhs>"
    "  <rhs datatype=\"Integer32\" expressiontype=\"value\"><value>3</value></rhs>"
    " </rhs>"
    "</condition>";

constexpr int kThreads = 4;

struct HostObject {
    int hp = 50;
    float distance = 1.0f;
    int state = 0;
};

bool sendFrame(int fd, const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> frame(4 + payload.size());
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(payload.size()));
    std::memcpy(frame.data(), &n, 4);
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// The module's breakpoint type "tick" and its one object type, with the three
// variables of a HostObject.
Dbg::ObjectType* createHostObjectType(Dbg::Module* module) {
    module->registerBreakpointType("tick");
    Dbg::ObjectType* type = module->createObjectGroup("actors")->createObjectType("orc");
    type->registerVariableType(Network::Message::STREAM_TYPE_INT32, "hp", false);
    type->registerVariableType(Network::Message::STREAM_TYPE_FLOAT32, "distance", false);
    type->registerVariableType(Network::Message::STREAM_TYPE_INT32, "state", false);
    return type;
}

// A new instance of that type bound to `object`, attached.
Dbg::ObjectInstance* createHostObject(Dbg::ObjectType* type, const BasicString<char>& name, HostObject& object) {
    Dbg::ObjectInstance* instance = type->createObjectInstance(name);
    instance->registerVariable("hp", &object.hp);
    instance->registerVariable("distance", &object.distance);
    instance->registerVariable("state", &object.state);
    instance->attach();
    return instance;
}

// One module's worth of host objects: a type with three variables and, per
// thread, one instance and two breakpoints, "plain" and "conditional".
struct BenchModule {
    Dbg::Module* module = nullptr;
    Dbg::BreakpointInstance* plain[kThreads] = {};
    Dbg::BreakpointInstance* conditional[kThreads] = {};
    Dbg::ObjectInstance* instance[kThreads] = {};
    HostObject objects[kThreads];
};

// A running server with three such modules: "bench" and "bench2" with a client
// attached (the conditional breakpoints armed with their condition), "quiet"
// without one.
class Setup {
public:
    Setup() {
        Interface::initLibrary();
        Dbg::Server::createInstance(Library::getDebugAlloc(), 50);
        Dbg::Server* server = Dbg::Server::getInstance();
        build(attached[0], "bench");
        build(attached[1], "bench2");
        build(quiet, "quiet");
        namespace S = Network::Sockets;
        S::HostAddress bound;
        if (!Dbg::Server::runAsync(S::HostAddress(S::IPV4(127, 0, 0, 1), 0)) || !server->getListeningAddress(bound)) {
            problem = "the debugger server did not start";
            return;
        }
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(bound.getPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !sendFrame(m_fd, moduleConnect("bench")) || !sendFrame(m_fd, moduleConnect("bench2"))) {
            problem = "cannot attach a client";
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(attached[0].module->hasClient() && attached[1].module->hasClient()) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!attached[0].module->hasClient() || !attached[1].module->hasClient())
            problem = "the client was not attached";
    }
    ~Setup() {
        if (m_fd >= 0) ::close(m_fd);
        Dbg::Server::destroyInstance();
        Interface::closeLibrary();
    }

    // ModuleConnect `name` version 1, no force.
    static std::vector<unsigned char> moduleConnect(const std::string& name) {
        std::vector<unsigned char> frame = {0x07, 0x01, 0x00, 0x00, 0x03, 0x0B, 0, 0, 0};
        frame.push_back(static_cast<unsigned char>(name.size()));
        frame.insert(frame.end(), name.begin(), name.end());
        const unsigned char tail[] = {0x07, 0, 0, 0, 1, 0x00, 0};
        frame.insert(frame.end(), tail, tail + sizeof tail);
        return frame;
    }

    void build(BenchModule& m, const char* name) {
        m.module = Dbg::Server::getInstance()->createModule(name, 1, 16);
        Dbg::ObjectType* type = createHostObjectType(m.module);
        Container::List<BasicString<char>> stored;
        stored.push_back("hp");
        stored.push_back("distance");
        for (int i = 0; i < kThreads; ++i) {
            const BasicString<char> suffix(std::to_string(i).c_str());
            m.plain[i] = type->registerBreakpointInstance("tick", "plain" + suffix, &stored);
            m.conditional[i] = type->registerBreakpointInstance("tick", "conditional" + suffix, &stored);
            m.instance[i] = createHostObject(type, "orc" + suffix, m.objects[i]);
            if (!parseCondition(m.conditional[i], type)) problem = "the condition did not parse";
        }
        type->attach();
        m.module->attach();
    }

    bool parseCondition(Dbg::BreakpointInstance* breakpoint, Dbg::ObjectType* type) {
        const SharedPtr<Memory::Allocator>& alloc = Library::getDebugAlloc();
        Parser::XML::XMLParser parser(alloc);
        std::vector<char> text(kCondition, kCondition + sizeof kCondition - 1);
        Dbg::DebuggerVariableResolver resolver(type, alloc);
        Parser::Formula::Expression::ErrorMsg error;
        Parser::Formula::MathValue* tree = Parser::Formula::Expression::parse(
            parser.parseBuffer(text.data(), static_cast<unsigned int>(text.size()), true), &resolver, nullptr, alloc,
            error, true);
        if (!tree) return false;
        Threading::ScopedLock<Platform::Mutex> lock(Dbg::Server::getInstance()->getServerMutex());
        Dbg::Detail::ObjectModelAccess::setCondition(*breakpoint, tree);
        Dbg::Detail::ObjectModelAccess::setClientBreakFlag(*breakpoint, true);
        return true;
    }

    BenchModule attached[2];
    BenchModule quiet;
    const char* problem = nullptr;

private:
    int m_fd = -1;
};

Setup& setup() {
    static Setup s;
    return s;
}

// Threads pass breakpoints of their own instances in one attached module.
void BM_Passage(benchmark::State& state) {
    Setup& s = setup();
    if (s.problem) return state.SkipWithError(s.problem);
    BenchModule& m = s.attached[0];
    const int i = state.thread_index();
    for (auto _ : state) m.plain[i]->enterBreakpoint(m.instance[i]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Passage)->UseRealTime();
BENCHMARK(BM_Passage)->Threads(2)->UseRealTime();
BENCHMARK(BM_Passage)->Threads(kThreads)->UseRealTime();

// Threads alternate between the two attached modules.
void BM_PassageTwoModules(benchmark::State& state) {
    Setup& s = setup();
    if (s.problem) return state.SkipWithError(s.problem);
    BenchModule& m = s.attached[state.thread_index() % 2];
    const int i = state.thread_index() / 2;
    for (auto _ : state) m.plain[i]->enterBreakpoint(m.instance[i]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassageTwoModules)->Threads(2)->UseRealTime();
BENCHMARK(BM_PassageTwoModules)->Threads(kThreads)->UseRealTime();

// The module has no client: the passage only records.
void BM_PassageNoClient(benchmark::State& state) {
    Setup& s = setup();
    if (s.problem) return state.SkipWithError(s.problem);
    const int i = state.thread_index();
    for (auto _ : state) s.quiet.plain[i]->enterBreakpoint(s.quiet.instance[i]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassageNoClient)->UseRealTime();

// A crowd of instances in a module without a client, each history already full,
// so that passages run in the steady state.
struct Crowd {
    static constexpr unsigned int Instances = 10000;
    static constexpr unsigned int HistoryLength = 64;

    explicit Crowd(Setup& s) : objects(Instances) {
        if (s.problem) return;
        Dbg::Module* module = Dbg::Server::getInstance()->createModule("crowd", 1, HistoryLength);
        Dbg::ObjectType* type = createHostObjectType(module);
        Container::List<BasicString<char>> stored;
        stored.push_back("hp");
        stored.push_back("distance");
        stored.push_back("state");
        breakpoint = type->registerBreakpointInstance("tick", "think", &stored);
        for (unsigned int i = 0; i < Instances; ++i)
            instances.push_back(createHostObject(type, ("orc" + std::to_string(i)).c_str(), objects[i]));
        type->attach();
        module->attach();
        for (unsigned int round = 0; round < HistoryLength; ++round)
            for (Dbg::ObjectInstance* instance : instances) breakpoint->enterBreakpoint(instance);
    }

    std::vector<HostObject> objects;
    std::vector<Dbg::ObjectInstance*> instances;
    Dbg::BreakpointInstance* breakpoint = nullptr;
};

Crowd& theCrowd(Setup& s) {
    static Crowd c(s);
    return c;
}

void BM_PassageManyInstances(benchmark::State& state) {
    Setup& s = setup();
    if (s.problem) return state.SkipWithError(s.problem);
    Crowd& crowd = theCrowd(s);
    std::size_t i = 0;
    for (auto _ : state) {
        crowd.breakpoint->enterBreakpoint(crowd.instances[i]);
        if (++i == crowd.instances.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassageManyInstances)->UseRealTime();

// The same as frames of a game: every instance passes once, then the thread
// sleeps 20 ms as a game waits for its next frame (not timed).
void BM_PassageManyInstancesFrames(benchmark::State& state) {
    Setup& s = setup();
    if (s.problem) return state.SkipWithError(s.problem);
    Crowd& crowd = theCrowd(s);
    for (auto _ : state) {
        for (Dbg::ObjectInstance* instance : crowd.instances) crowd.breakpoint->enterBreakpoint(instance);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * crowd.instances.size());
}
BENCHMARK(BM_PassageManyInstancesFrames)->Iterations(100);

void BM_PassageCondition(benchmark::State& state) {
    Setup& s = setup();
    if (s.problem) return state.SkipWithError(s.problem);
    BenchModule& m = s.attached[0];
    const int i = state.thread_index();
    for (auto _ : state) m.conditional[i]->enterBreakpoint(m.instance[i]);
    if (m.module->isBreakpointHolding()) state.SkipWithError("the condition held");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassageCondition)->UseRealTime();

// The limit: what a passage must at least do, take a lock and keep 32 bytes.
void BM_MutexAppendLimit(benchmark::State& state) {
    std::mutex lock;
    std::vector<std::array<unsigned char, 32>> records;
    records.reserve(1024);
    std::array<unsigned char, 32> record{};
    unsigned int i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(lock);
        record[0] = static_cast<unsigned char>(++i);
        records.push_back(record);
        if (records.size() == 1024) records.clear();
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexAppendLimit);

}  // namespace
