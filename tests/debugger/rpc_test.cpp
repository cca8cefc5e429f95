// Remote calls as a client sees them: functions of the server, of a module and
// the standard datatypes' member functions, each answered with its typed result;
// unknown names, unreadable arguments and throwing functions get no answer and
// leave the helper serving the next call.
#include "debugger_test_util.h"

#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/rpchelper.h>
#include <nura/common/math/vec.h>
#include <nura/common/reflection/functionregistrar.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace debuggertest;
using NURA::Common::BasicString;
using NURA::Common::Math::Vec3;

namespace {

int add(int a, int b) { return a + b; }
BasicString<char> greet(const BasicString<char>& who) { return "hello " + who; }
float scale(float value, unsigned int times) { return value * static_cast<float>(times); }
int g_pokes = 0;
void poke() { ++g_pokes; }
int fail(int) { throw std::runtime_error("broken"); }
// 1 inside the server thread's handler (under the server lock), 0 on the helper's thread.
int where() { return Dbg::Server::getInstance()->getServerMutex().isOwnedByCurrentThread() ? 1 : 0; }

template <typename Fill>
Bytes rpc(const char* name, Fill fill) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::RPC));
        b.write(name);
        fill(b);
    });
}

Bytes addCall(int a, int b) {
    return rpc("add", [&](MessageBuilder& m) {
        m.write(a);
        m.write(b);
    });
}

// Reads an RPCAnswer: checks the identifier and name and leaves the reader on
// the result item.
class Answer {
public:
    explicit Answer(WireClient& client, int timeoutMs = 10000) {
        m_status = client.receiveFrame(m_payload, timeoutMs);
        if (m_status != WireClient::Receive::Frame) return;
        m_reader.reset(new nuratest::PayloadReader(m_payload));
        unsigned int id = 0;
        m_ok = reader().read(id) && id == Dbg::MessageIDs::RPCAnswer && reader().read(m_name);
    }
    bool ok() const { return m_ok; }
    bool none() const { return m_status == WireClient::Receive::Timeout; }
    std::string name() const { return m_name.str(); }
    NURA::Common::Network::Message::MessageReader& reader() { return m_reader->reader(); }

private:
    Bytes m_payload;
    WireClient::Receive m_status;
    std::unique_ptr<nuratest::PayloadReader> m_reader;
    BasicString<char> m_name;
    bool m_ok = false;
};

class RemoteCallTest : public RunningServerTest {
protected:
    void SetUp() override {
        RunningServerTest::SetUp();
        auto& functions = server->getFunctionRegistrar();
        ASSERT_NE(functions.registerFunction("add", &add), NURA::Common::Reflection::Function::InvalidFunctionID);
        functions.registerFunction("greet", &greet);
        functions.registerFunction("poke", &poke);
        functions.registerFunction("fail", &fail);
        functions.registerFunction("where", &where);
        ASSERT_TRUE(connect(client));
        ASSERT_TRUE(identify(client, "pc", "ann"));
    }
    bool markQuick(const char* name, bool quick = true) {
        return server->setQuickFunction(server->getFunctionRegistrar(), name, quick);
    }
    // Registers a network stream of the client and waits for its answer.
    void registerStream(const char* name, unsigned int id, unsigned int length) {
        ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([&](MessageBuilder& b) {
            b.write(static_cast<unsigned int>(Dbg::MessageIDs::NetworkStreamRegister));
            b.write(name);
            b.write(id);
            b.write(length);
        })));
        Bytes registered;
        ASSERT_EQ(client.receiveFrame(registered, 10000), WireClient::Receive::Frame);
    }
    // The integer result of the next answer; INT_MIN when none reads.
    static int nextResult(WireClient& from) {
        Answer a(from);
        int value = INT_MIN;
        return a.ok() && a.reader().read(value) ? value : INT_MIN;
    }
    WireClient client;
};

}  // namespace

