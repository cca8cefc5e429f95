// The churn soak: host threads build, tear down and pass through the object model
// while several wire clients attach, take over, stop and step host threads, read
// and write variables, lend streams, call functions and vanish at random moments.
// It runs in rounds; while a round runs it checks that every answer a client gets
// answers a request it made and that every notice names something it was told
// about, and that a thread held for a client that goes is let go. After each round
// every client is gone, so every host thread must come back, and a fresh client
// must be announced exactly the instances the host holds.
//
// NURA_SOAK_SECONDS sets the duration (default 10), NURA_SOAK_SEED the seed (default:
// from the clock); both are printed with the figures, and the seed with every failure.
#include "debugger/object_test_util.h"

#include <nura/common/debugger/objectmodel.h>
#include <nura/common/reflection/functionregistrar.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace debuggertest;
using NURA::Common::BasicString;
using NURA::Common::Network::Message::MessageReader;
namespace Msg = Dbg::MessageIDs;
namespace Wire = NURA::Common::Network::Message;
using Clock = std::chrono::steady_clock;

namespace {

// Two modules with two passers each give four passer slots; with one churn thread per module and
// one stream reader, each round starts seven host threads beside four clients.
constexpr int Modules = 2, PassersPerModule = 2, Clients = 4;
// Each round lasts at most this long, and less when the whole soak ends first.
constexpr auto RoundLength = std::chrono::milliseconds(2500);
// How long a thread held for a client may take to come back once that client is
// gone, and how long an answer may take: generous, for loaded sanitizer runs.
constexpr auto ReleaseBound = std::chrono::seconds(5);
constexpr auto AnswerBound = std::chrono::seconds(10);
// Clients attach by these names, and verifyAnnouncements matches them to the host's modules by
// index.
const char* const ModuleNames[Modules] = {"alpha", "beta"};
// The host creates instances under these names too when claiming is on, so client requests and
// host creations meet on the same names.
const char* const RequestNames[] = {"req0", "req1", "req2"};
// Clients register their streams under these names, and the host's stream reader looks them up by
// the same names.
const char* const StreamNames[] = {"level", "script"};

using Rng = std::mt19937_64;
// Gives a value in 0..n-1, for example 0..2 for n = 3. Callers check that a container is not empty
// before picking from its size.
int pick(Rng& rng, int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
// With percent = 40, the values 0..39 of the 100 possible ones give true.
bool chance(Rng& rng, int percent) { return pick(rng, 100) < percent; }

// Formats an identifier as eight hex digits, for example 5 as "0x00000005"; the ten characters and
// the terminator fit the 16-byte buffer.
std::string describe(unsigned int id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

// What the soak saw: counts for the closing figures and the broken invariants.
struct Findings {
    // These counters are bumped from host, client and main threads alike, so each one is atomic.
    std::atomic<unsigned long long> operations{0}, connections{0}, passages{0}, stops{0}, vanished{0}, streamReads{0},
        answers{0};
    std::mutex lock;
    std::vector<std::string> violations;
    void add(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        // Only the first 200 violations are kept, so a broken run cannot grow the list without
        // bound; the test reports 20 of them at most.
        if (violations.size() < 200) violations.push_back(text);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return violations.size();
    }
};

// NURA_SOAK_AVOID lists scenarios to leave out (comma separated), to tell one
// fault from another while hunting it down: held-destroy, claim, module-recreate,
// streams, calls. Unset or empty, every scenario runs.
const char* avoidedScenarios() {
    // An unset variable reads as the empty list.
    const char* list = std::getenv("NURA_SOAK_AVOID");
    return list ? list : "";
}

// Padding both sides with commas matches whole entries only: with "streams,calls", the search for
// ",calls," matches, while ",call," would not. An empty list becomes ",," and matches no scenario.
bool avoided(const char* scenario) {
    const char* list = avoidedScenarios();
    const std::string padded = "," + std::string(list) + ",";
    return padded.find("," + std::string(scenario) + ",") != std::string::npos;
}

// ---- the host -------------------------------------------------------------------

int slow(int milliSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliSeconds % 20));
    return milliSeconds;
}
// Clients call this as the "add" function, which the host answers as a quick function.
int add(int a, int b) { return a + b; }

// Instances are held by shared_ptr, so that the addresses registered as variables stay valid while
// a type's list, a passer or a destruction in progress still holds the instance.
struct HostInstance {
    Dbg::ObjectInstance* object = nullptr;
    unsigned int id = 0;
    // The instance's name, which the host never creates twice in a type: a second
    // creation would hand back the same instance, which one destruction then ends.
    std::string instanceName;
    // Written by the host under the server and module locks, as the debugger reads them.
    int hp = 50;
    float speed = 1.0f;
    BasicString<char> name;
};

// A type of the host. breakpoints[0] is the "tick" breakpoint, which stores hp and speed, and
// breakpoints[1] is "hit"; passers pick between these two.
struct HostType {
    Dbg::ObjectType* object = nullptr;
    Dbg::ObjectGroup* group = nullptr;
    std::vector<Dbg::BreakpointInstance*> breakpoints;
    std::vector<std::shared_ptr<HostInstance>> instances;
    // One passer at a time per type, so a holding breakpoint of the type names
    // the instance in use.
    std::shared_ptr<HostInstance> inUse;
    // True while any breakpoint of the type is holding a thread.
    bool holding() const {
        for (Dbg::BreakpointInstance* b : breakpoints)
            if (b->isHolding()) return true;
        return false;
    }
};

// Where a passer is, for the check that held threads come back.
struct PasserSlot {
    // inside is set before a passer enters a breakpoint and cleared after it leaves; passage grows
    // by one per finished passage, so a snapshot of it tells whether that passage has ended.
    std::atomic<bool> inside{false};
    std::atomic<unsigned long long> passage{0};
    std::atomic<unsigned int> moduleID{0}, instanceID{0};
};

// One module of the host: the churn thread alone creates and destroys in it; the
// bookkeeping is guarded by `lock`, which no thread holds while it calls the debugger
// in a way that may wait for a client.
struct HostModule {
    // closing keeps creators and passers out while the module is being rebuilt; serial makes the
    // generated type and instance names unique within the module.
    const char* name = nullptr;
    std::mutex lock;
    Dbg::Module* module = nullptr;
    std::vector<Dbg::ObjectGroup*> groups;
    std::vector<std::shared_ptr<HostType>> types;
    bool closing = false;
    unsigned int serial = 0;
};

class Host {
public:
    // Both functions are registered and both modules built before any thread starts, so churn and
    // passers always find a module to work on.
    Host(Dbg::Server& server, Findings& findings) : m_server(server), m_findings(findings) {
        m_server.getFunctionRegistrar().registerFunction("add", &add);
        m_server.getFunctionRegistrar().registerFunction("slow", &slow);
        // Answered by the server thread while no slow call waits or runs.
        m_server.setQuickFunction(m_server.getFunctionRegistrar(), "add");
        for (int i = 0; i < Modules; ++i) {
            m_modules[i].name = ModuleNames[i];
            build(m_modules[i]);
        }
    }

