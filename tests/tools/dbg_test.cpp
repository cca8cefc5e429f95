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

#include "tools/client/system.h"

#if defined(_WIN32)
// Winsock first: windows.h without WIN32_LEAN_AND_MEAN would bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// NURA_TOKEN of this process (and so of the tools it starts); null unsets it.
void setToken(const char* value) {
#if defined(_WIN32)
    _putenv_s("NURA_TOKEN", value ? value : "");
#else
    if (value)
        setenv("NURA_TOKEN", value, 1);
    else
        unsetenv("NURA_TOKEN");
#endif
}

// A loopback port that nobody listens at: bound, then closed again.
unsigned short closedLoopbackPort() {
#if defined(_WIN32)
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return 0;
#else
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
#endif
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
#if defined(_WIN32)
    closesocket(s);
    WSACleanup();
#else
    close(s);
#endif
    return bound ? ntohs(address.sin_port) : 0;
}

// Something that is not a regular file and that no one writes: a FIFO on Linux; on
// Windows, which has no FIFO in the file system, a directory. Empty when it cannot
// be made.
std::string makeNonRegularFile(const std::string& path) {
#if defined(_WIN32)
    return CreateDirectoryW(NuraClient::widen(path).c_str(), nullptr) ? path : std::string();
#else
    return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
#endif
}

void removeNonRegularFile(const std::string& path) {
#if defined(_WIN32)
    RemoveDirectoryW(NuraClient::widen(path).c_str());
#else
    std::remove(path.c_str());
#endif
}

class DbgTest : public nuratest::LibraryTest {};

}  // namespace

