// Host threads and the server thread at the same time: sends and module
// registrations from host threads while clients are served, and a host thread
// held at the gate when the server stops.
#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/server/serveraccess.h"
#include "debugger_test_util.h"
#include "support/threadstate.h"

#include <nura/common/io/memorystream.h>
#include <nura/common/threading/spinlock.h>

#include <atomic>

using namespace debuggertest;

namespace {

// Fixture over the running server that adds one helper for tests needing a module with an attached
// client.
class ConcurrencyTest : public RunningServerTest {
protected:
    // An attached module "shared" and a client identified as `user` and attached to it.
    Dbg::Module* attachShared(WireClient& client, const char* user) {
        Dbg::Module* shared = server->createModule("shared", 1, 4);
        shared->attach();
        Bytes answer;
        // The chain stops at the first failed step, so a failed connect, identification or module
        // answer yields nullptr and the caller's ASSERT_NE ends the test.
        const bool attached = connect(client) && identify(client, "pc", user) &&
                              client.sendFrame(moduleConnect("shared", 1, false)) &&
                              client.receiveFrame(answer) == WireClient::Receive::Frame;
        return attached ? shared : nullptr;
    }
};

// Reads only the leading UINT32 of a payload; if that read fails the result stays 0, which matches
// none of the identifiers the tests compare against.
unsigned int messageID(const Bytes& payload) {
    nuratest::PayloadReader p(payload);
    unsigned int id = 0;
    p.reader().read(id);
    return id;
}

}  // namespace

TEST_F(ConcurrencyTest, HostThreadsSendAndRegisterWhileTheServerThreadDispatches) {
    constexpr int Requests = 150, HostMessages = 150, Registrations = 60;
    WireClient client;
    Dbg::Module* shared = attachShared(client, "stress");
    ASSERT_NE(shared, nullptr);

    // Counts only the messages sendToClient accepted, so the drain loop below waits for exactly
    // those and not for any the server refused.
    std::atomic<int> delivered{0};
    // Builds each payload with the server's allocator and numbers it with i, so the reader can
    // check that one sender's order survives.
    std::thread sender([&] {
        for (int i = 0; i < HostMessages; ++i) {
            NURA::Common::Memory::MemoryStream* payload =
                new (server->getAllocator()) NURA::Common::Memory::MemoryStream("stream", 256);
            MessageBuilder builder(payload, true);
            builder.write(0x01000000u);  // shaped like a stop notice
            builder.write(static_cast<unsigned int>(i));
            if (Dbg::Detail::ModuleAccess::sendToClient(*shared, payload)) ++delivered;
        }
    });
    // Each round creates, fills, attaches, looks up and destroys a module while the server thread
    // is dispatching, so the module table is changed from a host thread under load; a failed
    // create skips the round.
    std::thread registrar([&] {
        for (int i = 0; i < Registrations; ++i) {
            const std::string name = "tmp" + std::to_string(i);
            Dbg::Module* module = server->createModule(name.c_str(), 1, 1);
            if (!module) continue;
            module->registerBreakpointType("b");
            module->attach();
            Dbg::Module* found = nullptr;
            server->getModule(found, name.c_str(), 1);
            server->destroyModule(module);
        }
    });
    // Writes on the same socket the main thread reads later; each version-4 identity reply should
    // produce one answer with the identifier 0x0100000F.
    std::thread requester([&] {
        for (int i = 0; i < Requests; ++i) client.sendFrame(identityReply("pc", "stress", 4));
    });
    // All three threads finish before any frame is read, so every answer and notice is already
    // sent or queued when draining starts.
    requester.join();
    sender.join();
    registrar.join();

    int answers = 0, notices = 0, last = -1;
    bool ordered = true;
    // Runs until both counts are met; each receive waits at most 5000 ms, and a timeout reports
    // how far the counts got. Example: 150 answers and 150 delivered notices need 300 frames.
    while (answers < Requests || notices < delivered.load()) {
        Bytes payload;
        ASSERT_EQ(client.receiveFrame(payload, 5000), WireClient::Receive::Frame)
            << answers << " answers, " << notices << " notices";
        // Frames with the identity-answer identifier are answers; every other frame is treated as
        // a notice and must carry a number after its identifier.
        if (messageID(payload) == 0x0100000Fu) {
            ++answers;
        } else {
            nuratest::PayloadReader p(payload);
            unsigned int id = 0, number = 0;
            ASSERT_TRUE(p.reader().read(id) && p.reader().read(number));
            // One sender's messages arrive in the order it sent them.
            ordered = ordered && static_cast<int>(number) > last;
            last = static_cast<int>(number);
            ++notices;
        }
    }
    // All 150 host messages must have been accepted, not merely those that arrived.
    EXPECT_EQ(delivered.load(), HostMessages);
    EXPECT_TRUE(ordered);
    Dbg::Module* found = nullptr;
    // Every registrar round destroyed its module, so the first one can no longer be found.
    EXPECT_FALSE(server->getModule(found, "tmp0", 1));
}