    // Each thread draws from its own generator derived from the round seed: churn uses seed +
    // 101·m, passer k uses seed + 1009·(k + 1) and the stream reader seed + 7. Each thread lowers
    // m_running as it ends.
    void start(std::uint64_t seed, std::atomic<bool>& stop) {
        for (int m = 0; m < Modules; ++m) {
            m_threads.emplace_back([this, m, seed, &stop] { churn(m_modules[m], Rng(seed + 101 * m), stop); });
            for (int p = 0; p < PassersPerModule; ++p) {
                PasserSlot& slot = m_slots[m * PassersPerModule + p];
                m_threads.emplace_back([this, m, p, seed, &slot, &stop] {
                    pass(m_modules[m], slot, Rng(seed + 1009 * (m * PassersPerModule + p + 1)), stop);
                });
            }
        }
        m_threads.emplace_back([this, seed, &stop] { readStreams(Rng(seed + 7), stop); });
        m_running = static_cast<int>(m_threads.size());
    }

    // Joins the host threads; false when they are not all back by `deadline`.
    bool join(Clock::time_point deadline) {
        // Polling m_running instead of joining at once keeps a thread that is still held from
        // blocking the soak past the deadline.
        while (m_running.load() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (m_running.load() > 0) return false;
        for (std::thread& t : m_threads) t.join();
        m_threads.clear();
        return true;
    }
    // Joins without a deadline; the test calls this only after Server::exitAsync has let held
    // threads go.
    void abandon() {
        for (std::thread& t : m_threads) t.join();
        m_threads.clear();
    }

    PasserSlot* slots() { return m_slots; }
    static constexpr int SlotCount = Modules * PassersPerModule;

    // The identifiers of the instances the host holds in a module, and its identifier.
    std::set<unsigned int> instanceIDs(int m, unsigned int& moduleID) {
        HostModule& hm = m_modules[m];
        std::lock_guard<std::mutex> guard(hm.lock);
        moduleID = hm.module->getModuleID();
        std::set<unsigned int> ids;
        for (auto& type : hm.types)
            for (auto& instance : type->instances) ids.insert(instance->id);
        return ids;
    }

private:
    // The breakpoint types are registered before any type uses "tick" or "hit". The module is
    // attached before it is published under the lock, so the other threads see it only once it is
    // ready.
    void build(HostModule& hm) {
        Dbg::Module* module = m_server.createModule(hm.name, 1, 3);
        if (!module) {
            m_findings.add(std::string("createModule failed for ") + hm.name);
            return;
        }
        module->registerBreakpointType("tick");
        module->registerBreakpointType("hit");
        std::vector<Dbg::ObjectGroup*> groups{module->createObjectGroup("actors"), module->createObjectGroup("props")};
        groups.push_back(groups[0]->registerSubObjectGroup("monsters"));
        module->attach();
        std::lock_guard<std::mutex> guard(hm.lock);
        hm.module = module;
        hm.groups = groups;
        hm.types.clear();
    }

    // ---- the churn thread of a module ----
    void churn(HostModule& hm, Rng rng, std::atomic<bool>& stop) {
        while (!stop.load()) {
            const int op = pick(rng, 100);
            if (op < 30) {
                createInstance(hm, rng);
            } else if (op < 45) {
                destroyInstance(hm, rng);
            } else if (op < 55) {
                createType(hm, rng);
            } else if (op < 60) {
                destroyType(hm, rng);
            } else if (op < 61 && m_recreate) {
                recreateModule(hm);
            } else {
                changeValues(hm, rng);
            }
            ++m_findings.operations;
            std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 3000)));
        }
        --m_running;
    }

    // At most six types per module. The name is reserved under the lock, but the debugger is
    // called without it, since those calls may wait for a client. The type is published only after
    // its attach, so passers never pick a type that is half built.
    void createType(HostModule& hm, Rng& rng) {
        std::unique_lock<std::mutex> guard(hm.lock);
        if (hm.types.size() >= 6 || hm.closing || !hm.module) return;
        auto type = std::make_shared<HostType>();
        type->group = hm.groups[pick(rng, static_cast<int>(hm.groups.size()))];
        const std::string name = "type" + std::to_string(hm.serial++);
        guard.unlock();
        Dbg::ObjectType* object = type->group->createObjectType(name.c_str());
        if (!object) return;
        object->registerVariableType(Wire::STREAM_TYPE_INT32, "hp", false);
        object->registerVariableType(Wire::STREAM_TYPE_FLOAT32, "speed", chance(rng, 20));
        object->registerVariableType(Wire::STREAM_TYPE_BSTRING, "name", chance(rng, 30));
        NURA::Common::Container::List<BasicString<char>> stored;
        stored.push_back("hp");
        stored.push_back("speed");
        // The "tick" breakpoint stores the listed hp and speed variables, while "hit" stores none.
        type->breakpoints.push_back(object->registerBreakpointInstance("tick", "think", &stored));
        type->breakpoints.push_back(object->registerBreakpointInstance("hit", "struck", nullptr));
        object->attach();
        type->object = object;
        guard.lock();
        hm.types.push_back(type);
    }

    // At most five instances per type. Only this churn thread creates in the module, so the
    // duplicate-name check below stays true after the lock is dropped.
    void createInstance(HostModule& hm, Rng& rng) {
        std::unique_lock<std::mutex> guard(hm.lock);
        if (hm.types.empty() || hm.closing) return;
        std::shared_ptr<HostType> type = hm.types[pick(rng, static_cast<int>(hm.types.size()))];
        if (type->instances.size() >= 5) return;
        // Names that clients request too, so the host claims their instances.
        const std::string name =
            m_claim && chance(rng, 40) ? RequestNames[pick(rng, 3)] : "i" + std::to_string(hm.serial++);
        // Skipping a name already in the type keeps one host destruction from ending an instance
        // that a second creation would share.
        for (auto& existing : type->instances)
            if (existing->instanceName == name) return;
        guard.unlock();
        auto instance = std::make_shared<HostInstance>();
        instance->instanceName = name;
        instance->name = name.c_str();
        Dbg::ObjectInstance* object = type->object->createObjectInstance(name.c_str());
        if (!object) return;
        // The variables are registered at addresses inside the shared instance, which outlives any
        // removal from the host's lists while it is still referenced.
        object->registerVariable("hp", &instance->hp);
        object->registerVariable("speed", &instance->speed);
        object->registerVariable("name", &instance->name);
        object->attach();
        instance->object = object;
        // The identifier is read after attach, and this is the value that clients see announced.
        instance->id = object->getID();
        guard.lock();
        type->instances.push_back(instance);
    }

    // An instance or type in use by a passer goes only while that passer is held
    // at one of the type's breakpoints: the debugger must let it go first.
    // NURA_SOAK_AVOID=held-destroy keeps in-use elements until their passer is back.
    bool mayGo(const HostType& type, const HostInstance* instance) const {
        // A type with no instance in use, or another instance than the one in use, may always go.
        // The instance in use, or its whole type, may go only when held destruction is on and one
        // of the type's breakpoints holds its passer.
        if (!type.inUse || (instance && type.inUse.get() != instance)) return true;
        return m_destroyHeld && type.holding();
    }

    // The instance leaves the host's lists under the lock first, so no passer or value change
    // picks it up again. The debugger destroys it after the unlock, since that call may wait for a
    // client.
    void destroyInstance(HostModule& hm, Rng& rng) {
        std::unique_lock<std::mutex> guard(hm.lock);
        if (hm.types.empty()) return;
        std::shared_ptr<HostType> type = hm.types[pick(rng, static_cast<int>(hm.types.size()))];
        if (type->instances.empty()) return;
        const std::size_t at = static_cast<std::size_t>(pick(rng, static_cast<int>(type->instances.size())));
        std::shared_ptr<HostInstance> instance = type->instances[at];
        if (!mayGo(*type, instance.get())) return;
        type->instances.erase(type->instances.begin() + static_cast<std::ptrdiff_t>(at));
        guard.unlock();
        if (!type->object->destroyObjectInstance(instance->id))
            m_findings.add("destroyObjectInstance refused instance " + std::to_string(instance->id));
    }

    // A type is taken out of the host's list under the lock the same way, then destroyed through
    // its group by identifier.
    void destroyType(HostModule& hm, Rng& rng) {
        std::unique_lock<std::mutex> guard(hm.lock);
        if (hm.types.empty()) return;
        const std::size_t at = static_cast<std::size_t>(pick(rng, static_cast<int>(hm.types.size())));
        std::shared_ptr<HostType> type = hm.types[at];
        if (!mayGo(*type, nullptr)) return;
        hm.types.erase(hm.types.begin() + static_cast<std::ptrdiff_t>(at));
        guard.unlock();
        if (!type->group->destroyObjectType(type->object->getID()))
            m_findings.add("destroyObjectType refused type " + type->object->getName().str());
    }

    // The whole module goes and comes back; passers start no passage meanwhile and
    // those inside must be held (the debugger lets them go).
    void recreateModule(HostModule& hm) {
        // closing stops new passages and creations. The loop gives the passers inside up to 500 ms
        // to be held or to leave, dropping the lock between checks so that they can finish; past
        // the deadline, the rebuild is called off.
        std::unique_lock<std::mutex> guard(hm.lock);
        hm.closing = true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            bool ready = true;
            for (auto& type : hm.types) ready = ready && mayGo(*type, nullptr);
            if (ready) break;
            guard.unlock();
            if (Clock::now() > deadline) {
                guard.lock();
                hm.closing = false;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            guard.lock();
        }
        Dbg::Module* module = hm.module;
        // The host's variables stay until the module that reads them is gone.
        std::vector<std::shared_ptr<HostType>> types;
        // The types move into a local vector, so their instances, and with them the variable
        // addresses, last until destroyModule is done.
        types.swap(hm.types);
        hm.module = nullptr;
        guard.unlock();
        // The module is destroyed without the host's lock, since it may wait for clients; build
        // then publishes the new module before closing is cleared.
        if (module && !m_server.destroyModule(module))
            m_findings.add(std::string("destroyModule failed for ") + hm.name);
        build(hm);
        guard.lock();
        hm.closing = false;
    }

    // The host changes an instance's fields under the module's lock, and never
    // while another thread passes one of its breakpoints (a passage reads its own
    // instance's fields without the module's lock): the instance is not in use,
    // and no passer takes it up before the change is done.
    void changeValues(HostModule& hm, Rng& rng) {
        // Fields change under the module lock, and the server mutex is taken first and the module
        // mutex inside it, matching the comment on HostInstance.
        std::unique_lock<std::mutex> guard(hm.lock);
        if (hm.types.empty() || hm.closing) return;
        std::shared_ptr<HostType> type = hm.types[pick(rng, static_cast<int>(hm.types.size()))];
        if (type->instances.empty()) return;
        std::shared_ptr<HostInstance> instance = type->instances[pick(rng, static_cast<int>(type->instances.size()))];
        // An instance in use is skipped, because a passage reads its fields without these locks.
        if (type->inUse == instance) return;
        Dbg::Module* module = hm.module;
        {
            NURA::Common::Platform::Mutex& serverLock = m_server.getServerMutex();
            serverLock.lock();
            module->getMutex().lock();
            instance->hp = pick(rng, 100);
            instance->speed = static_cast<float>(pick(rng, 10));
            instance->name = chance(rng, 50) ? "idle" : "walking about";
            module->getMutex().unlock();
            serverLock.unlock();
        }
        guard.unlock();
        // The game time is set after every lock is released, to a random value below 100000 ms.
        m_server.setGameTime(NURA::Common::Platform::BasicMilliSeconds<unsigned int>(pick(rng, 100000)));
    }

    // ---- a passer: a host thread passing breakpoints ----
    void pass(HostModule& hm, PasserSlot& slot, Rng rng, std::atomic<bool>& stop) {
        // A passer picks a type with instances that no one uses and marks it in use under the
        // lock, which keeps changeValues and destruction off that instance. One pass in ten is
        // pinned and may hand back a history entry; one in twenty first asks to stop at the next
        // breakpoint.
        while (!stop.load()) {
            std::unique_lock<std::mutex> guard(hm.lock);
            std::shared_ptr<HostType> type;
            if (!hm.closing && hm.module && !hm.types.empty())
                type = hm.types[pick(rng, static_cast<int>(hm.types.size()))];
            if (!type || type->inUse || type->instances.empty()) {
                guard.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(200 + pick(rng, 1000)));
                continue;
            }
            std::shared_ptr<HostInstance> instance =
                type->instances[pick(rng, static_cast<int>(type->instances.size()))];
            type->inUse = instance;
            Dbg::BreakpointInstance* breakpoint = type->breakpoints[pick(rng, 2)];
            Dbg::Module* module = hm.module;
            const bool pinned = chance(rng, 10);
            if (chance(rng, 5)) instance->object->stopInNextBreakpoint();
            // The slot is filled before the lock drops, so a client that sees the BreakpointHit
            // always finds this passer inside.
            slot.moduleID = module->getModuleID();
            slot.instanceID = instance->id;
            slot.inside = true;
            guard.unlock();

            Dbg::HistoryEntry* entry = nullptr;
            // The breakpoint is entered without the host's lock, since it may hold the thread
            // until a client lets it go.
            if (pinned)
                breakpoint->enterStaticBreakpoint(instance->object, entry);
            else
                breakpoint->enterBreakpoint(instance->object);

            guard.lock();
            slot.inside = false;
            ++slot.passage;
            ++m_findings.passages;
            // A pinned record goes back while the instance is still the host's.
            bool held = false;
            // The instance may have been destroyed while the passer was held, so the pinned entry
            // is returned only if the instance is still in the host's lists.
            for (auto& t : hm.types)
                for (auto& i : t->instances) held = held || i == instance;
            if (entry && held) module->addReleaseStaticHistoryEntry(instance->object, entry);
            // Clearing inUse lets other passers, value changes and destruction take up the type
            // again.
            type->inUse.reset();
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 500)));
        }
        --m_running;
    }

    // ---- a host thread reading the streams clients lend ----
    void readStreams(Rng rng, std::atomic<bool>& stop) {
        // Asks for the streams lent under a random name and reads from one of them. The requested
        // size, 1 + pick(199), runs from 1 to 199 bytes, so it always fits the 200-byte buffer.
        char buffer[200];
        while (!stop.load()) {
            NURA::Common::Container::Vector<std::uint32_t> ids =
                m_server.getNetworkStreamIDs(StreamNames[pick(rng, 2)]);
            if (!ids.empty()) {
                m_server.readNetworkStream(ids[pick(rng, static_cast<int>(ids.size()))], pick(rng, 100), buffer,
                                           1 + pick(rng, sizeof buffer - 1), 200);
                ++m_findings.streamReads;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500 + pick(rng, 2000)));
        }
        --m_running;
    }

    Dbg::Server& m_server;
    Findings& m_findings;
    // These settings are read from the environment once per Host, so a run keeps the same scenario
    // choices throughout.
    const bool m_destroyHeld = !avoided("held-destroy");
    // The host creates instances under names clients request, taking theirs over.
    const bool m_claim = !avoided("claim");
    const bool m_recreate = !avoided("module-recreate");
    HostModule m_modules[Modules];
    PasserSlot m_slots[SlotCount];
    std::vector<std::thread> m_threads;
    std::atomic<int> m_running{0};
};

