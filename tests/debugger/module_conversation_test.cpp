// ModuleConnect, ModuleDisconnect, the takeover and ModuleDestroyed as clients
// see them, with the answers' items and texts.
#include "debugger_test_util.h"

#include <vector>
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/server/serveraccess.h"

using namespace debuggertest;
using NURA::Common::BasicString;

namespace {

// Adds nothing to RunningServerTest; every test below uses its server and its connect and identify
// helpers on fresh WireClients.
class ModuleConversationTest : public RunningServerTest {};

// The decoded items of a ModuleConnect answer. The defaults make a short answer visible: result
// 0xFF is not the 0 that leads on to the success items, and moduleID 0xFFFFFFFF matches no
// identifier a test expects.
struct ConnectAnswer {
    // typeCount is the count as sent on the wire, while types holds only the pairs that were
    // actually read, so the two differ when the answer is cut short.
    unsigned int id = 0, version = 0, moduleID = 0xFFFFFFFF, typeCount = 0;
    BasicString<char> name, text;
    unsigned char result = 0xFF;
    std::vector<std::pair<std::string, unsigned int>> types;
    bool complete = false;  // every item read and nothing left over
};

// Reads one frame in wire order: id, name, version, result, text. When result is 0, the module
// identifier, a count and that many (name, identifier) pairs follow. Any failed read returns what
// was read so far, with complete still false.
ConnectAnswer readConnectAnswer(WireClient& client) {
    ConnectAnswer a;
    Bytes payload;
    // A timeout or a closed connection gives back the default answer, so callers fail on complete
    // or on result 0xFF.
    if (client.receiveFrame(payload) != WireClient::Receive::Frame) return a;
    nuratest::PayloadReader p(payload);
    auto& r = p.reader();
    if (!r.read(a.id) || !r.read(a.name) || !r.read(a.version) || !r.read(a.result) || !r.read(a.text)) return a;
    // Only a successful answer carries the module identifier and its breakpoint types. A refusal
    // ends after its text, and any bytes after that make complete false.
    if (a.result == 0) {
        if (!r.read(a.moduleID) || !r.read(a.typeCount)) return a;
        // The loop trusts the count from the wire. If the count is larger than the pairs sent, the
        // loop stops at the first failed read instead of running past the payload.
        for (unsigned int i = 0; i < a.typeCount; ++i) {
            BasicString<char> type;
            unsigned int typeID = 0;
            if (!r.read(type) || !r.read(typeID)) return a;
            a.types.emplace_back(type.str(), typeID);
        }
    }
    // Set only after every expected item was read. It also needs the reader to be finished, so a
    // well-formed answer with trailing bytes still fails.
    a.complete = r.isFinished();
    return a;
}

// Unlike a connect answer, a disconnect answer has a fixed layout with no items that depend on the
// result.
struct DisconnectAnswer {
    unsigned int id = 0, moduleID = 0;
    unsigned char result = 0xFF;
    BasicString<char> text;
    bool complete = false;
};

DisconnectAnswer readDisconnectAnswer(WireClient& client) {
    DisconnectAnswer a;
    Bytes payload;
    if (client.receiveFrame(payload) != WireClient::Receive::Frame) return a;
    nuratest::PayloadReader p(payload);
    auto& r = p.reader();
    // The && chain stops at the first failed read. The remaining fields keep their defaults and
    // complete stays false.
    a.complete = r.read(a.id) && r.read(a.moduleID) && r.read(a.result) && r.read(a.text) && r.isFinished();
    return a;
}

}  // namespace

