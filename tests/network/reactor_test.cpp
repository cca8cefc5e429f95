// The reactor's cycle on loopback sockets and the frame-sending output handler.
#include <nura/common/io/memorystream.h>
#include <nura/common/network/reactor.h>
#include <nura/common/network/sockets.h>

#include "support/library_fixture.h"
#include "support/rawsockets.h"
#include "support/threadstate.h"
#include "support/wire_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace NURA::Common;
using namespace NURA::Common::Network;
using nuratest::Bytes;
using Sockets::HostAddress;
using Sockets::IPV4;
using Sockets::TCPSocket;

namespace {

class ReactorTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        m_listener = new (Library::getTempAlloc()) TCPSocket();
        ASSERT_TRUE(m_listener->listen(HostAddress(IPV4::LOOPBACK, 0), 8));
        ASSERT_TRUE(m_listener->setBlocking(false));
        HostAddress bound;
        ASSERT_TRUE(m_listener->getLocalAddress(bound));
        m_port = bound.getPort();
    }
    void TearDown() override {
        delete m_listener;
        LibraryTest::TearDown();
    }

    // A connection: the accepted end (for the reactor) and a plain client.
    TCPSocket* connectClient(nuratest::WireClient& client) {
        EXPECT_TRUE(client.connect(m_port));
        for (int i = 0; i < 2000; ++i) {
            if (TCPSocket* s = m_listener->accept(nullptr)) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no connection";
        return nullptr;
    }

    // A connection whose accepted end has a sender of type S registered with the
    // reactor; null on failure.
    template <typename S>
    S* connectSender(nuratest::WireClient& client, Reactor& reactor, TCPSocket*& socket) {
        socket = connectClient(client);
        if (!socket) return nullptr;
        auto* sender = new (Library::getTempAlloc()) S(socket, &reactor);
        return reactor.registerHandler(sender) ? sender : nullptr;
    }

    TCPSocket* m_listener = nullptr;
    std::uint16_t m_port = 0;
};

// Reads everything that has arrived within `waitMs` (up to `expected` bytes).
Bytes drain(nuratest::raw::Handle fd, std::size_t expected, int waitMs = 500) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::uint8_t chunk[65536];
        const long n = nuratest::raw::receiveSome(fd, chunk, sizeof chunk, true);
        if (n > 0)
            out.insert(out.end(), chunk, chunk + n);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Whatever else is there already (there should be nothing more).
    std::uint8_t extra[65536];
    const long n = nuratest::raw::receiveSome(fd, extra, sizeof extra, true);
    if (n > 0) out.insert(out.end(), extra, extra + n);
    return out;
}

// Waits (at most 5 s) until the kernel has input for the socket: bytes to read, or
// the peer's reset. Looking does not take anything away from the reactor.
bool waitForInput(TCPSocket* socket) { return nuratest::raw::waitReadable(socket->getHandle(), 5000) == 1; }

// Records its calls in a shared journal and takes whatever its socket has.
class JournalInput : public InputHandler {
public:
    JournalInput(TCPSocket* socket, std::vector<std::string>& journal, const char* name, int* destroyed = nullptr)
        : InputHandler(socket),
          m_journal(journal),
          m_name(name),
          m_destroyed(destroyed) {}
    ~JournalInput() override {
        if (m_destroyed) ++*m_destroyed;
    }
    bool handleEvent() override {
        m_journal.push_back(m_name);
        char buffer[4096];
        while (m_socket->receive(buffer, sizeof buffer, 0) > 0) {}
        return result;
    }
    bool result = true;

private:
    std::vector<std::string>& m_journal;
    const char* m_name;
    int* m_destroyed;
};