TEST_F(RemoteCallTest, AQuickCallIsAnsweredOnTheServerThreadWhileNoCallWaits) {
    EXPECT_FALSE(markQuick("nothing"));
    ASSERT_TRUE(client.sendFrame(rpc("where", [](MessageBuilder&) {})));
    EXPECT_EQ(nextResult(client), 0);
    ASSERT_TRUE(markQuick("where"));
    ASSERT_TRUE(client.sendFrame(rpc("where", [](MessageBuilder&) {})));
    EXPECT_EQ(nextResult(client), 1);

    // Pipelined quick calls are answered in the order sent.
    ASSERT_TRUE(markQuick("add"));
    Bytes frames;
    for (int i = 0; i < 50; ++i) {
        const Bytes one = WireClient::frame(addCall(i, 1000));
        frames.insert(frames.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.sendRaw(frames));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(nextResult(client), i + 1000);

    ASSERT_TRUE(markQuick("where", false));
    ASSERT_TRUE(client.sendFrame(rpc("where", [](MessageBuilder&) {})));
    EXPECT_EQ(nextResult(client), 0);
}

TEST_F(RemoteCallTest, AQuickFunctionThatReadsAStreamGetsNothingAtOnceAndTheServerGoesOn) {
    // A registered stream: a read on any other thread would wait for the client.
    registerStream("level", 7, 100);
    if (HasFatalFailure()) return;
    server->getFunctionRegistrar().registerFunction(
        "readLevel", +[]() {
            unsigned char bytes[4];
            return static_cast<int>(Dbg::Server::getInstance()->readNetworkStream(7, 0, bytes, 4, 60000));
        });
    ASSERT_TRUE(markQuick("readLevel"));
    nuratest::LogRecorder log;
    ASSERT_TRUE(client.sendFrame(rpc("readLevel", [](MessageBuilder&) {})));
    EXPECT_EQ(nextResult(client), 0);
    EXPECT_TRUE(log.contains("Network stream 7 cannot be read on a thread that holds the server lock", true));
    ASSERT_TRUE(client.sendFrame(addCall(1, 2)));
    EXPECT_EQ(nextResult(client), 3);
}

namespace {
// A quick function that breaks its promise and blocks (at most 20 s): it runs on
// the server thread under the server lock.
std::atomic<bool> g_blockedRunning{false}, g_blockedRelease{false};
int slowQuick() {
    g_blockedRunning = true;
    for (int i = 0; i < 4000 && !g_blockedRelease.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_blockedRunning = false;
    return 7;
}
}  // namespace

TEST_F(RemoteCallTest, ABlockingQuickCallHoldsUpNoneOfTheGameThreadsPerFrameCalls) {
    registerStream("script", 9, 100);
    if (HasFatalFailure()) return;
    server->getFunctionRegistrar().registerFunction("slowQuick", &slowQuick);
    ASSERT_TRUE(markQuick("slowQuick"));
    g_blockedRunning = false;
    g_blockedRelease = false;
    ASSERT_TRUE(client.sendFrame(rpc("slowQuick", [](MessageBuilder&) {})));
    ASSERT_TRUE(eventually([] { return g_blockedRunning.load(); }));

    // What a game thread calls each frame returns while the server thread is
    // stuck in the call; a timed stream read gives up within its time.
    server->setGameTime(NURA::Common::Platform::BasicMilliSeconds<unsigned int>(1234));
    EXPECT_EQ(server->getGameTime().value, 1234u);
    std::uint64_t after = 0;
    std::uint32_t id = 0;
    EXPECT_TRUE(server->nextNetworkStream("script", after, id));
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(server->getNetworkStreamIDs("script").size(), 1u);
    unsigned char bytes[4];
    EXPECT_EQ(server->readNetworkStream(9, 0, bytes, 4, 50), 0u);
    EXPECT_TRUE(g_blockedRunning.load()) << "a per-frame call waited for the quick call to end";

    g_blockedRelease = true;
    EXPECT_EQ(nextResult(client), 7);
}

TEST_F(RemoteCallTest, ServerFunctionsAnswerWithTheirTypedResult) {
    ASSERT_TRUE(client.sendFrame(addCall(40, 2)));
    Answer a(client);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.name(), "add");
    int sum = 0;
    EXPECT_TRUE(a.reader().read(sum));
    EXPECT_EQ(sum, 42);
    EXPECT_TRUE(a.reader().isFinished());

    ASSERT_TRUE(client.sendFrame(rpc("greet", [](MessageBuilder& m) { m.write("ann"); })));
    Answer g(client);
    ASSERT_TRUE(g.ok());
    BasicString<char> text;
    EXPECT_TRUE(g.reader().read(text));
    EXPECT_EQ(text.str(), "hello ann");

    // A function without a result is answered with its name alone.
    g_pokes = 0;
    ASSERT_TRUE(client.sendFrame(rpc("poke", [](MessageBuilder&) {})));
    Answer p(client);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.name(), "poke");
    EXPECT_TRUE(p.reader().isFinished());
    EXPECT_EQ(g_pokes, 1);
}

