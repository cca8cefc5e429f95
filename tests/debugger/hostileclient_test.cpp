// Clients that try to hurt the host: floods of useless frames, a hoard of
// connections past the descriptor limit, frames that stall or pile up, and names
// that would swell every answer. The other clients keep being served.
#include "object_test_util.h"

#include "support/rawsockets.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "common/debugger/server/serveraccess.h"

using namespace debuggertest;
using Clock = std::chrono::steady_clock;

namespace {

// A module "world" whose one instance has an int variable, and a client attached
// to it that reads the variable.
class HostileClientTest : public ObjectModelTest {
protected:
    void SetUp() override {
        ObjectModelTest::SetUp();
        Dbg::ObjectType* type = module->createObjectGroup("g")->createObjectType("t");
        ASSERT_TRUE(type->registerVariableType(NURA::Common::Network::Message::STREAM_TYPE_INT32, "v", false));
        Dbg::ObjectInstance* instance = type->createObjectInstance("one");
        ASSERT_TRUE(instance->registerVariable("v", &value));
        instance->attach();
        type->attach();
        module->attach();
        ASSERT_TRUE(attachClient(reader, "pc", "reader"));
        Bytes announce;
        ASSERT_EQ(reader.receiveFrame(announce), WireClient::Receive::Frame);  // group
        ASSERT_EQ(reader.receiveFrame(announce), WireClient::Receive::Frame);  // instance
        request = getVariable(module->getModuleID(), instance->getID(), 0);
    }

    // One GetVariable round trip of the reader; -1 when no answer came in time.
    double roundTripMs(int timeoutMs) {
        const auto start = Clock::now();
        VariableAnswer answer;
        if (!reader.sendFrame(request) || !readVariableAnswer(reader, answer, timeoutMs) || answer.code != 0) return -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    int value = 42;
    WireClient reader;
    Bytes request;
};

// Sends `unit` over and over from its own connection until told to stop.
class Flooder {
public:
    Flooder(unsigned short port, const Bytes& unit) : m_thread([this, port, unit] { run(port, unit); }) {}
    ~Flooder() {
        m_stop = true;
        m_thread.join();
    }
    bool started() const { return m_sent.load() > 0; }

private:
    void run(unsigned short port, const Bytes& unit) {
        WireClient client;
        if (!client.connect(port)) return;
        Bytes block;
        while (block.size() < 64 * 1024) block.insert(block.end(), unit.begin(), unit.end());
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!m_stop && Clock::now() < deadline && client.sendRaw(block)) ++m_sent;
    }

    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long long> m_sent{0};
    std::thread m_thread;
};

// Whether some logged message contains both texts.
bool logged(const nuratest::LogRecorder& log, const std::string& a, const std::string& b) {
    const std::vector<std::string> texts = log.messages();
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(a) != std::string::npos && text.find(b) != std::string::npos;
    });
}

Bytes unknownMessage() {
    return WireClient::frame(nuratest::buildPayload([](MessageBuilder& b) { b.write(0x0100002Cu); }));
}

}  // namespace

TEST_F(HostileClientTest, TwoFloodingClientsDoNotHoldBackTheAnswersOfAThird) {
    // Fairness alone: the flooders are not cut off by the rate limit here.
    server->setMaxIgnoredMessagesPerSecond(0);
    Flooder empties(port, Bytes{0, 0, 0, 0});
    Flooder unknowns(port, unknownMessage());
    ASSERT_TRUE(eventually([&] { return empties.started() && unknowns.started(); }));

    std::vector<double> trips;
    for (int i = 0; i < 50; ++i) {
        const double ms = roundTripMs(5000);
        ASSERT_GE(ms, 0) << "round trip " << i;
        trips.push_back(ms);
    }
    std::sort(trips.begin(), trips.end());
    RecordProperty("median_round_trip_us", static_cast<int>(trips[trips.size() / 2] * 1000));
    RecordProperty("max_round_trip_us", static_cast<int>(trips.back() * 1000));
    // Loose bounds: sanitizers and a busy machine share two cores with the flood.
    EXPECT_LT(trips[trips.size() / 2], 100.0);
    EXPECT_LT(trips.back(), 1000.0);
    EXPECT_EQ(NURA::Common::Debugger::Detail::ServerAccess::getClientCount(*server), 3u);
}

