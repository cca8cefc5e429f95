// The protocol definition shared by the server and the client library: every
// message survives encode, decode and encode again byte for byte, and the frames a
// running server sends decode through it and encode back to the same bytes.
#include "debugger/object_test_util.h"

#include "client/wire.h"

#include <nura/common/debugger/messageids.h>

#include <tuple>

using namespace debuggertest;
namespace Wire = NuraClient::Wire;
namespace Protocol = NURA::Common::Debugger::Protocol;
using Msg = Wire::Msg;
using NuraClient::Value;

namespace {

using Catalogue = std::tuple<
    Msg::IdentityReply, Msg::IdentityAnswer, Msg::Authenticate, Msg::AuthenticateAnswer, Msg::RequestRefused,
    Msg::ModuleConnect, Msg::ModuleConnectAnswer, Msg::ModuleDisconnect, Msg::ModuleDisconnectAnswer,
    Msg::ModuleTakenOver, Msg::ModuleDestroyed, Msg::ObjectGroupAnnounce, Msg::ObjectTypeRemoved,
    Msg::ObjectInstanceAnnounce, Msg::ObjectInstanceReleased, Msg::ObjectInstanceOwnerChanged, Msg::ObjectTypeAck,
    Msg::ObjectInstanceRequest, Msg::ObjectInstanceRelease, Msg::GetVariable, Msg::GetVariableAnswer, Msg::SetVariable,
    Msg::SetVariableAnswer, Msg::SetWatches, Msg::SetWatchesAnswer, Msg::SetBreakpoint, Msg::SetBreakpointAnswer,
    Msg::SetBreakpointCondition, Msg::SetBreakpointConditionAnswer, Msg::SetBreakpointObjectInstance,
    Msg::SetBreakpointObjectInstanceAnswer, Msg::SetBreakpointClient, Msg::MakeStep, Msg::Continue, Msg::BreakpointHit,
    Msg::GetHistory, Msg::GetHistoryAnswer, Msg::NetworkStreamRegister, Msg::NetworkStreamRegisterAnswer,
    Msg::NetworkStreamDeregister, Msg::NetworkStreamDeregisterAnswer, Msg::NetworkStreamAskData,
    Msg::NetworkStreamAnswer, Msg::RPC, Msg::RPCAnswer, Msg::Describe, Msg::DescribeAnswer>;

// Fills every item of a message with small distinct values, optional parts and
// two or three elements per list included: a reader of the definition that
// makes its values up.
class Filler {
public:
    // Codes read 0, so answers carry their optional parts.
    bool u8(std::uint8_t& v) { return v = 0, true; }
    // Small, so that counts give short lists.
    bool u32(std::uint32_t& v) { return v = 1 + next() % 3, true; }
    bool boolean(bool& v) { return v = next() % 2 == 1, true; }
    bool str(std::string& v) { return v = "t" + std::to_string(next()), true; }
    bool blob(std::vector<std::uint8_t>& v) { return v = {1, 2, static_cast<std::uint8_t>(next())}, true; }
    bool wrapped(Value& v) { return item(v); }
    bool item(Value& v) {
        v = Value{NuraClient::Tag::Int32, {0, 0, 1, static_cast<std::uint8_t>(next())}};
        return true;
    }
    // Lists up to the end and records' values stop after two elements.
    bool atEnd() { return ++m_ends % 3 == 0; }
    bool recordValueFollows() { return ++m_values % 3 != 0; }

private:
    unsigned next() { return m_count++; }
    unsigned m_count = 0, m_ends = 0, m_values = 0;
};

template <typename M>
std::vector<std::uint8_t> encoded(const M& message) {
    Wire::Writer writer(M::ID);
    EXPECT_TRUE(Protocol::encode(writer, message));
    return writer.payload();
}

// Decodes `payload` as `M` and encodes it again: the bytes must come back.
template <typename M>
void expectRoundTrip(const std::vector<std::uint8_t>& payload) {
    M decoded;
    Wire::Reader reader(payload, 5);
    ASSERT_TRUE(Protocol::decode(reader, decoded));
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(encoded(decoded), payload);
}

// Round-trips a payload through the struct of its identifier; false when no
// struct has it.
bool roundTripAny(const std::vector<std::uint8_t>& payload) {
    std::uint32_t id = 0;
    Wire::Reader(payload).u32(id);
    bool found = false;
    std::apply(
        [&](auto... m) {
            ((found = found || (decltype(m)::ID == id && (expectRoundTrip<decltype(m)>(payload), true))), ...);
        },
        Catalogue());
    return found;
}

}  // namespace