// Walks through each connect result in turn: unknown name, known but unattached, success, a repeat
// by the holder, a second client without force, and a forced takeover.
TEST_F(ModuleConversationTest, ConnectResultsZeroToThreeAndTheTakeover) {
    Dbg::Module* module = server->createModule("ai", 2, 4);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(module->registerBreakpointType("think"), nullptr);
    ASSERT_NE(module->registerBreakpointType("move"), nullptr);
    WireClient ann, ben;
    ASSERT_TRUE(connect(ann));
    ASSERT_TRUE(connect(ben));
    ASSERT_TRUE(identify(ann, "pc-a", "ann"));
    ASSERT_TRUE(identify(ben, "pc-b", "ben"));

    ASSERT_TRUE(ann.sendFrame(moduleConnect("nothing", 2, false)));
    ConnectAnswer a = readConnectAnswer(ann);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.id, 0x01000004u);
    EXPECT_EQ(a.result, wireCode(Dbg::AnswerCode::UnknownModule));
    EXPECT_EQ(a.text.str(), "Client (pc-a, ann) tried to connect to unknown module: nothing, version: 2");

    // The name and version match a created module. It still counts as UnknownModule until
    // module->attach(); only the text tells the two cases apart.
    ASSERT_TRUE(ann.sendFrame(moduleConnect("ai", 2, false)));
    a = readConnectAnswer(ann);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.result, wireCode(Dbg::AnswerCode::UnknownModule));
    EXPECT_EQ(a.text.str(),
              "Client (pc-a, ann) tried to connect to known module ( ai, version: 2 ) that isn't attached");

    module->attach();
    ASSERT_TRUE(ann.sendFrame(moduleConnect("ai", 2, false)));
    a = readConnectAnswer(ann);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.name.str(), "ai");
    EXPECT_EQ(a.version, 2u);
    EXPECT_EQ(a.result, wireCode(Dbg::AnswerCode::Ok));
    EXPECT_EQ(a.text.str(), "");
    EXPECT_EQ(a.moduleID, module->getModuleID());
    // Breakpoint types come back in registration order, with identifiers 0 and 1.
    EXPECT_EQ(a.types, (std::vector<std::pair<std::string, unsigned int>>{{"think", 0}, {"move", 1}}));
    // Client slot 0 is ann's, as ann connected first.
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), Dbg::Detail::ServerAccess::getClientInfo(*server, 0));

    // Both refusals share this text. Only the result code tells the holder's repeat
    // (AlreadyAttached) from another client's attempt (NotAttached), and neither attempt moves the
    // module.
    const std::string again = "tried to connect to module: ai, version: 2) for second time (is already connected)";
    ASSERT_TRUE(ann.sendFrame(moduleConnect("ai", 2, false)));
    a = readConnectAnswer(ann);
    EXPECT_EQ(a.result, wireCode(Dbg::AnswerCode::AlreadyAttached));
    EXPECT_EQ(a.text.str(), "Client (pc-a, ann) " + again);

    ASSERT_TRUE(ben.sendFrame(moduleConnect("ai", 2, false)));
    a = readConnectAnswer(ben);
    EXPECT_EQ(a.result, wireCode(Dbg::AnswerCode::NotAttached));
    EXPECT_EQ(a.text.str(), "Client (pc-b, ben) " + again);
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), Dbg::Detail::ServerAccess::getClientInfo(*server, 0));

    // With the force flag set, ben takes the module: its client becomes slot 1, and ann receives
    // an unrequested notice naming ben's computer and user.
    ASSERT_TRUE(ben.sendFrame(moduleConnect("ai", 2, true)));
    a = readConnectAnswer(ben);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.result, wireCode(Dbg::AnswerCode::Ok));
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), Dbg::Detail::ServerAccess::getClientInfo(*server, 1));
    Bytes notice;
    ASSERT_EQ(ann.receiveFrame(notice), WireClient::Receive::Frame);
    nuratest::PayloadReader taken(notice);
    // moduleID starts at 99 so that a read which never fills it cannot match the expected
    // identifier by chance.
    unsigned int id = 0, moduleID = 99;
    BasicString<char> computer, user;
    ASSERT_TRUE(taken.reader().read(id) && taken.reader().read(moduleID) && taken.reader().read(computer) &&
                taken.reader().read(user));
    EXPECT_EQ(id, 0x01000002u);
    EXPECT_EQ(moduleID, module->getModuleID());
    EXPECT_EQ(computer.str(), "pc-b");
    EXPECT_EQ(user.str(), "ben");
}

TEST_F(ModuleConversationTest, AnEmptyModuleAnswersWithItsIdentifierAndCountZero) {
    server->createModule("first", 1, 1)->attach();
    Dbg::Module* module = server->createModule("second", 1, 1);
    module->attach();
    WireClient client;
    ASSERT_TRUE(connect(client));
    // An unidentified connection may attach already: its texts name it with empty
    // computer and user.
    ASSERT_TRUE(client.sendFrame(moduleConnect("second", 1, false)));
    const ConnectAnswer a = readConnectAnswer(client);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.result, wireCode(Dbg::AnswerCode::Ok));
    // The second module created here gets identifier 1, because "first" was created before it.
    EXPECT_EQ(a.moduleID, 1u);
    EXPECT_EQ(a.typeCount, 0u);
}