TEST_F(RemoteCallTest, ModuleFunctionsAreFoundAfterTheServersAndCallsKeepTheirOrder) {
    Dbg::Module* first = server->createModule("first", 1, 1);
    Dbg::Module* second = server->createModule("second", 1, 1);
    ASSERT_TRUE(first && second);
    second->getFunctionRegistrar().registerFunction("scale", &scale);
    // The server's own "add" wins over a module's.
    first->getFunctionRegistrar().registerFunction(
        "add", +[](int, int) { return -1; });

    ASSERT_TRUE(client.sendFrame(rpc("scale", [](MessageBuilder& m) {
        m.write(1.5f);
        m.write(4u);
    })));
    Answer s(client);
    ASSERT_TRUE(s.ok());
    float scaled = 0;
    EXPECT_TRUE(s.reader().read(scaled));
    EXPECT_EQ(scaled, 6.0f);

    // Many calls in flight are answered one by one, in the order sent.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.sendFrame(addCall(i, 1000)));
    for (int i = 0; i < 50; ++i) {
        Answer a(client);
        ASSERT_TRUE(a.ok());
        int sum = 0;
        ASSERT_TRUE(a.reader().read(sum));
        EXPECT_EQ(sum, i + 1000);
    }
}

TEST_F(RemoteCallTest, StandardMemberFunctionsAreCalledOnAValueTheClientSends) {
    ASSERT_TRUE(client.sendFrame(rpc("Vec3f::GetLength", [](MessageBuilder& m) { m.write(Vec3<float>{3, 4, 12}); })));
    Answer l(client);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l.name(), "Vec3f::GetLength");
    float length = 0;
    EXPECT_TRUE(l.reader().read(length));
    EXPECT_FLOAT_EQ(length, 13.0f);

    ASSERT_TRUE(client.sendFrame(rpc("Container[Integer32]::GetElement", [](MessageBuilder& m) {
        m.write(std::vector<int>{5, 6, 7});
        m.write(2u);
    })));
    Answer e(client);
    ASSERT_TRUE(e.ok());
    int element = 0;
    EXPECT_TRUE(e.reader().read(element));
    EXPECT_EQ(element, 7);
}

TEST_F(RemoteCallTest, UnknownBadAndThrowingCallsGetNoAnswerAndTheHelperGoesOn) {
    nuratest::LogRecorder log;
    ASSERT_TRUE(client.sendFrame(addCall(1, 1)));  // warms the helper up
    ASSERT_TRUE(Answer(client).ok());

    ASSERT_TRUE(client.sendFrame(rpc("nothing", [](MessageBuilder& m) { m.write(1); })));
    ASSERT_TRUE(client.sendFrame(rpc("Vec3f::Nothing", [](MessageBuilder&) {})));
    // An argument of another type is refused, not reinterpreted; so is a missing one.
    ASSERT_TRUE(client.sendFrame(rpc("add", [](MessageBuilder& m) {
        m.write(1u);
        m.write(2);
    })));
    ASSERT_TRUE(client.sendFrame(rpc("add", [](MessageBuilder& m) { m.write(1); })));
    ASSERT_TRUE(client.sendFrame(rpc("fail", [](MessageBuilder& m) { m.write(3); })));
    ASSERT_TRUE(client.sendFrame(addCall(2, 3)));
    Answer a(client);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a.name(), "add");
    int sum = 0;
    EXPECT_TRUE(a.reader().read(sum));
    EXPECT_EQ(sum, 5);
    EXPECT_TRUE(Answer(client, 100).none());

    EXPECT_TRUE(log.contains("Couldn't read data type from stream"));
    EXPECT_TRUE(log.contains("Remote call of fail threw an exception"));
    // The connection stays.
    EXPECT_EQ(Dbg::Detail::ServerAccess::getClientCount(*server), 1u);
}