TEST_F(HostileClientTest, AClientSendingNothingButEmptyOrUnknownMessagesIsDisconnected) {
    nuratest::LogRecorder log;
    server->setMaxIgnoredMessagesPerSecond(100);
    Bytes unknowns;
    for (int i = 0; i < 60; ++i) {
        const Bytes one = unknownMessage();
        unknowns.insert(unknowns.end(), one.begin(), one.end());
    }
    // Useless messages between useful ones are no flood...
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(reader.sendRaw(unknowns));
        ASSERT_GE(roundTripMs(5000), 0) << round;
    }
    // ...nothing but empty frames and unknown messages is, the two counted together.
    WireClient flooder;
    ASSERT_TRUE(connect(flooder));
    ASSERT_TRUE(identify(flooder, "pc", "junk"));
    Bytes junk(4 * 60, 0);
    junk.insert(junk.end(), unknowns.begin(), unknowns.end());
    ASSERT_TRUE(flooder.sendRaw(junk));
    EXPECT_TRUE(flooder.waitClosed());
    EXPECT_TRUE(logged(log, "Client (pc, junk) sent ",
                       " empty or unknown messages within a second and nothing else, more than the limit of 100; "
                       "disconnecting it"));
}

namespace {

#if !defined(_WIN32)
// Lowers the process's descriptor limit for the test and restores it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool isSet() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};
#endif

// The process's resident memory (VmRSS), or 0.
unsigned long long residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long long kib = 0;
    while (status >> key)
        if (key == "VmRSS:" && status >> kib) return kib * 1024;
    return 0;
}

#if !defined(_WIN32)
// The CPU time of all the process's threads.
double processCpuMs() { return std::clock() * 1000.0 / CLOCKS_PER_SEC; }
#endif

}  // namespace

TEST_F(HostileClientTest, RunningOutOfDescriptorsPausesAcceptingAndTheClientsAreStillServed) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no per-process descriptor limit that a test can lower";
#else
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks of that build open a pipe to see whether memory
    // is readable; with no descriptor left they report every virtual call as invalid.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    nuratest::LogRecorder log;
    // The hoard's own sockets exist before the limit drops, so that only the
    // server's accepts meet it: four of them fit under the limit, the rest wait.
    std::vector<nuratest::raw::Handle> hoard;
    for (int i = 0; i < 30; ++i) {
        hoard.push_back(nuratest::raw::openTcp());
        ASSERT_NE(hoard.back(), nuratest::raw::NoSocket);
    }
    {
        DescriptorLimit limit(static_cast<rlim_t>(*std::max_element(hoard.begin(), hoard.end())) + 1 + 4);
        ASSERT_TRUE(limit.isSet());
        for (nuratest::raw::Handle fd : hoard) ASSERT_TRUE(nuratest::raw::connectTo(fd, port));
        ASSERT_TRUE(eventually([&] {
            return log.contains(
                "Couldn't accept a connection (the process has no file descriptor left); new "
                "connections wait, 100 ms at a time, while the connected clients are served");
        }));

        // The loop neither spins on the listener nor forgets the clients.
        const double cpuBefore = processCpuMs();
        const auto wallBefore = Clock::now();
        for (int i = 0; i < 20; ++i) ASSERT_GE(roundTripMs(2000), 0) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - wallBefore).count();
        EXPECT_LT(processCpuMs() - cpuBefore, wall * 0.5);

        for (nuratest::raw::Handle fd : hoard) nuratest::raw::closeSocket(fd);
        ASSERT_TRUE(
            eventually([&] { return NURA::Common::Debugger::Detail::ServerAccess::getClientCount(*server) == 1; }));
    }
    WireClient late;
    ASSERT_TRUE(connect(late));
    ASSERT_TRUE(identify(late, "pc", "late"));
    EXPECT_TRUE(log.contains("Accepting connections again after ", true));
#endif
}

