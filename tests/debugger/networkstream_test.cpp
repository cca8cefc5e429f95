// Network streams as a client sees them: registration, the data requests a host
// read makes, short and empty answers, seeking, and readers that are let go when
// the stream disappears under them.
#include "debugger_test_util.h"

#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/networkstream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace debuggertest;
using NURA::Common::BasicString;
using NURA::Common::IO::Stream;

namespace {

constexpr unsigned int LevelID = 7;

Bytes streamRegister(const char* name, unsigned int id, unsigned int length) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::NetworkStreamRegister));
        b.write(name);
        b.write(id);
        b.write(length);
    });
}

Bytes streamDeregister(unsigned int id) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::NetworkStreamDeregister));
        b.write(id);
    });
}

Bytes streamAnswer(unsigned int id, const std::vector<unsigned char>& data) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(static_cast<unsigned int>(Dbg::MessageIDs::NetworkStreamAnswer));
        b.write(id);
        b.write(data);
    });
}

// Bytes 0, 1, 2, ... of the client's file from `from` on.
std::vector<unsigned char> fileBytes(unsigned int from, unsigned int count) {
    std::vector<unsigned char> data(count);
    for (unsigned int i = 0; i < count; ++i) data[i] = static_cast<unsigned char>((from + i) * 7);
    return data;
}

struct AskData {
    unsigned int id = 0, streamID = 0, position = 0, wanted = 0;
    bool complete = false;
};

AskData readAskData(WireClient& client, int timeoutMs = 10000) {
    AskData a;
    Bytes payload;
    if (client.receiveFrame(payload, timeoutMs) != WireClient::Receive::Frame) return a;
    nuratest::PayloadReader p(payload);
    auto& r = p.reader();
    a.complete = r.read(a.id) && r.read(a.streamID) && r.read(a.position) && r.read(a.wanted) && r.isFinished() &&
                 a.id == Dbg::MessageIDs::NetworkStreamAskData;
    return a;
}

struct RegisterAnswer {
    unsigned int id = 0, streamID = 0, length = 0;
    BasicString<char> name, text;
    unsigned char flag = 0xFF;
    bool complete = false;
};

RegisterAnswer readRegisterAnswer(WireClient& client) {
    RegisterAnswer a;
    Bytes payload;
    if (client.receiveFrame(payload) != WireClient::Receive::Frame) return a;
    nuratest::PayloadReader p(payload);
    auto& r = p.reader();
    a.complete = r.read(a.id) && r.read(a.name) && r.read(a.streamID) && r.read(a.length) && r.read(a.flag) &&
                 r.read(a.text) && r.isFinished() && a.id == Dbg::MessageIDs::NetworkStreamRegisterAnswer;
    return a;
}

struct DeregisterAnswer {
    unsigned int id = 0, streamID = 0;
    unsigned char flag = 0xFF;
    BasicString<char> text;
    bool complete = false;
};

DeregisterAnswer readDeregisterAnswer(WireClient& client) {
    DeregisterAnswer a;
    Bytes payload;
    if (client.receiveFrame(payload) != WireClient::Receive::Frame) return a;
    nuratest::PayloadReader p(payload);
    auto& r = p.reader();
    a.complete = r.read(a.id) && r.read(a.streamID) && r.read(a.flag) && r.read(a.text) && r.isFinished() &&
                 a.id == Dbg::MessageIDs::NetworkStreamDeregisterAnswer;
    return a;
}

class NetworkStreamTest : public RunningServerTest {
protected:
    // A connected, identified client with the stream LevelID registered.
    Dbg::NetworkStream* registerLevel(WireClient& client, unsigned int length) {
        if (!connect(client) || !identify(client, "pc", "ann")) return nullptr;
        if (!client.sendFrame(streamRegister("level", LevelID, length))) return nullptr;
        RegisterAnswer a = readRegisterAnswer(client);
        if (!a.complete || a.flag != 0) return nullptr;
        Dbg::NetworkStream* stream = nullptr;
        server->getNetworkStream(stream, LevelID);
        return stream;
    }

