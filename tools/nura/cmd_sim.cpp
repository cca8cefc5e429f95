// `nura sim`: a small deterministic agent game with the debugger server embedded,
// so a debugger client has a running host to attach to. Its object model is
// fixed so that clients and tests can rely on names and order.
#include "command.h"

#include "client/client.h"
#include "client/system.h"

#include <nura/common/crypto/md5builder.h>
#include <nura/common/debugger/hostbreakpoints.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/network/message/streamids.h>
#include <nura/common/network/sockets.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace NURA::Common;
namespace Dbg = NURA::Common::Debugger;
using namespace NURA::Common::Network::Message;

namespace {

std::atomic<bool> g_signalled{false};
#if defined(_WIN32)
// Ctrl-C, Ctrl-Break and the console window's closing end the game as SIGINT and
// SIGTERM do on Linux. For the closing the system waits for this handler only, so
// it waits in turn until the game has stopped (the system ends the process after
// a few seconds whatever it does).
std::atomic<bool> g_stopped{false};
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    g_signalled.store(true);
    for (int i = 0; event == CTRL_CLOSE_EVENT && i < 400 && !g_stopped.load(); ++i) Sleep(10);
    return TRUE;
}
#else
void onSignal(int) { g_signalled.store(true); }
#endif

// The host's own data for one agent; the debugger reads and writes these fields.
// Once registered, every field changes only under the module's lock, as the
// server reads and writes them under it: the name, the inventory and the title
// (strings and an array, whose change reallocates) are set before registration and
// never changed afterwards by the game.
struct Agent {
    BasicString<char> name;
    int hp = 100;
    float distance = 0.0f;
    unsigned int state = 0;
    Math::Vec3<float> position;
    bool alive = true;
    Container::Vector<unsigned int> inventory;
    BasicString<wchar_t> title;  // as players see it: a wide string, so any character
    float angle = 0.0f;
    float radius = 1.0f;
    Dbg::ObjectInstance* instance = nullptr;
};

struct Sim {
    Dbg::Module* module = nullptr;
    Dbg::ObjectType* type = nullptr;
    Dbg::BreakpointInstance* think = nullptr;
    Dbg::BreakpointInstance* hit = nullptr;
    std::mutex agentsMutex;  // the list; an agent never moves or goes while the game runs
    std::vector<std::unique_ptr<Agent>> agents;
    // The list's length, read without the list's lock: a remote call of agentCount
    // runs on the server thread while spawnAgent may hold that lock and wait for
    // the server.
    std::atomic<unsigned int> agentTotal{0};
    unsigned int seed = 1;
};
Sim* g_sim = nullptr;

// Small linear congruential generator: the same seed gives the same game.
unsigned int nextRandom(unsigned int& state) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFFu;
}

Agent* addAgent(Sim& sim, const BasicString<char>& name) {
    std::unique_ptr<Agent> agent(new Agent);
    agent->name = name;
    // Byte for byte, each an unsigned value: a signed char above 0x7F would become a
    // wide character outside Unicode, which has no wire form.
    std::wstring title;
    for (const char c : name) title.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    agent->title = BasicString<wchar_t>(title);
    std::lock_guard<std::mutex> lock(sim.agentsMutex);
    const std::size_t index = sim.agents.size();
    agent->radius = 2.0f + static_cast<float>(index);
    agent->angle = static_cast<float>(index) * 0.5f;
    agent->inventory.push_back(static_cast<unsigned int>(index));
    if (!sim.type) {
        // The game without the debugger.
        sim.agents.push_back(std::move(agent));
        sim.agentTotal.store(static_cast<unsigned int>(sim.agents.size()), std::memory_order_release);
        return sim.agents.back().get();
    }
    Dbg::ObjectInstance* instance = sim.type->createObjectInstance(name);
    if (!instance) return nullptr;
    instance->registerVariable("name", &agent->name);
    instance->registerVariable("hp", &agent->hp);
    instance->registerVariable("distance", &agent->distance);
    instance->registerVariable("state", &agent->state);
    instance->registerVariable("position", &agent->position);
    instance->registerVariable("alive", &agent->alive);
    instance->registerVariable("inventory", &agent->inventory);
    instance->registerVariable("title", &agent->title);
    instance->attach();
    agent->instance = instance;
    sim.agents.push_back(std::move(agent));
    sim.agentTotal.store(static_cast<unsigned int>(sim.agents.size()), std::memory_order_release);
    return sim.agents.back().get();
}

int add(int a, int b) { return a + b; }

unsigned int spawnAgent(const BasicString<char>& name) {
    if (!g_sim) return 0xFFFFFFFFu;
    Agent* agent = addAgent(*g_sim, name);
    return agent && agent->instance ? agent->instance->getID() : 0xFFFFFFFFu;
}

