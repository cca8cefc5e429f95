// The description of a module as a client reads it: types with their variables,
// breakpoint instances with their stored variables and the bound remote
// functions, with identifiers that the other requests accept; and the failure
// answers for clients that may not ask.
#include "object_test_util.h"

#include <nura/common/reflection/functionregistrar.h>

#include <string>
#include <utility>
#include <vector>

using namespace debuggertest;
using NURA::Common::BasicString;
namespace Stream = NURA::Common::Network::Message;

namespace {

// Bound below as remote functions; their signatures come back in the description as Integer32 and
// UnsignedInteger32 types.
int add(int a, int b) { return a + b; }
unsigned int count() { return 3; }

// One variable entry as read from the answer: id, name, stream type and read-only flag.
struct Variable {
    unsigned int id = 0, streamType = 0;
    std::string name;
    bool readOnly = false;
};
// One breakpoint entry; stored holds variable ids in the order the breakpoint lists them.
struct Breakpoint {
    unsigned int id = 0, typeID = 0;
    std::string name;
    std::vector<unsigned int> stored;
};
struct Type {
    unsigned int id = 0;
    std::string name;
    std::vector<Variable> variables;
    std::vector<Breakpoint> breakpoints;
};
struct Function {
    std::string scope, name, result;
    std::vector<std::string> arguments;
};
// code starts at -1 so that a description not yet read never counts as an Ok answer.
struct Description {
    unsigned int moduleID = 0;
    int code = -1;
    std::string text;
    std::vector<Type> types;
    std::vector<Function> functions;
    std::vector<std::pair<unsigned int, unsigned int>> placement;  // type, group
};

Bytes describe(unsigned int moduleID) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::Describe));
        b.write(moduleID);
    });
}

// Reads a string only while ok is still true and folds the result into ok, so a chain of reads
// stops at the first failure and returns an empty string from then on.
std::string text(NURA::Common::Network::Message::MessageReader& r, bool& ok) {
    BasicString<char> s;
    ok = ok && r.read(s);
    return s.str();
}

// Reads a whole DescribeAnswer; false when an item is missing or left over.
bool readDescription(WireClient& client, Description& d) {
    Bytes payload;
    if (client.receiveFrame(payload, 10000) != WireClient::Receive::Frame) return false;
    nuratest::PayloadReader p(payload);
    auto& r = p.reader();
    unsigned int id = 0;
    unsigned char code = 0;
    // A frame with any other identifier fails here, which lets callers skip frames that are not
    // the answer.
    bool ok = r.read(id) && id == Dbg::MessageIDs::DescribeAnswer && r.read(d.moduleID) && r.read(code);
    d.code = code;
    d.text = text(r, ok);
    // A failure answer ends after its text; it is valid only if nothing follows.
    if (!ok || code != 0) return ok && r.isFinished();
    unsigned int types = 0;
    // The bounds under 100, and under 20 for arguments, keep a corrupt count from driving a long
    // loop.
    ok = ok && r.read(types) && types < 100;
    for (unsigned int t = 0; ok && t < types; ++t) {
        Type type;
        unsigned int n = 0;
        // Reassigning ok is sound because the loop only runs while ok was true.
        ok = r.read(type.id);
        type.name = text(r, ok);
        ok = ok && r.read(n) && n < 100;
        for (unsigned int i = 0; ok && i < n; ++i) {
            Variable v;
            ok = r.read(v.id);
            v.name = text(r, ok);
            ok = ok && r.read(v.streamType) && r.read(v.readOnly);
            type.variables.push_back(v);
        }
        ok = ok && r.read(n) && n < 100;
        for (unsigned int i = 0; ok && i < n; ++i) {
            Breakpoint bp;
            unsigned int stored = 0;
            ok = r.read(bp.id);
            bp.name = text(r, ok);
            // After name comes the breakpoint type id, then the count of stored variables and
            // their ids.
            ok = ok && r.read(bp.typeID) && r.read(stored) && stored < 100;
            for (unsigned int s = 0; ok && s < stored; ++s) {
                unsigned int v = 0;
                ok = r.read(v);
                bp.stored.push_back(v);
            }
            type.breakpoints.push_back(bp);
        }
        d.types.push_back(type);
    }
    unsigned int functions = 0;
    ok = ok && r.read(functions) && functions < 100;
    for (unsigned int f = 0; ok && f < functions; ++f) {
        Function fn;
        unsigned int n = 0;
        fn.scope = text(r, ok);
        fn.name = text(r, ok);
        fn.result = text(r, ok);
        ok = ok && r.read(n) && n < 20;
        for (unsigned int a = 0; ok && a < n; ++a) fn.arguments.push_back(text(r, ok));
        d.functions.push_back(fn);
    }
    unsigned int placed = 0;
    ok = ok && r.read(placed) && placed < 100;
    for (unsigned int i = 0; ok && i < placed; ++i) {
        unsigned int type = 0, group = 0;
        ok = r.read(type) && r.read(group);
        d.placement.emplace_back(type, group);
    }
    // Success needs every item read and no bytes left over.
    return ok && r.isFinished();
}