// ---- the clients -----------------------------------------------------------------

// A thread held for a client that went: one of the passers that were inside the
// held instance's breakpoint then must have finished that passage within the bound.
struct Departure {
    // at is when the hold ended, what says who and why, and inside lists the passers that were
    // inside the held instance's breakpoint, each with its passage count at that time.
    Clock::time_point at;
    std::string what;
    std::vector<std::pair<PasserSlot*, unsigned long long>> inside;
};

// Client threads add departures and the main thread checks them, so m_lock guards the list.
class Departures {
public:
    void add(Departure d) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_list.push_back(std::move(d));
    }
    // Reports the departures whose held thread did not come back in time.
    void check(Findings& findings, bool all) {
        // A departure is settled when no passer was inside, or when any listed passer has left or
        // moved to a later passage: with passages 7 and 3 noted, slot A at 8 settles it. With all
        // set, the unsettled ones are reported at once, otherwise only after ReleaseBound.
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_list.begin(); it != m_list.end();) {
            bool back = it->inside.empty();
            for (auto& [slot, passage] : it->inside)
                back = back || !slot->inside.load() || slot->passage.load() != passage;
            if (back) {
                it = m_list.erase(it);
            } else if (all || Clock::now() - it->at > ReleaseBound) {
                findings.add("a thread held for " + it->what + " was not let go within the bound");
                it = m_list.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::mutex m_lock;
    std::vector<Departure> m_list;
};

// Every message starts with its identifier, and the optional fill appends the fields.
Bytes message(unsigned int id, const std::function<void(MessageBuilder&)>& fill = nullptr) {
    return nuratest::buildPayload([&](MessageBuilder& m) {
        m.write(id);
        if (fill) fill(m);
    });
}

// A request of typed items.
template <typename... Items>
Bytes request(unsigned int id, const Items&... items) {
    // The fold writes the items in order after the identifier: request(SetBreakpoint, m, b, on)
    // gives id, m, b, on.
    return message(id, [&](MessageBuilder& m) { (m.write(items), ...); });
}

// One client connection after another, each doing random requests for a random
// lifetime and then vanishing.
class SoakClient {
public:
    SoakClient(int index, unsigned short port, Host& host, Findings& findings, Departures& departures)
        : m_index(index),
          m_port(port),
          m_host(host),
          m_findings(findings),
          m_departures(departures) {}

    // Each connection starts from cleared state, so nothing a former connection expected or saw
    // can match answers on the new one. A failed connect ends this client thread with a finding.
    void run(Rng rng, std::atomic<bool>& stop) {
        m_rng = rng;
        while (!stop.load()) {
            if (!m_wire.connect(m_port)) {
                m_findings.add("client " + std::to_string(m_index) + " could not connect");
                return;
            }
            ++m_findings.connections;
            m_pending.clear();
            m_modules.clear();
            m_released.clear();
            m_streams.clear();
            m_registering.clear();
            m_held = false;
            m_trace.clear();
            m_traced = false;
            life(stop);
            vanish();
        }
    }

private:
    // type is the type identifier announced with the instance, so that ObjectTypeRemoved can drop
    // all of a type's instances; clientOnly follows the announcement and ownership changes.
    struct Announced {
        unsigned int type = 0;
        bool clientOnly = false;
    };
    struct ModuleView {
        std::string name;
        std::map<unsigned int, Announced> instances;
    };

    // m_life numbers the connections, so a report tells which life of this client broke a rule.
    std::string who() const {
        return "client " + std::to_string(m_index) + " (connection " + std::to_string(m_life) + ")";
    }
    // The first violation of a connection comes with what the connection did last.
    void violation(const std::string& text) {
        std::string report = who() + ": " + text;
        if (!m_traced) {
            m_traced = true;
            report += "\n    its last messages (> sent, < received):";
            for (const std::string& line : m_trace) report += "\n      " + line;
        }
        m_findings.add(report);
    }
    void trace(char direction, const Bytes& payload) {
        // Decoding is best effort: each read may fail, and a line then shows only what could be
        // read. For a connect answer, it shows the code and the module identifier.
        nuratest::PayloadReader p(payload);
        unsigned int id = 0, first = 0, second = 0;
        p.reader().read(id);
        std::string line = std::string(1, direction) + " " + describe(id);
        BasicString<char> moduleName;
        unsigned char code = 0;
        if (id == Msg::ModuleConnectAnswer && p.reader().read(moduleName) && p.reader().read(first) &&
            p.reader().read(code) && p.reader().read(moduleName) && p.reader().read(second))
            line += " code " + std::to_string(code) + " module " + std::to_string(second);
        if (p.reader().read(first)) line += " " + std::to_string(first);
        if (p.reader().read(second)) line += " " + std::to_string(second);
        BasicString<char> name;
        unsigned int instance = 0;
        bool clientOnly = false;
        if (id == Msg::ObjectInstanceAnnounce && p.reader().read(name) && p.reader().read(instance) &&
            p.reader().read(clientOnly))
            line += " " + name.str() + " " + std::to_string(instance) + (clientOnly ? " client-only" : "");
        m_trace.push_back(line);
        // Only the last 64 lines are kept.
        if (m_trace.size() > 64) m_trace.pop_front();
    }

    void send(const Bytes& payload, const std::string& expect = "") {
        // Sending on a closed connection does nothing. A failed send closes the wire, which ends
        // the life loop.
        if (!m_wire.isConnected()) return;
        trace('>', payload);
        if (!m_wire.sendFrame(payload)) {
            m_wire.close();
            return;
        }
        ++m_findings.operations;
        // The expected answer's key is stored with its send time, so that checkPending can find
        // answers that are overdue.
        if (!expect.empty()) m_pending.insert({expect, Clock::now()});
    }
    void answered(const std::string& key) {
        // m_pending is a multimap, so identical requests each need their own answer; one answer
        // removes one of them.
        auto it = m_pending.find(key);
        if (it == m_pending.end()) {
            violation("answer it did not ask for: " + key);
            return;
        }
        m_pending.erase(it);
        ++m_findings.answers;
    }

    unsigned int someModule() {
        // Nine times in ten this picks a module the client is attached to. Otherwise any of 0..3,
        // which may be a module it is not attached to, so the server's refusals are exercised too.
        if (!m_modules.empty() && chance(m_rng, 90)) {
            auto it = m_modules.begin();
            std::advance(it, pick(m_rng, static_cast<int>(m_modules.size())));
            return it->first;
        }
        return static_cast<unsigned int>(pick(m_rng, 4));
    }
    unsigned int someInstance(unsigned int moduleID) {
        auto m = m_modules.find(moduleID);
        // Nine times in ten this picks an instance announced to the client. Otherwise any of
        // 0..39, known or not.
        if (m != m_modules.end() && !m->second.instances.empty() && chance(m_rng, 90)) {
            auto it = m->second.instances.begin();
            std::advance(it, pick(m_rng, static_cast<int>(m->second.instances.size())));
            return it->first;
        }
        return static_cast<unsigned int>(pick(m_rng, 40));
    }
    std::string key(const char* kind, std::initializer_list<unsigned int> ids) {
        // For example, key("get", {1, 5, 7}) is "get:1:5:7"; bools in the list become 0 or 1, the
        // same values the answers' flags produce.
        std::string k = kind;
        for (unsigned int id : ids) k += ":" + std::to_string(id);
        return k;
    }

    void life(std::atomic<bool>& stop) {
        ++m_life;
        // A connection lives between 50 and 1249 ms and usually identifies itself first. Each turn
        // acts once and then waits up to 3 ms for what arrives.
        const auto end = Clock::now() + std::chrono::milliseconds(50 + pick(m_rng, 1200));
        if (chance(m_rng, 95)) send(identityReply("soak", ("user" + std::to_string(m_index)).c_str(), 4), "identity");
        while (!stop.load() && Clock::now() < end && m_wire.isConnected()) {
            act();
            receive(pick(m_rng, 4));
            checkPending();
        }
    }

    void act() {
        // While held, the range widens to 130: draws 100..114 continue and 115..129 step, so 30
        // draws in 130 let the held thread go.
        const int op = pick(m_rng, m_held ? 130 : 100);
        const unsigned int m = someModule();
        if (op < 10) {
            const char* name = ModuleNames[pick(m_rng, Modules)];
            const bool force = chance(m_rng, 40);
            // The connect answer carries the module's name, not an identifier, so its key is the
            // name.
            send(moduleConnect(name, 1, force), std::string("connect:") + name);
        } else if (op < 13) {
            send(moduleDisconnect(m), key("disconnect", {m}));
        } else if (op < 25) {
            const unsigned int i = someInstance(m), v = static_cast<unsigned int>(pick(m_rng, 20));
            send(getVariable(m, i, v), key("get", {m, i, v}));
        } else if (op < 32) {
            const unsigned int i = someInstance(m), v = static_cast<unsigned int>(pick(m_rng, 20));
            const int kind = pick(m_rng, 3);
            // The value is an int, a float or a string, whatever the variable's own type, so
            // mismatched sets reach the server too.
            const Bytes value = kind == 0 ? item(pick(m_rng, 100)) : kind == 1 ? item(2.5f) : item("renamed");
            send(setVariable(m, i, v, value), key("set", {m, i, v}));
        } else if (op < 40) {
            const unsigned int b = static_cast<unsigned int>(pick(m_rng, 16));
            const bool on = chance(m_rng, 70);
            send(request(Msg::SetBreakpoint, m, b, on), key("breakpoint", {m, b, on}));
        } else if (op < 44) {
            const unsigned int b = static_cast<unsigned int>(pick(m_rng, 16));
            // A mix of empty, well-formed and cut-off XML.
            static const char* const conditions[] = {
                "",
                "<condition datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"smaller\">"
                "<lhs datatype=\"Integer32\" expressiontype=\"variable\"><name>hp</name></lhs>"
                "<rhs datatype=\"Integer32\" expressiontype=\"value\"><value>50</value></rhs></condition>",
                "<condition datatype=\"Integer32\" expressiontype=\"value\"><value>1</value></condition>",
                "<condition"};
            const std::string xml = conditions[pick(m_rng, 4)];
            send(message(Msg::SetBreakpointCondition,
                         [&](MessageBuilder& w) {
                             w.write(m);
                             w.write(b);
                             Bytes text(xml.begin(), xml.end());
                             std::unique_ptr<NURA::Common::Memory::MemoryStream> source(nuratest::makeStream(text));
                             w.writeStream(source.get(), text.size(), false);
                         }),
                 key("condition", {m, b}));
        } else if (op < 47) {
            const unsigned int i = someInstance(m);
            const bool on = chance(m_rng, 60);
            send(request(Msg::SetBreakpointObjectInstance, m, i, on), key("objectbreak", {m, i, on}));
        } else if (op < 49) {
            // No answer is awaited for this request.
            send(message(Msg::SetBreakpointClient));
        } else if (op < 55) {
            const unsigned int i = someInstance(m);
            send(ids(Msg::GetHistory, m, i), key("history", {m, i}));
        } else if (op < 58) {
            const unsigned int i = someInstance(m), v = static_cast<unsigned int>(pick(m_rng, 20));
            const bool on = chance(m_rng, 60);
            send(request(Msg::SetWatches, m, i, v, on), key("watch", {m, i, v, on}));
        } else if (op < 64) {
            // These requests use the names the host may claim; no answer is awaited.
            send(instanceRequest(m, static_cast<unsigned int>(pick(m_rng, 8)), RequestNames[pick(m_rng, 3)]));
        } else if (op < 67) {
            const unsigned int i = someInstance(m);
            // The release is noted before it is sent, since the server may act on it before any
            // further message arrives.
            m_released[m].insert(i);
            send(ids(Msg::ObjectInstanceRelease, m, i));
        } else if (op < 69) {
            send(ids(Msg::ObjectTypeAck, m, static_cast<unsigned int>(pick(m_rng, 8))));
        } else if (op < 75 && m_streamsOn) {
            // Client k lends identifiers k·8..k·8+7, so clients never share one; client 2 uses
            // 16..23.
            const unsigned int id = static_cast<unsigned int>(m_index * 8 + pick(m_rng, 8));
            const char* name = StreamNames[pick(m_rng, 2)];
            // m_registering is a multiset, so each pending registration of the same identifier is
            // counted on its own.
            m_registering.insert(id);
            send(request(Msg::NetworkStreamRegister, name, id, 300u), key("register", {id}));
        } else if (op < 78) {
            // Usually a stream this client lends; one time in five, or when it lends none, any of
            // 0..39, which may be another client's or nobody's.
            const unsigned int id = m_streams.empty() || chance(m_rng, 20) ? static_cast<unsigned int>(pick(m_rng, 40))
                                                                           : *m_streams.begin();
            send(request(Msg::NetworkStreamDeregister, id), key("deregister", {id}));
        } else if (op < 88 && m_callsOn) {
            if (chance(m_rng, 70)) {
                // "add" takes two numbers; "slow" takes 0..19, which is the sleep in milliseconds.
                send(request(Msg::RPC, "add", pick(m_rng, 1000), 3), "call:add");
            } else {
                send(request(Msg::RPC, "slow", pick(m_rng, 20)), "call:slow");
            }
        } else if (op < 92) {
            send(request(Msg::Describe, m), key("describe", {m}));
        } else if (op < 94) {
            // A second identification in the middle of a connection must still be answered.
            send(identityReply("soak", "again", 4), "identity");
        } else if (op < 100) {
            // Nothing this time: let the notices come.
        } else if (op < 115) {
            send(message(Msg::Continue));
            // Continuing ends this client's hold, so the held thread must come back within the
            // bound.
            held(false, "Continue");
        } else {
            const unsigned int filter = chance(m_rng, 50) ? 0xFFFFFFFFu : static_cast<unsigned int>(pick(m_rng, 2));
            send(request(Msg::MakeStep, chance(m_rng, 50), filter));
            held(false, "MakeStep");
        }
    }

    // Reads whatever has arrived within `timeoutMs` and checks it.
    void receive(int timeoutMs) {
        Bytes payload;
        // The first wait uses timeoutMs, and later ones 0, to drain what is already there. Any
        // result other than a frame or a timeout closes the wire.
        while (m_wire.isConnected()) {
            const WireClient::Receive got = m_wire.receiveFrame(payload, timeoutMs);
            if (got == WireClient::Receive::Timeout) return;
            if (got != WireClient::Receive::Frame) {
                m_wire.close();
                return;
            }
            timeoutMs = 0;
            trace('<', payload);
            if (!check(payload)) violation("unreadable message of " + std::to_string(payload.size()) + " bytes");
        }
    }

    void held(bool now, const char* why, unsigned int moduleID = 0, unsigned int instanceID = 0) {
        // A hit records which module and instance hold the thread for this client.
        if (now) {
            m_held = true;
            m_heldModule = moduleID;
            m_heldInstance = instanceID;
            return;
        }
        // Ending a hold notes every passer still inside the held module and instance, with its
        // passage count. Departures then checks that one of them leaves within the bound; with
        // none inside, the departure is settled at once.
        if (!m_held) return;
        m_held = false;
        // The thread held for this client must come back now.
        Departure d{Clock::now(), who() + " (" + why + ")", {}};
        PasserSlot* slots = m_host.slots();
        for (int s = 0; s < Host::SlotCount; ++s)
            if (slots[s].inside.load() && slots[s].moduleID.load() == m_heldModule &&
                slots[s].instanceID.load() == m_heldInstance)
                d.inside.emplace_back(&slots[s], slots[s].passage.load());
        m_departures.add(std::move(d));
    }

    void detached(unsigned int moduleID, const char* why) {
        // Losing a module also ends a hold in it, since the held thread must then be let go.
        m_modules.erase(moduleID);
        if (m_held && m_heldModule == moduleID) held(false, why);
    }

    ModuleView* attached(unsigned int moduleID, const char* what) {
        // Only a module this client is attached to may send notices; any other is a violation.
        auto it = m_modules.find(moduleID);
        if (it == m_modules.end()) {
            violation(std::string(what) + " for module " + std::to_string(moduleID) + " it is not attached to");
            return nullptr;
        }
        return &it->second;
    }

    bool check(const Bytes& payload) {
        nuratest::PayloadReader p(payload);
        MessageReader& r = p.reader();
        unsigned int id = 0, a = 0, b = 0, c = 0;
        unsigned char code = 0;
        bool flag = false;
        BasicString<char> text;
        // false means a field could not be read; rule breaks found in readable messages go to
        // violation and still return true.
        if (!r.read(id)) return false;
        switch (id) {
        case Msg::IdentityAnswer: answered("identity"); return true;
        case Msg::ModuleConnectAnswer: {
            if (!r.read(text) || !r.read(a) || !r.read(code)) return false;
            answered("connect:" + text.str());
            // A code other than 0 means the attachment was refused, and no module identifier
            // follows.
            if (code != 0) return true;
            BasicString<char> error;
            unsigned int moduleID = 0;
            if (!r.read(error) || !r.read(moduleID)) return false;
            // A new attachment starts with no instances known, even if the module was attached
            // before.
            m_modules[moduleID] = ModuleView{text.str(), {}};
            return true;
        }
        case Msg::ModuleDisconnectAnswer:
            if (!r.read(a) || !r.read(code)) return false;
            answered(key("disconnect", {a}));
            // Only a successful disconnect detaches.
            if (code == 0) detached(a, "ModuleDisconnect");
            return true;
        case Msg::ModuleTakenOver:
            if (!r.read(a)) return false;
            if (attached(a, "ModuleTakenOver")) detached(a, "takeover");
            return true;
        case Msg::ModuleDestroyed:
            if (!r.read(a)) return false;
            if (attached(a, "ModuleDestroyed")) detached(a, "module destroyed");
            return true;
        case Msg::ObjectGroupAnnounce:
            if (!r.read(a)) return false;
            attached(a, "ObjectGroupAnnounce");
            return true;
        case Msg::ObjectInstanceAnnounce: {
            if (!r.read(a) || !r.read(b) || !r.read(text) || !r.read(c) || !r.read(flag)) return false;
            ModuleView* view = attached(a, "ObjectInstanceAnnounce");
            if (!view) return true;
            auto known = view->instances.find(c);
            // An instance this client knows ends with a notice (or its type's), unless
            // the client released it: an identifier announced again names one that
            // went without a word, or the same instance announced twice.
            if (known != view->instances.end() && !m_released[a].erase(c))
                violation(std::string(known->second.clientOnly ? "client-only " : "") + "instance " +
                          std::to_string(c) + " announced again without its end");
            // The instance's type and client-only flag are recorded as announced.
            view->instances[c] = Announced{b, flag};
            return true;
        }
        case Msg::ObjectInstanceReleased:
        case Msg::ObjectInstanceOwnerChanged: {
            if (!r.read(a) || !r.read(b)) return false;
            // Only an ownership change carries the flag.
            if (id == Msg::ObjectInstanceOwnerChanged && !r.read(flag)) return false;
            ModuleView* view = attached(a, "instance notice");
            if (!view) return true;
            auto it = view->instances.find(b);
            if (it == view->instances.end())
                violation(describe(id) + " for instance " + std::to_string(b) + " that was never announced");
            else if (id == Msg::ObjectInstanceReleased)
                view->instances.erase(it);
            else
                it->second.clientOnly = flag;
            return true;
        }
        case Msg::ObjectTypeRemoved: {
            if (!r.read(a) || !r.read(b)) return false;
            ModuleView* view = attached(a, "ObjectTypeRemoved");
            if (!view) return true;
            for (auto it = view->instances.begin(); it != view->instances.end();)
                it = it->second.type == b ? view->instances.erase(it) : std::next(it);
            return true;
        }
        case Msg::BreakpointHit:
            if (!r.read(a) || !r.read(b)) return false;
            if (attached(a, "BreakpointHit")) {
                ++m_findings.stops;
                // The hit's instance identifier is what ties the hold to a passer slot.
                held(true, "", a, b);
            }
            return true;
        case Msg::GetVariableAnswer:
        case Msg::SetVariableAnswer:
            if (!r.read(a) || !r.read(b) || !r.read(c)) return false;
            answered(key(id == Msg::GetVariableAnswer ? "get" : "set", {a, b, c}));
            return true;
        case Msg::SetBreakpointAnswer:
        case Msg::SetBreakpointObjectInstanceAnswer:
            if (!r.read(a) || !r.read(b) || !r.read(flag)) return false;
            answered(key(id == Msg::SetBreakpointAnswer ? "breakpoint" : "objectbreak", {a, b, flag}));
            return true;
        case Msg::SetBreakpointConditionAnswer:
        case Msg::GetHistoryAnswer:
            if (!r.read(a) || !r.read(b)) return false;
            answered(key(id == Msg::GetHistoryAnswer ? "history" : "condition", {a, b}));
            return true;
        case Msg::SetWatchesAnswer:
            if (!r.read(a) || !r.read(b) || !r.read(c) || !r.read(flag)) return false;
            answered(key("watch", {a, b, c, flag}));
            return true;
        case Msg::RPCAnswer:
            if (!r.read(text)) return false;
            answered("call:" + text.str());
            return true;
        case Msg::NetworkStreamRegisterAnswer:
            if (!r.read(text) || !r.read(a) || !r.read(b) || !r.read(code)) return false;
            answered(key("register", {a}));
            // One pending registration of the identifier is removed, and a successful one lends
            // the stream from now on.
            if (m_registering.count(a)) m_registering.erase(m_registering.find(a));
            if (code == 0) m_streams.insert(a);
            return true;
        case Msg::NetworkStreamDeregisterAnswer:
            if (!r.read(a) || !r.read(code)) return false;
            answered(key("deregister", {a}));
            // A stream stops being lent only once its deregistration is answered with success.
            if (code == 0) m_streams.erase(a);
            return true;
        case Msg::NetworkStreamAskData:
            if (!r.read(a) || !r.read(b) || !r.read(c)) return false;
            // A stream is lent from its registration on (the server may ask for data
            // before the answer arrives) until the answer to its deregistration.
            if (!m_streams.count(a) && !m_registering.count(a))
                violation("asked for data of stream " + std::to_string(a) + " it did not lend");
            if (chance(m_rng, 95)) {
                // One reply in ten is empty; the rest hold 0..c+7 bytes, possibly more than the c
                // asked for, each with the value b. One ask in twenty gets no reply at all.
                std::vector<unsigned char> bytes(chance(m_rng, 10) ? 0 : pick(m_rng, static_cast<int>(c) + 8),
                                                 static_cast<unsigned char>(b));
                send(request(Msg::NetworkStreamAnswer, a, bytes));
            }
            return true;
        case Msg::DescribeAnswer:
            if (!r.read(a)) return false;
            answered(key("describe", {a}));
            return true;
        default: violation("unexpected message " + describe(id)); return true;
        }
    }

    void checkPending() {
        // Each request left unanswered past AnswerBound is reported once and forgotten.
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (Clock::now() - it->second > AnswerBound) {
                violation("no answer to " + it->first + " within the bound");
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Ends the connection: at once, in the middle of a frame, or after a last request.
    void vanish() {
        // A draw of 1 sends 1 to size−1 bytes of a frame, so the server sees a cut-off frame. A
        // draw of 2 leaves a slow call unanswered, when calls are on. Every other draw just
        // closes.
        const int how = pick(m_rng, 4);
        if (how == 1) {
            const Bytes frame = WireClient::frame(getVariable(0, 0, 0));
            m_wire.sendRaw(frame.data(), 1 + static_cast<std::size_t>(pick(m_rng, static_cast<int>(frame.size()) - 1)));
        } else if (how == 2 && m_callsOn) {
            send(request(Msg::RPC, "slow", 15));
        }
        m_wire.close();
        ++m_findings.vanished;
        // The hold, if any, ends with the connection.
        held(false, "its connection's end");
    }

    int m_index;
    unsigned short m_port;
    Host& m_host;
    Findings& m_findings;
    Departures& m_departures;
    Rng m_rng;
    WireClient m_wire;
    unsigned long long m_life = 0;
    // Expected answers keyed as key() builds them, with their send time.
    std::multimap<std::string, Clock::time_point> m_pending;
    std::map<unsigned int, ModuleView> m_modules;
    // Identifiers this connection released, by module: one that the host gave up
    // before or after the release goes without a notice, and the identifier may
    // come back. Kept across attachments: a release sent before the answer to an
    // attachment arrives may reach the server after it.
    std::map<unsigned int, std::set<unsigned int>> m_released;
    // The streams this connection lends, and those whose registration is unanswered:
    // a registration that crosses an earlier deregistration of the same identifier
    // lends the stream again only once it is answered.
    std::set<unsigned int> m_streams;
    std::multiset<unsigned int> m_registering;
    const bool m_streamsOn = !avoided("streams"), m_callsOn = !avoided("calls");
    std::deque<std::string> m_trace;
    bool m_traced = false;
    bool m_held = false;
    unsigned int m_heldModule = 0, m_heldInstance = 0;
};

// After a round: a new client attaches to each module and must be announced
// exactly the instances the host holds, none of them client-only.
void verifyAnnouncements(Host& host, unsigned short port, Findings& findings) {
    // This runs after the host threads have joined, so the host's instances cannot change
    // meanwhile. Attaching without force must succeed, since every client is gone.
    for (int m = 0; m < Modules; ++m) {
        unsigned int moduleID = 0;
        const std::set<unsigned int> expected = host.instanceIDs(m, moduleID);
        WireClient client;
        Bytes payload;
        if (!client.connect(port) || !identify(client, "soak", "verifier") ||
            !client.sendFrame(moduleConnect(ModuleNames[m], 1, false)) ||
            client.receiveFrame(payload) != WireClient::Receive::Frame) {
            findings.add(std::string("verifier could not attach to ") + ModuleNames[m]);
            continue;
        }
        {
            nuratest::PayloadReader p(payload);
            unsigned int id = 0, version = 0;
            unsigned char code = 0xFF;
            BasicString<char> name;
            p.reader().read(id);
            p.reader().read(name);
            p.reader().read(version);
            p.reader().read(code);
            if (id != Msg::ModuleConnectAnswer || code != 0) {
                findings.add(std::string("with every client gone, a new client attaching to ") + ModuleNames[m] +
                             " got " + describe(id) + " with code " + std::to_string(code));
                continue;
            }
        }
        client.sendFrame(request(Msg::Describe, moduleID));
        std::set<unsigned int> announced;
        // Announcements are gathered until the describe answer, or up to 10000 frames.
        for (int frames = 0; frames < 10000; ++frames) {
            if (client.receiveFrame(payload) != WireClient::Receive::Frame) {
                findings.add("verifier got no description");
                break;
            }
            nuratest::PayloadReader p(payload);
            MessageReader& r = p.reader();
            unsigned int id = 0, module = 0, type = 0, instance = 0;
            BasicString<char> name;
            bool clientOnly = false;
            r.read(id);
            if (id == Msg::DescribeAnswer) break;
            if (id != Msg::ObjectInstanceAnnounce) continue;
            if (r.read(module) && r.read(type) && r.read(name) && r.read(instance) && r.read(clientOnly)) {
                announced.insert(instance);
                if (clientOnly)
                    findings.add("with every client gone, instance " + name.str() + " is announced as client-only");
            }
        }
        // Any difference is reported as extra or missing identifiers.
        if (announced != expected) {
            std::string text = std::string("announced instances of ") + ModuleNames[m] + " differ from the host's:";
            for (unsigned int id : announced)
                if (!expected.count(id)) text += " extra " + std::to_string(id);
            for (unsigned int id : expected)
                if (!announced.count(id)) text += " missing " + std::to_string(id);
            findings.add(text);
        }
    }
}

unsigned long long environmentNumber(const char* name, unsigned long long fallback) {
    const char* text = std::getenv(name);
    // Unset or empty gives the fallback; text that is not a number gives 0 from strtoull.
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class SoakTest : public RunningServerTest {};

}  // namespace

TEST_F(SoakTest, HostAndClientChurnKeepsEveryInvariant) {
    // Without a given seed, the clock modulo 1000000007 is used; the seed is printed and attached
    // to every failure, so a run can be repeated.
    const std::uint64_t seed = environmentNumber(
        "NURA_SOAK_SEED", static_cast<unsigned long long>(Clock::now().time_since_epoch().count()) % 1000000007ull);
    const auto seconds = environmentNumber("NURA_SOAK_SECONDS", 10);
    SCOPED_TRACE("NURA_SOAK_SEED=" + std::to_string(seed));
    Findings findings;
    Departures departures;
    Host host(*server, findings);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    unsigned int rounds = 0;
    bool wedged = false;
    while (Clock::now() < end && !wedged) {
        // Round r uses seed·1000003 + r: seed 5 gives 5000015 in round 0 and 5000016 in round 1.
        const std::uint64_t roundSeed = seed * 1000003ull + rounds++;
        std::atomic<bool> stopHost{false}, stopClients{false};
        host.start(roundSeed, stopHost);
        std::vector<std::unique_ptr<SoakClient>> clients;
        std::vector<std::thread> clientThreads;
        for (int c = 0; c < Clients; ++c) {
            clients.emplace_back(new SoakClient(c, port, host, findings, departures));
            SoakClient* client = clients.back().get();
            clientThreads.emplace_back([client, c, roundSeed, &stopClients] {
                // Client c uses roundSeed·31 + c.
                client->run(Rng(roundSeed * 31 + static_cast<unsigned>(c)), stopClients);
            });
        }
        const auto roundEnd = std::min(end, Clock::now() + RoundLength);
        while (Clock::now() < roundEnd) {
            // Overdue releases are checked every 20 ms while the round runs.
            departures.check(findings, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Clients stop first: each ends its life and vanishes, which must free every hold; only
        // then are the host threads told to stop.
        stopClients = true;
        for (std::thread& t : clientThreads) t.join();
        // Every client is gone: every host thread must come back.
        stopHost = true;
        // The host threads get twice ReleaseBound, 10 s, to come back.
        if (!host.join(Clock::now() + ReleaseBound * 2)) {
            findings.add("host threads still busy with every client gone (round " + std::to_string(rounds) + ")");
            wedged = true;
            Dbg::Server::exitAsync();  // lets held threads go, so that the soak can end
            host.abandon();
            break;
        }
        // All clients and host threads are done, so any departure still open is reported.
        departures.check(findings, true);
        verifyAnnouncements(host, port, findings);
        // The soak stops after the first round with a violation, keeping the report to that round.
        if (findings.count() > 0) break;
    }
    std::printf(
        "soak: seed %llu, %u rounds, %llu operations, %llu client connections (%llu vanished), %llu "
        "passages, %llu stops, %llu answers, %llu stream reads, %zu violations (left out: %s)\n",
        static_cast<unsigned long long>(seed), rounds, findings.operations.load(), findings.connections.load(),
        findings.vanished.load(), findings.passages.load(), findings.stops.load(), findings.answers.load(),
        findings.streamReads.load(), findings.count(), *avoidedScenarios() ? avoidedScenarios() : "none");
    // Every thread has ended, but the list is read under its lock anyway.
    std::lock_guard<std::mutex> guard(findings.lock);
    // At most 20 violations become test failures, each with the seed.
    for (std::size_t i = 0; i < findings.violations.size() && i < 20; ++i)
        ADD_FAILURE() << "seed " << seed << ": " << findings.violations[i];
}