    // A host thread's read of `count` bytes.
    std::future<std::vector<unsigned char>> readAsync(Dbg::NetworkStream* stream, unsigned int count) {
        return std::async(std::launch::async, [stream, count] {
            std::vector<unsigned char> data(count);
            data.resize(static_cast<std::size_t>(stream->read(data.data(), count)));
            return data;
        });
    }
};

}  // namespace

TEST_F(NetworkStreamTest, AReadAsksInPiecesOfSixtyFourAndShortAnswersAskForTheRest) {
    WireClient client;
    Dbg::NetworkStream* stream = registerLevel(client, 1000);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->getName().str(), "level");
    EXPECT_EQ(stream->getLength(), 1000u);

    auto reader = readAsync(stream, 100);
    AskData a = readAskData(client);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.streamID, LevelID);
    EXPECT_EQ(a.position, 0u);
    EXPECT_EQ(a.wanted, 64u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(0, 64))));
    a = readAskData(client);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.position, 64u);
    EXPECT_EQ(a.wanted, 36u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(64, 36))));
    EXPECT_EQ(reader.get(), fileBytes(0, 100));
    EXPECT_EQ(stream->getPosition(), 100u);

    // A short answer advances by what came and asks for the remainder; an answer
    // with more than wanted gives only what was wanted.
    reader = readAsync(stream, 64);
    a = readAskData(client);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.position, 100u);
    EXPECT_EQ(a.wanted, 64u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(100, 10))));
    a = readAskData(client);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.position, 110u);
    EXPECT_EQ(a.wanted, 54u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(110, 80))));
    EXPECT_EQ(reader.get(), fileBytes(100, 64));
    EXPECT_EQ(stream->getPosition(), 164u);

    // An empty answer means the client has nothing more: the read ends with what
    // arrived instead of asking forever.
    reader = readAsync(stream, 50);
    ASSERT_TRUE(readAskData(client).complete);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(164, 20))));
    ASSERT_TRUE(readAskData(client).complete);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, {})));
    EXPECT_EQ(reader.get(), fileBytes(164, 20));
    EXPECT_EQ(stream->getPosition(), 184u);
}