TEST_F(ConcurrencyTest, AHostThreadHeldAtTheGateIsReleasedWhenTheServerStops) {
    Dbg::MutexGate& gate = Dbg::Detail::ServerAccess::getBreakControl(*server).getGate();
    // Waiting for the gate to be active first makes the host thread actually block in enterPublic
    // instead of passing an inactive gate.
    ASSERT_TRUE(eventually([&] { return gate.isActivated(); }));
    std::atomic<bool> released{false};
    std::atomic<pid_t> hostThread{0};
    std::thread host([&] {
        // The thread id lets waitUntilSleeping check that the host is asleep in the gate, not
        // still on its way to it.
        hostThread = nuratest::currentThreadId();
        gate.enterPublic();
        released = true;
    });
    // One waiter proves the host reached the gate; the sleep check then shows it is held, and
    // released must still be false.
    ASSERT_TRUE(eventually([&] { return gate.getWaitingCount() == 1u; }));
    EXPECT_TRUE(nuratest::waitUntilSleeping(hostThread, [&] { return released.load(); }));
    EXPECT_FALSE(released.load());
    // Stopping the server must open the gate; otherwise released never turns true and join would
    // hang.
    ASSERT_TRUE(Dbg::Server::exitAsync());
    ASSERT_TRUE(eventually([&] { return released.load(); }));
    host.join();
}

TEST_F(ConcurrencyTest, ClientsComingAndGoingWhileTheHostStops) {
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    // Up to 200 short-lived clients connect and send one identity reply each; every client goes
    // out of scope at the end of its round.
    std::thread churn([&] {
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            WireClient client;
            if (client.connect(port) && client.sendFrame(identityReply("pc", "churn", 4))) ++connected;
        }
    });
    // The stop comes while clients come and go.
    EXPECT_TRUE(eventually([&] { return connected.load() >= 3; }));
    // The stop is requested before churn is told to end, so connections keep arriving during the
    // shutdown.
    ASSERT_TRUE(Dbg::Server::exitAsync());
    stop = true;
    churn.join();
    // After the stop and the end of churn, no client record may remain, whatever point each
    // connection had reached.
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientCount(*server), 0u);
}

TEST_F(ConcurrencyTest, AHostThreadsMessageReachesTheClientBeforeAnAnswerTheServerThreadSendsLater) {
    WireClient client;
    Dbg::Module* module = attachShared(client, "order");
    ASSERT_NE(module, nullptr);

    // While the test holds the server lock, the server thread reads the request but cannot
    // answer it before the host's message is queued. Each round the server thread may be
    // anywhere in its turn; the order must hold in every one.
    int inOrder = 0;
    // Forty rounds let the server thread be at different points of its turn when the lock is
    // taken.
    for (int round = 0; round < 40; ++round) {
        {
            // The lock scope closes before the receives; reading inside it could wait on an answer
            // the server thread cannot send while the test holds the lock.
            NURA::Common::ScopedLock<NURA::Common::Platform::Mutex> lock(server->getServerMutex());
            ASSERT_TRUE(client.sendFrame(identityReply("pc", "order", 4)));
            auto* payload = new (server->getAllocator()) NURA::Common::Memory::MemoryStream("stream", 64);
            MessageBuilder builder(payload, true);
            builder.write(0x01000000u);
            ASSERT_TRUE(Dbg::Detail::ModuleAccess::sendToClient(*module, payload));
        }
        Bytes first, second;
        ASSERT_EQ(client.receiveFrame(first), WireClient::Receive::Frame);
        ASSERT_EQ(client.receiveFrame(second), WireClient::Receive::Frame);
        // A round counts only when the host message comes first and the identity answer second;
        // any other order leaves inOrder below 40.
        if (messageID(first) == 0x01000000u && messageID(second) == 0x0100000Fu) ++inOrder;
    }
    EXPECT_EQ(inOrder, 40);
}
