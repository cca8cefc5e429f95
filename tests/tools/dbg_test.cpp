// `nura dbg` against `nura sim`, both as processes on loopback: a whole session by
// name, the JSON answers, the exit statuses, a script stream the game reads, a
// client that leaves or loses the game while it holds the game thread, and the
// line editing of the prompt on a pseudo-terminal.
#include "support/library_fixture.h"
#include "tool_process.h"

#include <nura/common/crypto/md5builder.h>
#include <nura/common/library.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef NURA_TOOL_PATH

using toolstest::DbgRun;
using toolstest::runDbg;
using toolstest::SimProcess;
using toolstest::ToolProcess;

namespace {

// The arguments of one dbg run: the address, then -c for each command.
std::vector<std::string> session(const std::string& address, const std::vector<std::string>& commands,
                                 bool json = false) {
    std::vector<std::string> args = {address, "--name", "tester-pc", "--user", "tester"};
    if (json) args.push_back("--json");
    for (const std::string& c : commands) {
        args.push_back("-c");
        args.push_back(c);
    }
    return args;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The hp a hit line reports ("hit Agent.think on agent0 at game time 60: hp=6 ...").
int reportedHp(const std::string& line) {
    const std::size_t at = line.find("hp=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 3);
}

class DbgTest : public nuratest::LibraryTest {};

}  // namespace

TEST_F(DbgTest, ASessionReadsChangesStopsStepsAndCallsByName) {
    SimProcess sim({"--frame-ms", "10", "--agents", "3"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    // The condition and the break flag first: the changed hp recovers by one a frame.
    const DbgRun run = runDbg(
        session(sim.address(), {"attach sim 1", "tree", "vars agent0", "get agent0 name", "cond Agent.think hp < 10",
                                "break Agent.think on", "set agent0 hp 5", "wait 10", "history agent0", "step same",
                                "wait 10", "continue", "call add 2 3", "call agentCount", "detach", "quit"}));
    const std::vector<std::string>& l = run.lines;
    ASSERT_EQ(l.size(), 17u) << joined(l);
    EXPECT_EQ(run.status, 0) << joined(l);
    EXPECT_EQ(l[0], "connected to " + sim.address() + " as tester-pc (tester)");
    EXPECT_EQ(l[1], "attached sim 1 as module 0: 1 type(s), 3 instance(s), 3 function(s)");
    EXPECT_EQ(l[2],
              "module sim #0: groups World #0, World/Agents #1; type Agent #0 in World/Agents: agent0 #0, "
              "agent1 #1, agent2 #2");
    EXPECT_TRUE(startsWith(l[3], "agent0: name=\"agent0\" hp=")) << l[3];
    for (const char* name : {" distance=", " state=", " position=(", " alive=true", " inventory=[0]"})
        EXPECT_NE(l[3].find(name), std::string::npos) << name << " in " << l[3];
    EXPECT_EQ(l[4], "agent0.name = \"agent0\"");
    EXPECT_EQ(l[5], "condition of Agent.think: hp < 10");
    EXPECT_EQ(l[6], "breakpoint Agent.think on");
    EXPECT_EQ(l[7], "agent0.hp = 5 (set)");
    // Only agent0 meets the condition: the others take at most 5 points from 100.
    EXPECT_TRUE(startsWith(l[8], "hit Agent.think on agent0 at game time ")) << l[8];
    EXPECT_GE(reportedHp(l[8]), 5) << l[8];
    EXPECT_LT(reportedHp(l[8]), 10) << l[8];
    EXPECT_NE(l[8].find(" distance="), std::string::npos) << l[8];
    EXPECT_NE(l[8].find(" state="), std::string::npos) << l[8];
    EXPECT_TRUE(startsWith(l[9], "history agent0: ")) << l[9];
    EXPECT_NE(l[9].find(" Agent.think hp="), std::string::npos) << l[9];
    EXPECT_EQ(l[10], "step on the same instance: the thread goes on");
    // The next passage of the same agent, whichever breakpoint it is.
    EXPECT_TRUE(startsWith(l[11], "hit Agent.")) << l[11];
    EXPECT_NE(l[11].find(" on agent0 "), std::string::npos) << l[11];
    EXPECT_EQ(l[12], "continued");
    EXPECT_EQ(l[13], "add(2, 3) = 5");
    EXPECT_EQ(l[14], "agentCount() = 3");
    EXPECT_EQ(l[15], "detached sim");
    EXPECT_EQ(l[16], "bye");

    // The game went on without the client.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, JsonAnswersOneObjectPerLineAndARefusalCarriesTheServersText) {
    SimProcess sim({"--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const DbgRun run =
        runDbg(session(sim.address(),
                       {"attach sim 1", "get agent1 hp", "set agent1 name bob", "vars agent1", "call add 2 3",
                        "call spawnAgent \"bob smith\"", "get \"bob smith\" name", "detach"},
                       true));
    ASSERT_EQ(run.lines.size(), 9u) << joined(run.lines);
    EXPECT_EQ(run.status, 1) << joined(run.lines);
    std::vector<nlohmann::json> answers;
    for (const std::string& line : run.lines) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        answers.push_back(j);
    }
    EXPECT_EQ(answers[0]["command"], "connect");
    EXPECT_EQ(answers[1]["command"], "attach");
    EXPECT_EQ(answers[1]["ok"], true);
    EXPECT_EQ(answers[1]["instances"], 2);

    const nlohmann::json& get = answers[2];
    EXPECT_EQ(get["ok"], true);
    EXPECT_EQ(get["instance"], "agent1");
    EXPECT_EQ(get["variable"], "hp");
    EXPECT_EQ(get["type"], "INT32");
    ASSERT_TRUE(get["value"].is_number_integer()) << get.dump();
    EXPECT_LE(get["value"].get<int>(), 100);

    // name is read-only: the server refuses with code 5 and says why.
    const nlohmann::json& set = answers[3];
    EXPECT_EQ(set["ok"], false);
    EXPECT_EQ(set["status"], "refused");
    EXPECT_EQ(set["code"], 5);
    EXPECT_FALSE(set["error"].get<std::string>().empty()) << set.dump();

    const nlohmann::json& vars = answers[4];
    EXPECT_EQ(vars["values"]["name"], "agent1");
    EXPECT_TRUE(vars["values"]["alive"].is_boolean());
    ASSERT_TRUE(vars["values"]["position"].is_array());
    EXPECT_EQ(vars["values"]["position"].size(), 3u);
    EXPECT_EQ(vars["values"]["inventory"], nlohmann::json::array({1}));

    EXPECT_EQ(answers[5]["result"], 5);
    // A new agent with a blank in its name, addressed in quotes.
    EXPECT_EQ(answers[6]["result"], 2);
    EXPECT_EQ(answers[7]["value"], "bob smith");
    EXPECT_EQ(answers[8]["ok"], true);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, ExitStatusOneForRefusalsAndTwoWhenTheConnectionFails) {
    // A port nobody listens at: bound, then closed again.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(s);
    const DbgRun unreachable = runDbg(session("127.0.0.1:" + std::to_string(ntohs(address.sin_port)), {"tree"}));
    EXPECT_EQ(unreachable.status, 2) << joined(unreachable.lines);
    ASSERT_EQ(unreachable.lines.size(), 1u) << joined(unreachable.lines);
    EXPECT_TRUE(startsWith(unreachable.lines[0], "connection lost: cannot connect to 127.0.0.1:"))
        << unreachable.lines[0];

    SimProcess sim({"--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    // Every command runs; the first refusal decides the status.
    const DbgRun refused = runDbg(session(
        sim.address(), {"attach nosuch 1", "attach sim 1", "cond Agent.think hq < 3", "cond Agent.think state == -1",
                        "get agent9 hp", "break Agent.think maybe", "frobnicate"}));
    const std::vector<std::string>& l = refused.lines;
    ASSERT_EQ(l.size(), 8u) << joined(l);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(startsWith(l[1], "refused (code 1): ")) << l[1];
    EXPECT_NE(l[1].find("unknown module: nosuch"), std::string::npos) << l[1];
    EXPECT_TRUE(startsWith(l[2], "attached sim 1")) << l[2];
    // The translator's refusals point at the token.
    EXPECT_EQ(l[3], "error: unknown variable 'hq' at column 1");
    EXPECT_TRUE(startsWith(l[4], "error: ")) << l[4];
    EXPECT_NE(l[4].find("column 10"), std::string::npos) << l[4];
    EXPECT_EQ(l[5], "error: no instance 'agent9' in module sim");
    EXPECT_EQ(l[6], "error: usage: break TYPE.BREAKPOINT on|off");
    EXPECT_TRUE(startsWith(l[7], "error: unknown command 'frobnicate'")) << l[7];
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, AScriptStreamIsReadWholeByTheGameAndReportedWithItsDigest) {
    // Several 64-byte pieces and a short last one.
    std::string content;
    for (int i = 0; i < 300; ++i) content += static_cast<char>('a' + i % 26);
    const char* tmp = std::getenv("NURA_TEST_TMP");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string path = dir + "/dbg_script_" + std::to_string(getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    NURA::Common::Crypto::MD5Builder md5(NURA::Common::Library::getTempAlloc());
    md5.add(content.data(), static_cast<unsigned int>(content.size()));
    const std::string expected = "script: 300 bytes, md5 " + md5.computeSum().toHexString();

    SimProcess sim({"--frame-ms", "10", "--agents", "1"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    ToolProcess dbg({"dbg", sim.address(), "-c", "stream script " + path, "-c", "sleep 3000"});
    std::string line;
    ASSERT_TRUE(sim.readLine(line, 15000));
    EXPECT_EQ(line, expected);
    EXPECT_EQ(dbg.waitExit(20), 0);
    std::remove(path.c_str());
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, TheGameOutlivesAClientThatQuitsOrIsCutOffWhileItHoldsTheGameThread) {
    {
        // The client quits while the thread is held: the game runs on to its last
        // frame (enough of them for a slow sanitizer build to connect first).
        SimProcess sim({"--frame-ms", "2", "--frames", "2500", "--agents", "2"});
        ASSERT_NE(sim.port(), 0) << sim.firstLine();
        const DbgRun run = runDbg(session(sim.address(), {"attach sim 1", "break Agent.think on", "wait 10", "quit"}));
        ASSERT_EQ(run.lines.size(), 5u) << joined(run.lines);
        EXPECT_TRUE(startsWith(run.lines[3], "hit Agent.think on agent0")) << run.lines[3];
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(sim.waitExit(40), 0);
    }
    {
        // SIGTERM ends the game while the client holds its thread; the client
        // learns that its connection is gone and says so with status 2.
        SimProcess sim({"--frame-ms", "5", "--agents", "2"});
        ASSERT_NE(sim.port(), 0) << sim.firstLine();
        ToolProcess dbg({"dbg", sim.address(), "-c", "attach sim 1", "-c", "break Agent.think on", "-c", "wait 10",
                         "-c", "sleep 30000"});
        std::string line;
        for (int i = 0; i < 4 && dbg.readLine(line, 15000);) ++i;
        ASSERT_TRUE(startsWith(line, "hit Agent.think on agent0")) << line;
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.waitExit(20), 0);
        ASSERT_TRUE(dbg.readLine(line, 15000));
        EXPECT_EQ(line, "connection lost: the connection ended while sleeping");
        EXPECT_EQ(dbg.waitExit(20), 2);
    }
}

TEST_F(DbgTest, AtATerminalThePromptEditsAndRecallsLinesAndGivesTheTerminalBack) {
    SimProcess sim({"--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const std::string prompt = "(nura dbg) ";
    const std::string tree = "module sim #0: groups World #0";
    const tcflag_t cooked = ICANON | ECHO;
    const std::vector<std::string> args = {"dbg", sim.address(), "--name", "tester-pc", "--user", "tester"};
    std::string seen;
    termios mode = {};
    {
        ToolProcess dbg(args, true);
        ASSERT_GE(dbg.terminal(), 0);
        ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
        EXPECT_NE(seen.find("connected to " + sim.address()), std::string::npos) << seen;
        ASSERT_EQ(tcgetattr(dbg.terminal(), &mode), 0);
        EXPECT_EQ(mode.c_lflag & cooked, 0u) << "the prompt reads keys one by one, unechoed";
        ASSERT_TRUE(dbg.type("attach sim 1\r"));
        ASSERT_TRUE(dbg.readUntil("attached sim 1", seen, 5000)) << seen;
        ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;

        // A slip mended with Left, Backspace and the right letter: shown and run as "tree".
        ASSERT_TRUE(
            dbg.type("trxe\x1b[D\x7f"
                     "e\r"));
        ASSERT_TRUE(dbg.readUntil(tree, seen, 5000)) << seen;
        EXPECT_NE(seen.find(prompt + "tree\x1b[K"), std::string::npos) << seen;
        ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
        // Up brings it back; Enter runs it again.
        ASSERT_TRUE(dbg.type("\x1b[A"));
        ASSERT_TRUE(dbg.readUntil(prompt + "tree\x1b[K", seen, 5000)) << seen;
        ASSERT_TRUE(dbg.type("\r"));
        ASSERT_TRUE(dbg.readUntil(tree, seen, 5000)) << seen;
        ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
        // Ctrl-C abandons the line, not the session.
        ASSERT_TRUE(dbg.type("frob\x03"));
        ASSERT_TRUE(dbg.readUntil(prompt + "frob\x1b[K", seen, 5000)) << seen;
        ASSERT_TRUE(dbg.readUntil("^C", seen, 5000)) << seen;
        ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
        ASSERT_TRUE(dbg.type("quit\r"));
        ASSERT_TRUE(dbg.readUntil("bye", seen, 5000)) << seen;
        EXPECT_EQ(dbg.waitExit(5), 0);
        ASSERT_EQ(tcgetattr(dbg.terminal(), &mode), 0);
        EXPECT_EQ(mode.c_lflag & cooked, cooked);
    }
    {
        // SIGTERM at the prompt ends the process as it always did, the terminal given back first.
        ToolProcess dbg(args, true);
        ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
        ASSERT_TRUE(dbg.type("half"));
        ASSERT_TRUE(dbg.readUntil(prompt + "half", seen, 5000)) << seen;
        dbg.signal(SIGTERM);
        EXPECT_EQ(dbg.waitExit(5), 128 + SIGTERM);
        ASSERT_EQ(tcgetattr(dbg.terminal(), &mode), 0);
        EXPECT_EQ(mode.c_lflag & cooked, cooked);
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

#else

TEST(DbgTest, SkippedWithoutTheTool) { GTEST_SKIP() << "built without NURA_TOOLS"; }

#endif