TEST_F(NetworkStreamTest, AWindowOfRequestsIsInFlightAndAnswersOfAnotherLengthKeepPositionsConsistent) {
    constexpr unsigned int window = Dbg::NetworkStream::RequestWindow, piece = Dbg::NetworkStream::MaxRequestSize;
    WireClient client;
    Dbg::NetworkStream* stream = registerLevel(client, 100000);
    ASSERT_NE(stream, nullptr);
    // The window opens with one request and doubles with every answer of the
    // asked length.
    auto reader = readAsync(stream, 10 * piece);
    EXPECT_EQ(readAskData(client).position, 0u);
    EXPECT_FALSE(readAskData(client, 20).complete);
    for (unsigned int next = 0; next < 10 * piece; next += piece) {
        if (next > 0) {
            ASSERT_EQ(readAskData(client).position, next);
        }
        ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(next, piece))));
    }
    ASSERT_EQ(reader.get(), fileBytes(0, 10 * piece));

    const unsigned int count = (window + 10) * piece;
    ASSERT_TRUE(stream->seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN) == 0);
    reader = readAsync(stream, count);
    std::vector<AskData> asked;
    for (unsigned int i = 0; i < window; ++i) {
        asked.push_back(readAskData(client));
        ASSERT_TRUE(asked.back().complete);
        EXPECT_EQ(asked.back().position, i * piece);
        EXPECT_EQ(asked.back().wanted, piece);
    }
    // No more than the window before an answer.
    EXPECT_FALSE(readAskData(client, 50).complete);

    // The third answer is short: the requests after it are void, their answers
    // (whatever they carry) are dropped, and the rest is asked for from 2 * 64 + 10.
    for (unsigned int i = 0; i < window; ++i) {
        const unsigned int length = i == 2 ? 10 : piece;
        ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(asked[i].position, length))));
    }
    // The two requests that the first two answers sent on came before the short
    // answer was read; they are void too.
    unsigned int next = 2 * piece + 10, voided = 0;
    while (next < count) {
        const AskData a = readAskData(client);
        ASSERT_TRUE(a.complete);
        ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(a.position, a.wanted))));
        if (a.position == next)
            next += a.wanted;
        else
            ++voided;
    }
    EXPECT_EQ(voided, 2u);
    EXPECT_EQ(reader.get(), fileBytes(0, count));
    EXPECT_EQ(stream->getPosition(), count);

    // A read that gave up leaves answers on their way: the next read drops them.
    std::vector<unsigned char> buffer(2 * piece);
    EXPECT_EQ(stream->readWithin(buffer.data(), buffer.size(), 10), 0u);
    ASSERT_TRUE(readAskData(client).complete);
    ASSERT_TRUE(readAskData(client).complete);
    ASSERT_TRUE(stream->seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN) == 0);
    reader = readAsync(stream, piece);
    const AskData fresh = readAskData(client);
    ASSERT_TRUE(fresh.complete);
    EXPECT_EQ(fresh.position, 0u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, Bytes(piece, 0xEE))));
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, Bytes(piece, 0xEE))));
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(0, piece))));
    EXPECT_EQ(reader.get(), fileBytes(0, piece));
}

TEST_F(NetworkStreamTest, AnAnswerThatCannotBelongToItsRequestFailsTheReadAndClosesTheStream) {
    constexpr unsigned int length = 160;
    WireClient client;
    Dbg::NetworkStream* stream = registerLevel(client, length);
    ASSERT_NE(stream, nullptr);
    nuratest::LogRecorder log;
    auto reader = readAsync(stream, length);
    ASSERT_EQ(readAskData(client).position, 0u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(0, 64))));
    const AskData second = readAskData(client), third = readAskData(client);
    ASSERT_TRUE(second.complete && third.complete);
    ASSERT_EQ(second.position, 64u);
    ASSERT_EQ(third.position, 128u);
    ASSERT_EQ(third.wanted, 32u);
    // The client answers the two in the wrong order: the short last piece reads
    // as a short answer at 64, but the 64 bytes after it cannot start at 128 of a
    // 160-byte stream.
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(128, 32))));
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(64, 64))));
    // Whatever is asked afterwards is answered as asked.
    for (int i = 0; i < 8; ++i) {
        const AskData more = readAskData(client, 300);
        if (!more.complete) break;
        const unsigned int n = more.position < length ? std::min(more.wanted, length - more.position) : 0u;
        ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(more.position, n))));
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(reader.get().empty()) << "a read put together from misplaced answers was returned";
    EXPECT_TRUE(stream->isClosed());
    const std::vector<std::string> logged = log.messages();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& m) {
        return m.find("skipped, merged or reordered its answers") != std::string::npos;
    }));
    unsigned char buffer[4];
    EXPECT_EQ(stream->readWithin(buffer, 4, 100), 0u);
}

