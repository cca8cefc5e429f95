// The server as a client sees it: handshake, client identifiers, frames in
// pieces, empty and oversize frames, clients that stop reading or vanish.
#include "debugger_test_util.h"

#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/dispatcher.h>

#include "support/rawsockets.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

using namespace debuggertest;
using NURA::Common::BasicString;

namespace {

// Adds nothing to the running-server fixture; the name only groups these tests.
class ConnectionTest : public RunningServerTest {};

}  // namespace

TEST_F(ConnectionTest, HandshakeRefusesVersion3AndAcceptsVersion4) {
    nuratest::LogRecorder log;
    WireClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.sendFrame(identityReply("pc", "bob", 3)));
    Bytes answer;
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    // The refusal is read item by item: identifier, answer code, text, and then the payload must
    // be used up.
    nuratest::PayloadReader refused(answer);
    unsigned int id = 0;
    unsigned char flag = 0;
    BasicString<char> text;
    ASSERT_TRUE(refused.reader().read(id));
    ASSERT_TRUE(refused.reader().read(flag));
    ASSERT_TRUE(refused.reader().read(text));
    EXPECT_TRUE(refused.reader().isFinished());
    EXPECT_EQ(id, 0x0100000Fu);
    EXPECT_EQ(flag, wireCode(Dbg::AnswerCode::Refused));
    EXPECT_EQ(text.str(),
              "Client ( PCName: pc, user: bob, protocolVersion: 3 ) used wrong protocolNumber. Server "
              "used (4)");
    // A refused client is not logged as connected, and its slot 0 record keeps an empty name.
    EXPECT_FALSE(log.contains("Connected client (name: pc, user: bob)"));
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientInfo(*server, 0)->name.str(), "");

    // Still connected: the client may try again with the right version.
    ASSERT_TRUE(identify(client, "pc", "bob"));
    EXPECT_TRUE(log.contains("Connected client (name: pc, user: bob)"));
    Dbg::ClientInfo* info = Dbg::Detail::ServerAccess::getClientInfo(*server, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name.str(), "pc");
    EXPECT_EQ(info->user.str(), "bob");
}

// After the client in slot 0 leaves, the next client to identify takes slot 0 again rather than
// slot 2.
TEST_F(ConnectionTest, ClientIdentifiersAreSlotsAndTheLastFreedComesBackFirst) {
    nuratest::LogRecorder log;
    WireClient a, b, c;
    ASSERT_TRUE(connect(a));
    ASSERT_TRUE(connect(b));
    ASSERT_TRUE(identify(a, "pc-a", "ann"));
    ASSERT_TRUE(identify(b, "pc-b", "ben"));
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientInfo(*server, 0)->user.str(), "ann");
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientInfo(*server, 1)->user.str(), "ben");

    a.close();
    // Waiting for the count to drop ensures slot 0 is freed before c connects.
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 1; }));
    EXPECT_TRUE(log.contains("Disconnecting client (name: pc-a, user: ann)"));
    ASSERT_TRUE(connect(c));
    ASSERT_TRUE(identify(c, "pc-c", "cid"));
    ASSERT_NE(Dbg::Detail::ServerAccess::getClientInfo(*server, 0), nullptr);
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientInfo(*server, 0)->user.str(), "cid");
}

TEST_F(ConnectionTest, AFrameSplitAtEveryByteIsCollected) {
    WireClient client;
    ASSERT_TRUE(connect(client));
    const Bytes request = identityReply("host", "user", 4);
    // The frame is the payload plus a 4-byte length prefix, so splits from 1 to frameLength-1
    // cover cuts inside the prefix as well as inside the payload.
    const std::size_t frameLength = request.size() + 4;
    for (std::size_t split = 1; split < frameLength; ++split) {
        ASSERT_TRUE(client.sendFrameSplit(request, split, 2)) << split;
        Bytes answer;
        ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame) << split;
        // Each split must still yield the 12-byte accepting answer that identify checks for.
        EXPECT_EQ(answer.size(), 12u) << split;
    }
    // And byte by byte, then two frames in one send.
    ASSERT_TRUE(client.sendFramePieces(request, 1, 0));
    // Two whole frames joined into one send test that the server splits a single read into
    // separate frames.
    Bytes both = WireClient::frame(request), answer;
    const Bytes second = WireClient::frame(identityReply("x", "y", 3));
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(client.sendRaw(both));
    // Three answers follow: one for the byte-by-byte frame, one for the version-4 frame of the
    // pair, then the refusal for the version-3 frame.
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    EXPECT_EQ(answer[6], 1);  // the refusal of version 3
}

