// Server life cycle and module registry: the host-side operations and their log
// texts, without clients.
#include "common/debugger/model/moduleaccess.h"

#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/library.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/sockets.h>

#include "support/library_fixture.h"
#include "support/wire_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace NURA::Common;
using Debugger::Module;
using Debugger::Server;
using Network::Sockets::HostAddress;
using Network::Sockets::IPV4;

namespace {

// Exercises the debugger server singleton from the host side, checking both return values and the
// exact log sentences a LogRecorder captures. Each test creates the instance through
// createInstance, optionally starts its thread with runAsync on a loopback address, and relies on
// the fixture's TearDown to destroy whatever is left. Modules and breakpoint types are registered
// through the server and checked for identifier order and refusals. A few tests connect a
// WireClient over real sockets to drive the server thread. Two tests swap in a counting allocator
// to check that refused allocations fail softly and that warm requests allocate nothing.
class ServerTest : public nuratest::LibraryTest {
protected:
    // Destroying the server before the library fixture tears down means a test that fails midway
    // never leaves a running server thread or a live instance for the next test.
    void TearDown() override {
        Server::destroyInstance();
        nuratest::LibraryTest::TearDown();
    }
    // Every test that calls this gets a wait time of 10, the value LifeCycleRefusalsAndTexts reads
    // back through getWaitTime.
    static void create() { Server::createInstance(Library::getDebugAlloc(), 10); }
    // Port 0 asks the operating system for any free port, which is why the tests read the real
    // port back through getListeningAddress.
    static HostAddress loopback(unsigned short port = 0) { return HostAddress(IPV4(127, 0, 0, 1), port); }
};

// These sentences are compared as exact substrings of logged messages, so any change to the
// server's wording must be mirrored here.
const char* const RunBeforeCreate =
    "Forgot to call createInstance() before runAsync() ? Debugger Server instance missing";
const char* const SecondRun =
    "There is already a running debugger server: use getInstance() instead of starting a new one";
const char* const ExitWithoutInstance = "Debugger Server instance doesn't exist, did you call destroyInstance before";
const char* const ExitWithoutThread =
    "Debugger Server thread isn't running - did you start debugger server with runAsync() ?";

}  // namespace

TEST_F(ServerTest, LifeCycleRefusalsAndTexts) {
    nuratest::LogRecorder log;
    // Before createInstance, neither start nor stop has an instance to act on; both return false
    // and log different sentences.
    EXPECT_FALSE(Server::runAsync(loopback()));
    EXPECT_TRUE(log.contains(RunBeforeCreate));
    EXPECT_FALSE(Server::exitAsync());
    EXPECT_TRUE(log.contains(ExitWithoutInstance));
    EXPECT_EQ(Server::getInstance(), nullptr);

    create();
    Server* server = Server::getInstance();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(log.contains("Debugger server was created"));
    // createInstance stores the wait time it was given, 10 here.
    EXPECT_EQ(server->getWaitTime().value, 10u);
    create();  // a second call changes nothing
    EXPECT_EQ(Server::getInstance(), server);

    log.clear();
    EXPECT_FALSE(Server::exitAsync());
    // Comparing the whole message list shows that stopping a server that was created but never
    // started logs exactly one sentence and nothing else.
    EXPECT_EQ(log.messages(), std::vector<std::string>{ExitWithoutThread});

    ASSERT_TRUE(Server::runAsync(loopback()));
    EXPECT_TRUE(log.contains("Debugger server runs within his own thread"));
    HostAddress bound;
    ASSERT_TRUE(server->getListeningAddress(bound));
    // The listener was asked for port 0, so a nonzero port proves the operating system assigned a
    // real one.
    EXPECT_NE(bound.getPort(), 0);
    EXPECT_EQ(bound.toString().str(), "127.0.0.1");

    // A second start while the thread runs is refused and leaves the first listener in place.
    EXPECT_FALSE(Server::runAsync(loopback()));
    EXPECT_TRUE(log.contains(SecondRun));

    // Stop and start again: modules are gone with the stop, the listener is new.
    Module* module = server->createModule("m", 1, 4);
    ASSERT_NE(module, nullptr);
    // A successful stop both ends the thread and clears the module registry, so the lookups below
    // fail even though the Server object itself survives.
    ASSERT_TRUE(Server::exitAsync());
    EXPECT_TRUE(log.contains("Debugger server was stopped and his thread was deleted"));
    Module* found = nullptr;
    EXPECT_FALSE(server->getModule(found, "m", 1));
    // With the thread stopped there is no listener, so no address can be reported.
    EXPECT_FALSE(server->getListeningAddress(bound));
    // The same instance can be started again after a stop.
    ASSERT_TRUE(Server::runAsync(loopback()));

    log.clear();
    // destroyInstance on a running server first stops it, which produces the stop sentence before
    // the destroy sentence.
    Server::destroyInstance();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Debugger server was stopped and his thread was deleted",
                                                        "Debugger server was destroyed"}));
    EXPECT_EQ(Server::getInstance(), nullptr);
    // With no instance left, a second destroyInstance is a no-op that must not crash.
    Server::destroyInstance();  // nothing left to do
}