TEST_F(NetworkStreamTest, SeekOriginsAndRefusedTargets) {
    WireClient client;
    Dbg::NetworkStream* stream = registerLevel(client, 20);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->seek(-5, Stream::SORIGIN_END), 15u);
    EXPECT_EQ(stream->seek(3, Stream::SORIGIN_CURRENT), 18u);
    EXPECT_EQ(stream->seek(4, Stream::SORIGIN_BEGIN), 4u);
    EXPECT_EQ(stream->seek(9, static_cast<Stream::SeekOrigin>(0)), 0u);
    EXPECT_EQ(stream->getPosition(), 4u);
    // Before the start or beyond 32 bits: the position stays.
    EXPECT_EQ(stream->seek(-5, Stream::SORIGIN_CURRENT), 4u);
    EXPECT_EQ(stream->seek(0x100000000ll, Stream::SORIGIN_BEGIN), 4u);
    EXPECT_TRUE(stream->canRead() && stream->canSeek() && !stream->canWrite());

    // The next read asks at the sought position.
    auto reader = readAsync(stream, 3);
    AskData a = readAskData(client);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.position, 4u);
    EXPECT_EQ(a.wanted, 3u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(4, 3))));
    EXPECT_EQ(reader.get(), fileBytes(4, 3));
}

TEST_F(NetworkStreamTest, RegisterTwiceDeregisterUnknownAndForeignStreamsAreRefused) {
    WireClient ann, ben;
    ASSERT_NE(registerLevel(ann, 20), nullptr);
    ASSERT_TRUE(connect(ben));
    ASSERT_TRUE(identify(ben, "pc-b", "ben"));

    ASSERT_TRUE(ann.sendFrame(streamRegister("other", LevelID, 5)));
    RegisterAnswer r = readRegisterAnswer(ann);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.name.str(), "other");
    EXPECT_EQ(r.streamID, LevelID);
    EXPECT_EQ(r.length, 5u);
    EXPECT_EQ(r.flag, wireCode(Dbg::AnswerCode::Refused));
    EXPECT_EQ(r.text.str(), "Couldn't register NetworkStream ( id: 7, name: other, length: 5 )");

    ASSERT_TRUE(ann.sendFrame(streamDeregister(99)));
    DeregisterAnswer d = readDeregisterAnswer(ann);
    ASSERT_TRUE(d.complete);
    EXPECT_EQ(d.streamID, 99u);
    EXPECT_EQ(d.flag, wireCode(Dbg::AnswerCode::Refused));
    EXPECT_EQ(d.text.str(), "Couldn't deregister NetworkStream ( id: 99 )");

    // Another client neither frees nor fills ann's stream.
    ASSERT_TRUE(ben.sendFrame(streamDeregister(LevelID)));
    d = readDeregisterAnswer(ben);
    ASSERT_TRUE(d.complete);
    EXPECT_EQ(d.flag, wireCode(Dbg::AnswerCode::Refused));
    Dbg::NetworkStream* stream = nullptr;
    ASSERT_TRUE(server->getNetworkStream(stream, LevelID));
    auto reader = readAsync(stream, 4);
    ASSERT_TRUE(readAskData(ann).complete);
    ASSERT_TRUE(ben.sendFrame(streamAnswer(LevelID, {9, 9, 9, 9})));
    ASSERT_TRUE(ann.sendFrame(streamAnswer(LevelID, fileBytes(0, 4))));
    EXPECT_EQ(reader.get(), fileBytes(0, 4));

    ASSERT_TRUE(ann.sendFrame(streamDeregister(LevelID)));
    d = readDeregisterAnswer(ann);
    ASSERT_TRUE(d.complete);
    EXPECT_EQ(d.flag, wireCode(Dbg::AnswerCode::Ok));
    EXPECT_EQ(d.text.str(), "");
    EXPECT_FALSE(server->getNetworkStream(stream, LevelID));
    // The identifier is free again.
    ASSERT_TRUE(ann.sendFrame(streamRegister("level", LevelID, 8)));
    EXPECT_EQ(readRegisterAnswer(ann).flag, wireCode(Dbg::AnswerCode::Ok));
}

