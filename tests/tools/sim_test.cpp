// `nura sim` as a process: a client attaches over loopback, learns the names from
// the description, stops the game thread at a breakpoint; the game goes on when
// that client vanishes, and SIGTERM ends the game cleanly while a thread is held.
#include "support/library_fixture.h"
#include "support/wire_client.h"
#include "tool_process.h"

#include <nura/common/debugger/messageids.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/message/messagereader.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

namespace Dbg = NURA::Common::Debugger;
using NURA::Common::BasicString;
using NURA::Common::Network::Message::MessageBuilder;
using nuratest::Bytes;
using nuratest::WireClient;

namespace {

#ifdef NURA_TOOL_PATH
using toolstest::SimProcess;

Bytes message(unsigned int id, const std::function<void(MessageBuilder&)>& fill) {
    return nuratest::buildPayload([&](MessageBuilder& b) {
        b.write(id);
        fill(b);
    });
}

// Receives frames until one with `id` arrives (others are skipped); the reader
// stands after the identifier.
bool receive(WireClient& client, unsigned int id, Bytes& payload, std::unique_ptr<nuratest::PayloadReader>& reader) {
    for (int i = 0; i < 200; ++i) {
        if (client.receiveFrame(payload, 10000) != WireClient::Receive::Frame) return false;
        reader.reset(new nuratest::PayloadReader(payload));
        unsigned int got = 0;
        if (reader->reader().read(got) && got == id) return true;
    }
    return false;
}

class SimTest : public nuratest::LibraryTest {
protected:
    // Attaches to module sim, finds Agent.think by name and sets its break flag;
    // returns once the game thread is held there.
    void attachAndHold(SimProcess& sim, WireClient& client) {
        ASSERT_EQ(sim.firstLine().rfind("listening on 127.0.0.1:", 0), 0u) << sim.firstLine();
        ASSERT_TRUE(client.connect(sim.port()));
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::IdentityReply, [](MessageBuilder& b) {
            b.write("pc");
            b.write("tester");
            b.write(4u);
        })));
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::ModuleConnect, [](MessageBuilder& b) {
            b.write("sim");
            b.write(1u);
            b.write(false);
        })));
        Bytes payload;
        std::unique_ptr<nuratest::PayloadReader> r;
        ASSERT_TRUE(receive(client, Dbg::MessageIDs::ModuleConnectAnswer, payload, r));
        BasicString<char> name, text;
        unsigned int version = 0, moduleID = 0;
        unsigned char code = 9;
        ASSERT_TRUE(r->reader().read(name) && r->reader().read(version) && r->reader().read(code) &&
                    r->reader().read(text) && r->reader().read(moduleID));
        ASSERT_EQ(code, 0) << text.str();

        ASSERT_TRUE(
            client.sendFrame(message(Dbg::MessageIDs::Describe, [&](MessageBuilder& b) { b.write(moduleID); })));
        ASSERT_TRUE(receive(client, Dbg::MessageIDs::DescribeAnswer, payload, r));
        auto& m = r->reader();
        unsigned int id = 0, types = 0, count = 0, streamType = 0;
        ASSERT_TRUE(m.read(id) && m.read(code) && m.read(text) && code == 0 && m.read(types));
        ASSERT_EQ(types, 1u);
        ASSERT_TRUE(m.read(id) && m.read(name) && m.read(count));
        EXPECT_EQ(name.str(), "Agent");
        std::string variables;
        for (unsigned int i = 0; i < count; ++i) {
            bool readOnly = false;
            ASSERT_TRUE(m.read(id) && m.read(name) && m.read(streamType) && m.read(readOnly));
            variables += name.str() + (readOnly ? "(ro) " : " ");
        }
        EXPECT_EQ(variables, "name(ro) hp distance state position alive inventory title ");
        ASSERT_TRUE(m.read(count));
        ASSERT_EQ(count, 2u);
        unsigned int think = 0, breakpointType = 0, stored = 0;
        ASSERT_TRUE(m.read(think) && m.read(name) && m.read(breakpointType) && m.read(stored));
        EXPECT_EQ(name.str(), "think");

        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::SetBreakpoint, [&](MessageBuilder& b) {
            b.write(moduleID);
            b.write(think);
            b.write(true);
        })));
        ASSERT_TRUE(receive(client, Dbg::MessageIDs::BreakpointHit, payload, r));
    }
};
#endif

}  // namespace

#ifdef NURA_TOOL_PATH

TEST_F(SimTest, SigtermWhileAThreadIsHeldEndsTheGameCleanly) {
    SimProcess sim({"--frame-ms", "5", "--agents", "2"});
    WireClient client;
    attachAndHold(sim, client);
    if (HasFatalFailure()) return;
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
    EXPECT_TRUE(client.waitClosed(10000));
}

TEST_F(SimTest, TheGameGoesOnWhenAClientVanishesWhileItsBreakpointHolds) {
    SimProcess sim({"--frame-ms", "2", "--frames", "100", "--agents", "3"});
    {
        WireClient client;
        attachAndHold(sim, client);
        if (HasFatalFailure()) return;
    }
    // The remaining frames run on their own and the game ends by itself.
    EXPECT_EQ(sim.waitExit(20), 0);
}

// The game reads lent scripts off its frame loop: streams whose client never
// answers (each read waits 2 s for it) cost the frames nothing.
TEST_F(SimTest, UnansweredScriptStreamsDoNotStallTheFrames) {
    SimProcess sim({"--frame-ms", "2", "--frames", "200", "--agents", "2"});
    ASSERT_EQ(sim.firstLine().rfind("listening on 127.0.0.1:", 0), 0u) << sim.firstLine();
    WireClient client;
    ASSERT_TRUE(client.connect(sim.port()));
    ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::IdentityReply, [](MessageBuilder& b) {
        b.write("pc");
        b.write("tester");
        b.write(4u);
    })));
    for (unsigned int id = 1; id <= 8; ++id)
        ASSERT_TRUE(client.sendFrame(message(Dbg::MessageIDs::NetworkStreamRegister, [&](MessageBuilder& b) {
            b.write("script");
            b.write(id);
            b.write(1000u);
        })));
    // 200 frames of 2 ms take well under a second; reading the eight streams on the
    // game thread would take 16 s.
    EXPECT_EQ(sim.waitExit(8), 0);
}

TEST_F(SimTest, BadOptionsAreRefusedWithStatusTwo) {
    for (const char* bad : {"--agents", "--listen"}) {
        SimProcess sim({bad, "x"});
        EXPECT_EQ(sim.waitExit(10), 2) << bad;
    }
}

#else

TEST(SimTest, SkippedWithoutTheTool) { GTEST_SKIP() << "built without NURA_TOOLS"; }

#endif