TEST_F(RemoteCallTest, TheHelperRunsStopsAndRestartsWithTheServerAndRefusesASecondStart) {
    nuratest::LogRecorder log;
    // The server thread starts its helper as it begins to run.
    ASSERT_TRUE(eventually([] { return Dbg::RPCHelper::isRunning(); }));
    EXPECT_FALSE(Dbg::RPCHelper::runAsync());
    EXPECT_TRUE(log.contains("There is already a running RPCHelper: use getInstance() instead of starting a new one"));
    ASSERT_TRUE(Dbg::Server::exitAsync());
    EXPECT_FALSE(Dbg::RPCHelper::isRunning());
    EXPECT_NE(Dbg::RPCHelper::getInstance(), nullptr);
    EXPECT_FALSE(Dbg::RPCHelper::exitAsync());
    EXPECT_TRUE(log.contains("RPCHelper thread isn't running - did you start RPCHelper with runAsync() ?"));

    // A restarted server brings its helper back, and the host's functions stay.
    namespace Sockets = NURA::Common::Network::Sockets;
    ASSERT_TRUE(Dbg::Server::runAsync(Sockets::HostAddress(Sockets::IPV4(127, 0, 0, 1), 0)));
    EXPECT_TRUE(eventually([] { return Dbg::RPCHelper::isRunning(); }));
    Sockets::HostAddress bound;
    ASSERT_TRUE(server->getListeningAddress(bound));
    port = bound.getPort();
    WireClient again;
    ASSERT_TRUE(connect(again));
    ASSERT_TRUE(again.sendFrame(addCall(20, 22)));
    Answer a(again);
    ASSERT_TRUE(a.ok());
    int sum = 0;
    EXPECT_TRUE(a.reader().read(sum));
    EXPECT_EQ(sum, 42);
}