TEST_F(ObjectModelTest, EveryMessageRoundTripsThroughTheSharedDefinitionAndServerFramesEncodeBackToTheirBytes) {
    // Every identifier of the catalogue has its struct, and each filled struct
    // comes back from its bytes.
    std::size_t catalogued = 0;
    for (std::uint32_t id = 0x01000000; id <= 0x01000104; ++id) {
        if (!Dbg::getMessageName(id)) continue;
        ++catalogued;
        std::uint32_t found = 0;
        std::apply([&](auto... m) { ((found += decltype(m)::ID == id), ...); }, Catalogue());
        EXPECT_EQ(found, 1u) << Dbg::getMessageName(id);
    }
    EXPECT_EQ(catalogued, std::tuple_size<Catalogue>::value);
    std::apply(
        [&](auto... m) {
            (([&](auto message) {
                 Filler filler;
                 ASSERT_TRUE(Protocol::decode(filler, message));
                 expectRoundTrip<decltype(message)>(encoded(message));
             }(m)),
             ...);
        },
        Catalogue());
    // A filled GetVariableAnswer holds what was put in, in wire order.
    Msg::GetVariableAnswer answer{7, 8, 9, Dbg::AnswerCode::Ok, "", Value{NuraClient::Tag::Int32, {0, 0, 0, 5}}};
    EXPECT_EQ(encoded(answer), (std::vector<std::uint8_t>{7, 1, 0, 0,  0x11, 7, 0, 0, 0,   7, 7, 0, 0, 0, 8, 7, 0, 0, 0,
                                                          9, 5, 0, 11, 0,    0, 0, 0, 133, 0, 0, 0, 5, 3, 0, 0, 0, 5}));

    // A live server's frames: the requests are encoded through the definition
    // too, so its answers show that it read them.
    ASSERT_TRUE(module->registerBreakpointType("Think"));
    Dbg::ObjectType* type = module->createObjectGroup("World")->createObjectType("Agent");
    ASSERT_TRUE(type->registerVariableType(NURA::Common::Network::Message::STREAM_TYPE_INT32, "hp", false));
    ASSERT_TRUE(type->registerVariableType(NURA::Common::Network::Message::STREAM_TYPE_FLOAT32, "unbound", false));
    NURA::Common::Container::List<BasicString<char>> stored;
    stored.push_back("hp");
    stored.push_back("unbound");
    Dbg::BreakpointInstance* think = type->registerBreakpointInstance("Think", "think", &stored);
    ASSERT_NE(think, nullptr);
    int hp = 42, ghostHp = 7;
    float weight = 1.5f;
    Dbg::ObjectInstance* orc = type->createObjectInstance("orc");
    ASSERT_TRUE(orc->registerVariable("hp", &hp));
    ASSERT_TRUE(orc->registerVariable("unbound", &weight));
    orc->attach();
    // Never attached, its "unbound" never registered: its records end early.
    Dbg::ObjectInstance* ghost = type->createObjectInstance("ghost");
    ASSERT_TRUE(ghost->registerVariable("hp", &ghostHp));
    type->attach();
    module->attach();
    WireClient client;
    ASSERT_TRUE(connect(client));
    std::vector<std::vector<std::uint8_t>> frames;
    auto exchange = [&](const Wire::Writer& request, int answers) {
        ASSERT_TRUE(client.sendFrame(request.payload()));
        for (int i = 0; i < answers; ++i) {
            frames.emplace_back();
            ASSERT_EQ(client.receiveFrame(frames.back()), WireClient::Receive::Frame);
        }
    };
    exchange(Wire::requestOf(Msg::IdentityReply{"pc", "dev", Dbg::ProtocolVersion}), 1);
    exchange(Wire::requestOf(Msg::ModuleConnect{"world", 1, false}), 3);  // answer, group, instance
    const std::uint32_t m = module->getModuleID(), i = orc->getID();
    exchange(Wire::requestOf(Msg::Describe{m}), 1);
    exchange(Wire::requestOf(Msg::GetVariable{m, i, 0}), 1);
    exchange(Wire::requestOf(Msg::SetVariable{m, i, 0, Value{NuraClient::Tag::Int32, {0, 0, 0, 9}}}), 1);
    exchange(Wire::requestOf(Msg::SetBreakpoint{m, think->getID(), true}), 1);
    exchange(Wire::requestOf(Msg::SetBreakpoint{m, think->getID(), false}), 1);
    think->enterBreakpoint(orc);  // recorded, no stop
    think->enterBreakpoint(ghost);
    exchange(Wire::requestOf(Msg::GetHistory{m, i}), 1);
    exchange(Wire::requestOf(Msg::GetHistory{m, ghost->getID()}), 1);
    EXPECT_EQ(hp, 9);
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.size() > 4 ? frame[4] : 0);  // the identifier's low byte
        EXPECT_TRUE(roundTripAny(frame));
    }
    Msg::GetHistoryAnswer history;
    Wire::Reader reader(frames.back(), 5);
    ASSERT_TRUE(Protocol::decode(reader, history));
    ASSERT_EQ(history.records.size(), 1u);
    EXPECT_EQ(history.records[0].declared, 2u);
    ASSERT_EQ(history.records[0].values.size(), 1u);
    EXPECT_EQ(history.records[0].values[0].value.bytes, (std::vector<std::uint8_t>{0, 0, 0, 7}));
    EXPECT_EQ(frames.size(), 11u);
}