TEST_F(ServerTest, LogEntriesNameTheOperationAndItsSource) {
    nuratest::LogRecorder log;
    create();
    EXPECT_TRUE(Server::runAsync(loopback()));
    Server::destroyInstance();
    const std::vector<std::string> entries = log.entries();
    // The four entries come from create, run, the implicit stop and the destroy. Each entry has
    // the form level|text|function|source, and only the first two are checked in full.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0],
              "Message|Debugger server was created|NURA::Common::Debugger::Server::createInstance|"
              "common/debugger/server/server");
    EXPECT_EQ(entries[1],
              "Message|Debugger server runs within his own thread|"
              "NURA::Common::Debugger::Server::runAsync|common/debugger/server/server");
}

TEST_F(ServerTest, APortInUseFailsTheStartWithTheAddressInUseSentence) {
    // The holder's listening socket occupies a loopback port so the server's later attempt to bind
    // the same port fails.
    Network::Sockets::TCPSocket holder;
    ASSERT_TRUE(holder.listen(loopback(), 4));
    HostAddress taken;
    ASSERT_TRUE(holder.getLocalAddress(taken));

    nuratest::LogRecorder log;
    create();
    EXPECT_FALSE(Server::runAsync(loopback(taken.getPort())));
    // The expected text is built by the socket library from the code it uses for a port that is
    // already in use, so the test follows whatever wording that function returns.
    const std::string sentence = Network::Sockets::getSocketErrorText(10048).str();
    EXPECT_TRUE(log.contains("Error at start listening on socket of debugger server: " + sentence));
    // The listener failure surfaces twice: once as the socket error and once as the reason the
    // server start was refused.
    EXPECT_TRUE(log.contains("Couldn't start debugger server because of error during connect of ConnectionLayer"));
    // Nothing runs: a later start on a free port works.
    ASSERT_TRUE(Server::runAsync(loopback()));
}

TEST_F(ServerTest, CreateModuleRefusalsAndIdentifierReuse) {
    nuratest::LogRecorder log;
    create();
    Server* server = Server::getInstance();
    // A history length of 0 is refused outright rather than being clamped; compare
    // setMaximalHistoryLength below, which clamps 0 up to 1.
    EXPECT_EQ(server->createModule("ai", 3, 0), nullptr);
    EXPECT_TRUE(
        log.contains("Tried to create Module with historyLength=0 -> debugger needs history to report "
                     "holding breakpoints"));

    Module* first = server->createModule("ai", 3, 8);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getModuleID(), 0u);
    EXPECT_TRUE(log.contains("Registered new module (name: ai, version: 3, id: 0)"));
    // Modules are keyed by name and version together: the same pair is refused, while "ai" version
    // 4 becomes a separate module with the next identifier, 1.
    EXPECT_EQ(server->createModule("ai", 3, 8), nullptr);
    EXPECT_TRUE(log.contains("Tried to register already registered module (name: ai, version: 3)"));
    Module* second = server->createModule("ai", 4, 8);  // another version is another module
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getModuleID(), 1u);

    Module* found = nullptr;
    ASSERT_TRUE(server->getModule(found, "ai", 4));
    EXPECT_EQ(found, second);
    ASSERT_TRUE(server->getModule(found, 0));
    EXPECT_EQ(found, first);
    log.clear();
    // A lookup by name and version that misses is silent, whereas a lookup by an unknown
    // identifier such as 77 logs a sentence.
    EXPECT_FALSE(server->getModule(found, "ai", 5));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(server->getModule(found, 77));
    EXPECT_TRUE(log.contains("Tried to get unknown module via moduleID: 77"));

    // On success destroyModule clears the caller's pointer, so first is null afterwards.
    ASSERT_TRUE(server->destroyModule(first));
    EXPECT_EQ(first, nullptr);
    Module* third = server->createModule("path", 1, 1);
    ASSERT_NE(third, nullptr);
    // Identifier 0 was freed by the destroy above, so it is handed out again before a new
    // identifier 2 would be.
    EXPECT_EQ(third->getModuleID(), 0u);  // the freed identifier comes back
}