TEST_F(DbgTest, ASessionReadsChangesStopsStepsAndCallsByName) {
    SimProcess sim({"--frame-ms", "10", "--agents", "3"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    // The condition and the break flag first: the changed hp recovers by one a frame.
    const DbgRun run =
        runDbg(session(sim.address(), {"attach sim 1", "vars agent0", "get agent0 name", "cond Agent.think hp < 10",
                                       "break Agent.think on", "watch agent0 hp", "set agent0 hp 5", "wait 10",
                                       "history agent0 1", "step same", "break Agent.think off", "continue",
                                       "call add 2 3", "call agentCount", "detach", "quit"}));
    const std::vector<std::string>& l = run.lines;
    ASSERT_EQ(l.size(), 20u) << joined(l);
    EXPECT_EQ(run.status, 0) << joined(l);
    EXPECT_EQ(l[0], "connected to " + sim.address() + " as tester-pc (tester)");
    EXPECT_EQ(l[1], "attached sim 1 as module 0: 1 type(s), 3 instance(s), 3 function(s)");
    EXPECT_TRUE(startsWith(l[2], "agent0: name=\"agent0\" hp=")) << l[2];
    for (const char* name : {" distance=", " state=", " position=(", " alive=true", " inventory=[0]"})
        EXPECT_NE(l[2].find(name), std::string::npos) << name << " in " << l[2];
    EXPECT_EQ(l[3], "agent0.name = \"agent0\"");
    EXPECT_EQ(l[4], "condition of Agent.think: hp < 10");
    EXPECT_EQ(l[5], "breakpoint Agent.think on");
    EXPECT_EQ(l[6], "watch agent0.hp on: shown each time the game stops at agent0");
    EXPECT_EQ(l[7], "agent0.hp = 5 (set)");
    // Only agent0 meets the condition: the others take at most 5 points from 100.
    EXPECT_TRUE(startsWith(l[8], "hit Agent.think on agent0 at game time ")) << l[8];
    EXPECT_GE(reportedHp(l[8]), 5) << l[8];
    EXPECT_LT(reportedHp(l[8]), 10) << l[8];
    EXPECT_NE(l[8].find(" distance="), std::string::npos) << l[8];
    EXPECT_EQ(l[9], "watch agent0: hp=" + std::to_string(reportedHp(l[8])));
    // The last record alone, on a line of its own.
    EXPECT_TRUE(startsWith(l[10], "history agent0: ")) << l[10];
    EXPECT_NE(l[10].find(", the last 1; game time now "), std::string::npos) << l[10];
    EXPECT_TRUE(startsWith(l[11], "  ")) << l[11];
    EXPECT_NE(l[11].find(" ms Agent.think hp="), std::string::npos) << l[11];
    // The step answers with where the same agent stopped next, whichever breakpoint.
    EXPECT_TRUE(startsWith(l[12], "hit Agent.")) << l[12];
    EXPECT_NE(l[12].find(" on agent0 "), std::string::npos) << l[12];
    EXPECT_TRUE(startsWith(l[13], "watch agent0: hp=")) << l[13];
    EXPECT_TRUE(startsWith(l[14], "breakpoint Agent.think off; agent0 is still held at Agent.")) << l[14];
    EXPECT_NE(l[14].find("(continue or step lets it go)"), std::string::npos) << l[14];
    EXPECT_EQ(l[15], "continued; no stop within 500ms (wait waits longer)");
    EXPECT_EQ(l[16], "add(2, 3) = 5");
    EXPECT_EQ(l[17], "agentCount() = 3");
    EXPECT_EQ(l[18], "detached sim");
    EXPECT_EQ(l[19], "bye");

    // The game went on without the client.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, JsonAnswersOneObjectPerLineAndARefusalCarriesTheServersText) {
    SimProcess sim({"--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const DbgRun run = runDbg(session(sim.address(),
                                      {"attach sim 1",
                                       "get agent1 hp",
                                       "set agent1 name bob",
                                       "vars agent1",
                                       "call add 2 3",
                                       "call spawnAgent \"bob smith\"",
                                       "get \"bob smith\" name",
                                       "set agent1 position.y 2.5",
                                       "get agent1 position.y",
                                       "get agent1 inventory[0]",
                                       "get agent1 inventory[1]",
                                       "vars Agent",
                                       "call Vec3f::GetLength (3, 4, 0)",
                                       "step",
                                       "continue",
                                       "help step",
                                       "tree",
                                       "history agent1 1",
                                       "watch agent1 hp",
                                       "watch agent1 hp off",
                                       "detach"},
                                      true));
    ASSERT_EQ(run.lines.size(), 22u) << joined(run.lines);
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
    EXPECT_EQ(set["reason"], "name is read-only");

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

    // A vector's component and an array's element, read and written by address.
    EXPECT_EQ(answers[8]["ok"], true) << answers[8].dump();
    EXPECT_EQ(answers[9]["address"], "position.y");
    EXPECT_EQ(answers[9]["type"], "FLOAT32");
    EXPECT_NE(answers[9]["value"], nullptr);
    EXPECT_EQ(answers[10]["value"], 1);
    EXPECT_EQ(answers[11]["ok"], false);
    EXPECT_EQ(answers[11]["error"], "inventory[1]: index 1 is out of range (1 elements)");

    // A type's instances, each with its values; the new agent among them.
    const nlohmann::json& all = answers[12];
    ASSERT_EQ(all["instances"].size(), 3u) << all.dump();
    EXPECT_EQ(all["instances"][2]["instance"], "bob smith");
    EXPECT_EQ(all["instances"][0]["values"]["name"], "agent0");

    // A standard member no description lists.
    EXPECT_EQ(answers[13]["result"], 5.0) << answers[13].dump();
    // Nothing is held: step and continue are refused.
    for (int i : {14, 15}) {
        EXPECT_EQ(answers[i]["ok"], false) << answers[i].dump();
        EXPECT_EQ(answers[i]["error"], "no thread is held");
    }
    EXPECT_EQ(answers[16]["form"], "step [same] [BREAKPOINT-TYPE]");
    EXPECT_EQ(answers[16]["aliases"], nlohmann::json::array({"s"}));

    // The tree: each type with its variables and breakpoints, and the functions.
    const nlohmann::json& type = answers[17]["types"][0];
    EXPECT_EQ(type["group"], "World/Agents");
    EXPECT_EQ(type["variables"].size(), 8u);
    EXPECT_EQ(type["variables"][0], nlohmann::json({{"name", "name"}, {"type", "BSTRING"}, {"readOnly", true}}));
    EXPECT_EQ(type["breakpoints"][0]["name"], "Agent.think");
    EXPECT_EQ(type["instances"].size(), 3u);
    EXPECT_EQ(answers[17]["functions"].size(), 3u);
    EXPECT_EQ(answers[18]["records"].size(), 1u) << answers[18].dump();
    EXPECT_GE(answers[18]["total"].get<int>(), 1);
    EXPECT_EQ(answers[19]["on"], true);
    EXPECT_EQ(answers[20]["on"], false);
    EXPECT_EQ(answers[21]["ok"], true);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, AWideStringWithACharacterOutsideTheBasicPlaneIsWrittenAndReadBackWhole) {
    SimProcess sim({"--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    // U+00E9 and U+1F600, the second a surrogate pair on the wire. A string is written
    // while a thread of the module is held.
    const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    const DbgRun run =
        runDbg(session(sim.address(),
                       {"attach sim 1", "break Agent.think on", "wait 10s", "set agent0 title \"" + text + "\"",
                        "get agent0 title", "break Agent.think off", "continue", "detach"},
                       true));
    EXPECT_EQ(run.status, 0) << joined(run.lines);
    std::map<std::string, nlohmann::json> answers;
    for (const std::string& line : run.lines) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("command")) answers[j["command"].get<std::string>()] = j;
    }
    ASSERT_EQ(answers["set"]["ok"], true) << joined(run.lines);
    EXPECT_EQ(answers["set"]["value"], text);
    EXPECT_EQ(answers["get"]["type"], "WSTRING");
    EXPECT_EQ(answers["get"]["value"], text);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

// Names another client chose reach the terminal escaped: no byte of them can clear
// the screen, colour it, set the window title or ring the bell.
TEST_F(DbgTest, ControlCharactersInNamesAreEscapedInTextOutput) {
    SimProcess sim({"--frame-ms", "10", "--agents", "1"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const DbgRun run =
        runDbg(session(sim.address(), {"attach sim 1", "call spawnAgent \"a\\x1b[2J\\x1b]0;t\\x07\\x9b\\x0dz\"",
                                       "sleep 300ms", "tree"}));
    EXPECT_EQ(run.status, 0) << joined(run.lines);
    const std::string all = joined(run.lines);
    EXPECT_EQ(all.find_first_of("\x1b\x07\r\x9b"), std::string::npos) << all;
    EXPECT_NE(all.find("a\\x1b[2J\\x1b]0;t\\x07\\x9b\\x0dz"), std::string::npos) << all;
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, ExitStatusOneForRefusalsAndTwoWhenTheConnectionFails) {
    const unsigned short closed = closedLoopbackPort();
    ASSERT_NE(closed, 0);
    const DbgRun unreachable = runDbg(session("127.0.0.1:" + std::to_string(closed), {"tree"}));
    EXPECT_EQ(unreachable.status, 2) << joined(unreachable.lines);
    ASSERT_EQ(unreachable.lines.size(), 1u) << joined(unreachable.lines);
    EXPECT_TRUE(startsWith(unreachable.lines[0], "connection lost: cannot connect to 127.0.0.1:"))
        << unreachable.lines[0];

    SimProcess sim({"--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    // Another client holds the module until this one takes it over.
    ToolProcess holder({"dbg", sim.address(), "-c", "attach sim 1", "-c", "sleep 30s"});
    std::string line;
    for (int i = 0; i < 2 && holder.readLine(line, 15000);) ++i;
    ASSERT_TRUE(startsWith(line, "attached sim 1")) << line;
    // Every command runs; the first refusal decides the status.
    const DbgRun refused = runDbg(
        session(sim.address(), {"attach nosuch 1", "attach sim 1", "attach sim 1 force", "cond Agent.think hq < 3",
                                "cond Agent.think state == -1", "get agent9 hp", "break Agent.think maybe",
                                "frobnicate", "step", "wait 5parsecs", "get agent0 hp.x", "get agent0 position.w"}));
    const std::vector<std::string>& l = refused.lines;
    ASSERT_EQ(l.size(), 13u) << joined(l);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(startsWith(l[1], "refused (code 1): ")) << l[1];
    EXPECT_NE(l[1].find("unknown module: nosuch"), std::string::npos) << l[1];
    EXPECT_TRUE(startsWith(l[2], "refused (code 2): ")) << l[2];
    EXPECT_NE(l[2].find("(another client holds the module; attach sim 1 force takes it over)"), std::string::npos)
        << l[2];
    EXPECT_TRUE(startsWith(l[3], "attached sim 1")) << l[3];
    // The translator's refusals point at the token.
    EXPECT_EQ(l[4], "error: unknown variable 'hq' at column 1");
    EXPECT_TRUE(startsWith(l[5], "error: ")) << l[5];
    EXPECT_NE(l[5].find("column 10"), std::string::npos) << l[5];
    EXPECT_EQ(l[6], "error: no instance 'agent9' in module sim");
    EXPECT_EQ(l[7], "error: usage: break TYPE.BREAKPOINT [on|off]");
    EXPECT_TRUE(startsWith(l[8], "error: unknown command 'frobnicate'")) << l[8];
    EXPECT_EQ(l[9], "error: no thread is held");
    EXPECT_TRUE(startsWith(l[10], "error: usage: wait [DURATION] (DURATION 500ms")) << l[10];
    EXPECT_EQ(l[11], "error: hp.x: INT32 has no components or elements");
    EXPECT_EQ(l[12], "error: cannot read 'position.w' (VAR, VAR.x, VAR.y, VAR.z or VAR[N])");
    // The holder learnt that its module was taken over.
    ASSERT_TRUE(holder.readLine(line, 15000));
    EXPECT_TRUE(startsWith(line, "notice: module 0 taken over by tester-pc (tester)")) << line;
    holder.signal(SIGTERM);
    holder.waitExit(10);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, AScriptStreamIsReadWholeByTheGameAndReportedWithItsDigest) {
    // Several 64-byte pieces and a short last one.
    std::string content;
    for (int i = 0; i < 300; ++i) content += static_cast<char>('a' + i % 26);
    const std::string dir = nuratest::scratchDirectory("dbg_stream");
    const std::string path = dir + "/dbg_script_" + std::to_string(NuraClient::processID()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    NURA::Common::Crypto::MD5Builder md5(NURA::Common::Library::getTempAlloc());
    md5.add(content.data(), static_cast<unsigned int>(content.size()));
    const std::string expected = "script: 300 bytes, md5 " + md5.computeSum().toHexString();

    SimProcess sim({"--frame-ms", "10", "--agents", "1"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    ToolProcess dbg({"dbg", sim.address(), "-c", "stream script " + path, "-c", "sleep 3s"});
    std::string line;
    ASSERT_TRUE(sim.readLine(line, 15000));
    EXPECT_EQ(line, expected);
    // The client says when the game has read it all.
    const std::string all = joined(dbg.readAll(20000));
    EXPECT_NE(all.find("stream script: 300 of 300 bytes served (all of it)"), std::string::npos) << all;
    EXPECT_EQ(dbg.waitExit(20), 0);
    // A FIFO no one writes (a directory on Windows) is refused at once, not opened.
    const std::string fifo = makeNonRegularFile(dir + "/dbg_fifo_" + std::to_string(NuraClient::processID()));
    ASSERT_FALSE(fifo.empty());
    const DbgRun refused = runDbg({sim.address(), "-c", "stream script " + fifo});
    removeNonRegularFile(fifo);
    ASSERT_EQ(refused.lines.size(), 2u) << joined(refused.lines);
    EXPECT_EQ(refused.lines[1],
              "error: " + fifo + " is not a regular file (a FIFO, a device or a directory cannot be lent)");
    EXPECT_EQ(refused.status, 1);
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
                         "-c", "sleep 30s"});
        std::string line;
        for (int i = 0; i < 4 && dbg.readLine(line, 15000);) ++i;
        ASSERT_TRUE(startsWith(line, "hit Agent.think on agent0")) << line;
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.waitExit(20), 0);
        // The notice of the end may come first, as the sleep reports what happens.
        ASSERT_TRUE(dbg.readLine(line, 15000));
        if (line == "notice: disconnected: the server closed the connection") {
            ASSERT_TRUE(dbg.readLine(line, 15000));
        }
        EXPECT_EQ(line, "connection lost: the connection ended while sleeping");
        EXPECT_EQ(dbg.waitExit(20), 2);
    }
}

TEST_F(DbgTest, AtATerminalThePromptEditsAndRecallsLinesAndGivesTheTerminalBack) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no pseudo-terminal for a test to type on (the console line editor is tried by hand)";
#else
    SimProcess sim({"--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const std::string prompt = "(nura dbg) ";
    const std::string tree = "module sim #0 version 1";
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
#endif
}

TEST_F(DbgTest, AtThePromptAStopIsShownAtOnceAboveTheLineBeingTypedAndTabCompletesNames) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no pseudo-terminal for a test to type on (the console line editor is tried by hand)";
#else
    // Frames far apart: the stop comes well after the typed-ahead line is on the prompt.
    SimProcess sim({"--frame-ms", "400", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const std::string prompt = "(nura dbg) ";
    ToolProcess dbg({"dbg", sim.address(), "--name", "tester-pc", "--user", "tester"}, true);
    std::string seen;
    ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("help\r"));
    ASSERT_TRUE(dbg.readUntil("break TYPE.BREAKPOINT [on|off]", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("attach sim 1\r"));
    ASSERT_TRUE(dbg.readUntil("attached sim 1", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;

    // Tab: a command, then the common part of two instances, their list, one variable.
    ASSERT_TRUE(dbg.type("brea\t"));
    ASSERT_TRUE(dbg.readUntil("break", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("\x15get ag\t"));
    ASSERT_TRUE(dbg.readUntil(prompt + "get agent\x1b[K", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("\t"));
    ASSERT_TRUE(dbg.readUntil("agent0  agent1", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("0 h\t"));
    ASSERT_TRUE(dbg.readUntil(prompt + "get agent0 hp \x1b[K", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("\r"));
    ASSERT_TRUE(dbg.readUntil("agent0.hp = ", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;

    // The next line typed ahead; the stop is shown above it and the line drawn again.
    ASSERT_TRUE(dbg.type("break Agent.think\rhistory ag"));
    ASSERT_TRUE(dbg.readUntil("breakpoint Agent.think on", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.readUntil("hit Agent.think on agent", seen, 10000)) << seen;
    ASSERT_TRUE(dbg.readUntil(prompt + "history ag\x1b[K", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("ent0 1\r"));
    ASSERT_TRUE(dbg.readUntil("history agent0: ", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;

    // Ctrl-C (SIGINT, as the terminal sends it) ends a wait and the session goes on.
    ASSERT_TRUE(dbg.type("break Agent.think off\rcontinue\r"));
    ASSERT_TRUE(dbg.readUntil("continued", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("wait 1min\r"));
    termios mode = {};
    for (int i = 0; i < 500 && tcgetattr(dbg.terminal(), &mode) == 0 && !(mode.c_lflag & ICANON); ++i) usleep(10000);
    // The prompt gave the terminal back: the wait runs.
    ASSERT_NE(mode.c_lflag & ICANON, 0u);
    dbg.signal(SIGINT);
    ASSERT_TRUE(dbg.readUntil("interrupted", seen, 5000)) << seen;
    ASSERT_TRUE(dbg.readUntil(prompt, seen, 5000)) << seen;
    ASSERT_TRUE(dbg.type("q\r"));
    ASSERT_TRUE(dbg.readUntil("bye", seen, 5000)) << seen;
    EXPECT_EQ(dbg.waitExit(5), 0);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
#endif
}

TEST_F(DbgTest, CtrlCEndsAScriptWith130EvenWhileAnAnswerIsAwaitedAndEveryCommandExplainsItselfWithHelp) {
    SimProcess sim({"--frame-ms", "10", "--agents", "1"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    // A member the server does not have is never answered: the client would wait its 5 s.
    ToolProcess dbg(
        {"dbg", sim.address(), "-c", "attach sim 1", "-c", "call Vec3f::NoSuchMember (1, 2, 3)", "-c", "tree"});
    std::string line;
    ASSERT_TRUE(dbg.readLine(line, 15000));
    ASSERT_TRUE(dbg.readLine(line, 15000));
    ASSERT_TRUE(startsWith(line, "attached sim 1")) << line;
    dbg.signal(SIGINT);
    ASSERT_TRUE(dbg.readLine(line, 15000));
    EXPECT_EQ(line, "interrupted");
    // The script stops there, well before the answer's time is up: no tree.
    EXPECT_TRUE(dbg.readAll(2500).empty());
    EXPECT_EQ(dbg.waitExit(1), 130);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);

    for (const char* command : {"dbg", "sim", "md5", "formula", "dap", "pack", "demo"}) {
        ToolProcess help({command, "--help"});
        const std::vector<std::string> lines = help.readAll(10000);
        ASSERT_FALSE(lines.empty()) << command;
        EXPECT_TRUE(startsWith(lines[0], std::string("usage: nura ") + command)) << lines[0];
        EXPECT_NE(joined(lines).find("example: nura " + std::string(command)), std::string::npos) << joined(lines);
        EXPECT_EQ(help.waitExit(10), 0) << command;
    }
}

TEST_F(DbgTest, AGameWithATokenServesOnlyClientsThatGiveItFromAFileOrTheEnvironment) {
    setToken(nullptr);
    const std::string tokenFile = nuratest::scratchDirectory("dbg_token") + "/token";
    {
        std::ofstream file(tokenFile);
        file << "  s3cret-token-0123456789 \nsecond line\n";
    }
#if !defined(_WIN32)
    ASSERT_EQ(::chmod(tokenFile.c_str(), 0600), 0);
#endif
    SimProcess sim({"--token-file", tokenFile, "--frame-ms", "10", "--agents", "2"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    std::vector<std::string> args = session(sim.address(), {"attach sim 1"});
    const DbgRun without = runDbg(args);
    EXPECT_EQ(without.status, 1) << joined(without.lines);
    ASSERT_EQ(without.lines.size(), 2u) << joined(without.lines);
    EXPECT_TRUE(startsWith(without.lines[1], "refused (code 255): Authentication required")) << without.lines[1];

    args.insert(args.begin() + 1, {"--token-file", tokenFile});
    const DbgRun withFile = runDbg(args);
    EXPECT_EQ(withFile.status, 0) << joined(withFile.lines);
    ASSERT_EQ(withFile.lines.size(), 2u) << joined(withFile.lines);
    EXPECT_TRUE(startsWith(withFile.lines[1], "attached sim 1")) << withFile.lines[1];

    setToken("s3cret-token-0123456789");
    const DbgRun fromEnvironment = runDbg(session(sim.address(), {"attach sim 1"}));
    setToken("a-wrong-guess-0123456789");
    const DbgRun wrong = runDbg(session(sim.address(), {"attach sim 1"}));
    setToken(nullptr);
    EXPECT_EQ(fromEnvironment.status, 0) << joined(fromEnvironment.lines);
    EXPECT_EQ(wrong.status, 1) << joined(wrong.lines);
    ASSERT_EQ(wrong.lines.size(), 1u) << joined(wrong.lines);
    EXPECT_NE(wrong.lines[0].find("Wrong access token"), std::string::npos) << wrong.lines[0];

    const DbgRun missing = runDbg({sim.address(), "--token-file", tokenFile + ".none", "-c", "tree"});
    EXPECT_EQ(missing.status, 2);
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST_F(DbgTest, EveryToolReadsATokenByTheSameRulesAndRefusesAWeakOne) {
    // A game of one frame with the token of `file` (empty: none) and NURA_TOKEN as
    // `environment` (null: unset): its exit status and all it said on either output.
    const auto sim = [](const std::string& file, const char* environment, std::string& said) {
        NuraClient::ChildProcess process;
        std::vector<std::string> args = {"sim", "--listen", "127.0.0.1:0", "--frames", "1", "--frame-ms", "1"};
        if (!file.empty()) args.insert(args.end(), {"--token-file", file});
        setToken(environment);
        const bool started = process.start(NURA_TOOL_PATH, args, true);
        setToken(nullptr);
        if (!started) return -1;
        std::string line;
        said.clear();
        while (process.readLine(line, 10000)) said += line + "\n";
        return process.waitExit(20);
    };
    const std::string dir = nuratest::scratchDirectory("dbg_token_rules");
    // Windows has no permission bits for others: `othersMayRead` changes nothing there.
    const auto write = [&](const std::string& name, const std::string& text, bool othersMayRead) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
#if !defined(_WIN32)
        ::chmod(path.c_str(), othersMayRead ? 0644 : 0600);
#else
        (void)othersMayRead;
#endif
        return path;
    };
    std::string said;
    EXPECT_EQ(sim(write("short", "fifteen-bytes!!\n", false), nullptr, said), 2) << said;
    EXPECT_NE(said.find("holds a token of 15 bytes; a token needs at least 16"), std::string::npos) << said;
    EXPECT_EQ(sim("", "   ", said), 2) << said;
    EXPECT_NE(said.find("NURA_TOKEN is set but holds no token"), std::string::npos) << said;
    EXPECT_EQ(sim("", "short", said), 2) << said;
    // Others may read it: it serves, with a warning on Linux. Windows decides access by
    // the file's access control list, which the tools do not inspect: no warning there.
    EXPECT_EQ(sim(write("shared", "s3cret-token-0123456789\n", true), nullptr, said), 0) << said;
#if defined(_WIN32)
    EXPECT_EQ(said.find("may be read or changed by other users"), std::string::npos) << said;
#else
    EXPECT_NE(said.find("may be read or changed by other users of this computer"), std::string::npos) << said;
#endif
    EXPECT_NE(said.find("listening on 127.0.0.1:"), std::string::npos) << said;
    // A FIFO no one writes (a directory on Windows) is refused at once (the client
    // tools read it the same way).
    const std::string fifo = makeNonRegularFile(dir + "/fifo");
    ASSERT_FALSE(fifo.empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sim(fifo, nullptr, said), 2) << said;
    EXPECT_NE(said.find("the token file " + fifo + " is not a regular file"), std::string::npos) << said;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    removeNonRegularFile(fifo);
}

TEST_F(DbgTest, SimWarnsWhenItListensBeyondThisComputerWithoutAToken) {
    setToken(nullptr);
    // Its standard error joined to the output; one frame, so the game ends at once.
    NuraClient::ChildProcess sim;
    ASSERT_TRUE(
        sim.start(NURA_TOOL_PATH, {"sim", "--listen", "192.0.2.1:0", "--frames", "1", "--frame-ms", "1"}, true));
    std::string line, all;
    while (sim.readLine(line, 10000)) all += line + "\n";
    // A documentation address no interface of this machine has: the warning comes
    // first, then the bind fails, so nothing listens and nothing is reached.
    EXPECT_EQ(sim.waitExit(20), 1) << all;
    EXPECT_NE(all.find("nura sim: warning: listening on 192.0.2.1:0 without an access token"), std::string::npos)
        << all;
    EXPECT_NE(all.find("only this computer is served (protected mode)"), std::string::npos) << all;
}

#else

TEST(DbgTest, SkippedWithoutTheTool) { GTEST_SKIP() << "built without NURA_TOOLS"; }

#endif
