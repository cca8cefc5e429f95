// Breakpoints as a client drives them: the stop and its BreakpointHit record,
// every rule of the stop decision, conditions, steps, Continue, the release of a
// held host thread in every way its client can go, histories and watches.
#include "object_test_util.h"
#include "support/historyrecord.h"
#include "support/threadstate.h"

#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/objectmodel.h>
#include <nura/common/network/message/dispatcher.h>
#include <nura/common/parser/formula/texttranslator.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/threading/spinlock.h>

#include <atomic>
#include <thread>

using namespace debuggertest;
using NURA::Common::Network::Message::STREAM_TYPE_FLOAT32;
using NURA::Common::Network::Message::STREAM_TYPE_INT32;

namespace {

// Builds a payload of the identifier followed by whatever fill writes. With no fill, the message
// is just its identifier.
Bytes message(unsigned int id, const std::function<void(MessageBuilder&)>& fill = nullptr) {
    return nuratest::buildPayload([&](MessageBuilder& m) {
        m.write(id);
        if (fill) fill(m);
    });
}

// Layout of SetBreakpoint: module, breakpoint, then the new flag value. flagAnswer reads the
// answer back in the same order.
Bytes setBreakpoint(unsigned int moduleID, unsigned int breakpointID, bool value) {
    return message(Dbg::MessageIDs::SetBreakpoint, [&](MessageBuilder& m) {
        m.write(moduleID);
        m.write(breakpointID);
        m.write(value);
    });
}

// The condition text is sent as a byte stream of its exact length. An empty text sends zero bytes,
// which removes the condition.
Bytes setCondition(unsigned int moduleID, unsigned int breakpointID, const std::string& xml) {
    return message(Dbg::MessageIDs::SetBreakpointCondition, [&](MessageBuilder& m) {
        m.write(moduleID);
        m.write(breakpointID);
        Bytes text(xml.begin(), xml.end());
        std::unique_ptr<NURA::Common::Memory::MemoryStream> source(nuratest::makeStream(text));
        m.writeStream(source.get(), text.size(), false);
    });
}

// sameInstance limits the step to the held instance. typeFilter is a breakpoint type's identifier;
// the tests pass think->getID() to stop only at think breakpoints.
Bytes makeStep(bool sameInstance, unsigned int typeFilter) {
    return message(Dbg::MessageIDs::MakeStep, [&](MessageBuilder& m) {
        m.write(sameInstance);
        m.write(typeFilter);
    });
}

// hp < 10 as condition XML. Instance a, with hp 50, passes without a stop, and b, with hp 7,
// stops.
const char kLowHp[] =
    "<condition datatype=\"Boolean\" expressiontype=\"binaryoperator\" operatortype=\"smaller\">"
    "<lhs datatype=\"Integer32\" expressiontype=\"variable\"><name>hp</name></lhs>"
    "<rhs datatype=\"Integer32\" expressiontype=\"value\"><value>10</value></rhs></condition>";

using Record = nuratest::HistoryRecord;
using nuratest::readHistoryRecord;

// A host thread passing a breakpoint, joined (bounded) at the end of the test.
class Passage {
public:
    Passage(Dbg::BreakpointInstance* breakpoint, Dbg::ObjectInstance* instance)
        : m_thread([=] {
              breakpoint->enterBreakpoint(instance);
              m_done = true;
          }) {}
    ~Passage() { m_thread.join(); }
    bool done() const { return m_done.load(); }

private:
    // Declared before m_thread, so it is initialised before the thread that writes it starts.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class BreakpointTest : public ObjectModelTest {
protected:
    void SetUp() override {
        ObjectModelTest::SetUp();
        // Breakpoint types must exist before instances name them, and before module->attach().
        // After that, the late registration below is refused.
        think = module->registerBreakpointType("think");
        move = module->registerBreakpointType("move");
        group = module->createObjectGroup("actors");
        type = group->createObjectType("orc");
        ASSERT_TRUE(type->registerVariableType(STREAM_TYPE_INT32, "hp", false));
        ASSERT_TRUE(type->registerVariableType(STREAM_TYPE_FLOAT32, "speed", false));
        ASSERT_TRUE(type->registerVariableType(NURA::Common::Network::Message::STREAM_TYPE_BSTRING, "name", false));
        // Only hp and speed are stored, in that order. A decide record therefore carries two
        // values, while walk, which gets nullptr, records none.
        NURA::Common::Container::List<NURA::Common::BasicString<char>> stored;
        stored.push_back("hp");
        stored.push_back("speed");
        decideBp = type->registerBreakpointInstance("think", "decide", &stored);
        walkBp = type->registerBreakpointInstance("move", "walk", nullptr);
        ASSERT_TRUE(decideBp && walkBp);
        // A duplicate instance name and an unknown type name are both refused with nullptr.
        EXPECT_EQ(type->registerBreakpointInstance("think", "decide", nullptr), nullptr);
        EXPECT_EQ(type->registerBreakpointInstance("nothing", "x", nullptr), nullptr);
        a = makeInstance("a", hpA, speedA);
        b = makeInstance("b", hpB, speedB);
        type->attach();
        module->attach();
        EXPECT_EQ(module->registerBreakpointType("late"), nullptr);
        m = module->getModuleID();
    }

    // Registers the addresses of the fixture's variables, so the server reads and writes them
    // live. Every instance shares label, so a name write shows in label for all of them.
    Dbg::ObjectInstance* makeInstance(const char* name, int& hp, float& speed) {
        Dbg::ObjectInstance* instance = type->createObjectInstance(name);
        instance->registerVariable("hp", &hp);
        instance->registerVariable("speed", &speed);
        instance->registerVariable("name", &label);
        instance->attach();
        return instance;
    }

    // Attaches `client` and reads the group and the two instance announcements.
    void attach(WireClient& client, const char* pc = "pc", const char* user = "dev") {
        // The three frames are the group's announcement and those of a and b. Tests that attach
        // more instances read their announcements separately.
        ASSERT_TRUE(attachClient(client, pc, user));
        Bytes skip;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(client.receiveFrame(skip), WireClient::Receive::Frame);
    }

    // Reads the answer of SetBreakpoint-like requests: ids, value, code, text.
    std::pair<int, std::string> flagAnswer(WireClient& client, bool withValue = true) {
        Bytes payload;
        if (client.receiveFrame(payload) != WireClient::Receive::Frame) return {-1, ""};
        nuratest::PayloadReader p(payload);
        auto& r = p.reader();
        unsigned int id = 0, moduleID = 0, element = 0;
        bool value = false;
        unsigned char code = 0;
        NURA::Common::BasicString<char> text;
        if (!r.read(id) || !r.read(moduleID) || !r.read(element) || (withValue && !r.read(value)) || !r.read(code) ||
            !r.read(text) || !r.isFinished())
            return {-2, ""};
        return {code, text.str()};
    }

    // Waits for a BreakpointHit and reads its instance and record.
    bool readHit(WireClient& client, unsigned int& instanceID, Record& record) {
        Notice n;
        std::unique_ptr<nuratest::PayloadReader> r;
        // Accepts only a BreakpointHit of module m whose instance identifier and record use up the
        // whole payload.
        return receiveNotice(client, n, r) && n.id == Dbg::MessageIDs::BreakpointHit && n.moduleID == m &&
               r->reader().read(instanceID) && readHistoryRecord(r->reader(), record) && r->reader().isFinished();
    }

    // Polls the server-wide holding flag, so it also turns true for a passage of any breakpoint.
    bool stopped() {
        return eventually([&] { return server->isBreakpointHolding(); });
    }

    // Waits for a passage to hold and reads its BreakpointHit: the held instance's
    // identifier (NoElementID when none came).
    unsigned int heldInstance(WireClient& client, Record& record) {
        unsigned int instanceID = Dbg::NoElementID;
        if (!stopped() || !readHit(client, instanceID, record)) return Dbg::NoElementID;
        return instanceID;
    }