class DescribeTest : public ObjectModelTest {
protected:
    void SetUp() override {
        ObjectModelTest::SetUp();
        // Both breakpoint types must exist on the module before instances name them.
        ASSERT_NE(module->registerBreakpointType("Think"), nullptr);
        ASSERT_NE(module->registerBreakpointType("Damage"), nullptr);
        Dbg::ObjectGroup* world = module->createObjectGroup("World");
        ASSERT_NE(world, nullptr);
        // Two types, so that identifiers of both are not simply 0, 1, 2.
        Dbg::ObjectType* rock = world->createObjectType("Rock");
        ASSERT_TRUE(rock->registerVariableType(Stream::STREAM_TYPE_FLOAT32, "weight", false));
        agent = world->createObjectType("Agent");
        // Only "name" is read-only; the describe test checks the flag per position.
        ASSERT_TRUE(agent->registerVariableType(Stream::STREAM_TYPE_BSTRING, "name", true));
        ASSERT_TRUE(agent->registerVariableType(Stream::STREAM_TYPE_INT32, "hp", false));
        ASSERT_TRUE(agent->registerVariableType(Stream::STREAM_TYPE_FLOAT32, "distance", false));
        // The stored list gives distance before hp, the reverse of their declaration order.
        NURA::Common::Container::List<BasicString<char>> stored;
        stored.push_back("distance");
        stored.push_back("hp");
        ASSERT_NE(agent->registerBreakpointInstance("Think", "think", &stored), nullptr);
        // A null stored list registers a breakpoint that stores no variables.
        ASSERT_NE(agent->registerBreakpointInstance("Damage", "hit", nullptr), nullptr);
        rock->attach();
        agent->attach();
        module->attach();
        // One function at server scope and one at module scope, in that order.
        server->getFunctionRegistrar().registerFunction("add", &add);
        module->getFunctionRegistrar().registerFunction("agentCount", &count);
    }
    Dbg::ObjectType* agent = nullptr;
};

}  // namespace