TEST_F(NetworkStreamTest, ASecondReadOrOneUnderTheServerLockReturnsZeroAtOnce) {
    WireClient client;
    Dbg::NetworkStream* stream = registerLevel(client, 100);
    ASSERT_NE(stream, nullptr);
    auto first = readAsync(stream, 8);
    ASSERT_TRUE(readAskData(client).complete);
    unsigned char buffer[8];
    EXPECT_EQ(stream->read(buffer, 8), 0u);
    // Nor may a thread holding the server lock wait for bytes: the server thread
    // could never deliver them.
    server->getServerMutex().lock();
    EXPECT_EQ(stream->read(buffer, 8), 0u);
    server->getServerMutex().unlock();
    // Neither asked anything of the client.
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(0, 8))));
    EXPECT_EQ(first.get(), fileBytes(0, 8));
    Bytes extra;
    EXPECT_EQ(client.receiveFrame(extra, 100), WireClient::Receive::Timeout);
}

// The three ways a stream can vanish under a waiting reader. Each reader gets the
// bytes that had arrived and returns; the stream is freed after it has left
// (AddressSanitizer and ThreadSanitizer watch the hand-over).
TEST_F(NetworkStreamTest, AWaitingReaderIsReleasedByDeregistrationDisconnectionAndStop) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        WireClient client;
        Dbg::NetworkStream* stream = registerLevel(client, 500);
        ASSERT_NE(stream, nullptr);
        auto reader = readAsync(stream, 100);
        ASSERT_TRUE(readAskData(client).complete);
        ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(0, 64))));
        ASSERT_TRUE(readAskData(client).complete);
        if (way == 0) {
            ASSERT_TRUE(client.sendFrame(streamDeregister(LevelID)));
        } else if (way == 1) {
            client.close();
        } else {
            ASSERT_TRUE(Dbg::Server::exitAsync());
        }
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(reader.get(), fileBytes(0, 64));
        Dbg::NetworkStream* gone = nullptr;
        EXPECT_TRUE(eventually([&] { return !server->getNetworkStream(gone, LevelID); }));
        client.close();
        ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
    }
}

TEST_F(NetworkStreamTest, ReadersRacingTheirStreamsRemovalNeverHang) {
    // The deregistration lands while the reader waits, while bytes arrive, or just
    // as the last bytes let the reader go: the reader always returns and the
    // stream is freed exactly once, after it has left.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        WireClient client;
        Dbg::NetworkStream* stream = registerLevel(client, 500);
        ASSERT_NE(stream, nullptr);
        auto reader = readAsync(stream, 64);
        ASSERT_TRUE(readAskData(client).complete);
        const unsigned int answered = round % 3 == 0 ? 0u : round % 3 == 1 ? 30u : 64u;
        if (answered) {
            ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(0, answered))));
        }
        ASSERT_TRUE(client.sendFrame(streamDeregister(LevelID)));
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(reader.get(), fileBytes(0, answered));
        client.close();
        ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
    }
}

TEST_F(NetworkStreamTest, CloseReleasesTheReaderAndLaterReadsGetNothing) {
    WireClient client;
    Dbg::NetworkStream* stream = registerLevel(client, 500);
    ASSERT_NE(stream, nullptr);
    auto reader = readAsync(stream, 10);
    ASSERT_TRUE(readAskData(client).complete);
    stream->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(reader.get().empty());
    EXPECT_TRUE(stream->isClosed());
    EXPECT_EQ(stream->getLength(), 0u);
    unsigned char buffer[4];
    EXPECT_EQ(stream->read(buffer, 4), 0u);
    Bytes extra;
    EXPECT_EQ(client.receiveFrame(extra, 100), WireClient::Receive::Timeout);
}