TEST_F(ServerTest, DestroyModuleRefusals) {
    nuratest::LogRecorder log;
    create();
    Server* server = Server::getInstance();
    Module* none = nullptr;
    // A null module pointer is refused with its own sentence before any registry lookup.
    EXPECT_FALSE(server->destroyModule(none));
    EXPECT_TRUE(log.contains("Tried to destroyModule that is a NULL pointer"));

    Module* real = server->createModule("real", 1, 1);
    ASSERT_NE(real, nullptr);
    // Modules the registry does not know: one claiming the identifier of another,
    // one whose identifier is free.
    Module impostor("fake", 2, 0, server, 1);
    Module* pointer = &impostor;
    EXPECT_FALSE(server->destroyModule(pointer));
    // On refusal the caller's pointer is left untouched, unlike the success case, which nulls it.
    EXPECT_EQ(pointer, &impostor);
    EXPECT_TRUE(
        log.contains("Tried to unregister module (name: fake, version: 2, id: 0 ) but its moduleID is "
                     "occupied by another module (name: real, version: 1, id: 0)"));
    Module stray("stray", 5, 9, server, 1);
    pointer = &stray;
    EXPECT_FALSE(server->destroyModule(pointer));
    EXPECT_TRUE(log.contains("Tried to unregister unknown module (name: stray, version: 5, id: 9)"));
    Module* found = nullptr;
    // Neither refusal disturbed the real module that holds identifier 0.
    EXPECT_TRUE(server->getModule(found, 0));
}

TEST_F(ServerTest, BreakpointTypesCloseWithAttachAndHistoryLengthHasAFloor) {
    create();
    Module* module = Server::getInstance()->createModule("m", 1, 5);
    ASSERT_NE(module, nullptr);
    Debugger::BreakpointType* think = module->registerBreakpointType("think");
    ASSERT_NE(think, nullptr);
    // Breakpoint type identifiers follow registration order within a module, so "think" gets 0 and
    // "move" gets 1, and a repeated name is refused.
    EXPECT_EQ(think->getID(), 0u);
    EXPECT_EQ(module->registerBreakpointType("think"), nullptr);
    ASSERT_NE(module->registerBreakpointType("move"), nullptr);
    Debugger::BreakpointType* found = nullptr;
    ASSERT_TRUE(module->getBreakpointType(found, "move"));
    EXPECT_EQ(found->getID(), 1u);

    EXPECT_FALSE(module->isAttached());
    module->attach();
    EXPECT_TRUE(module->isAttached());
    // Once the module is attached, new breakpoint types are refused, so the count stays at 2.
    EXPECT_EQ(module->registerBreakpointType("late"), nullptr);
    // The refusal left the module's lock free for other threads.
    bool locked = false;
    // The lock is tried from another thread because a lock still held by this thread could be
    // re-entrant and would prove nothing.
    std::thread([&] {
        if (!module->getMutex().tryLock()) return;
        locked = true;
        module->getMutex().unlock();
    }).join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(Debugger::Detail::ModuleAccess::getBreakpointTypeCount(*module), 2u);

    EXPECT_EQ(module->getMaximalHistoryLength(), 5u);
    // Setting the history length to 0 is clamped to the floor of 1 instead of being refused.
    module->setMaximalHistoryLength(0);
    EXPECT_EQ(module->getMaximalHistoryLength(), 1u);
    EXPECT_FALSE(module->isBreakpointHolding());
    EXPECT_FALSE(module->isBreakpointActivated());
}