TEST_F(HostileClientTest, PartlyReceivedFramesAreBoundedInMemoryAndInTime) {
    nuratest::LogRecorder log;
    server->setMaxPendingFrameBytes(64 * 1024);
    WireClient first, second;
    ASSERT_TRUE(connect(first));
    ASSERT_TRUE(connect(second));
    ASSERT_TRUE(identify(first, "pc", "first"));
    ASSERT_TRUE(identify(second, "pc", "second"));

    // Two frames of 48 KiB, 40 KiB of each sent: together they pass the budget,
    // so the one whose bytes arrive last is refused.
    Bytes frame = unknownMessage();
    frame.resize(4 + 48 * 1024, 0);
    frame[0] = 0, frame[1] = 0, frame[2] = 0xC0, frame[3] = 0;
    const Bytes part(frame.begin(), frame.begin() + 40 * 1024);
    ASSERT_TRUE(first.sendRaw(part));
    ASSERT_TRUE(second.sendRaw(part));
    ASSERT_TRUE(eventually([&] {
        return NURA::Common::Debugger::Detail::ServerAccess::getClientCount(*server) == 2;
    }));  // reader and one of them
    EXPECT_TRUE(logged(log, " sent part of a frame while partly received frames held ",
                       " bytes, more than the limit of 65536 bytes; disconnecting it"));
    const bool firstStays = NURA::Common::Debugger::Detail::ServerAccess::getClientInfo(*server, 1) != nullptr;
    WireClient& survivor = firstStays ? first : second;
    ASSERT_TRUE(survivor.sendRaw(Bytes(frame.begin() + part.size(), frame.end())));
    ASSERT_TRUE(identify(survivor, "pc", "survivor"));

    // A frame that stops halfway through its header is given up; a client idle
    // between frames is not.
    server->setFrameProgressTimeout(200);
    WireClient stalled;
    ASSERT_TRUE(connect(stalled));
    ASSERT_TRUE(stalled.sendRaw(Bytes{0, 0}));
    EXPECT_TRUE(stalled.waitClosed(5000));
    EXPECT_TRUE(log.contains("Client (, ) sent no byte of its frame for ", true));
    EXPECT_GE(roundTripMs(5000), 0);
}

TEST_F(HostileClientTest, AClientThatAsksWithoutReadingMakesTheServerHoldLittleAndIsServedOnceItReads) {
    // The reader asks for its variable over and over and reads nothing: small
    // answers, each of which costs the server far more than its bytes while it waits.
    const Bytes one = WireClient::frame(request);
    Bytes block;
    while (block.size() < 64 * 1024) block.insert(block.end(), one.begin(), one.end());
    const unsigned long long before = residentBytes();
    // For as long as the server takes requests: 4 MiB at most.
    std::size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (sent < 4u * 1024 * 1024 && Clock::now() < deadline) {
        const std::size_t at = sent % block.size();
        const long n = nuratest::raw::sendSome(reader.handle(), block.data() + at, block.size() - at, true);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const unsigned long long after = residentBytes();
    const unsigned long long held = after > before ? after - before : 0;
    RecordProperty("held_bytes", static_cast<int>(held));
#if !defined(__SANITIZE_ADDRESS__)
    // (That build keeps freed memory in quarantine, so its resident size says little.)
    EXPECT_LT(held, 32u * 1024 * 1024) << "after " << sent << " bytes of requests";
#endif
    // Others are served meanwhile; the reader is not disconnected: once it reads,
    // every request is answered.
    WireClient other;
    ASSERT_TRUE(connect(other));
    EXPECT_TRUE(identify(other, "pc", "other"));
    const std::size_t requests = sent / one.size();
    std::size_t answers = 0;
    VariableAnswer answer;
    while (answers < requests && readVariableAnswer(reader, answer, 10000) &&
           answer.code == wireCode(Dbg::AnswerCode::Ok))
        ++answers;
    EXPECT_EQ(answers, requests);
}

TEST_F(HostileClientTest, LongNamesAreRefusedSoThatNoAnswerRepeatsThem) {
    WireClient client;
    ASSERT_TRUE(connect(client));
    const std::string longName(Dbg::Server::MAX_CLIENT_NAME_LENGTH + 1, 'n'), hugeUser(100000, 'u');
    ASSERT_TRUE(client.sendFrame(identityReply(longName.c_str(), hugeUser.c_str(), 4)));
    Bytes answer;
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    nuratest::PayloadReader refused(answer);
    unsigned int id = 0;
    unsigned char flag = 0;
    NURA::Common::BasicString<char> text;
    ASSERT_TRUE(refused.reader().read(id) && refused.reader().read(flag) && refused.reader().read(text));
    EXPECT_EQ(flag, wireCode(Dbg::AnswerCode::Refused));
    EXPECT_EQ(text.str(),
              "Client used a computer name of 257 and a user name of 100000 characters. Server allows (256) "
              "characters each");

    // Still unnamed, so a refusal of a small bad request stays small.
    ASSERT_TRUE(client.sendFrame(moduleConnect("nope", 1, false)));
    ASSERT_EQ(client.receiveFrame(answer), WireClient::Receive::Frame);
    EXPECT_LT(answer.size(), 1024u);

    const std::string longest(Dbg::Server::MAX_CLIENT_NAME_LENGTH, 'x');
    EXPECT_TRUE(identify(client, longest.c_str(), longest.c_str()));
}