    Dbg::BreakpointType *think = nullptr, *move = nullptr;
    Dbg::ObjectGroup* group = nullptr;
    Dbg::ObjectType* type = nullptr;
    Dbg::BreakpointInstance *decideBp = nullptr, *walkBp = nullptr;
    Dbg::ObjectInstance *a = nullptr, *b = nullptr;
    int hpA = 50, hpB = 7;
    float speedA = 1.5f, speedB = 2.5f;
    NURA::Common::BasicString<char> label = "orc";
    unsigned int m = 0;
};

}  // namespace

TEST_F(BreakpointTest, ClientBreakStopsWithTheRecordAndContinueReleases) {
    // The display name joins the breakpoint type name, the instance name and a number.
    EXPECT_EQ(decideBp->getDisplayName().str(), "think_decide_0");
    WireClient client;
    attach(client);
    ASSERT_TRUE(client.sendFrame(setBreakpoint(m, decideBp->getID(), true)));
    EXPECT_EQ(flagAnswer(client).first, 0);
    // Setting the flag it already has is refused with code 4. The text names the client, the
    // module and the value.
    ASSERT_TRUE(client.sendFrame(setBreakpoint(m, decideBp->getID(), true)));
    EXPECT_EQ(flagAnswer(client), std::make_pair(4, std::string("Client (pc, dev) tried to setBreakpoint from module "
                                                                "(id: world, version: 1) in BreakpointInstance (0) "
                                                                "with the same value: 1")));
    ASSERT_TRUE(client.sendFrame(setBreakpoint(m, 99, true)));
    // An unknown breakpoint identifier answers code 3.
    EXPECT_EQ(flagAnswer(client).first, 3);

    // The next record carries this game time.
    server->setGameTime(1234);
    {
        Passage passage(decideBp, a);
        Record record;
        ASSERT_EQ(heldInstance(client, record), a->getID());
        EXPECT_EQ(record.gameTime, 1234u);
        EXPECT_EQ(record.breakpointID, decideBp->getID());
        EXPECT_FALSE(record.pinned);
        // count and values hold hp then speed, as stored, with their values at the passage: 50 and
        // 1.5.
        ASSERT_EQ(record.count, 2u);
        ASSERT_EQ(record.values.size(), 2u);
        EXPECT_EQ(record.values[0].second, item(50));
        EXPECT_EQ(record.values[1].second, item(1.5f));
        // Holding is reported at the breakpoint and its type, and the group is marked activated.
        EXPECT_TRUE(decideBp->isHolding());
        EXPECT_TRUE(type->isBreakpointHolding());
        EXPECT_TRUE(group->isBreakpointActivated());
        EXPECT_EQ(module->getObjectGroup(group, group->getID()), true);

        // The server keeps serving while the host thread is held; a string or
        // array write would now be allowed, a scalar write is as always.
        ASSERT_TRUE(client.sendFrame(setVariable(m, a->getID(), 0, item(3))));
        VariableAnswer answer;
        ASSERT_TRUE(readVariableAnswer(client, answer));
        EXPECT_EQ(answer.code, wireCode(Dbg::AnswerCode::Ok));
        EXPECT_EQ(hpA, 3);
        ASSERT_TRUE(client.sendFrame(setVariable(m, a->getID(), 2, item(NURA::Common::BasicString<char>("elf")))));
        ASSERT_TRUE(readVariableAnswer(client, answer));
        EXPECT_EQ(answer.code, wireCode(Dbg::AnswerCode::Ok));
        EXPECT_EQ(label.str(), "elf");
        // Both writes were answered while the host thread was still inside enterBreakpoint.
        EXPECT_FALSE(passage.done());

        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
        ASSERT_TRUE(eventually([&] { return passage.done(); }));
    }
    EXPECT_FALSE(server->isBreakpointHolding());
    EXPECT_FALSE(type->isBreakpointHolding());
    EXPECT_FALSE(decideBp->isHolding());
    // The host runs again: strings wait for the next stop.
    ASSERT_TRUE(client.sendFrame(setVariable(m, a->getID(), 2, item(NURA::Common::BasicString<char>("imp")))));
    VariableAnswer late;
    ASSERT_TRUE(readVariableAnswer(client, late));
    EXPECT_EQ(late.code, wireCode(Dbg::AnswerCode::ValueMismatch));
    EXPECT_EQ(label.str(), "elf");
}

TEST_F(BreakpointTest, ManyHostThreadsStopInTurnWhileTheClientContinuesEachOne) {
    WireClient client;
    attach(client);
    ASSERT_TRUE(client.sendFrame(setBreakpoint(m, walkBp->getID(), true)));
    ASSERT_EQ(flagAnswer(client).first, 0);
    // Three host threads, two of them on a, each pass walk 40 times. Only walk carries the
    // client's flag, so 120 hits are expected, each released by one Continue before the next hit
    // is read.
    constexpr int kThreads = 3, kPassages = 40;
    Dbg::ObjectInstance* instances[kThreads] = {a, b, a};
    std::atomic<int> finished{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t)
        hosts.emplace_back([&, t] {
            for (int i = 0; i < kPassages; ++i) {
                walkBp->enterBreakpoint(instances[t]);
                decideBp->enterBreakpoint(instances[t]);  // records only
            }
            ++finished;
        });
    int hits = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hits < kThreads * kPassages && std::chrono::steady_clock::now() < end) {
        unsigned int instanceID = 0;
        Record record;
        if (!readHit(client, instanceID, record)) break;
        EXPECT_EQ(record.breakpointID, walkBp->getID());
        ++hits;
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
    }
    // If hits stopped coming, closing the client releases whichever thread is held, so the joins
    // below return.
    if (hits < kThreads * kPassages) client.close();  // lets every thread go
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(hits, kThreads * kPassages);
    EXPECT_EQ(finished.load(), kThreads);
}

TEST_F(BreakpointTest, ConditionStopsOnlyWhenItHoldsAndABadOneKeepsThePrevious) {
    WireClient client;
    attach(client);
    ASSERT_TRUE(client.sendFrame(setBreakpoint(m, decideBp->getID(), true)));
    ASSERT_EQ(flagAnswer(client).first, 0);
    ASSERT_TRUE(client.sendFrame(setCondition(m, decideBp->getID(), kLowHp)));
    // Condition answers have no Boolean value field, hence withValue false.
    ASSERT_EQ(flagAnswer(client, false).first, 0);

    // Passages that are expected not to stop run on the test thread itself. A stop there would
    // block the test, with no one left to send Continue.
    decideBp->enterBreakpoint(a);  // hp 50: passes, and leaves a record
    EXPECT_FALSE(server->isBreakpointHolding());

    const std::string prefix = "Client (pc, dev) tried to setBreakpointCondition from module (id: world, version: 1";
    // A truncated text answers code 5 with the parser's message after the prefix.
    ASSERT_TRUE(client.sendFrame(setCondition(m, decideBp->getID(), "<condition datatype=\"Boolean\"")));
    auto answer = flagAnswer(client, false);
    EXPECT_EQ(answer.first, 5);
    EXPECT_EQ(answer.second.rfind(prefix + ") that doesn't parse: ", 0), 0u) << answer.second;
    // The first "hp" in kLowHp is the variable's name, so only the name becomes mana.
    std::string unknown(kLowHp);
    unknown.replace(unknown.find("hp"), 2, "mana");
    ASSERT_TRUE(client.sendFrame(setCondition(m, decideBp->getID(), unknown)));
    answer = flagAnswer(client, false);
    EXPECT_EQ(answer.first, 5);
    EXPECT_EQ(answer.second, prefix + ") that doesn't parse: unknown variable: mana");
    // An Integer32 expression parses but is refused with code 4 for not being Boolean.
    ASSERT_TRUE(client.sendFrame(setCondition(
        m, decideBp->getID(), "<c datatype=\"Integer32\" expressiontype=\"variable\"><name>hp</name></c>")));
    answer = flagAnswer(client, false);
    EXPECT_EQ(answer.first, 4);
    EXPECT_EQ(answer.second, prefix + " that isnt of type bool");

    // Each refusal above left hp < 10 in force, so a with hp 50 still passes.
    decideBp->enterBreakpoint(a);  // the condition in force is still hp < 10
    EXPECT_FALSE(server->isBreakpointHolding());
    {
        Passage passage(decideBp, b);  // hp 7
        ASSERT_TRUE(stopped());
        unsigned int instanceID = 0;
        Record record;
        ASSERT_TRUE(readHit(client, instanceID, record));
        EXPECT_EQ(instanceID, b->getID());
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
    }
    // An empty condition removes it: every passage stops again.
    ASSERT_TRUE(client.sendFrame(setCondition(m, decideBp->getID(), "")));
    ASSERT_EQ(flagAnswer(client, false).first, 0);
    // A client's empty condition removes the breakpoint's condition entirely.
    EXPECT_FALSE(Dbg::Detail::ObjectModelAccess::hasCondition(*decideBp));

    // What a client set goes with it.
    ASSERT_TRUE(client.sendFrame(setCondition(m, decideBp->getID(), kLowHp)));
    ASSERT_EQ(flagAnswer(client, false).first, 0);
    EXPECT_TRUE(Dbg::Detail::ObjectModelAccess::hasCondition(*decideBp));
    // Closing the client drops the condition it set.
    client.close();
    ASSERT_TRUE(eventually([&] { return !Dbg::Detail::ObjectModelAccess::hasCondition(*decideBp); }));
    // Even with the module's flag set, no passage stops while no client is connected, so calling
    // on the test thread cannot block.
    module->stopInNextBreakpoint();
    decideBp->enterBreakpoint(b);  // no client: nothing stops
    EXPECT_FALSE(server->isBreakpointHolding());
}