unsigned int agentCount() { return g_sim ? g_sim->agentTotal.load(std::memory_order_acquire) : 0; }

bool buildModel(Sim& sim, unsigned int agents) {
    Dbg::Server* server = Dbg::Server::getInstance();
    sim.module = server->createModule("sim", 1, 64);
    if (!sim.module || !sim.module->registerBreakpointType("Think") || !sim.module->registerBreakpointType("Damage"))
        return false;
    Dbg::ObjectGroup* world = sim.module->createObjectGroup("World");
    Dbg::ObjectGroup* group = world ? world->registerSubObjectGroup("Agents") : nullptr;
    sim.type = group ? group->createObjectType("Agent") : nullptr;
    if (!sim.type) return false;
    bool ok = sim.type->registerVariableType(STREAM_TYPE_BSTRING, "name", true) &&
              sim.type->registerVariableType(STREAM_TYPE_INT32, "hp", false) &&
              sim.type->registerVariableType(STREAM_TYPE_FLOAT32, "distance", false) &&
              sim.type->registerVariableType(STREAM_TYPE_UINT32, "state", false) &&
              sim.type->registerVariableType(STREAM_TYPE_VEC_3_FLOAT32, "position", false) &&
              sim.type->registerVariableType(STREAM_TYPE_BOOL, "alive", false) &&
              sim.type->registerVariableType(STREAM_TYPE_ARRAY_UINT32, "inventory", false) &&
              sim.type->registerVariableType(STREAM_TYPE_WSTRING, "title", false);
    if (!ok) return false;
    Container::List<BasicString<char>> thinkVars;
    thinkVars.push_back("hp");
    thinkVars.push_back("distance");
    thinkVars.push_back("state");
    Container::List<BasicString<char>> hitVars;
    hitVars.push_back("hp");
    sim.think = sim.type->registerBreakpointInstance("Think", "think", &thinkVars);
    sim.hit = sim.type->registerBreakpointInstance("Damage", "hit", &hitVars);
    if (!sim.think || !sim.hit) return false;
    for (unsigned int i = 0; i < agents; ++i)
        if (!addAgent(sim, BasicString<char>(("agent" + std::to_string(i)).c_str()))) return false;
    sim.type->attach();
    server->getFunctionRegistrar().registerFunction("add", &add);
    server->getFunctionRegistrar().registerFunction("spawnAgent", &spawnAgent);
    sim.module->getFunctionRegistrar().registerFunction("agentCount", &agentCount);
    // Answered on the server thread when no other call waits: neither blocks.
    server->setQuickFunction(server->getFunctionRegistrar(), "add");
    server->setQuickFunction(sim.module->getFunctionRegistrar(), "agentCount");
    sim.module->attach();
    return true;
}

// A client lends the game a script by registering a network stream called
// "script": a loader thread of the game reads each such registration whole once
// and reports its size and digest. A read waits for the client's answers (up to
// the timeout for each piece), so it never runs on the game thread: a client that
// registers streams and never answers them must not stall the frames. The loader
// asks the server for the registrations after the last one it read, so a poll
// costs the same however many streams clients registered.
constexpr unsigned int ScriptReadTimeoutMs = 2000;
constexpr std::uint64_t MaxScriptBytes = 16u * 1024 * 1024;

void readScripts(std::uint64_t& lastRegistration, const std::atomic<bool>& stop) {
    Dbg::Server* server = Dbg::Server::getInstance();
    std::uint32_t id = 0;
    if (!server->nextNetworkStream("script", lastRegistration, id)) return;
    std::uint64_t total = 0;
    Crypto::MD5Builder md5(Library::getTempAlloc());
    // Large reads: the client answers in large pieces, and a read costs a round trip.
    std::vector<unsigned char> buffer(64 * 1024);
    // Until a short read: the end of the stream, a client that stopped
    // answering, or one that went.
    while (total < MaxScriptBytes && !stop.load()) {
        const std::uint64_t n = server->readNetworkStream(id, total, buffer.data(), buffer.size(), ScriptReadTimeoutMs);
        md5.add(buffer.data(), static_cast<unsigned int>(n));
        total += n;
        if (n < buffer.size()) break;
    }
    std::printf("script: %llu bytes, md5 %s\n", static_cast<unsigned long long>(total),
                md5.computeSum().toHexString().c_str());
    std::fflush(stdout);
}