TEST_F(ModuleConversationTest, DisconnectResultsAndTexts) {
    nuratest::LogRecorder log;
    Dbg::Module* module = server->createModule("ai", 1, 1);
    module->attach();
    WireClient ann, ben;
    ASSERT_TRUE(connect(ann));
    ASSERT_TRUE(connect(ben));
    ASSERT_TRUE(identify(ann, "pc-a", "ann"));
    ASSERT_TRUE(identify(ben, "pc-b", "ben"));
    ASSERT_TRUE(ann.sendFrame(moduleConnect("ai", 1, false)));
    ASSERT_EQ(readConnectAnswer(ann).result, wireCode(Dbg::AnswerCode::Ok));

    // An identifier no module has is echoed back in the answer and also logged by the server.
    ASSERT_TRUE(ben.sendFrame(moduleDisconnect(9)));
    DisconnectAnswer d = readDisconnectAnswer(ben);
    ASSERT_TRUE(d.complete);
    EXPECT_EQ(d.id, 0x01000006u);
    EXPECT_EQ(d.moduleID, 9u);
    EXPECT_EQ(d.result, wireCode(Dbg::AnswerCode::UnknownModule));
    EXPECT_EQ(d.text.str(), "Client (pc-b, ben) tried to disconnect from module: 9 that isn't known");
    EXPECT_TRUE(log.contains("Tried to get unknown module via moduleID: 9"));

    // The module exists but ann holds it, so ben is refused and ann stays attached.
    ASSERT_TRUE(ben.sendFrame(moduleDisconnect(0)));
    d = readDisconnectAnswer(ben);
    EXPECT_EQ(d.result, wireCode(Dbg::AnswerCode::NotAttached));
    EXPECT_EQ(d.text.str(),
              "Client (pc-b, ben) tried to disconnect from module: ai that isn't connected to this Client");
    EXPECT_NE(Dbg::Detail::ModuleAccess::getClient(*module), nullptr);

    // Only the holder's disconnect succeeds, with an empty text, and it leaves the module with no
    // client.
    ASSERT_TRUE(ann.sendFrame(moduleDisconnect(0)));
    d = readDisconnectAnswer(ann);
    ASSERT_TRUE(d.complete);
    EXPECT_EQ(d.result, wireCode(Dbg::AnswerCode::Ok));
    EXPECT_EQ(d.text.str(), "");
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), nullptr);
    // Free again: the other client attaches without force.
    ASSERT_TRUE(ben.sendFrame(moduleConnect("ai", 1, false)));
    EXPECT_EQ(readConnectAnswer(ben).result, wireCode(Dbg::AnswerCode::Ok));
}

TEST_F(ModuleConversationTest, TheAttachedClientHearsOfTheDestructionAndAClosedClientIsDetached) {
    Dbg::Module* doomed = server->createModule("doomed", 1, 1);
    Dbg::Module* kept = server->createModule("kept", 1, 1);
    doomed->attach();
    kept->attach();
    WireClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.sendFrame(moduleConnect("doomed", 1, false)));
    ASSERT_EQ(readConnectAnswer(client).result, wireCode(Dbg::AnswerCode::Ok));
    ASSERT_TRUE(client.sendFrame(moduleConnect("kept", 1, false)));
    ASSERT_EQ(readConnectAnswer(client).result, wireCode(Dbg::AnswerCode::Ok));

    // The identifier is taken before destroyModule, because the notice is compared against it
    // after the module is gone.
    const unsigned int id = doomed->getModuleID();
    ASSERT_TRUE(server->destroyModule(doomed));
    Bytes notice;
    ASSERT_EQ(client.receiveFrame(notice), WireClient::Receive::Frame);
    // The whole payload is compared, so the notice must hold exactly its message identifier and
    // the module identifier.
    EXPECT_EQ(notice, nuratest::buildPayload([&](MessageBuilder& b) {
                  b.write(0x01000022u);
                  b.write(id);
              }));

    // Closing the connection removes the client and also detaches the module that survived.
    client.close();
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*kept), nullptr);
}

// Malformed requests get no answer at all, yet the connection stays usable for later requests.
TEST_F(ModuleConversationTest, RequestsThatDoNotReadAreDroppedWithoutAnswer) {
    server->createModule("ai", 1, 1)->attach();
    WireClient client;
    ASSERT_TRUE(connect(client));
    // The force flag is missing; then a wrong tag for the version.
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([](MessageBuilder& b) {
        b.write(0x01000003u);
        b.write("ai");
        b.write(1u);
    })));
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([](MessageBuilder& b) {
        b.write(0x01000003u);
        b.write("ai");
        b.write(1.0f);
        b.write(false);
    })));
    // A request that is only its identifier, with none of the items that follow it.
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([](MessageBuilder& b) { b.write(0x01000005u); })));
    Bytes answer;
    // Going 100 ms without a frame counts as no answer to any of the three requests.
    EXPECT_EQ(client.receiveFrame(answer, 100), WireClient::Receive::Timeout);
    // Identification still succeeds, which shows the server kept the connection open and still in
    // step with the frames.
    ASSERT_TRUE(identify(client, "pc", "me"));
}