TEST_F(BreakpointTest, ConditionsReadComponentsElementsAndSizesOfTheLiveInstance) {
    using namespace NURA::Common::Network::Message;
    // A second type with a vector and an int array, registered after module attach. Variable types
    // and breakpoint instances may still be added to a new type then.
    Dbg::ObjectType* ship = group->createObjectType("ship");
    ASSERT_NE(ship, nullptr);
    ASSERT_TRUE(ship->registerVariableType(STREAM_TYPE_VEC_3_FLOAT32, "position", false));
    ASSERT_TRUE(
        ship->registerVariableType(static_cast<ItemTag>(STREAM_TYPE_ARRAY | STREAM_TYPE_INT32), "inventory", false));
    Dbg::BreakpointInstance* plot = ship->registerBreakpointInstance("think", "plot", nullptr);
    ASSERT_NE(plot, nullptr);
    NURA::Common::Math::Vec3<float> position(1.0f, 2.0f, 3.0f);
    NURA::Common::Container::Vector<int> inventory;
    for (int item : {4, 7, 5}) inventory.push_back(item);
    Dbg::ObjectInstance* vessel = ship->createObjectInstance("vessel");
    ASSERT_NE(vessel, nullptr);
    vessel->registerVariable("position", &position);
    vessel->registerVariable("inventory", &inventory);
    ship->attach();
    vessel->attach();

    WireClient client;
    attach(client);
    Bytes announce;  // the vessel's
    // Attaching announced only a and b, so the vessel's announcement comes as the next frame.
    ASSERT_EQ(client.receiveFrame(announce), WireClient::Receive::Frame);
    ASSERT_TRUE(client.sendFrame(setBreakpoint(m, plot->getID(), true)));
    ASSERT_EQ(flagAnswer(client).first, 0);

    // Conditions as the tools translate them: an array is the container of its
    // element's datatype.
    NURA::Common::Parser::Formula::TextVariableTable variables;
    variables.addVariable("position", "Vec3f");
    variables.addVariable("inventory", "Container[Integer32]");
    // Translates tool-side text into condition XML with a Boolean result. It is true only when the
    // server answers code 0.
    auto setText = [&](const char* text) {
        NURA::Common::BasicString<char> xml;
        NURA::Common::Parser::Formula::TextTranslator::Error error;
        EXPECT_TRUE(NURA::Common::Parser::Formula::TextTranslator::translate(text, variables, xml, error, "Boolean"))
            << error.message.c_str();
        return client.sendFrame(setCondition(m, plot->getID(), xml.c_str())) && flagAnswer(client, false).first == 0;
    };
    // True only when the passage holds on the vessel. A passage that finishes first means the
    // condition was false. Continue is sent before the Passage destructor joins.
    auto stops = [&]() {
        Passage passage(plot, vessel);
        Record record;
        if (!eventually([&] { return passage.done() || server->isBreakpointHolding(); })) return false;
        if (passage.done()) return false;
        const bool held = heldInstance(client, record) == vessel->getID();
        EXPECT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
        return held;
    };
    // Position (1, 2, 3) has a length of the square root of 14, about 3.74, so GetLength() < 4
    // holds. inventory is 4, 7, 5, so inventory[2] == 5 holds.
    const char* texts[] = {"position.x > 0.5 and inventory[2] == 5",
                           "inventory.Size() == 3 and Size(inventory) > inventory[9] and position.GetLength() < 4"};
    for (const char* text : texts) {
        ASSERT_TRUE(setText(text)) << text;
        EXPECT_TRUE(stops()) << text;
    }
    // With x at 0.25 and inventory[2] at 6, both sides of the "or" fail and the passage goes on.
    position.x = 0.25f;
    inventory[2] = 6;
    ASSERT_TRUE(setText("position.x > 0.5 or inventory[2] == 5"));
    EXPECT_FALSE(stops());
    // Four elements now: Size() == 3 fails, and index 3 reads the newly pushed 1. The condition
    // reads the live vector at each passage.
    inventory.push_back(1);
    ASSERT_TRUE(setText("inventory.Size() == 3"));
    EXPECT_FALSE(stops());
    ASSERT_TRUE(setText("inventory[3] == 1 and position.x < 0.5"));
    EXPECT_TRUE(stops());

    // A member function the server's datatype lacks is refused and the previous
    // condition stays.
    ASSERT_TRUE(client.sendFrame(setCondition(
        m, plot->getID(),
        "<c datatype=\"Integer32\" expressiontype=\"memberfunction\"><value datatype=\"Container[Integer32]\" "
        "expressiontype=\"variable\"><name>inventory</name></value><functionname>Explode</functionname>"
        "<argumentlist/></c>")));
    // An unknown member function answers code 5, and the earlier condition still stops.
    auto answer = flagAnswer(client, false);
    EXPECT_EQ(answer.first, 5);
    EXPECT_NE(answer.second.find("does not provide an memberfunction: \"Explode\""), std::string::npos)
        << answer.second;
    EXPECT_TRUE(stops());
    client.close();
    // The client's condition goes with it, which is awaited before the vessel is destroyed.
    ASSERT_TRUE(eventually([&] { return !Dbg::Detail::ObjectModelAccess::hasCondition(*plot); }));
    EXPECT_TRUE(ship->destroyObjectInstance(vessel->getID()));
}