// The module's lock, around the game's changes of registered fields; nothing
// without the debugger.
class ModuleLock {
public:
    explicit ModuleLock(const Sim& sim) NURA_NO_THREAD_SAFETY_ANALYSIS
        : m_mutex(sim.module ? &sim.module->getMutex() : nullptr) {
        if (m_mutex) m_mutex->lock();
    }
    ~ModuleLock() NURA_NO_THREAD_SAFETY_ANALYSIS {
        if (m_mutex) m_mutex->unlock();
    }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    Platform::Mutex* m_mutex;
};

// One frame of the game rules for every agent.
void frame(Sim& sim, unsigned int gameTime, const std::atomic<bool>& stop) {
    if (Dbg::Server* server = Dbg::Server::getInstance()) server->setGameTime(gameTime);
    std::vector<Agent*> agents;
    {
        std::lock_guard<std::mutex> lock(sim.agentsMutex);
        for (auto& agent : sim.agents) agents.push_back(agent.get());
    }
    for (Agent* agent : agents) {
        if (stop.load()) return;
        NURA_BREAKPOINT(sim.think, agent->instance);
        bool damaged = false;
        {
            // The server reads and writes the agent's registered fields under the
            // module's lock; the game changes them under it too. Never held across
            // a breakpoint, which takes the locks that come before it.
            ModuleLock lock(sim);
            agent->angle += 0.1f;
            agent->position.x = agent->radius * std::cos(agent->angle);
            agent->position.y = agent->radius * std::sin(agent->angle);
            agent->position.z = 0.0f;
            agent->distance = std::sqrt(agent->position.x * agent->position.x + agent->position.y * agent->position.y);
            agent->state = (agent->state + 1) % 4;
            if (nextRandom(sim.seed) % 8 == 0) {
                agent->hp -= 1 + static_cast<int>(nextRandom(sim.seed) % 5);
                damaged = true;
            } else if (agent->hp < 100) {
                // Recovery comes last in the frame: an agent that was not hit
                // recovers here, under the same hold of the lock.
                ++agent->hp;
            }
        }
        if (!damaged) continue;
        if (stop.load()) return;
        NURA_BREAKPOINT(sim.hit, agent->instance);
        ModuleLock lock(sim);
        if (agent->hp < 100) ++agent->hp;
    }
}

bool parseAddress(const std::string& text, Network::Sockets::HostAddress& out) {
    unsigned int a, b, c, d, port;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) != 5 || a > 255 || b > 255 ||
        c > 255 || d > 255 || port > 65535)
        return false;
    out = Network::Sockets::HostAddress(
        Network::Sockets::IPV4(static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                               static_cast<unsigned char>(c), static_cast<unsigned char>(d)),
        static_cast<std::uint16_t>(port));
    return true;
}

bool parseNumber(const std::string& text, unsigned long& out) {
    char* end = nullptr;
    if (text.empty() || text[0] == '-') return false;
    out = std::strtoul(text.c_str(), &end, 10);
    return end && *end == '\0';
}

int runSim(const nuratool::Args& args) {
    std::string listen = "127.0.0.1:4000", tokenFile;
    unsigned long agents = 4, frames = 0, frameMs = 16, seed = 1;
    bool debugger = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--no-debugger") {
            debugger = false;
            continue;
        }
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "nura sim: %s needs a value\n", option.c_str());
            return 2;
        }
        const std::string& value = args[++i];
        bool ok = true;
        if (option == "--listen")
            listen = value;
        else if (option == "--token-file")
            tokenFile = value;
        else if (option == "--agents")
            ok = parseNumber(value, agents) && agents <= 10000;
        else if (option == "--frames")
            ok = parseNumber(value, frames);
        else if (option == "--frame-ms")
            ok = parseNumber(value, frameMs) && frameMs <= 60000;
        else if (option == "--seed")
            ok = parseNumber(value, seed);
        else {
            std::fprintf(stderr, "nura sim: unknown option %s\n", option.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "nura sim: bad value for %s: %s\n", option.c_str(), value.c_str());
            return 2;
        }
    }
    Network::Sockets::HostAddress address;
    if (!parseAddress(listen, address)) {
        std::fprintf(stderr, "nura sim: bad address %s (want A.B.C.D:PORT)\n", listen.c_str());
        return 2;
    }
    std::string token, tokenError;
    if (!NuraClient::readAccessToken(tokenFile, token, tokenError)) {
        std::fprintf(stderr, "nura sim: %s\n", tokenError.c_str());
        return 2;
    }
    if (token.empty() && (address.getAddress().getNetworkOrder() & 0xFFu) != 127u)
        std::fprintf(stderr,
                     "nura sim: warning: listening on %s without an access token: anyone who reaches the port could "
                     "read and write the game, so only this computer is served (protected mode). Give a token with "
                     "--token-file FILE or NURA_TOKEN, or reach the game through an SSH tunnel (docs/security.md)\n",
                     listen.c_str());