namespace {

std::atomic<bool> g_slowStarted{false}, g_slowRelease{false};
std::mutex g_orderLock;
std::vector<int> g_order;

// Keeps the helper busy with one call until the test (or its end) lets it go, so
// that later calls wait in the queue.
class RemoteCallQueueTest : public RemoteCallTest {
protected:
    void SetUp() override {
        RemoteCallTest::SetUp();
        g_slowStarted = false;
        g_slowRelease = false;
        g_order.clear();
        server->getFunctionRegistrar().registerFunction(
            "hold", +[](int v) {
                g_slowStarted = true;
                for (int i = 0; i < 60000 && !g_slowRelease.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return v;
            });
        server->getFunctionRegistrar().registerFunction(
            "record", +[](int v) {
                std::lock_guard<std::mutex> lock(g_orderLock);
                g_order.push_back(v);
                return v;
            });
        helper = Dbg::RPCHelper::getInstance();
        ASSERT_TRUE(client.sendFrame(rpc("hold", [](MessageBuilder& m) { m.write(1); })));
        ASSERT_TRUE(eventually([] { return g_slowStarted.load(); }));
    }
    void TearDown() override {
        g_slowRelease = true;
        RemoteCallTest::TearDown();
    }
    static Bytes recordCall(int v) {
        return rpc("record", [&](MessageBuilder& m) { m.write(v); });
    }
    Dbg::RPCHelper* helper = nullptr;
};

}  // namespace

TEST_F(RemoteCallQueueTest, ACallQueuedForADestroyedModuleStillRunsSafely) {
    Dbg::Module* module = server->createModule("gone", 1, 1);
    ASSERT_NE(module, nullptr);
    module->getFunctionRegistrar().registerFunction(
        "late", +[](int v) { return v * 2; });
    ASSERT_TRUE(client.sendFrame(rpc("late", [](MessageBuilder& m) { m.write(21); })));
    ASSERT_TRUE(eventually([&] { return helper->getQueuedCount() == 1; }));
    ASSERT_TRUE(server->destroyModule(module));
    g_slowRelease = true;
    EXPECT_EQ(nextResult(client), 1);
    EXPECT_EQ(nextResult(client), 42);
}

TEST_F(RemoteCallQueueTest, AQuickCallWaitsBehindCallsRunningOrQueuedAndAnswersKeepTheirOrder) {
    ASSERT_TRUE(markQuick("record"));
    ASSERT_TRUE(markQuick("where"));
    // Behind the call under way, then behind queued calls, quick ones included.
    ASSERT_TRUE(client.sendFrame(recordCall(2)));
    ASSERT_TRUE(client.sendFrame(rpc("where", [](MessageBuilder&) {})));
    ASSERT_TRUE(client.sendFrame(recordCall(3)));
    ASSERT_TRUE(eventually([&] { return helper->getQueuedCount() == 3; }));
    {
        std::lock_guard<std::mutex> lock(g_orderLock);
        EXPECT_TRUE(g_order.empty());
    }
    g_slowRelease = true;
    EXPECT_EQ(nextResult(client), 1);
    EXPECT_EQ(nextResult(client), 2);
    EXPECT_EQ(nextResult(client), 0);  // run by the helper thread, in turn
    EXPECT_EQ(nextResult(client), 3);
    // Idle again: the next one is answered by the server thread.
    ASSERT_TRUE(client.sendFrame(rpc("where", [](MessageBuilder&) {})));
    EXPECT_EQ(nextResult(client), 1);
}

TEST_F(RemoteCallQueueTest, ACallFloodWhileTheHelperIsBusyIsCappedNotGrownWithoutEnd) {
    nuratest::LogRecorder log;
    // The queue's own bound, not the client's.
    helper->setClientLimits(2 * Dbg::RPCHelper::MaxQueuedCalls, 2 * Dbg::RPCHelper::MaxQueuedBytes);
    const std::size_t flood = Dbg::RPCHelper::MaxQueuedCalls + 10;
    Bytes frames;
    const Bytes one = WireClient::frame(addCall(1, 2));
    for (std::size_t i = 0; i < flood; ++i) frames.insert(frames.end(), one.begin(), one.end());
    ASSERT_TRUE(client.sendRaw(frames));
    EXPECT_TRUE(eventually(
        [&] { return log.contains("Remote call of add was dropped: too many calls are waiting (client 0)"); }, 30000));
    EXPECT_EQ(helper->getQueuedCount(), Dbg::RPCHelper::MaxQueuedCalls);
    g_slowRelease = true;
    EXPECT_EQ(nextResult(client), 1);
}

TEST_F(RemoteCallQueueTest, CallsOfAClientThatLeftAreNeverAnsweredToTheNextClientWithItsIdentifier) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.sendFrame(addCall(i, 1)));
    ASSERT_TRUE(eventually([&] { return helper->getQueuedCount() == 3; }));
    client.close();
    // Its waiting calls go with it.
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
    EXPECT_EQ(helper->getQueuedCount(), 0u);

    WireClient next;
    ASSERT_TRUE(connect(next));
    ASSERT_NE(Dbg::Detail::ServerAccess::getClientInfo(*server, 0), nullptr);  // the identifier the first client had
    ASSERT_TRUE(identify(next, "pc", "bob"));
    // The departed client's call under way ends without an answer.
    g_slowRelease = true;
    ASSERT_TRUE(next.sendFrame(addCall(5, 6)));
    EXPECT_EQ(nextResult(next), 11);
    EXPECT_TRUE(Answer(next, 100).none());
}

TEST_F(RemoteCallQueueTest, TheQueueIsBoundedInBytesAndARunOfDropsIsLoggedOnce) {
    nuratest::LogRecorder log;
    const std::uint64_t maxBytes = 64 * 1024;
    helper->setQueueLimits(1000, maxBytes);
    // Calls of 4 KiB each: the bytes run out long before the count.
    const std::string text(4000, 'x');
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(client.sendFrame(rpc("greet", [&](MessageBuilder& m) { m.write(text.c_str()); })));
    // A small call still fits, and closes the run of drops with its count.
    ASSERT_TRUE(client.sendFrame(recordCall(0)));
    ASSERT_TRUE(eventually([&] { return log.contains("Remote calls of client 0: ", true); }));
    EXPECT_LE(helper->getQueuedBytes(), maxBytes);
    EXPECT_LT(helper->getQueuedCount(), 30u);
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Remote call of greet was dropped: the calls waiting hold too many bytes (client 0)"),
              1);
}