TEST_F(BreakpointTest, EachDecisionRuleStopsAndStepsFollowTheirFilters) {
    // Without a client nothing ever stops, whatever is asked.
    a->stopInNextBreakpoint();
    decideBp->enterBreakpoint(a);
    EXPECT_FALSE(server->isBreakpointHolding());

    WireClient client;
    attach(client);
    unsigned int instanceID = 0;
    Record record;
    // Runs one passage, checks its hit, then releases it with release, which is Continue or a
    // step. It returns only once the thread has left enterBreakpoint.
    auto expectStop = [&](Dbg::BreakpointInstance* bp, Dbg::ObjectInstance* instance, const Bytes& release) {
        Passage passage(bp, instance);
        ASSERT_TRUE(stopped());
        ASSERT_TRUE(readHit(client, instanceID, record));
        EXPECT_EQ(instanceID, instance->getID());
        EXPECT_EQ(record.breakpointID, bp->getID());
        ASSERT_TRUE(client.sendFrame(release));
        ASSERT_TRUE(eventually([&] { return passage.done(); }));
    };
    const Bytes cont = message(Dbg::MessageIDs::Continue);

    a->stopInNextBreakpoint();  // a: the instance's flag, once
    expectStop(walkBp, a, cont);
    // The instance's flag is used up by one stop, so a's next passage runs through.
    walkBp->enterBreakpoint(a);
    EXPECT_FALSE(server->isBreakpointHolding());

    module->stopInNextBreakpoint();  // b: the module's flag, once
    expectStop(walkBp, b, cont);

    // Marks b itself. Only b's passages stop until the mark is cleared below.
    ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::SetBreakpointObjectInstance, [&](MessageBuilder& mb) {
        mb.write(m);
        mb.write(b->getID());
        mb.write(true);
    })));
    ASSERT_EQ(flagAnswer(client).first, 0);
    expectStop(walkBp, b, cont);  // d: the instance is marked
    walkBp->enterBreakpoint(a);   // a is not
    EXPECT_FALSE(server->isBreakpointHolding());
    ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::SetBreakpointObjectInstance, [&](MessageBuilder& mb) {
        mb.write(m);
        mb.write(b->getID());
        mb.write(false);
    })));
    ASSERT_EQ(flagAnswer(client).first, 0);

    // e: the client breaks everywhere until it continues.
    ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::SetBreakpointClient)));
    ASSERT_TRUE(eventually([&] {
        NURA::Common::Threading::ScopedLock<NURA::Common::Platform::Mutex> lock(server->getServerMutex());
        return Dbg::Detail::ModuleAccess::getClient(*module) &&
               Dbg::Detail::ModuleAccess::getClient(*module)->breakflagClient;
    }));
    expectStop(walkBp, a, cont);
    // The Continue above also cleared the client's break flag.
    walkBp->enterBreakpoint(a);
    EXPECT_FALSE(server->isBreakpointHolding());

    // f: a step on the same instance stops a's next passage, not b's; a step
    // filtered by breakpoint type stops only that type.
    module->stopInNextBreakpoint();
    // Released with a same-instance step, which stops a's next passage of any breakpoint but not
    // b's walk.
    expectStop(walkBp, a, makeStep(true, 0xFFFFFFFF));
    walkBp->enterBreakpoint(b);
    EXPECT_FALSE(server->isBreakpointHolding());
    // Released with a step filtered to the think type. b's walk passage, of the move type, runs
    // through, and b's decide, of think, stops.
    expectStop(decideBp, a, makeStep(false, think->getID()));
    walkBp->enterBreakpoint(b);
    EXPECT_FALSE(server->isBreakpointHolding());
    // Continue drops the step, so a's decide passage afterwards runs through.
    expectStop(decideBp, b, cont);  // Continue drops the step request
    decideBp->enterBreakpoint(a);
    EXPECT_FALSE(server->isBreakpointHolding());

    // A step while nothing holds does nothing.
    ASSERT_TRUE(client.sendFrame(makeStep(false, 0xFFFFFFFF)));
    // The variable request is sent after the step. Reading its answer shows the step was handled
    // before the passage below.
    ASSERT_TRUE(client.sendFrame(getVariable(m, a->getID(), 0)));
    VariableAnswer answer;
    ASSERT_TRUE(readVariableAnswer(client, answer));
    decideBp->enterBreakpoint(a);
    EXPECT_FALSE(server->isBreakpointHolding());
}

TEST_F(BreakpointTest, AHeldThreadIsReleasedWhenItsClientGoesInAnyWay) {
    enum Way { Close, Disconnect, TakeOver, Stop };
    // Each way gets fresh clients. After Stop the server no longer runs, so the loop ends there.
    for (Way way : {Close, Disconnect, TakeOver, Stop}) {
        SCOPED_TRACE(way);
        WireClient client, other;
        attach(client);
        module->stopInNextBreakpoint();
        Passage passage(decideBp, a);
        ASSERT_TRUE(stopped());
        if (way == Close) {
            client.close();
        } else if (way == Disconnect) {
            ASSERT_TRUE(client.sendFrame(moduleDisconnect(m)));
        } else if (way == TakeOver) {
            ASSERT_TRUE(connect(other) && identify(other, "pc2", "eve"));
            // A connect from a second client with the flag true also releases the held thread.
            ASSERT_TRUE(other.sendFrame(moduleConnect("world", 1, true)));
        } else {
            Dbg::Server::exitAsync();
        }
        ASSERT_TRUE(eventually([&] { return passage.done(); }));
        if (way == Stop) break;
        client.close();
        other.close();
        // The next round starts only when the server counts no clients.
        ASSERT_TRUE(
            eventually([&] { return NURA::Common::Debugger::Detail::ServerAccess::getClientCount(*server) == 0; }));
    }
}

TEST_F(BreakpointTest, GameTimeWaitsWhileAHostThreadIsInsideABreakArea) {
    // While a is inside a break area, setGameTime stores its value but does not return until the
    // area is left.
    a->enterBreakArea();
    std::atomic<bool> stored{false};
    std::atomic<pid_t> timerThread{0};
    std::thread timer([&] {
        timerThread = nuratest::currentThreadId();
        server->setGameTime(777);
        stored = true;
    });
    // Stored, then waits for the break area.
    EXPECT_TRUE(eventually([&] { return server->getGameTime().value == 777u; }));
    // Waits until the timer thread sleeps inside setGameTime, ending early if stored turns true.
    // That way the next check sees a call that is blocked, not one not yet reached.
    EXPECT_TRUE(nuratest::waitUntilSleeping(timerThread, [&] { return stored.load(); }));
    EXPECT_FALSE(stored.load());
    a->leaveBreakArea();
    timer.join();
    EXPECT_TRUE(stored.load());
}

TEST_F(BreakpointTest, AHostThatDestroysTheModuleReleasesItsHeldThreadFirst) {
    WireClient client;
    attach(client);
    module->stopInNextBreakpoint();
    {
        Passage passage(decideBp, a);
        ASSERT_TRUE(stopped());
        // destroyModule is given a copy of the pointer.
        Dbg::Module* doomed = module;
        ASSERT_TRUE(server->destroyModule(doomed));
        // Destroying the module releases its held thread.
        EXPECT_TRUE(eventually([&] { return passage.done(); }));
    }
    EXPECT_FALSE(server->isBreakpointHolding());
    // The module is gone, so the fixture's pointer is cleared.
    module = nullptr;
}

// The host (from the server thread) destroys a module when a client asks.
class DestroyOnRequest : public NURA::Common::Network::Message::MessageHandler {
public:
    // A custom message identifier handled by this handler on the server thread.
    static constexpr unsigned int ID = 0x01000040u;
    // Keeps references to the test's module pointer and flag, so both must outlive every message
    // the handler gets.
    DestroyOnRequest(Dbg::Module*& module, std::atomic<bool>& done)
        : MessageHandler(ID),
          m_module(module),
          m_done(done) {}
    bool handle(NURA::Common::Network::Message::MessageReader&, std::uint32_t) override {
        Dbg::Module* doomed = m_module;
        // Reads the current module pointer at handling time and reports destroyModule's result
        // through m_done.
        m_done = Dbg::Server::getInstance()->destroyModule(doomed);
        return true;
    }

private:
    Dbg::Module*& m_module;
    std::atomic<bool>& m_done;
};