TEST_F(ServerTest, HostSendsAndStopsDoNotWaitForTheLoopsWaitTime) {
    // A long wait time: neither a host thread's message nor a stop may sit it out.
    Server::createInstance(Library::getDebugAlloc(), 3000);
    Server* server = Server::getInstance();
    Module* module = server->createModule("m", 1, 1);
    module->attach();
    ASSERT_TRUE(Server::runAsync(loopback()));
    HostAddress bound;
    ASSERT_TRUE(server->getListeningAddress(bound));
    nuratest::WireClient client;
    ASSERT_TRUE(client.connect(bound.getPort()));
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([](Network::Message::MessageBuilder& b) {
        b.write(0x01000003u);
        b.write("m");
        b.write(1u);
        b.write(false);
    })));
    nuratest::Bytes answer;
    // Receiving the answer to the connect request means the server has bound this connection to
    // the module, which the getClient check then confirms.
    ASSERT_EQ(client.receiveFrame(answer), nuratest::WireClient::Receive::Frame);
    ASSERT_NE(Debugger::Detail::ModuleAccess::getClient(*module), nullptr);

    const auto start = std::chrono::steady_clock::now();
    Memory::MemoryStream* payload = new (Library::getDebugAlloc()) Memory::MemoryStream("stream", 64);
    Network::Message::MessageBuilder(payload, true).write(0x01000000u);
    // The payload is pushed from the host thread straight to the connected client, and it must
    // arrive within the 1000 timeout rather than after the loop's wait time.
    ASSERT_TRUE(Debugger::Detail::ModuleAccess::sendToClient(*module, payload));
    ASSERT_EQ(client.receiveFrame(answer, 1000), nuratest::WireClient::Receive::Frame);
    EXPECT_EQ(answer, nuratest::Bytes({0x07, 0x01, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(Server::exitAsync());
    // The elapsed time covers both the host send and the stop, so either one waiting out the
    // server loop would exceed the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

namespace {

// An allocator over the process heap that refuses its failAt-th request and
// counts the blocks it has out; safe to use from the server thread too.
class RefusingAllocator : public Memory::Allocator {
public:
    RefusingAllocator() : Allocator("Refusing") {}
    void* allocate(unsigned int size) override {
        // calls is bumped before the comparison, so the request whose count equals failAt is
        // refused; with failAt at 0 no request is ever refused. A refused request is not counted
        // in live.
        if (++calls == failAt) return nullptr;
        ++live;
        // A zero-size request still gets a real one-byte block, so every success returns a
        // non-null pointer that free later balances.
        return std::malloc(size ? size : 1);
    }
    void free(void* p) override {
        // Only non-null pointers are counted, matching allocate, which counts only the blocks it
        // actually returned.
        if (p) --live;
        std::free(p);
    }
    bool isThreadSafe() const override { return true; }
    std::atomic<int> calls{0}, failAt{0}, live{0};
};

}  // namespace

TEST_F(ServerTest, RefusedAllocationsFailOperationsCleanlyAndNeverThrow) {
    // Every allocation of a whole host session from the server's allocator is
    // refused once in turn: each operation fails softly or succeeds, nothing
    // throws and every block comes back.
    int n = 1;
    // Run n refuses the n-th allocation of the whole session. Once a session makes fewer than n
    // allocations, no refusal happened and every earlier position has been covered.
    for (; n < 5000; ++n) {
        SharedPtr<RefusingAllocator> allocator(new RefusingAllocator());
        allocator->failAt = n;
        // All operations inside are allowed to fail; the test only demands that none throws and
        // that each guard skips the steps whose prerequisites failed.
        ASSERT_NO_THROW({
            Server::createInstance(allocator, 1);
            if (Server* server = Server::getInstance()) {
                Module* module = server->createModule("m", 1, 3);
                if (module) {
                    module->registerBreakpointType("think");
                    module->attach();
                }
                HostAddress bound;
                if (Server::runAsync(loopback()) && server->getListeningAddress(bound)) {
                    // A client's connection, handshake and module request meet the
                    // refusal on the server thread.
                    nuratest::WireClient client;
                    if (client.connect(bound.getPort())) {
                        nuratest::Bytes answer;
                        client.sendFrame(nuratest::buildPayload([](Network::Message::MessageBuilder& b) {
                            b.write(0x0100000Eu);
                            b.write("pc");
                            b.write("me");
                            b.write(4u);
                        }));
                        client.sendFrame(nuratest::buildPayload([](Network::Message::MessageBuilder& b) {
                            b.write(0x01000003u);
                            b.write("m");
                            b.write(1u);
                            b.write(false);
                        }));
                        // Both receives are bounded to 100 and their results are ignored, because
                        // a refused allocation on the server thread may drop the answers.
                        client.receiveFrame(answer, 100);
                        client.receiveFrame(answer, 100);
                    }
                    Server::exitAsync();
                }
                // Creating and destroying a module after the stop exercises the registry once
                // more, whether or not the thread ever ran.
                module = server->createModule("again", 2, 1);
                if (module) server->destroyModule(module);
            }
            Server::destroyInstance();
        }) << "refused allocation "
           << n;
        // Every block the session took must have been freed by the time destroyInstance returns,
        // including on the paths where an allocation was refused.
        EXPECT_EQ(allocator->live.load(), 0) << "refused allocation " << n;
        // This break is the loop's normal exit; the bounds below check that the session made more
        // than 10 allocations and that the break fired before 5000.
        if (allocator->calls.load() < n) break;
    }
    // Records the number of runs as a property in the test's report.
    RecordProperty("runs", n);
    EXPECT_GT(n, 10);
    EXPECT_LT(n, 5000);
}

TEST_F(ServerTest, WarmRequestsAndAnswersTakeNoMemoryFromTheServersAllocator) {
    // Once a connection has handled a request, the next ones reuse its frame's
    // stream and the streams of sent answers: GetVariable round trips take
    // nothing from the server's allocator.
    SharedPtr<RefusingAllocator> allocator(new RefusingAllocator());
    // The counting allocator never refuses here because failAt stays 0; it is used only to count
    // requests.
    Server::createInstance(allocator, 5);
    Server* server = Server::getInstance();
    ASSERT_TRUE(server);
    float speed = 1.5f;
    Module* module = server->createModule("m", 1, 3);
    ASSERT_TRUE(module);
    Debugger::ObjectType* type = module->createObjectGroup("g")->createObjectType("t");
    type->registerVariableType(Network::Message::STREAM_TYPE_FLOAT32, "speed", false);
    Debugger::ObjectInstance* instance = type->createObjectInstance("i");
    instance->registerVariable("speed", &speed);
    // Instance, type and module are attached innermost first, so the module is complete when a
    // client asks for it.
    instance->attach();
    type->attach();
    module->attach();
    HostAddress bound;
    ASSERT_TRUE(Server::runAsync(loopback()) && server->getListeningAddress(bound));
    nuratest::WireClient client;
    ASSERT_TRUE(client.connect(bound.getPort()));
    nuratest::Bytes frame;
    ASSERT_TRUE(client.sendFrame(nuratest::buildPayload([](Network::Message::MessageBuilder& b) {
        b.write(0x01000003u);  // ModuleConnect
        b.write("m");
        b.write(1u);
        b.write(false);
    })));
    // The answer, the group and the instance.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.receiveFrame(frame, 5000), nuratest::WireClient::Receive::Frame);
    const nuratest::Bytes get = nuratest::buildPayload([&](Network::Message::MessageBuilder& b) {
        b.write(0x01000010u);  // GetVariable
        b.write(module->getModuleID());
        b.write(instance->getID());
        b.write(0u);
    });
    const auto roundTrip = [&] {
        return client.sendFrame(get) && client.receiveFrame(frame, 5000) == nuratest::WireClient::Receive::Frame;
    };
    // Three warm-up round trips let the connection acquire the frame and answer streams it reuses
    // afterwards.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(roundTrip());
    const int before = allocator->calls.load();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(roundTrip());
    // Fifty further round trips must leave the request count exactly unchanged.
    EXPECT_EQ(allocator->calls.load(), before);
    Server::destroyInstance();
    // Destroying the instance returns every block it took, including the reused streams.
    EXPECT_EQ(allocator->live.load(), 0);
}