TEST_F(ConnectionTest, EmptyFramesAndUnknownMessagesAreDroppedAndTheConnectionStays) {
    WireClient client;
    ASSERT_TRUE(connect(client));
    // A length prefix of zero is an empty frame; it, a message of only an identifier and a
    // malformed payload must all leave the connection open.
    ASSERT_TRUE(client.sendRaw(Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([](MessageBuilder& b) { b.write(0x0100002Cu); })));
    ASSERT_TRUE(client.sendFrame(Bytes{0xFF, 0x01}));  // no identifier item at all
    // Identifying afterwards proves the same connection is still served, and the count shows no
    // second record appeared.
    ASSERT_TRUE(identify(client, "pc", "me"));
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientCount(*server), 1u);
}

TEST_F(ConnectionTest, AFrameOverTheLimitEndsOnlyThatConnection) {
    nuratest::LogRecorder log;
    // The limit applies to the announced payload length: 1024 is accepted, 1025 ends the
    // connection.
    server->setMaxFrameLength(1024);
    WireClient greedy, other;
    ASSERT_TRUE(connect(greedy));
    ASSERT_TRUE(connect(other));
    ASSERT_TRUE(identify(greedy, "pc", "greedy"));
    // A frame of exactly the limit is fine.
    ASSERT_TRUE(greedy.sendFrame(Bytes(1024, 0)));
    // The prefix is read big-endian here: 0x00000401 announces 1025 bytes, one over the limit,
    // matching the logged number.
    ASSERT_TRUE(greedy.sendRaw(Bytes{0x00, 0x00, 0x04, 0x01}));
    EXPECT_TRUE(greedy.waitClosed());
    EXPECT_TRUE(log.contains(
        "Client (pc, greedy) announced a frame of 1025 bytes, more than the limit of 1024 bytes; disconnecting it"));
    // The other client on the same server is untouched by greedy's disconnect.
    ASSERT_TRUE(identify(other, "pc", "other"));

    // The default limit refuses a 4 GiB announcement without reserving anything.
    server->setMaxFrameLength(Dbg::Server::DEFAULT_MAX_FRAME_LENGTH);
    // Snapshot before the announcement so any allocation for it would show up as growth.
    const unsigned long long before = memory().bytesInUse();
    ASSERT_TRUE(other.sendRaw(Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(other.waitClosed());
    // Growth under 1 MiB shows the 4 GiB length was rejected before a buffer of that size was
    // reserved.
    EXPECT_LT(memory().bytesInUse(), before + 1024 * 1024);
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
}

TEST_F(ConnectionTest, AClientThatStopsReadingIsDisconnectedOnceItsQueuePassesTheLimit) {
    nuratest::LogRecorder log;
    // A 4 MiB queue limit with 1 MiB messages means a few unread messages past what the kernel
    // buffers take should end the client.
    server->setMaxQueuedBytes(4u * 1024 * 1024);
    Dbg::Module* module = server->createModule("m", 1, 1);
    module->attach();
    WireClient sleeper;
    ASSERT_TRUE(connect(sleeper));
    ASSERT_TRUE(identify(sleeper, "pc", "sleeper"));
    ASSERT_TRUE(sleeper.sendFrame(moduleConnect("m", 1, false)));
    Bytes answer;
    ASSERT_EQ(sleeper.receiveFrame(answer), WireClient::Receive::Frame);
    // The module's client being slot 0's record confirms the sleeper is attached before the flood
    // starts.
    ASSERT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), Dbg::Detail::ServerAccess::getClientInfo(*server, 0));

    // The host sends 1 MiB messages; the client reads none of them. The kernel's
    // buffers take a few, then the queue grows until the limit ends the client.
    const std::vector<char> block(1024 * 1024, 'x');
    int sent = 0;
    // Stops at 64 messages or at the first send the module refuses; the test expects the refusal
    // to come first.
    for (; sent < 64; ++sent) {
        NURA::Common::Memory::MemoryStream* payload =
            new (NURA::Common::Library::getDebugAlloc()) NURA::Common::Memory::MemoryStream("stream", 65536);
        payload->write(block.data(), block.size());
        if (!Dbg::Detail::ModuleAccess::sendToClient(*module, payload)) break;
        // The short pause gives the server thread turns to write what it can and let its queue
        // grow.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(sent, 64);
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
    EXPECT_TRUE(log.contains("Client (pc, sleeper) doesn't read its messages: ", true));
    // Dropping the client also clears the module's link to it.
    EXPECT_EQ(Dbg::Detail::ModuleAccess::getClient(*module), nullptr);

    WireClient next;
    // A fresh client is served normally after the disconnect.
    ASSERT_TRUE(connect(next));
    ASSERT_TRUE(identify(next, "pc", "next"));
}

TEST_F(ConnectionTest, APeerThatResetsItsConnectionLeavesTheServerRunning) {
    for (int round = 0; round < 3; ++round) {
        WireClient client;
        ASSERT_TRUE(connect(client));
        // Half a frame, then a reset (linger 0) instead of an orderly close.
        ASSERT_TRUE(client.sendRaw(Bytes{0x00, 0x00, 0x01, 0x00, 0x07}));
        ASSERT_TRUE(nuratest::raw::setHardClose(client.handle()));
        client.close();
        // Each round waits for the record to disappear, so the next round starts from zero
        // clients.
        ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
    }
    WireClient survivor;
    ASSERT_TRUE(connect(survivor));
    ASSERT_TRUE(identify(survivor, "pc", "alive"));
}

TEST_F(ConnectionTest, ManyClientsAreServedAtOnce) {
    // More clients than a select set of the old kind could hold, all answered.
    constexpr int Clients = 100;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.emplace_back(new WireClient());
        ASSERT_TRUE(clients.back()->connect(port)) << i;
    }
    // All 100 records must exist before any identity reply is sent, so every answer comes from a
    // client the server already holds.
    ASSERT_TRUE(eventually(
        [&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == static_cast<std::size_t>(Clients); }));
    for (auto& client : clients) ASSERT_TRUE(client->sendFrame(identityReply("pc", "many", 4)));
    for (int i = 0; i < Clients; ++i) {
        Bytes answer;
        ASSERT_EQ(clients[i]->receiveFrame(answer), WireClient::Receive::Frame) << i;
        // Each of the 100 clients gets the 12-byte accepting answer.
        EXPECT_EQ(answer.size(), 12u);
    }
    // Slots run from 0 to 99, so the last one must be filled.
    EXPECT_NE(Dbg::Detail::ServerAccess::getClientInfo(*server, Clients - 1), nullptr);
}