TEST_F(RemoteCallQueueTest, AFloodingClientLosesOnlyItsOwnCallsAndOthersAreServedInTurn) {
    nuratest::LogRecorder log;
    helper->setQueueLimits(40, Dbg::RPCHelper::MaxQueuedBytes);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(client.sendFrame(recordCall(0)));
    ASSERT_TRUE(eventually(
        [&] { return log.contains("Remote call of record was dropped: too many calls are waiting (client 0)"); }));
    ASSERT_EQ(helper->getQueuedCount(), 40u);

    // Another client's calls still get in, at the flooder's expense, and are served
    // in turn with the flooder's rather than after all of them.
    WireClient other;
    ASSERT_TRUE(connect(other));
    ASSERT_TRUE(identify(other, "pc", "bob"));
    ASSERT_TRUE(other.sendFrame(recordCall(1)));
    ASSERT_TRUE(other.sendFrame(recordCall(2)));
    ASSERT_TRUE(eventually([&] { return helper->getQueuedCount(1) == 2; }));
    EXPECT_EQ(helper->getQueuedCount(0), 38u);
    g_slowRelease = true;
    EXPECT_EQ(nextResult(other), 1);
    EXPECT_EQ(nextResult(other), 2);
    std::lock_guard<std::mutex> lock(g_orderLock);
    const auto at = [](int v) { return std::find(g_order.begin(), g_order.end(), v) - g_order.begin(); };
    EXPECT_EQ(at(1), 0);
    EXPECT_EQ(at(2), 2);
}

TEST_F(RemoteCallQueueTest, TheMemoryAClientMadeTheServerHoldGoesBackSoonAfterItLeaves) {
    const unsigned long long baseline = memory().bytesInUse();
    WireClient flood;
    ASSERT_TRUE(connect(flood));
    const std::string text(200, 'y');
    Bytes frames;
    const Bytes one = WireClient::frame(rpc("greet", [&](MessageBuilder& m) { m.write(text.c_str()); }));
    for (int i = 0; i < 3000; ++i) frames.insert(frames.end(), one.begin(), one.end());
    ASSERT_TRUE(flood.sendRaw(frames));
    ASSERT_TRUE(eventually([&] { return helper->getQueuedCount() == 3000; }, 30000));
    const unsigned long long peak = memory().bytesInUse();
    EXPECT_GT(peak, baseline + 1024 * 1024);
    flood.close();
    EXPECT_TRUE(eventually([&] { return memory().bytesInUse() < baseline + 256 * 1024; }, 5000))
        << "baseline " << baseline << ", peak " << peak << ", now " << memory().bytesInUse();
}

TEST_F(RemoteCallQueueTest, TheMemoryLargeCallsMadeTheServerHoldGoesBackOnceTheyAreDone) {
    const unsigned long long baseline = memory().bytesInUse();
    const std::string text(200, 'y');
    Bytes frames;
    const Bytes one = WireClient::frame(rpc("greet", [&](MessageBuilder& m) { m.write(text.c_str()); }));
    for (int i = 0; i < 3000; ++i) frames.insert(frames.end(), one.begin(), one.end());
    ASSERT_TRUE(client.sendRaw(frames));
    ASSERT_TRUE(eventually([&] { return helper->getQueuedCount() == 3000; }, 30000));
    const unsigned long long peak = memory().bytesInUse();
    EXPECT_GT(peak, baseline + 1024 * 1024);
    // The client stays and reads every answer: what the calls held is given back
    // all the same.
    g_slowRelease = true;
    for (int i = 0; i < 3001; ++i) ASSERT_TRUE(Answer(client).ok()) << i;
    EXPECT_TRUE(eventually([&] { return memory().bytesInUse() < baseline + 256 * 1024; }, 5000))
        << "baseline " << baseline << ", peak " << peak << ", now " << memory().bytesInUse();
}