class JournalIdle : public EventHandler {
public:
    JournalIdle(std::vector<std::string>& journal, int* destroyed)
        : EventHandler(KIND_INPUT, nullptr),
          m_journal(journal),
          m_destroyed(destroyed) {}
    ~JournalIdle() override { ++*m_destroyed; }
    bool handleEvent() override {
        m_journal.push_back("idle");
        return result;
    }
    bool result = true;

private:
    std::vector<std::string>& m_journal;
    int* m_destroyed;
};

class CountingSocket : public TCPSocket {
public:
    explicit CountingSocket(int& destroyed) : m_destroyed(destroyed) {}
    ~CountingSocket() override { ++m_destroyed; }

private:
    int& m_destroyed;
};

IO::Stream* payloadStream(const Bytes& bytes) { return nuratest::makeStream(bytes); }

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
    return b;
}

}  // namespace

TEST_F(ReactorTest, WithoutSocketsACycleDoesNotWait) {
    Reactor reactor(5 * 1000000);
    std::vector<std::string> journal;
    int destroyed = 0;
    ASSERT_TRUE(reactor.registerHandler(new (Library::getTempAlloc()) JournalIdle(journal, &destroyed)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Handlers without a socket run once per cycle.
    EXPECT_EQ(journal, (std::vector<std::string>{"idle", "idle"}));
}

TEST_F(ReactorTest, RegistrationRules) {
    int destroyedHandlers = 0, destroyedSockets = 0;
    std::vector<std::string> journal;
    {
        Reactor reactor(1000);
        auto* socket = new (Library::getTempAlloc()) CountingSocket(destroyedSockets);
        auto* input = new (Library::getTempAlloc()) JournalInput(socket, journal, "a", &destroyedHandlers);
        auto* second = new (Library::getTempAlloc()) JournalInput(socket, journal, "b", &destroyedHandlers);
        ASSERT_TRUE(socket->isBlocking());
        ASSERT_TRUE(reactor.registerHandler(input));
        EXPECT_FALSE(socket->isBlocking());  // the reactor's thread never waits on one socket
        // A second input handler for the same socket is refused and changes nothing.
        EXPECT_FALSE(reactor.registerHandler(second));
        EXPECT_EQ(reactor.getHandler(socket, EventHandler::KIND_INPUT), input);
        EXPECT_EQ(reactor.getSocketCount(), 1u);
        auto* output = new (Library::getTempAlloc()) TCPPacketSendHandler(socket, &reactor);
        EXPECT_TRUE(reactor.registerHandler(output));
        EXPECT_EQ(reactor.getSocketCount(), 1u);

        // Taking a handler out does not delete it.
        EXPECT_TRUE(reactor.removeHandler(second) == false);
        EXPECT_TRUE(reactor.removeHandler(input));
        EXPECT_FALSE(reactor.removeHandler(input));
        EXPECT_EQ(destroyedHandlers, 0);
        EXPECT_TRUE(reactor.registerHandler(input));
        delete second;
        EXPECT_EQ(destroyedHandlers, 1);

        // An unknown kind is refused.
        class OddKind : public EventHandler {
        public:
            explicit OddKind(TCPSocket* s) : EventHandler(7, s) {}
            bool handleEvent() override { return true; }
        } odd(socket);
        EXPECT_FALSE(reactor.registerHandler(&odd));

        // Scheduled twice, purged once: the socket and its handlers are deleted once.
        TCPSocket stranger;
        EXPECT_FALSE(reactor.scheduleRemoval(&stranger));
        EXPECT_TRUE(reactor.scheduleRemoval(socket));
        EXPECT_TRUE(reactor.scheduleRemoval(socket));
        reactor.addWriteInterest(socket);
        EXPECT_EQ(destroyedSockets, 0);
        EXPECT_EQ(reactor.handleEvents(), 0);
        EXPECT_EQ(destroyedSockets, 1);
        EXPECT_EQ(destroyedHandlers, 2);
        EXPECT_EQ(reactor.getSocketCount(), 0u);
        EXPECT_FALSE(reactor.hasWriteInterest(socket));
        EXPECT_FALSE(reactor.scheduleRemoval(socket));

        // What is still registered goes with the reactor.
        auto* last = new (Library::getTempAlloc()) CountingSocket(destroyedSockets);
        ASSERT_TRUE(reactor.registerHandler(new (Library::getTempAlloc())
                                                JournalInput(last, journal, "c", &destroyedHandlers)));
        ASSERT_TRUE(reactor.registerHandler(new (Library::getTempAlloc()) JournalIdle(journal, &destroyedHandlers)));
    }
    EXPECT_EQ(destroyedSockets, 2);
    EXPECT_EQ(destroyedHandlers, 4);
}

namespace {
// Notes each writable event in the journal, then sends as usual.
class JournalOutput : public TCPPacketSendHandler {
public:
    JournalOutput(TCPSocket* socket, Reactor* reactor, std::vector<std::string>& journal)
        : TCPPacketSendHandler(socket, reactor),
          m_journal(journal) {}
    bool handleEvent() override {
        m_journal.push_back("write");
        return TCPPacketSendHandler::handleEvent();
    }

private:
    std::vector<std::string>& m_journal;
};
}  // namespace

TEST_F(ReactorTest, ReadableSocketsComeFirstAndWritableOnesAreServedInTheSameCycle) {
    nuratest::WireClient readerPeer, writerPeer;
    TCPSocket* readable = connectClient(readerPeer);
    TCPSocket* writable = connectClient(writerPeer);
    ASSERT_TRUE(readable && writable);
    Reactor reactor(2 * 1000000);
    std::vector<std::string> journal;
    ASSERT_TRUE(reactor.registerHandler(new (Library::getTempAlloc()) JournalInput(readable, journal, "read")));
    auto* sender = new (Library::getTempAlloc()) JournalOutput(writable, &reactor, journal);
    sender->setSendsPerEvent(64);
    ASSERT_TRUE(reactor.registerHandler(sender));
    sender->queuePayload(payloadStream(Bytes{1, 2, 3}));
    EXPECT_TRUE(reactor.hasWriteInterest(writable));

    // The readable socket is served first, the writable one in the same cycle:
    // a peer that keeps its socket readable cannot starve the others' answers.
    ASSERT_TRUE(readerPeer.sendRaw(Bytes(64, 9)));
    ASSERT_TRUE(waitForInput(readable));
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_EQ(journal, (std::vector<std::string>{"read", "write"}));
    Bytes got;
    EXPECT_EQ(writerPeer.receiveFrame(got, 1000), nuratest::WireClient::Receive::Frame);
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
}

namespace {
// Answers whatever arrives with one frame through a sender of the same socket.
class Echo : public InputHandler {
public:
    Echo(TCPSocket* socket, OutputHandler* sender) : InputHandler(socket), m_sender(sender) {}
    bool handleEvent() override {
        char buffer[4096];
        while (m_socket->receive(buffer, sizeof buffer, 0) > 0) {}
        m_sender->queuePayload(payloadStream(Bytes{7, 8}));
        return true;
    }

private:
    OutputHandler* m_sender;
};
}  // namespace

TEST_F(ReactorTest, AnAnswerQueuedWhileReadingLeavesInTheSameCycle) {
    nuratest::WireClient peer;
    Reactor reactor(2 * 1000000);
    TCPSocket* socket = nullptr;
    auto* sender = connectSender<TCPGatheringSendHandler>(peer, reactor, socket);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(reactor.registerHandler(new (Library::getTempAlloc()) Echo(socket, sender)));
    ASSERT_TRUE(peer.sendRaw(Bytes{1}));
    // The socket had no write interest during the wait; its answer goes all the same.
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_FALSE(reactor.hasWriteInterest(socket));
    Bytes got;
    EXPECT_EQ(peer.receiveFrame(got, 1000), nuratest::WireClient::Receive::Frame);
    EXPECT_EQ(got, (Bytes{7, 8}));
}

TEST_F(ReactorTest, APayloadLeavesAsHeaderAndPiecesOf256) {
    nuratest::WireClient peer;
    TCPSocket* socket = connectClient(peer);
    ASSERT_TRUE(socket);
    Reactor reactor(2 * 1000000);
    auto* sender = new (Library::getTempAlloc()) TCPPacketSendHandler(socket, &reactor);
    ASSERT_TRUE(reactor.registerHandler(sender));
    const Bytes payload = pattern(600, 1);
    sender->queuePayload(payloadStream(payload));
    EXPECT_EQ(sender->getQueuedBytes(), 604u);

    // opening, then idle (the header waits for the next writable event)
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_EQ(drain(peer.handle(), 1, 50).size(), 0u);
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_EQ(drain(peer.handle(), 4), (Bytes{0x00, 0x00, 0x02, 0x58}));
    EXPECT_EQ(sender->getQueuedBytes(), 600u);
    std::size_t at = 0;
    for (std::size_t piece : {256u, 256u, 88u}) {
        EXPECT_EQ(reactor.handleEvents(), 0);
        EXPECT_EQ(drain(peer.handle(), piece), Bytes(payload.begin() + at, payload.begin() + at + piece));
        at += piece;
    }
    EXPECT_EQ(sender->getQueuedBytes(), 0u);
    EXPECT_EQ(sender->getQueuedCount(), 0u);
    EXPECT_FALSE(reactor.hasWriteInterest(socket));
    EXPECT_EQ(sender->getState(), TCPPacketSendHandler::STATE_IDLE);
}

namespace {

// Runs the reactor until the peer has received as many frames as expected (at
// most 20 seconds) and compares them.
void expectFramesArrive(Reactor& reactor, nuratest::WireClient& peer, const std::vector<Bytes>& expected) {
    std::vector<Bytes> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(reactor.handleEvents(), 0);
        Bytes got;
        while (peer.receiveFrame(got, 0) == nuratest::WireClient::Receive::Frame) received.push_back(got);
    }
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(received[i] == expected[i]) << "frame " << i;
}

}  // namespace

TEST_F(ReactorTest, AFullSendBufferIsNoFailure) {
    // Budget 0 stands for the gathering sender.
    for (std::uint32_t budget : {1u, 64u, 0u}) {
        SCOPED_TRACE(budget);
        nuratest::WireClient peer;
        TCPSocket* socket = connectClient(peer);
        ASSERT_TRUE(socket);
        // Small buffers on both sides so the sender meets a full buffer often.
        const int small = 4096;
        nuratest::raw::setBufferSizes(socket->getHandle(), small, 0);
        nuratest::raw::setBufferSizes(peer.handle(), 0, small);
        // As the debugger server sends: without the system's wait for a full segment.
        ASSERT_TRUE(socket->setNoDelay(true));
        Reactor reactor(10 * 1000);
        OutputHandler* sender;
        if (budget == 0) {
            sender = new (Library::getTempAlloc()) TCPGatheringSendHandler(socket, &reactor);
        } else {
            auto* pieces = new (Library::getTempAlloc()) TCPPacketSendHandler(socket, &reactor);
            pieces->setSendsPerEvent(budget);
            sender = pieces;
        }
        ASSERT_TRUE(reactor.registerHandler(sender));
        std::vector<Bytes> frames;
        for (unsigned i = 0; i < 40; ++i) {
            frames.push_back(pattern(1 + i * 997 % 50000, i));
            sender->queuePayload(payloadStream(frames.back()));
        }
        expectFramesArrive(reactor, peer, frames);
        EXPECT_EQ(sender->getQueuedBytes(), 0u);
    }
}

TEST_F(ReactorTest, FailingHandlersStopTheCycle) {
    nuratest::WireClient peer;
    TCPSocket* socket = connectClient(peer);
    ASSERT_TRUE(socket);
    Reactor reactor(2 * 1000000);
    std::vector<std::string> journal;
    int destroyed = 0;
    auto* input = new (Library::getTempAlloc()) JournalInput(socket, journal, "read");
    auto* idle = new (Library::getTempAlloc()) JournalIdle(journal, &destroyed);
    ASSERT_TRUE(reactor.registerHandler(input));
    ASSERT_TRUE(reactor.registerHandler(idle));
    input->result = false;
    ASSERT_TRUE(peer.sendRaw(Bytes{1}));
    ASSERT_TRUE(waitForInput(socket));
    EXPECT_EQ(reactor.handleEvents(), -1);
    EXPECT_EQ(journal, std::vector<std::string>{"read"});  // the idle handler did not run
    idle->result = false;
    input->result = true;
    journal.clear();
    EXPECT_EQ(reactor.scheduleRemoval(socket), true);
    EXPECT_EQ(reactor.handleEvents(), -1);
    EXPECT_EQ(journal, std::vector<std::string>{"idle"});

    // A peer that resets fails the sender, without a signal.
    nuratest::WireClient gone;
    TCPSocket* orphan = connectClient(gone);
    ASSERT_TRUE(orphan);
    EXPECT_TRUE(reactor.removeHandler(idle));
    delete idle;
    auto* sender = new (Library::getTempAlloc()) TCPPacketSendHandler(orphan, &reactor);
    ASSERT_TRUE(reactor.registerHandler(sender));
    nuratest::raw::setHardClose(gone.handle());
    gone.close();
    ASSERT_TRUE(waitForInput(orphan));  // the reset has arrived
    sender->queuePayload(payloadStream(pattern(5000, 3)));
    int result = 0;
    for (int i = 0; i < 100 && result == 0; ++i) result = reactor.handleEvents();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(sender->getState(), TCPPacketSendHandler::STATE_FAILED);
}

TEST_F(ReactorTest, WakeUpEndsTheWaitFromAnotherThread) {
    nuratest::WireClient peer;
    TCPSocket* socket = connectClient(peer);
    ASSERT_TRUE(socket);
    Reactor reactor(-1);  // no time limit: only activity or a wake-up ends the wait
    std::vector<std::string> journal;
    ASSERT_TRUE(reactor.registerHandler(new (Library::getTempAlloc()) JournalInput(socket, journal, "read")));
    // A wake-up before the wait makes the next wait return at once.
    reactor.wakeUp();
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_TRUE(journal.empty());

    const auto start = std::chrono::steady_clock::now();
    // The wake-up comes while this thread waits in the cycle.
    const std::atomic<pid_t> waiting{nuratest::currentThreadId()};
    std::thread waker([&reactor, &waiting] {
        nuratest::waitUntilSleeping(waiting, [] { return false; });
        reactor.wakeUp();
    });
    EXPECT_EQ(reactor.handleEvents(), 0);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(journal.empty());

    // Each hand-over is followed by one wake-up; whichever moment of the cycle it
    // meets (a wake-up still pending, the signal being drained), the cycle after
    // it takes the work. A lost one would leave the cycle waiting its full time.
    reactor.setSelectTimeout(5 * 1000000);
    constexpr int handOvers = 2000;
    std::atomic<int> handedOver{0}, taken{0};
    std::thread producer([&] {
        for (int i = 0; i < handOvers; ++i) {
            handedOver.store(i + 1);
            reactor.wakeUp();
            // Waits (bounded) for the cycle to take it; some rounds hand over twice.
            if (i % 3 != 0)
                for (int spin = 0; spin < 1000000 && taken.load() <= i; ++spin) std::this_thread::yield();
        }
    });
    const auto handOverStart = std::chrono::steady_clock::now();
    while (taken.load() < handOvers && std::chrono::steady_clock::now() - handOverStart < std::chrono::seconds(20)) {
        taken.store(handedOver.load());
        if (taken.load() == handOvers) break;
        if (reactor.handleEvents() != 0) {
            ADD_FAILURE() << "the cycle failed";
            break;
        }
    }
    producer.join();
    EXPECT_EQ(taken.load(), handOvers);
    EXPECT_LT(std::chrono::steady_clock::now() - handOverStart, std::chrono::seconds(4));
    EXPECT_TRUE(journal.empty());
}

TEST_F(ReactorTest, MoreSendsPerEventKeepThePiecesAndTheBytes) {
    nuratest::WireClient peer;
    TCPSocket* socket = connectClient(peer);
    ASSERT_TRUE(socket);
    Reactor reactor(2 * 1000000);
    auto* sender = new (Library::getTempAlloc()) TCPPacketSendHandler(socket, &reactor);
    ASSERT_TRUE(reactor.registerHandler(sender));
    const Bytes first = pattern(600, 2), second = pattern(10, 3);

    // Two sends per event: opening and taking the payload cost none, then the
    // header and the first piece leave.
    sender->setSendsPerEvent(2);
    sender->queuePayload(payloadStream(first));
    EXPECT_EQ(reactor.handleEvents(), 0);
    Bytes expected = {0x00, 0x00, 0x02, 0x58};
    expected.insert(expected.end(), first.begin(), first.begin() + 256);
    EXPECT_EQ(drain(peer.handle(), expected.size()), expected);
    EXPECT_EQ(sender->getSentBytes(), 256u);

    // A large budget sends the rest and the next frame in one event.
    sender->setSendsPerEvent(64);
    sender->queuePayload(payloadStream(second));
    EXPECT_EQ(reactor.handleEvents(), 0);
    expected.assign(first.begin() + 256, first.end());
    const Bytes framed = nuratest::WireClient::frame(second);
    expected.insert(expected.end(), framed.begin(), framed.end());
    EXPECT_EQ(drain(peer.handle(), expected.size()), expected);
    EXPECT_EQ(sender->getQueuedCount(), 0u);
    EXPECT_EQ(sender->getQueuedBytes(), 0u);
    EXPECT_FALSE(reactor.hasWriteInterest(socket));
}

TEST_F(ReactorTest, TheGatheringSenderSendsQueuedFramesInOneCallWithTheSameBytes) {
    nuratest::WireClient peer;
    Reactor reactor(2 * 1000000);
    TCPSocket* socket = nullptr;
    auto* sender = connectSender<TCPGatheringSendHandler>(peer, reactor, socket);
    ASSERT_TRUE(sender);
    const Bytes small = pattern(600, 4), empty, large = pattern(TCPGatheringSendHandler::GATHER_BYTES + 1000, 5);
    Bytes expected;
    for (const Bytes* payload : {&small, &empty, &large}) {
        sender->queuePayload(payloadStream(*payload));
        const Bytes framed = nuratest::WireClient::frame(*payload);
        expected.insert(expected.end(), framed.begin(), framed.end());
    }
    // Each event hands at most one buffer's worth to the system in one call; the
    // first one leaves the small frames and the start of the large one.
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_GE(sender->getQueuedBytes(), expected.size() - TCPGatheringSendHandler::GATHER_BYTES);
    EXPECT_LT(sender->getQueuedBytes(), expected.size() - 604);
    Bytes got;
    for (int i = 0; i < 1000 && got.size() < expected.size(); ++i) {
        ASSERT_EQ(reactor.handleEvents(), 0);
        const Bytes more = drain(peer.handle(), expected.size() - got.size(), 1);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(sender->getQueuedCount(), 0u);
    EXPECT_EQ(sender->getQueuedBytes(), 0u);
    EXPECT_FALSE(reactor.hasWriteInterest(socket));
}

TEST_F(ReactorTest, NoLimitOnTheNumberOfSockets) {
    // More connections than a select set of 64 would hold, all readable at once:
    // one cycle serves every one of them.
    constexpr int count = 80;
    std::vector<std::unique_ptr<nuratest::WireClient>> peers;
    Reactor reactor(2 * 1000000);
    std::vector<std::string> journal;
    std::vector<TCPSocket*> sockets;
    for (int i = 0; i < count; ++i) {
        peers.emplace_back(new nuratest::WireClient());
        TCPSocket* socket = connectClient(*peers.back());
        ASSERT_TRUE(socket);
        sockets.push_back(socket);
        ASSERT_TRUE(reactor.registerHandler(new (Library::getTempAlloc()) JournalInput(socket, journal, "read")));
    }
    for (auto& peer : peers) ASSERT_TRUE(peer->sendRaw(Bytes{1}));
    for (TCPSocket* socket : sockets) ASSERT_TRUE(waitForInput(socket));
    EXPECT_EQ(reactor.handleEvents(), 0);
    EXPECT_EQ(journal.size(), static_cast<std::size_t>(count));
}

TEST_F(ReactorTest, AnIdleGatheringSenderSendsNowAndKeepsTheOrderWhenTheSystemIsFull) {
    nuratest::WireClient peer;
    Reactor reactor(10 * 1000);
    TCPSocket* socket = nullptr;
    auto* sender = connectSender<TCPGatheringSendHandler>(peer, reactor, socket);
    ASSERT_TRUE(sender);
    const int small = 4096;
    nuratest::raw::setBufferSizes(socket->getHandle(), small, 0);
    nuratest::raw::setBufferSizes(peer.handle(), 0, small);

    // Idle: the frame leaves at once, byte for byte, without write interest.
    const Bytes first = pattern(300, 1);
    IO::Stream* payload = payloadStream(first);
    ASSERT_EQ(sender->sendNow(payload), TCPGatheringSendHandler::SENT_NOW);
    EXPECT_EQ(drain(peer.handle(), first.size() + 4), nuratest::WireClient::frame(first));
    EXPECT_FALSE(reactor.hasWriteInterest(socket));

    // Busy with a queued frame: nothing happens, the caller keeps the payload.
    const Bytes queued = pattern(50, 2);
    sender->queuePayload(payloadStream(queued));
    std::unique_ptr<IO::Stream> refused(payloadStream(pattern(10, 3)));
    EXPECT_EQ(sender->sendNow(refused.get()), TCPGatheringSendHandler::NOT_NOW);
    std::vector<Bytes> expected = {queued};
    for (int i = 0; i < 100 && sender->getQueuedBytes() > 0; ++i) ASSERT_EQ(reactor.handleEvents(), 0);

    // With the peer not reading, direct sends fill the system's buffer until one
    // is taken in part (the rest gathered) or not at all; later frames follow it.
    bool partly = false;
    for (unsigned i = 0; i < 200 && !partly; ++i) {
        const Bytes frame = pattern(8000 + i, static_cast<std::uint8_t>(i));
        IO::Stream* next = payloadStream(frame);
        const TCPGatheringSendHandler::DirectSend result = sender->sendNow(next);
        if (result == TCPGatheringSendHandler::NOT_NOW) {
            sender->queuePayload(next);
        } else if (result == TCPGatheringSendHandler::SEND_LATER) {
            partly = true;
            EXPECT_GT(sender->getGatheredBytes(), 0u);
            EXPECT_EQ(sender->getQueuedBytes(), sender->getGatheredBytes());
            EXPECT_EQ(sender->sendNow(refused.get()), TCPGatheringSendHandler::NOT_NOW);
            reactor.addWriteInterest(socket);
        }
        expected.push_back(frame);
        if (result == TCPGatheringSendHandler::NOT_NOW) break;
    }
    const Bytes last = pattern(20, 9);
    sender->queuePayload(payloadStream(last));
    expected.push_back(last);
    expectFramesArrive(reactor, peer, expected);
    EXPECT_EQ(sender->getQueuedBytes(), 0u);
}