namespace {

// A host's own handler: counts its messages and remembers the last value.
class CountingHandler : public NURA::Common::Network::Message::MessageHandler {
public:
    // Registered for identifier 0x01000040; the counter is shared with the test and read there.
    explicit CountingHandler(std::atomic<int>& count) : MessageHandler(0x01000040u), m_count(count) {}
    // Accepts only a UINT32 equal to the sender's client id plus 7; a missing or different value
    // returns false without counting.
    bool handle(NURA::Common::Network::Message::MessageReader& reader, std::uint32_t clientID) override {
        unsigned int value = 0;
        if (!reader.read(value) || value != clientID + 7) return false;
        ++m_count;
        return true;
    }

private:
    std::atomic<int>& m_count;
};

}  // namespace

TEST_F(ConnectionTest, HostHandlersJoinTheRunningServer) {
    std::atomic<int> count{0};
    // A null handler is refused, as is a second handler for an identifier already registered.
    EXPECT_FALSE(server->registerMessageHandler(nullptr));
    auto* handler = new (server->getAllocator()) CountingHandler(count);
    ASSERT_TRUE(server->registerMessageHandler(handler));
    auto* second = new (server->getAllocator()) CountingHandler(count);
    EXPECT_FALSE(server->registerMessageHandler(second));  // the identifier is taken: still ours
    // Only the refused handlers are deleted by the test.
    delete second;
    // The server's own identifiers are taken too.
    struct Reply : public NURA::Common::Network::Message::MessageHandler {
        // Uses an identifier the server handles itself, so registration must fail.
        Reply() : MessageHandler(0x0100000Eu) {}
        bool handle(NURA::Common::Network::Message::MessageReader&, std::uint32_t) override { return true; }
    };
    auto* reply = new (server->getAllocator()) Reply();
    EXPECT_FALSE(server->registerMessageHandler(reply));
    delete reply;

    WireClient client;
    ASSERT_TRUE(connect(client));
    // The first connected client has id 0, so the value 7 passes the handler's check.
    const Bytes message = nuratest::buildPayload([](MessageBuilder& b) {
        b.write(0x01000040u);
        b.write(7u);  // client 0 + 7
    });
    ASSERT_TRUE(client.sendFrame(message));
    ASSERT_TRUE(client.sendFrame(message));
    // Both frames reach the handler, so the count reaches 2 once the server thread has dispatched
    // them.
    ASSERT_TRUE(eventually([&] { return count.load() == 2; }));
}