TEST_F(BreakpointTest, ModulesGoWithoutWaitingForAnotherModulesHeldThreadAndEvenOnTheServerThread) {
    WireClient client;
    attach(client);
    Dbg::Module* other = server->createModule("other", 1, 4);
    ASSERT_NE(other, nullptr);
    module->stopInNextBreakpoint();
    {
        Passage passage(decideBp, a);
        ASSERT_TRUE(stopped());
        std::atomic<bool> gone{false};
        std::thread host([&] { gone = server->destroyModule(other); });
        // Waited for before Continue is sent. prompt shows that destroying the other module did
        // not wait for this module's held thread.
        const bool prompt = eventually([&] { return gone.load(); });
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
        host.join();
        EXPECT_TRUE(prompt);
        EXPECT_TRUE(eventually([&] { return passage.done(); }));
    }

    std::atomic<bool> destroyed{false};
    ASSERT_TRUE(server->registerMessageHandler(new (server->getAllocator()) DestroyOnRequest(module, destroyed)));
    module->stopInNextBreakpoint();
    {
        Passage passage(decideBp, a);
        ASSERT_TRUE(stopped());
        // The module is destroyed on the server thread while its host thread is held, and that
        // thread is released.
        ASSERT_TRUE(client.sendFrame(message(DestroyOnRequest::ID)));
        EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
        EXPECT_TRUE(eventually([&] { return passage.done(); }));
    }
    EXPECT_FALSE(server->isBreakpointHolding());
    module = nullptr;
}

TEST_F(BreakpointTest, TheHeldThreadsInstanceAndTypeMayGoAndStepsNeverPassToTheirSuccessors) {
    WireClient client;
    attach(client);
    // The held instance is destroyed by the host and released by the client; a step
    // "same instance" then has nothing to wait for.
    module->stopInNextBreakpoint();
    const unsigned int aID = a->getID();
    {
        Passage passage(decideBp, a);
        ASSERT_TRUE(stopped());
        unsigned int hit = 0, notice = 0;
        Record record;
        ASSERT_TRUE(readHit(client, hit, record));
        // The host destroys the held instance. The client still knows it, so it becomes
        // client-only until the client releases it.
        ASSERT_TRUE(type->destroyObjectInstance(aID));
        bool clientOnly = false;
        ASSERT_TRUE(readInstanceNotice(client, Dbg::MessageIDs::ObjectInstanceOwnerChanged, notice, &clientOnly));
        EXPECT_TRUE(clientOnly);
        ASSERT_TRUE(client.sendFrame(ids(Dbg::MessageIDs::ObjectInstanceRelease, m, aID)));
        EXPECT_TRUE(eventually([&] { return type->getInstance(aID) == nullptr; }));
        // A same-instance step for an instance that no longer exists. The thread is released, and
        // no passage is left for the step to stop.
        ASSERT_TRUE(client.sendFrame(makeStep(true, 0xFFFFFFFF)));
        EXPECT_TRUE(eventually([&] { return passage.done(); }));
    }
    // A new instance takes the freed identifier: no step names it.
    int hpC = 3;
    float speedC = 0.5f;
    Dbg::ObjectInstance* c = makeInstance("c", hpC, speedC);
    // c reuses a's freed identifier, yet the step must not stop it.
    ASSERT_EQ(c->getID(), aID);
    InstanceAnnounce announce;
    ASSERT_TRUE(readInstanceAnnounce(client, announce));
    {
        Passage passage(decideBp, c);
        const bool passed = eventually([&] { return passage.done(); });
        // If c did stop, Continue releases it so the Passage destructor can join.
        if (!passed) {
            ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
        }
        EXPECT_TRUE(passed);
    }

    // The type of the held thread goes from another host thread while the thread
    // stands on its breakpoint; the thread leaves it safely afterwards.
    module->stopInNextBreakpoint();
    {
        Passage passage(walkBp, b);
        ASSERT_TRUE(stopped());
        unsigned int hit = 0;
        Record record;
        ASSERT_TRUE(readHit(client, hit, record));
        std::atomic<bool> gone{false};
        // destroyObjectType returns on another host thread without waiting for the client. The
        // held thread is released afterwards by Continue.
        std::thread host([&] { gone = group->destroyObjectType(type->getID()); });
        host.join();  // without waiting for the client
        EXPECT_TRUE(gone.load());
        Notice removed;
        std::unique_ptr<nuratest::PayloadReader> r;
        ASSERT_TRUE(receiveNotice(client, removed, r));
        EXPECT_EQ(removed.id, static_cast<unsigned int>(Dbg::MessageIDs::ObjectTypeRemoved));
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
        EXPECT_TRUE(eventually([&] { return passage.done(); }));
    }
    EXPECT_FALSE(server->isBreakpointHolding());
    Dbg::ObjectType* none = nullptr;
    // The destroyed type's identifier 0 no longer resolves.
    EXPECT_FALSE(module->getObjectType(none, 0));
}

TEST_F(BreakpointTest, AThreadOwningTheServerOrModuleLockPassesWithoutStoppingOrWaiting) {
    WireClient client;
    attach(client);
    ASSERT_TRUE(client.sendFrame(setBreakpoint(m, decideBp->getID(), true)));
    ASSERT_EQ(flagAnswer(client).first, 0);

    // Passes `instance` on a host thread that owns `lock`; true when it came back.
    auto passOwning = [&](NURA::Common::Platform::Mutex& lock, Dbg::ObjectInstance* instance,
                          Dbg::HistoryEntry*& entry) {
        std::atomic<bool> done{false};
        std::thread host([&] {
            lock.lock();
            decideBp->enterStaticBreakpoint(instance, entry);
            lock.unlock();
            done = true;
        });
        const bool returned = eventually([&] { return done.load(); }, 5000);
        if (!returned) client.close();
        host.join();
        return returned;
    };

    // A stop would wait for a client that the server thread could no longer serve:
    // the passage is recorded instead and nothing is sent.
    for (NURA::Common::Platform::Mutex* lock : {&server->getServerMutex(), &module->getMutex()}) {
        Dbg::HistoryEntry* entry = nullptr;
        ASSERT_TRUE(passOwning(*lock, a, entry));
        EXPECT_NE(entry, nullptr);
        EXPECT_FALSE(server->isBreakpointHolding());
    }
    Bytes unexpected;
    EXPECT_EQ(client.receiveFrame(unexpected, 200), WireClient::Receive::Timeout);

    // A held thread keeps the breakpoint lock: a thread owning the module lock
    // passes without a record instead of waiting for it, and the server thread,
    // which takes the module lock to read a variable, goes on answering.
    Passage held(decideBp, a);
    ASSERT_TRUE(stopped());
    unsigned int instanceID = 0;
    Record record;
    ASSERT_TRUE(readHit(client, instanceID, record));
    Dbg::HistoryEntry* entry = nullptr;
    // While a is held, b's passage under the module lock returns with no record rather than
    // waiting.
    ASSERT_TRUE(passOwning(module->getMutex(), b, entry));
    EXPECT_EQ(entry, nullptr);
    ASSERT_TRUE(client.sendFrame(getVariable(m, b->getID(), 0)));
    VariableAnswer answer;
    ASSERT_TRUE(readVariableAnswer(client, answer));
    EXPECT_EQ(answer.code, wireCode(Dbg::AnswerCode::Ok));
    // The server answered the variable request while a stayed held.
    EXPECT_FALSE(held.done());
    ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
    EXPECT_TRUE(eventually([&] { return held.done(); }));
}

