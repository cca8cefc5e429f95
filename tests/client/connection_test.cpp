// The client against a scripted server on loopback: a server that never answers
// gives a timeout, one that goes ends every waiting request at once, a record
// that ends early is told from the next one, and a frame too long for any answer
// ends the connection instead of being reserved.
#include "client/client.h"
#include "client/wire.h"

#include <gtest/gtest.h>

#include "support/rawsockets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace NuraClient;

namespace {

// Message identifiers that the scripted server writes at the head of each Wire::Writer or checks
// at the head of a received request. The assertions hold only while the client uses the same
// values.
constexpr std::uint32_t IdentityAnswer = 0x0100000F;
constexpr std::uint32_t GetHistoryAnswer = 0x0100000D;
constexpr std::uint32_t ModuleConnectAnswer = 0x01000004;
constexpr std::uint32_t DescribeAnswer = 0x01000101;
constexpr std::uint32_t BreakpointHit = 0x01000000;
constexpr std::uint32_t GetVariable = 0x01000010;
constexpr std::uint32_t GetVariableAnswer = 0x01000011;
constexpr std::uint32_t RequestRefused = 0x01000104;

// One loopback connection served by `script` on a thread of its own.
class ScriptedServer {
public:
    // The socket listens before the thread starts, so address() already holds the real port when
    // the constructor returns and the client can connect at once. If opening or listening fails,
    // no thread starts and the destructor has nothing to join.
    explicit ScriptedServer(std::function<void(ScriptedServer&)> script) {
        m_listen = nuratest::raw::openTcp();
        if (m_listen == nuratest::raw::NoSocket || !nuratest::raw::listenLoopback(m_listen, m_port)) return;
        // The thread waits up to 10 s for one client and runs the script only on an accepted
        // connection. It captures `this`, so the object must stay in place until the destructor
        // joins it.
        m_thread = std::thread([this, script] {
            if (nuratest::raw::waitReadable(m_listen, 10000) != 1) return;
            m_fd = nuratest::raw::acceptOne(m_listen);
            if (m_fd != nuratest::raw::NoSocket) script(*this);
        });
    }
    // Joining comes before closing, so the script never uses a closed handle. Each test declares
    // its Client after the server, so the client is destroyed first; that closes the connection
    // and lets the script's last receive() return before this join.
    ~ScriptedServer() {
        if (m_thread.joinable()) m_thread.join();
        nuratest::raw::closeSocket(m_fd);
        nuratest::raw::closeSocket(m_listen);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // One whole frame's payload within 10 s; empty at the end of the connection.
    std::vector<std::uint8_t> receive() {
        // If fewer than 4 header bytes arrive, because of the end of the connection or the 10 s
        // deadline, an empty payload is returned. A payload cut short comes back shorter than the
        // header says.
        std::vector<std::uint8_t> header = bytes(4);
        if (header.size() < 4) return {};
        // The length is big-endian: header bytes 00 00 01 02 give 258.
        const std::uint32_t n = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                (std::uint32_t(header[2]) << 8) | header[3];
        return bytes(n);
    }
    void sendRaw(const std::vector<std::uint8_t>& data) {
        // sendSome may take only part of the data, so the loop resends the rest. On an error or a
        // closed peer (k <= 0) it stops quietly, leaving the frame cut short.
        for (std::size_t sent = 0; sent < data.size();) {
            const long k = nuratest::raw::sendSome(m_fd, data.data() + sent, data.size() - sent);
            if (k <= 0) return;
            sent += static_cast<std::size_t>(k);
        }
    }
    // Uses the same 4-byte big-endian length prefix that receive() reads: a 5-byte payload goes
    // out as 00 00 00 05 followed by the payload.
    void send(const Wire::Writer& message) {
        const std::vector<std::uint8_t>& payload = message.payload();
        std::vector<std::uint8_t> frame;
        const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
        for (int i = 3; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        frame.insert(frame.end(), payload.begin(), payload.end());
        sendRaw(frame);
    }
    // The first frame is read without being checked. The answer carries status 0 and empty text,
    // the code-then-text shape the other answers here use too.
    void accept() {
        receive();  // IdentityReply
        send(Wire::Writer(IdentityAnswer).u8(0).str(""));
    }
    void hangUp() {
        if (m_fd != nuratest::raw::NoSocket) nuratest::raw::hangUp(m_fd);
    }

private:
    // One 10 s deadline covers the whole read, polled every 100 ms. A short result means end,
    // error or deadline. Each call asks for no more than is still missing, so bytes of the next
    // frame stay unread.
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            // A poll that reports nothing readable, or an error, only loops back to the deadline
            // check.
            if (nuratest::raw::waitReadable(m_fd, 100) != 1) continue;
            std::uint8_t chunk[4096];
            const std::size_t want = std::min(sizeof(chunk), n - out.size());
            const long k = nuratest::raw::receiveSome(m_fd, chunk, want);
            if (k <= 0) break;
            out.insert(out.end(), chunk, chunk + k);
        }
        return out;
    }
    nuratest::raw::Handle m_listen = nuratest::raw::NoSocket;
    // Set by the server thread; the destructor reads it only after the join.
    nuratest::raw::Handle m_fd = nuratest::raw::NoSocket;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// A passage record with `values` stored values (variable 10 + i, INT32 i).
void writeRecord(Wire::Writer& w, std::uint32_t gameTime, std::uint32_t declared, std::uint32_t values) {
    // After the game time come two fixed u32s, a false flag and the declared count. The count may
    // differ from `values`: writeRecord(w, 16, 3, 1) declares 3 but carries one value (variable
    // 10, INT32 0).
    w.u32(gameTime).u32(0).u32(3).boolean(false).u32(declared);
    for (std::uint32_t i = 0; i < values; ++i) {
        // Big-endian INT32 with i in the last byte, so i must stay below 256. For i = 1 it formats
        // as "1".
        Value v{Tag::Int32, {0, 0, 0, static_cast<std::uint8_t>(i)}};
        w.u32(10 + i).wrapped(v);
    }
}

}  // namespace

TEST(ClientConnection, AServerThatNeverAnswersGivesATimeoutAndOneThatGoesEndsTheWaitAtOnce) {
    ScriptedServer silent([](ScriptedServer& s) { s.receive(); });
    Client client;
    // 300 ms against a server that reads the identity frame and never answers, so connect must end
    // in Timeout well inside 5 s.
    client.setTimeout(300);
    auto start = std::chrono::steady_clock::now();
    Result result = client.connect(silent.address(), "pc", "me");
    EXPECT_EQ(result.status, Status::Timeout) << result.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    client.disconnect();

    ScriptedServer leaving([](ScriptedServer& s) {
        s.accept();
        s.receive();  // the request it will never answer
        s.hangUp();
    });
    // A 30 s timeout, so ConnectionLost within 10 s shows that the hang-up ended the wait, not the
    // timer.
    client.setTimeout(30000);
    ASSERT_TRUE(client.connect(leaving.address(), "pc", "me").ok());
    start = std::chrono::steady_clock::now();
    Value value;
    result = client.getVariable(0, 1, 2, value);
    EXPECT_EQ(result.status, Status::ConnectionLost) << result.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(client.isConnected());
    // Later requests fail at once, and the end is an event.
    EXPECT_EQ(client.continueRun().status, Status::ConnectionLost);
    Event event;
    ASSERT_TRUE(client.nextEvent(event, 5000));
    EXPECT_EQ(event.kind, Event::Kind::Disconnected);
}

TEST(ClientConnection, RecordsThatEndEarlyAreToldFromTheNextRecordAndHitsBecomeEvents) {
    ScriptedServer server([](ScriptedServer& s) {
        s.accept();
        s.receive();  // GetHistory 0, 5
        Wire::Writer w(GetHistoryAnswer);
        // Echoes instance 0, 5, then status 0, then 1000 (checked as the history's game time),
        // 2000 and a record count of 2.
        w.u32(0).u32(5).u8(0).str("").u32(1000).u32(2000).u32(2);
        writeRecord(w, 16, 3, 1);  // declares 3 stored variables, the instance registered 1
        // Read correctly only if the client stops the first record after its one value; otherwise
        // these bytes would be taken as its missing values.
        writeRecord(w, 32, 2, 2);
        s.send(w);
        // Sent unasked after the answer; the client must queue it as an event rather than take it
        // as an answer.
        Wire::Writer hit(BreakpointHit);
        hit.u32(0).u32(5);
        writeRecord(hit, 48, 2, 2);
        s.send(hit);
        s.receive();  // until the client goes
    });
    Client client;
    ASSERT_TRUE(client.connect(server.address(), "pc", "me").ok());
    History history;
    const Result result = client.getHistory(0, 5, history);
    ASSERT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(history.gameTime, 1000u);
    ASSERT_EQ(history.records.size(), 2u);
    EXPECT_EQ(history.records[0].gameTime, 16u);
    ASSERT_EQ(history.records[0].values.size(), 1u);
    EXPECT_EQ(history.records[0].values[0].variable, 10u);
    EXPECT_EQ(history.records[1].gameTime, 32u);
    ASSERT_EQ(history.records[1].values.size(), 2u);
    EXPECT_EQ(formatValue(history.records[1].values[1].value), "1");

    Event event;
    ASSERT_TRUE(client.nextEvent(event, 5000));
    EXPECT_EQ(event.kind, Event::Kind::BreakpointHit);
    EXPECT_EQ(event.instance, 5u);
    EXPECT_EQ(event.record.gameTime, 48u);
    EXPECT_EQ(event.record.values.size(), 2u);
}

TEST(ClientConnection, AnAnswerForAnotherRequestIsNotTakenForTheOneWaiting) {
    ScriptedServer server([](ScriptedServer& s) {
        s.accept();
        s.receive();  // ModuleConnect "sim" 1
        // A stale answer for another module first, then the one asked for.
        s.send(Wire::Writer(ModuleConnectAnswer).str("other").u32(1).u8(0).str("").u32(7).u32(0));
        // The answer for "sim": module 3 with one breakpoint type, "Think". attach() then sends
        // Describe 3 itself and returns only after that answer.
        s.send(Wire::Writer(ModuleConnectAnswer).str("sim").u32(1).u8(0).str("").u32(3).u32(1).str("Think").u32(0));
        s.receive();  // Describe 3
        s.send(Wire::Writer(DescribeAnswer).u32(3).u8(0).str("").u32(0).u32(0));
        s.receive();
    });
    Client client;
    ASSERT_TRUE(client.connect(server.address(), "pc", "me").ok());
    std::uint32_t module = 0;
    const Result result = client.attach("sim", 1, false, module);
    ASSERT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(module, 3u);
    ModuleModel model;
    ASSERT_TRUE(client.model(3, model));
    ASSERT_EQ(model.breakpointTypes.size(), 1u);
    EXPECT_EQ(model.breakpointTypes[0].name, "Think");
    // Module 7 came only in the stale answer, so no model was kept for it.
    EXPECT_FALSE(client.model(7, model));
}

TEST(ClientConnection, ReadsSentTogetherGetTheirOwnAnswersInOrderAcrossWindows) {
    constexpr std::uint32_t Reads = 70;  // more than one window
    ScriptedServer server([](ScriptedServer& s) {
        s.accept();
        // A stale answer of an earlier read comes first and is passed over.
        s.send(Wire::Writer(GetVariableAnswer)
                   .u32(5)
                   .u32(999)
                   .u32(1)
                   .u8(0)
                   .str("")
                   .wrapped(Value{Tag::Int32, {0, 0, 0, 9}}));
        // The server echoes module, instance and variable, and sets the value's last byte to the
        // instance. An answer routed to the wrong read therefore fails the bytes.back() check.
        // Instance 3 is refused and instance 4 gets code 1.
        for (std::uint32_t n = 0; n < Reads; ++n) {
            const std::vector<std::uint8_t> request = s.receive();
            Wire::Reader r(request);
            std::uint32_t id = 0, module = 0, instance = 0, variable = 0;
            // An unexpected request ends the script early.
            if (!r.u32(id) || id != GetVariable || !r.u32(module) || !r.u32(instance) || !r.u32(variable)) return;
            if (instance == 3) {
                s.send(Wire::Writer(RequestRefused).u32(GetVariable).str("busy"));
                continue;
            }
            Wire::Writer answer(GetVariableAnswer);
            answer.u32(module).u32(instance).u32(variable);
            if (instance == 4)
                answer.u8(1).str("no such variable");
            else
                answer.u8(0).str("").wrapped(Value{Tag::Int32, {0, 0, 0, static_cast<std::uint8_t>(instance)}});
            s.send(answer);
        }
        s.receive();
    });
    Client client;
    ASSERT_TRUE(client.connect(server.address(), "pc", "me").ok());
    std::vector<Client::VariableRead> reads;
    // Read n asks for instance n, which the value check below relies on.
    for (std::uint32_t n = 0; n < Reads; ++n) reads.emplace_back(n, 1);
    const Result result = client.getVariables(5, reads);
    ASSERT_TRUE(result.ok()) << result.text;
    for (std::uint32_t n = 0; n < Reads; ++n) {
        if (n == 3 || n == 4) continue;
        ASSERT_TRUE(reads[n].result.ok()) << n << ": " << reads[n].result.text;
        EXPECT_EQ(reads[n].value.bytes.back(), n);
    }
    EXPECT_EQ(reads[3].result.text, "busy");
    EXPECT_EQ(reads[4].result.code, 1);
    EXPECT_EQ(reads[4].result.text, "no such variable");
}

TEST(ClientConnection, AFrameLongerThanAnyAnswerEndsTheConnection) {
    ScriptedServer server([](ScriptedServer& s) {
        s.accept();
        // The header gives a length of 2147483647, which the client must reject from the header
        // alone, not wait for or reserve. Three bytes follow only to show that what comes after
        // does not matter.
        s.sendRaw({0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3});
        s.receive();
    });
    Client client;
    ASSERT_TRUE(client.connect(server.address(), "pc", "me").ok());
    Event event;
    ASSERT_TRUE(client.nextEvent(event, 10000));
    EXPECT_EQ(event.kind, Event::Kind::Disconnected);
    EXPECT_NE(event.text.find("frame of 2147483647 bytes"), std::string::npos) << event.text;
    EXPECT_FALSE(client.isConnected());
}

TEST(ClientConnection, AStreamTakesTheNextIdentifierWhenOneIsTakenAndServesItsFileByPosition) {
    const char* tmp = std::getenv("NURA_TEST_TMP");
    // NURA_TEST_TMP overrides the system temporary folder when it is set and not empty.
    const std::filesystem::path folder =
        tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path();
    std::error_code ignored;
    // Errors are ignored here; the fopen assertion below catches a folder that cannot be used.
    std::filesystem::create_directories(folder, ignored);
    // Unique per run, so parallel runs of the test do not share the file.
    const std::string path =
        (folder /
         ("client_stream_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".bin"))
            .string();
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    std::fclose(f);

    constexpr std::uint32_t RegisterAnswer = 0x01000027, AskData = 0x01000028;
    std::vector<std::uint8_t> piece, end;
    std::uint32_t firstID = 0, secondID = 0;
    std::atomic<bool> served{false};
    // The captures are by reference and written on the server thread. `served` is set only after
    // piece and end are stored, and the main thread polls it for up to 5 s before reading them.
    ScriptedServer server([&](ScriptedServer& s) {
        s.accept();
        std::vector<std::uint8_t> request = s.receive();
        Wire::Reader r(request, 5);
        std::string name;
        std::uint32_t length = 0;
        if (!r.str(name) || !r.u32(firstID) || !r.u32(length)) return;
        // The first registration is refused with code 1, so the client must try again with another
        // identifier; firstID != secondID checks that.
        s.send(Wire::Writer(RegisterAnswer).str(name).u32(firstID).u32(length).u8(1).str("taken"));
        request = s.receive();
        Wire::Reader again(request, 5);
        if (!again.str(name) || !again.u32(secondID) || !again.u32(length)) return;
        s.send(Wire::Writer(RegisterAnswer).str(name).u32(secondID).u32(length).u8(0).str(""));
        // Asks for 4 bytes from position 3 of the 10-byte file; the answer may hold more, here
        // "3456789".
        s.send(Wire::Writer(AskData).u32(secondID).u32(3).u32(4));
        piece = s.receive();
        // Position 10 is the file's end, so the answer carries no bytes.
        s.send(Wire::Writer(AskData).u32(secondID).u32(10).u32(64));
        end = s.receive();
        served = true;
        s.receive();
    });
    Client client;
    ASSERT_TRUE(client.connect(server.address(), "pc", "me").ok());
    std::uint32_t id = 0;
    // Returns once registration is accepted; the data requests arrive afterwards and are answered
    // while the loop below waits.
    const Result result = client.registerStream("level", path, id);
    ASSERT_TRUE(result.ok()) << result.text;
    for (int i = 0; i < 500 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    client.disconnect();
    EXPECT_NE(firstID, secondID);
    EXPECT_EQ(id, secondID);
    // NetworkStreamAnswer: the identifier and the bytes from the asked position,
    // more than asked (up to the file's end here) to save the server round trips.
    std::vector<std::uint8_t> bytes;
    std::uint32_t answerID = 0, streamID = 0;
    Wire::Reader p(piece);
    ASSERT_TRUE(p.u32(answerID) && p.u32(streamID) && p.bytes(bytes));
    EXPECT_EQ(streamID, secondID);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "3456789");
    // Past the end: an empty answer, which ends the host's read.
    Wire::Reader e(end);
    ASSERT_TRUE(e.u32(answerID) && e.u32(streamID) && e.bytes(bytes));
    EXPECT_TRUE(bytes.empty());
    // Removes the file named by the run's time stamp.
    std::remove(path.c_str());
}
