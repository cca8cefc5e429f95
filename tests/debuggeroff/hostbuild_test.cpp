// A host built with NURA_DEBUGGER_ENABLED=0: its registrations and passages are
// written as in a debugger build, and the game runs with none of them evaluated.
#include <nura/common/debugger/hostbreakpoints.h>

#include <gtest/gtest.h>

static_assert(NURA_DEBUGGER_ENABLED == 0, "this host is built without the debugger");

namespace {

namespace Dbg = NURA::Common::Debugger;

struct Agent {
    int hp = 100;
    Dbg::ObjectInstance* instance = nullptr;
};

// What a debugger build would call, counted: none of it may run.
struct Calls {
    int made = 0;
    Dbg::ObjectInstance* instance(Agent& agent) {
        ++made;
        return agent.instance;
    }
    Dbg::ObjectType* type() {
        ++made;
        return nullptr;
    }
};

TEST(HostWithoutDebugger, RegistersAndPassesNothingAndPlaysTheSameGame) {
    Calls calls;
    [[maybe_unused]] Dbg::Module* module = nullptr;
    NURA_DEBUGGER_ONLY(module = nullptr; ++calls.made;);
    Dbg::BreakpointType* tick = NURA_REGISTER_BREAKPOINT_TYPE((++calls.made, module), "Think");
    Dbg::BreakpointInstance* think = NURA_REGISTER_BREAKPOINT(calls.type(), "Think", "think", nullptr);
    EXPECT_EQ(tick, nullptr);
    EXPECT_EQ(think, nullptr);

    Agent agents[3];
    Dbg::HistoryEntry* entry = reinterpret_cast<Dbg::HistoryEntry*>(&agents[0]);
    for (int frame = 0; frame < 10; ++frame) {
        for (Agent& agent : agents) {
            NURA_BREAKPOINT(think, calls.instance(agent));
            agent.hp -= 1;
            NURA_STATIC_BREAKPOINT(think, calls.instance(agent), entry);
        }
    }
    EXPECT_EQ(calls.made, 0);
    EXPECT_EQ(entry, nullptr);
    for (const Agent& agent : agents) EXPECT_EQ(agent.hp, 90);
}

}  // namespace