TEST_F(BreakpointTest, APassageWithNothingArmedRecordsWithoutTheBreakpointOrServerLock) {
    // Passes `instance` while another thread owns the breakpoint lock and the server
    // lock, as a thread deciding or held does; true when it came back with a record.
    auto passesBesideADecider = [&](Dbg::ObjectInstance* instance) {
        std::atomic<bool> owned{false}, release{false}, done{false};
        std::thread decider([&] {
            server->getBreakpointMutex().lock();
            server->getServerMutex().lock();
            owned = true;
            eventually([&] { return release.load(); }, 10000);
            server->getServerMutex().unlock();
            server->getBreakpointMutex().unlock();
        });
        Dbg::HistoryEntry* entry = nullptr;
        eventually([&] { return owned.load(); });
        std::thread host([&] {
            walkBp->enterStaticBreakpoint(instance, entry);
            done = true;
        });
        const bool returned = eventually([&] { return done.load(); }, 5000);
        // Releasing the decider also unblocks a host that waited, so both joins return.
        release = true;
        decider.join();
        host.join();
        // The pinned record is released to the module's history before the next call.
        if (entry) module->addReleaseStaticHistoryEntry(instance, entry);
        return returned && entry;
    };
    EXPECT_TRUE(passesBesideADecider(a));
    WireClient client;
    attach(client);
    // A connected client alone arms nothing, so the passage still avoids both locks.
    EXPECT_FALSE(server->isStopArmed());
    EXPECT_TRUE(passesBesideADecider(b));

    // A client's BreakflagClient arms every passage of its modules: the next one
    // takes the serialised path and stops; Continue disarms it again.
    ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::SetBreakpointClient)));
    // SetBreakpointClient arms stops, so the next passage takes the locked path and holds.
    ASSERT_TRUE(eventually([&] { return server->isStopArmed(); }));
    {
        Passage held(walkBp, b);
        Record record;
        ASSERT_EQ(heldInstance(client, record), b->getID());
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::Continue)));
        EXPECT_TRUE(eventually([&] { return held.done(); }));
    }
    // Continue disarms again, and the lock-free passage works once more.
    EXPECT_TRUE(eventually([&] { return !server->isStopArmed(); }));
    EXPECT_TRUE(passesBesideADecider(a));
}

TEST_F(BreakpointTest, ARecordReadsTheVariablesRegisteredAtItsPassage) {
    // The record of one passage of `decide` by `a`, as its bytes.
    auto recorded = [&] {
        Dbg::HistoryEntry* entry = nullptr;
        decideBp->enterStaticBreakpoint(a, entry);
        std::unique_ptr<NURA::Common::Memory::MemoryStream> bytes(nuratest::makeStream({}));
        EXPECT_TRUE(entry && entry->writeTo(*bytes));
        module->addReleaseStaticHistoryEntry(a, entry);
        return nuratest::streamBytes(*bytes);
    };
    // What the record holds after its header: each variable with its value.
    auto values = [&](const Bytes& record) { return Bytes(record.begin() + 22, record.end()); };
    // The expected values: variable 0 with hp as Integer32, then, unless speed is null, variable 1
    // with speed as Float32.
    auto hpAndSpeed = [](int hp, const float* speed) {
        return nuratest::buildPayload([&](MessageBuilder& b) {
            b.write(0u);
            b.writeAsStreamForceUseType(&hp, NURA::Common::Network::Message::STREAM_TYPE_INT32, true);
            if (!speed) return;
            b.write(1u);
            b.writeAsStreamForceUseType(speed, STREAM_TYPE_FLOAT32, true);
        });
    };
    EXPECT_EQ(values(recorded()), hpAndSpeed(50, &speedA));
    hpA = 49;
    EXPECT_EQ(values(recorded()), hpAndSpeed(49, &speedA));
    // Registered anew at another address, or not at all: the next passage reads
    // the variables as they are registered then.
    int otherHp = 3;
    // Re-registering hp at another address makes the next record read otherHp, 3.
    ASSERT_TRUE(a->registerVariable("hp", &otherHp));
    EXPECT_EQ(values(recorded()), hpAndSpeed(3, &speedA));
    unsigned int speedID = 0;
    ASSERT_TRUE(a->getVarID(speedID, "speed") && a->unregisterVariable(speedID));
    EXPECT_EQ(values(recorded()), hpAndSpeed(3, nullptr));
    // Registered again, speed returns as variable 1 and reads speedB, 2.5.
    ASSERT_TRUE(a->registerVariable("speed", &speedB));
    EXPECT_EQ(values(recorded()), hpAndSpeed(3, &speedB));
}

TEST_F(BreakpointTest, TrimmingKeepsPinnedRecordsInOrderAsTheHistoryGrowsAndWraps) {
    // The history as documented: append, then of the first (size - length)
    // entries remove the unpinned ones; a removed release entry unpins its record.
    // A pinned record the host holds keeps its place and its bytes meanwhile, also
    // when a longer history makes room for more entries.
    struct Kept {
        unsigned int gameTime;
        // Cleared when a release entry for the same record is trimmed.
        bool pinned;  // as trimming sees it; the record says what it was made as
        bool release;
        Dbg::HistoryEntry* record;
        // The flag that the record's own bytes keep, even after trimming has unpinned it.
        bool madePinned;
    };
    std::vector<Kept> model;
    unsigned int length = 5;
    module->setMaximalHistoryLength(length);
    auto append = [&](Kept entry) {
        model.push_back(entry);
        // Only the first (size - length) entries are examined, since excess falls on every step,
        // skips included. For example, with length 5 and 7 entries starting pinned, unpinned: the
        // pinned one is skipped, the unpinned one is removed, and 6 remain.
        long long excess = static_cast<long long>(model.size()) - length;
        for (std::size_t i = 0; excess > 0 && i < model.size(); --excess) {
            if (model[i].pinned) {
                ++i;
                continue;
            }
            // A trimmed release entry unpins the record it released, so a later trim may remove
            // that record.
            if (model[i].release)
                for (Kept& k : model)
                    if (!k.release && k.record == model[i].record) k.pinned = false;
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
        }
    };
    // The instance's records as GetHistory answers them: game time and pinned.
    auto history = [&] {
        // Reads a's records straight from the history under the module mutex, as GetHistory would
        // write them.
        std::unique_ptr<NURA::Common::Memory::MemoryStream> bytes(nuratest::makeStream({}));
        {
            NURA::Common::Threading::ScopedLock<NURA::Common::Platform::Mutex> lock(module->getMutex());
            Dbg::Detail::ModuleAccess::getHistory(*module).writeRecords(a->getID(), *bytes);
        }
        nuratest::PayloadReader p(nuratest::streamBytes(*bytes));
        unsigned int count = 0;
        EXPECT_TRUE(p.reader().read(count));
        std::vector<std::pair<unsigned int, bool>> records;
        for (Record record; count-- > 0 && readHistoryRecord(p.reader(), record); record = Record())
            records.emplace_back(record.gameTime, record.pinned);
        return records;
    };
    // The game time a record the host holds was made at, as its own bytes say.
    auto madeAt = [](Dbg::HistoryEntry* entry) {
        std::unique_ptr<NURA::Common::Memory::MemoryStream> bytes(nuratest::makeStream({}));
        EXPECT_TRUE(entry->writeTo(*bytes));
        nuratest::PayloadReader p(nuratest::streamBytes(*bytes));
        Record record;
        return readHistoryRecord(p.reader(), record) ? record.gameTime : 0u;
    };
    std::vector<std::pair<Dbg::HistoryEntry*, unsigned int>> pinned;
    unsigned int state = 12345;
    for (unsigned int step = 1; step <= 160; ++step) {
        // A fixed linear congruential sequence from 12345, so every run makes the same choices.
        state = state * 1103515245u + 12345u;
        const unsigned int choice = (state >> 16) % 10;
        server->setGameTime(NURA::Common::Platform::BasicMilliSeconds<unsigned int>(step));
        // The history grows from 5 to 13 halfway, while pinned records stay held.
        if (step == 80) {
            length = 13;
            module->setMaximalHistoryLength(length);
        }
        // Releases the oldest held record. With none held, the choice falls to the next branch,
        // which pins a record.
        if (choice < 2 && !pinned.empty()) {
            Dbg::HistoryEntry* entry = pinned.front().first;
            pinned.erase(pinned.begin());
            module->addReleaseStaticHistoryEntry(a, entry);
            append({step, false, true, entry, false});
        } else if (choice < 4 && pinned.size() < 3) {
            Dbg::HistoryEntry* entry = nullptr;
            walkBp->enterStaticBreakpoint(a, entry);
            ASSERT_NE(entry, nullptr);
            pinned.emplace_back(entry, step);
            append({step, true, false, entry, true});
        } else {
            walkBp->enterBreakpoint(a);
            append({step, false, false, nullptr, false});
        }
        // Release entries are not reported, and each record reports pinned as it was made.
        std::vector<std::pair<unsigned int, bool>> expected;
        for (const Kept& k : model)
            if (!k.release) expected.emplace_back(k.gameTime, k.madePinned);
        ASSERT_EQ(history(), expected) << "after step " << step;
        for (const auto& held : pinned) {
            // Records the host still holds stay pinned, and their bytes still name the step they
            // were made at.
            EXPECT_TRUE(held.first->isPinned()) << "after step " << step;
            EXPECT_EQ(madeAt(held.first), held.second) << "after step " << step;
        }
    }
}