#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
    // A program that started this one may ask it to stop without a console.
    NuraClient::InterruptRequest request;

    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    int status = 0;
    {
        Sim sim;
        sim.seed = static_cast<unsigned int>(seed);
        g_sim = &sim;
        Dbg::Server* server = nullptr;
        bool ready = true;
        if (debugger) {
            Dbg::Server::createInstance(Library::getDebugAlloc(), 20);
            server = Dbg::Server::getInstance();
            // readAccessToken refused a weak token already; the server would too.
            static_assert(NuraClient::MinAccessTokenLength == Dbg::Server::MIN_ACCESS_TOKEN_LENGTH,
                          "the tools and the server take the same tokens");
            if (server && !server->setAccessToken(BasicString<char>(token.c_str()))) server = nullptr;
            Network::Sockets::HostAddress bound;
            ready = server && buildModel(sim, static_cast<unsigned int>(agents)) && Dbg::Server::runAsync(address) &&
                    server->getListeningAddress(bound);
            if (ready)
                std::printf("listening on %s:%u\n", bound.getAddress().toString().c_str(),
                            static_cast<unsigned int>(bound.getPort()));
            else
                std::fprintf(stderr, "nura sim: cannot listen at %s\n", listen.c_str());
        } else {
            for (unsigned long i = 0; i < agents; ++i)
                addAgent(sim, BasicString<char>(("agent" + std::to_string(i)).c_str()));
            std::printf("running without the debugger\n");
        }
        if (!ready) {
            status = 1;
        } else {
            std::fflush(stdout);
            std::atomic<bool> stop{false}, done{false};
            std::thread game([&] {
                unsigned int gameTime = 0;
                for (unsigned long n = 0; (frames == 0 || n < frames) && !stop.load(); ++n) {
                    gameTime += static_cast<unsigned int>(frameMs);
                    frame(sim, gameTime, stop);
                    std::this_thread::sleep_for(std::chrono::milliseconds(frameMs));
                }
                done.store(true);
            });
            std::thread loader;
            if (server)
                loader = std::thread([&] {
                    std::uint64_t scripts = 0;
                    while (!stop.load()) {
                        readScripts(scripts, stop);
                        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(frameMs, 1ul)));
                    }
                });
            while (!done.load() && !g_signalled.load()) {
                if (request.take()) g_signalled.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stop.store(true);
            // A game thread held at a breakpoint is let go until it has left the
            // loop; it enters no breakpoint once it sees the stop.
            while (server && !done.load()) {
                {
                    // The pass is granted by the server thread at its next turn.
                    Threading::ScopedLock<Platform::Mutex> lock(server->getServerMutex());
                    server->releaseHeldThread();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            game.join();
            // A read it waits in ends within its timeout, or at once when its client goes.
            if (loader.joinable()) loader.join();
        }
        if (server) Dbg::Server::destroyInstance();
        g_sim = nullptr;
    }
    Reflection::ReflectionInterface::close();
    Interface::closeLibrary();
#if defined(_WIN32)
    g_stopped.store(true);
#endif
    return status;
}

}  // namespace

NURA_TOOL_COMMAND("sim",
                  "sim [--listen ADDR:PORT] [--token-file FILE] [--agents N] [--frames N] [--frame-ms MS] [--seed S] "
                  "[--no-debugger]  "
                  "run a small game with the debugger server",
                  &runSim, -1, nullptr);
NURA_TOOL_HELP("sim",
               "Runs a small game of wandering agents with the debugger server embedded, for a\n"
               "debugger client to attach to (module sim, version 1). It prints the address it listens\n"
               "at, then runs until its frames are done, SIGINT or SIGTERM.\n\n"
               "options:\n"
               "  --listen ADDR:PORT  where the server listens (127.0.0.1:4000, this computer only; port 0:\n"
               "                      any free port). Another address without a token serves this computer\n"
               "                      only all the same (protected mode), with a warning\n"
               "  --token-file FILE   the access token clients must give, the first line of FILE (else\n"
               "                      $NURA_TOKEN; none: no token), 16 bytes at least\n"
               "  --agents N          agents at the start (4)\n"
               "  --frames N          frames to run, 0 for no end (0)\n"
               "  --frame-ms MS       milliseconds between frames (16)\n"
               "  --seed S            the seed of its random choices (1)\n"
               "  --no-debugger       the same game without the debugger server, module or\n"
               "                      breakpoints, to measure what the debugger costs it\n\n"
               "example: nura sim --listen 127.0.0.1:4000 --agents 3\n");