TEST_F(DescribeTest, AnAttachedClientLearnsEveryDeclarationWithItsIdentifiers) {
    WireClient client;
    ASSERT_TRUE(attachClient(client));
    const unsigned int m = module->getModuleID();
    // The tree's announcements come first; the answer follows them in order.
    ASSERT_TRUE(client.sendFrame(describe(m)));
    Description d;
    // Reads up to ten frames; announcement frames fail readDescription and are skipped, and the
    // loop ends once an Ok answer is kept.
    for (int frames = 0; frames < 10 && d.code != 0; ++frames) {
        Bytes skip;
        Description attempt;
        if (readDescription(client, attempt)) d = attempt;
    }
    ASSERT_EQ(d.code, wireCode(Dbg::AnswerCode::Ok)) << d.text;
    EXPECT_EQ(d.moduleID, m);
    EXPECT_EQ(d.text, "");
    ASSERT_EQ(d.types.size(), 2u);
    EXPECT_EQ(d.types[0].name, "Rock");
    // Types follow creation order, so Agent is second.
    const Type& t = d.types[1];
    EXPECT_EQ(t.name, "Agent");
    EXPECT_EQ(t.id, agent->getID());
    ASSERT_EQ(t.variables.size(), 3u);
    const char* names[] = {"name", "hp", "distance"};
    const unsigned int streams[] = {Stream::STREAM_TYPE_BSTRING, Stream::STREAM_TYPE_INT32,
                                    Stream::STREAM_TYPE_FLOAT32};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.variables[i].name, names[i]);
        EXPECT_EQ(t.variables[i].streamType, streams[i]);
        EXPECT_EQ(t.variables[i].readOnly, i == 0);
        unsigned int id = 0;
        // The identifiers on the wire must match the ones the server's own lookups return.
        ASSERT_TRUE(agent->getVarID(id, names[i]));
        EXPECT_EQ(t.variables[i].id, id);
    }
    ASSERT_EQ(t.breakpoints.size(), 2u);
    Dbg::BreakpointType *think = nullptr, *damage = nullptr;
    ASSERT_TRUE(module->getBreakpointType(think, "Think") && module->getBreakpointType(damage, "Damage"));
    EXPECT_EQ(t.breakpoints[0].name, "think");
    EXPECT_EQ(t.breakpoints[0].typeID, think->getID());
    // Stored variables keep the breakpoint's order, not the declaration order.
    EXPECT_EQ(t.breakpoints[0].stored, (std::vector<unsigned int>{t.variables[2].id, t.variables[1].id}));
    EXPECT_EQ(t.breakpoints[1].name, "hit");
    EXPECT_EQ(t.breakpoints[1].typeID, damage->getID());
    EXPECT_TRUE(t.breakpoints[1].stored.empty());
    Dbg::BreakpointInstance* hit = nullptr;
    ASSERT_TRUE(agent->getBreakpoint(hit, "hit"));
    EXPECT_EQ(t.breakpoints[1].id, hit->getID());

    // After the functions, each type's group, so a client can show the tree.
    const unsigned int world = agent->getGroup()->getID();
    // Both types belong to World, so each placement pair carries World's id.
    EXPECT_EQ(d.placement, (std::vector<std::pair<unsigned int, unsigned int>>{{d.types[0].id, world}, {t.id, world}}));

    // Functions follow registration order, server scope first.
    ASSERT_EQ(d.functions.size(), 2u);
    EXPECT_EQ(d.functions[0].scope, "server");
    EXPECT_EQ(d.functions[0].name, "add");
    EXPECT_EQ(d.functions[0].result, "Integer32");
    EXPECT_EQ(d.functions[0].arguments, (std::vector<std::string>{"Integer32", "Integer32"}));
    EXPECT_EQ(d.functions[1].scope, "module");
    EXPECT_EQ(d.functions[1].name, "agentCount");
    EXPECT_EQ(d.functions[1].result, "UnsignedInteger32");
    EXPECT_TRUE(d.functions[1].arguments.empty());
}

TEST_F(DescribeTest, ClientsThatMayNotAskGetACodeAndText) {
    const unsigned int m = module->getModuleID();
    WireClient stranger;
    ASSERT_TRUE(connect(stranger));
    ASSERT_TRUE(stranger.sendFrame(describe(m)));
    Description d;
    // A client that never identified gets the NotIdentified code with text.
    ASSERT_TRUE(readDescription(stranger, d));
    EXPECT_EQ(d.code, wireCode(Dbg::AnswerCode::NotIdentified));
    EXPECT_NE(d.text.find("Unidentified"), std::string::npos) << d.text;

    WireClient idle;
    ASSERT_TRUE(connect(idle));
    ASSERT_TRUE(identify(idle, "pc", "bob"));
    ASSERT_TRUE(idle.sendFrame(describe(m)));
    // An identified client not attached to the module gets NotAttached.
    ASSERT_TRUE(readDescription(idle, d));
    EXPECT_EQ(d.code, wireCode(Dbg::AnswerCode::NotAttached));
    EXPECT_NE(d.text.find("isn't connected to this Client"), std::string::npos) << d.text;

    // With an unknown module id the answer is UnknownModule, even though this client is not
    // attached to any module.
    ASSERT_TRUE(idle.sendFrame(describe(m + 77)));
    ASSERT_TRUE(readDescription(idle, d));
    EXPECT_EQ(d.code, wireCode(Dbg::AnswerCode::UnknownModule));
    EXPECT_NE(d.text.find("unknown module"), std::string::npos) << d.text;
    // The server still serves the client after the refusals.
    ASSERT_TRUE(idle.sendFrame(moduleConnect("world", 1, false)));
    Bytes answer;
    // The request only has to be answered with some frame, showing the refusals left the
    // connection served.
    EXPECT_EQ(idle.receiveFrame(answer), WireClient::Receive::Frame);
}