TEST_F(BreakpointTest, AHistoryAnswerCarriesTheNewestRecordsThatFitItsBudget) {
    // Records of about 40 KiB each, far more than the answer's budget holds.
    Dbg::ObjectType* scroll = group->createObjectType("scroll");
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(scroll->registerVariableType(NURA::Common::Network::Message::STREAM_TYPE_BSTRING, "text", false));
    NURA::Common::Container::List<NURA::Common::BasicString<char>> stored;
    stored.push_back("text");
    Dbg::BreakpointInstance* readBp = scroll->registerBreakpointInstance("think", "read", &stored);
    ASSERT_NE(readBp, nullptr);
    NURA::Common::BasicString<char> text(40u * 1024u, 't');
    Dbg::ObjectInstance* s = scroll->createObjectInstance("s");
    ASSERT_TRUE(s && s->registerVariable("text", &text));
    s->attach();
    scroll->attach();
    // The history length equals the number of passages, so only the answer's byte budget limits
    // what is sent.
    constexpr unsigned int passages = 300;
    module->setMaximalHistoryLength(passages);
    for (unsigned int step = 1; step <= passages; ++step) {
        server->setGameTime(NURA::Common::Platform::BasicMilliSeconds<unsigned int>(step));
        readBp->enterBreakpoint(s);
    }
    std::unique_ptr<NURA::Common::Memory::MemoryStream> bytes(nuratest::makeStream({}));
    {
        NURA::Common::Threading::ScopedLock<NURA::Common::Platform::Mutex> lock(module->getMutex());
        Dbg::Detail::ModuleAccess::getHistory(*module).writeRecords(s->getID(), *bytes);
    }
    const Bytes answer = nuratest::streamBytes(*bytes);
    EXPECT_LE(answer.size(), Dbg::Detail::MaxHistoryAnswerBytes + 5);
    nuratest::PayloadReader p(answer);
    unsigned int count = 0;
    ASSERT_TRUE(p.reader().read(count));
    // A lower bound allowing 100 bytes of overhead per record and a slack of two records.
    EXPECT_GT(count, Dbg::Detail::MaxHistoryAnswerBytes / (text.size() + 100) - 2);
    EXPECT_LT(count, passages);
    // The newest records, oldest first, each whole.
    for (unsigned int i = 0; i < count; ++i) {
        Record record;
        ASSERT_TRUE(readHistoryRecord(p.reader(), record)) << i;
        // The newest records, oldest first. For example, a count of 20 gives game times 281
        // through 300.
        EXPECT_EQ(record.gameTime, passages - count + 1 + i);
        ASSERT_EQ(record.values.size(), 1u);
    }
    EXPECT_TRUE(p.reader().isFinished());
}

TEST_F(BreakpointTest, HistoryKeepsPinnedRecordsUntilReleasedAndWatchesAnswerTheirCodes) {
    WireClient client;
    attach(client);
    module->setMaximalHistoryLength(2);
    Dbg::HistoryEntry* pinned = nullptr;
    // With a length of 2: the pinned record, then decide and walk. On the walk's append, the first
    // of the three is pinned and skipped, so all three stay.
    decideBp->enterStaticBreakpoint(a, pinned);
    ASSERT_NE(pinned, nullptr);
    decideBp->enterBreakpoint(a);
    walkBp->enterBreakpoint(a);

    auto history = [&](std::vector<Record>& records) {
        records.clear();
        EXPECT_TRUE(client.sendFrame(ids(Dbg::MessageIDs::GetHistory, m, a->getID())));
        Bytes payload;
        EXPECT_EQ(client.receiveFrame(payload), WireClient::Receive::Frame);
        nuratest::PayloadReader p(payload);
        auto& r = p.reader();
        // GetHistory's answer: ids, code, text, game time, wall time, count, then the records.
        unsigned int id = 0, moduleID = 0, instanceID = 0, gameTime = 0, wallTime = 0, count = 0;
        unsigned char code = 0xFF;
        NURA::Common::BasicString<char> text;
        EXPECT_TRUE(r.read(id) && r.read(moduleID) && r.read(instanceID) && r.read(code) && r.read(text) &&
                    r.read(gameTime) && r.read(wallTime));
        EXPECT_EQ(code, wireCode(Dbg::AnswerCode::Ok));
        EXPECT_TRUE(r.read(count));
        for (unsigned int i = 0; i < count; ++i) {
            Record record;
            EXPECT_TRUE(readHistoryRecord(r, record));
            records.push_back(record);
        }
        EXPECT_TRUE(r.isFinished());
    };
    std::vector<Record> records;
    history(records);
    ASSERT_EQ(records.size(), 3u);  // the pinned one counts against the length but stays
    EXPECT_TRUE(records[0].pinned);
    EXPECT_EQ(records[2].breakpointID, walkBp->getID());
    EXPECT_EQ(records[2].count, 0u);

    // The release entry is not counted or sent; its append trims the oldest
    // unpinned record.
    module->addReleaseStaticHistoryEntry(a, pinned);
    history(records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].pinned);
    // This append trims the first walk, and the record stays pinned.
    walkBp->enterBreakpoint(a);
    history(records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].pinned);
    // This time the release entry is among the trimmed, so its record is unpinned and three
    // records show.
    walkBp->enterBreakpoint(a);  // trims the release entry: the record is unpinned
    history(records);
    ASSERT_EQ(records.size(), 3u);
    // The unpinned record is trimmed now, along with the oldest walk.
    walkBp->enterBreakpoint(a);  // and now the record goes
    history(records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].pinned);

    // A length of 0 keeps one record, the same as 1.
    module->setMaximalHistoryLength(0);  // as 1
    walkBp->enterBreakpoint(a);
    history(records);
    EXPECT_EQ(records.size(), 1u);

    // An instance without records, and an unknown one.
    ASSERT_TRUE(client.sendFrame(ids(Dbg::MessageIDs::GetHistory, m, b->getID())));
    Bytes payload;
    ASSERT_EQ(client.receiveFrame(payload), WireClient::Receive::Frame);
    // b has no records: the answer is the same fields as above with an empty text and a count of
    // zero.
    EXPECT_EQ(payload.size(), 5u + 5 + 5 + 2 + 5 + 5 + 5 + 5);  // ids, code, empty text, times, count 0
    ASSERT_TRUE(client.sendFrame(ids(Dbg::MessageIDs::GetHistory, m, 77)));
    ASSERT_EQ(client.receiveFrame(payload), WireClient::Receive::Frame);
    nuratest::PayloadReader unknown(payload);
    unsigned int skip = 0;
    unsigned char code = 0;
    NURA::Common::BasicString<char> text;
    ASSERT_TRUE(unknown.reader().read(skip) && unknown.reader().read(skip) && unknown.reader().read(skip) &&
                unknown.reader().read(code) && unknown.reader().read(text));
    EXPECT_EQ(code, wireCode(Dbg::AnswerCode::UnknownElement));
    EXPECT_EQ(text.str(),
              "Tried to get history for ObjectInstance (id: 77) within module (moduleName: world, "
              "moduleID: 0) that doesn't exist");

    auto watch = [&](unsigned int instanceID, unsigned int variableID, bool value) {
        EXPECT_TRUE(client.sendFrame(message(Dbg::MessageIDs::SetWatches, [&](MessageBuilder& mb) {
            mb.write(m);
            mb.write(instanceID);
            mb.write(variableID);
            mb.write(value);
        })));
        Bytes answer;
        EXPECT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
        nuratest::PayloadReader p(answer);
        auto& r = p.reader();
        // The SetWatches answer echoes message, module, instance and variable, then the value,
        // code and text.
        unsigned int x = 0;
        bool v = false;
        unsigned char c = 0xFF;
        NURA::Common::BasicString<char> t;
        EXPECT_TRUE(r.read(x) && r.read(x) && r.read(x) && r.read(x) && r.read(v) && r.read(c) && r.read(t));
        return std::make_pair(static_cast<int>(c), t.str());
    };
    const std::string begin = "Client (pc, dev) tried to setWatch from module (name: world, version: 1";
    // Codes in order: 0 for set, 5 for the same value again, 4 for an unknown variable, 3 for an
    // unknown instance.
    EXPECT_EQ(watch(a->getID(), 0, true).first, 0);
    EXPECT_EQ(watch(a->getID(), 0, true),
              std::make_pair(5, begin + ") from ObjectInstance (name: a) with same value (1)"));
    EXPECT_TRUE(Dbg::Detail::ObjectModelAccess::isWatched(*a, 0));
    EXPECT_EQ(watch(a->getID(), 9, true),
              std::make_pair(4, begin + ") from ObjectInstance (" + std::to_string(a->getID()) +
                                    " ) that doesn't know the variable (9)"));
    EXPECT_EQ(watch(55, 0, true), std::make_pair(3, begin + ") that doesn't know the ObjectInstance: 55"));
    EXPECT_EQ(watch(a->getID(), 0, false).first, 0);
    // Clearing twice gives 0, then 5 for the same value.
    EXPECT_EQ(watch(a->getID(), 0, false).first, 5);
}