TEST_F(NetworkStreamTest, AHostReadByIdentifierGivesUpAfterItsTimeAndOutlivesADeregistration) {
    WireClient client;
    ASSERT_NE(registerLevel(client, 100), nullptr);
    EXPECT_EQ(server->getNetworkStreamIDs("level"), (NURA::Common::Container::Vector<std::uint32_t>{LevelID}));
    EXPECT_TRUE(server->getNetworkStreamIDs("script").empty());
    unsigned char buffer[8] = {};
    EXPECT_EQ(server->readNetworkStream(99, 0, buffer, 8, 1000), 0u);

    // A client that does not answer: the read ends after its time with nothing,
    // and the late answer reaches no buffer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->readNetworkStream(LevelID, 10, buffer, 8, 100), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    AskData ask = readAskData(client);
    ASSERT_TRUE(ask.complete);
    EXPECT_EQ(ask.position, 10u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(10, 8))));
    // An answer does not say which position it holds: the late one must have been
    // handled (and dropped) before the next read starts. A request with an answer
    // after it shows that it was.
    ASSERT_TRUE(client.sendFrame(streamRegister("other", LevelID + 1, 4)));
    ASSERT_EQ(readRegisterAnswer(client).flag, wireCode(Dbg::AnswerCode::Ok));

    // The client deregisters while the read waits for the rest: the read ends
    // with what arrived, and the stream is freed only after it (a leak or a use
    // after the free fails the test under the sanitizers).
    auto reader = std::async(std::launch::async, [&] {
        std::vector<unsigned char> data(8);
        data.resize(static_cast<std::size_t>(server->readNetworkStream(LevelID, 20, data.data(), 8, 10000)));
        return data;
    });
    ask = readAskData(client);
    ASSERT_TRUE(ask.complete);
    EXPECT_EQ(ask.position, 20u);
    ASSERT_TRUE(client.sendFrame(streamAnswer(LevelID, fileBytes(20, 3))));
    ask = readAskData(client);
    ASSERT_TRUE(ask.complete);
    EXPECT_EQ(ask.position, 23u);
    ASSERT_TRUE(client.sendFrame(streamDeregister(LevelID)));
    EXPECT_EQ(reader.get(), fileBytes(20, 3));
    EXPECT_TRUE(server->getNetworkStreamIDs("level").empty());
}

TEST_F(NetworkStreamTest, NewStreamsOfANameAreFoundInRegistrationOrderOnceEach) {
    WireClient client;
    ASSERT_NE(registerLevel(client, 100), nullptr);
    for (unsigned int id : {30u, 20u}) {
        ASSERT_TRUE(client.sendFrame(streamRegister("script", id, 4)));
        ASSERT_EQ(readRegisterAnswer(client).flag, wireCode(Dbg::AnswerCode::Ok));
    }
    std::uint64_t after = 0;
    std::uint32_t id = 0;
    ASSERT_TRUE(server->nextNetworkStream("script", after, id));
    EXPECT_EQ(id, 30u);
    ASSERT_TRUE(server->nextNetworkStream("script", after, id));
    EXPECT_EQ(id, 20u);
    EXPECT_FALSE(server->nextNetworkStream("script", after, id));
    EXPECT_EQ(server->getNetworkStreamIDs("script"), (NURA::Common::Container::Vector<std::uint32_t>{20, 30}));

    // A stream that goes is no longer found; its identifier registered again is new.
    ASSERT_TRUE(client.sendFrame(streamDeregister(30)));
    ASSERT_EQ(readDeregisterAnswer(client).flag, wireCode(Dbg::AnswerCode::Ok));
    EXPECT_EQ(server->getNetworkStreamIDs("script"), (NURA::Common::Container::Vector<std::uint32_t>{20}));
    ASSERT_TRUE(client.sendFrame(streamRegister("script", 30, 4)));
    ASSERT_EQ(readRegisterAnswer(client).flag, wireCode(Dbg::AnswerCode::Ok));
    ASSERT_TRUE(server->nextNetworkStream("script", after, id));
    EXPECT_EQ(id, 30u);
    EXPECT_FALSE(server->nextNetworkStream("level", after, id));  // registered before `after`
    client.close();
    ASSERT_TRUE(eventually([&] { return Dbg::Detail::ServerAccess::getClientCount(*server) == 0; }));
    EXPECT_TRUE(server->getNetworkStreamIDs("script").empty());
}