TEST_F(BreakpointTest, RequestsAboutAnUnknownOrForeignModuleAnswerTheirCodeAndTheirOwnText) {
    WireClient owner, other;
    ASSERT_TRUE(attachClient(owner));
    ASSERT_TRUE(connect(other) && identify(other, "pc-b", "ben"));
    // unknown is 9 because m is 0, as the assertion below checks.
    const unsigned int m = module->getModuleID(), unknown = m + 9;
    const std::string who = "Client (pc-b, ben) tried to ";
    struct Case {
        std::function<Bytes(unsigned int)> request;
        // Readers must skip this many unsigned ints before the code.
        int numbersBefore;  // identifiers before the code, the message's own included
        bool flagBefore;    // a Boolean between them and the code
        std::string unknownText, foreignText;
    };
    const Case cases[] = {
        {[&](unsigned int id) { return setBreakpoint(id, decideBp->getID(), true); }, 3, true,
         who + "setBreakpoint from unknown module: 9",
         who + "setBreakpoint from module (id: world, version: 1) that he isn't connected to"},
        {[&](unsigned int id) { return setCondition(id, decideBp->getID(), kLowHp); }, 3, false,
         who + "setBreakpointCondition from unknown module: 9",
         who + "setBreakpointCondition from module (id: world, version: 1) that he isn't connected to"},
        {[&](unsigned int id) {
             return message(Dbg::MessageIDs::SetBreakpointObjectInstance, [&](MessageBuilder& mb) {
                 mb.write(id);
                 mb.write(a->getID());
                 mb.write(true);
             });
         },
         3, true, who + "setBreakpointObjectInstance from unknown module: 9",
         who + "setBreakpointObjectInstance from module (name: world, version: 1) that he isn't connected to"},
        {[&](unsigned int id) { return ids(Dbg::MessageIDs::GetHistory, id, a->getID()); }, 3, false,
         "Tried to get history for unknown module (moduleID: 9)",
         "Tried to get history for module (moduleName: world, moduleID: 0) that isn't connected to this Client"},
        {[&](unsigned int id) {
             return message(Dbg::MessageIDs::SetWatches, [&](MessageBuilder& mb) {
                 mb.write(id);
                 mb.write(a->getID());
                 mb.write(0u);
                 mb.write(true);
             });
         },
         4, true, who + "setWatch from unknown module: 9",
         who + "setWatch from module (name: world, version: 1) that he isn't connected to"},
        {[&](unsigned int id) { return message(Dbg::MessageIDs::Describe, [&](MessageBuilder& mb) { mb.write(id); }); },
         2, false, who + "describe unknown module (moduleID: 9)",
         who + "describe module (moduleName: world, moduleID: 0) that isn't connected to this Client"},
    };
    ASSERT_EQ(m, 0u);  // the texts above name module 0
    for (const Case& c : cases) {
        for (const unsigned int moduleID : {unknown, m}) {
            ASSERT_TRUE(other.sendFrame(c.request(moduleID)));
            Bytes answer;
            ASSERT_EQ(other.receiveFrame(answer), WireClient::Receive::Frame);
            nuratest::PayloadReader p(answer);
            auto& r = p.reader();
            unsigned int number = 0;
            bool flag = false;
            unsigned char code = 0;
            NURA::Common::BasicString<char> text;
            for (int i = 0; i < c.numbersBefore; ++i) ASSERT_TRUE(r.read(number));
            if (c.flagBefore) {
                ASSERT_TRUE(r.read(flag));
            }
            ASSERT_TRUE(r.read(code) && r.read(text));
            // Code 1 for an unknown module and 2 for a module the client is not connected to, each
            // with its own text.
            EXPECT_EQ(code, moduleID == m ? 2 : 1) << c.unknownText;
            EXPECT_EQ(text.str(), moduleID == m ? c.foreignText : c.unknownText);
        }
    }
    // Nothing changed for the attached client.
    EXPECT_FALSE(Dbg::Detail::ObjectModelAccess::getClientBreakFlag(*decideBp));
    EXPECT_FALSE(Dbg::Detail::ObjectModelAccess::getObjectBreakpoint(*a));
    EXPECT_FALSE(Dbg::Detail::ObjectModelAccess::isWatched(*a, 0));
}

namespace {
// Kept in globals because a lambda turned into a function pointer by the unary plus cannot
// capture.
Dbg::BreakpointInstance* g_quickBreakpoint = nullptr;
Dbg::ObjectInstance* g_quickInstance = nullptr;
}  // namespace

TEST_F(BreakpointTest, AQuickRemoteCallThatPassesABreakpointDoesNotStopTheServerThread) {
    WireClient client;
    attach(client);
    g_quickBreakpoint = decideBp;
    g_quickInstance = a;
    server->getFunctionRegistrar().registerFunction(
        "passDecide", +[]() {
            g_quickBreakpoint->enterBreakpoint(g_quickInstance);
            return 7;
        });
    // As a quick function, the call runs on the server thread, which the other tests never see
    // inside enterBreakpoint.
    ASSERT_TRUE(server->setQuickFunction(server->getFunctionRegistrar(), "passDecide"));
    nuratest::LogRecorder log;
    // The module's flag would stop a host thread. The server thread's passage goes on, and the
    // flag is only logged about.
    module->stopInNextBreakpoint();  // a host thread's passage would stop now
    ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::RPC, [](MessageBuilder& m) { m.write("passDecide"); })));
    unsigned int id = 0;
    Bytes payload;
    // Up to 10 frames are read, skipping any that come before the RPCAnswer.
    for (int frames = 0; frames < 10 && id != Dbg::MessageIDs::RPCAnswer; ++frames) {
        ASSERT_EQ(client.receiveFrame(payload, 10000), WireClient::Receive::Frame);
        nuratest::PayloadReader(payload).reader().read(id);
    }
    EXPECT_EQ(id, Dbg::MessageIDs::RPCAnswer);
    EXPECT_FALSE(server->isBreakpointHolding());
    EXPECT_TRUE(log.contains("Breakpoint decide was passed on the server thread", true));
}
