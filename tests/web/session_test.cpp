// The three debugger tools over one game: `nura dbg` (a script of commands), `nura dap`
// (Debug Adapter Protocol messages over its pipes) and `nura web` (a tab's WebSocket
// JSON) run the same scenario against `nura sim` and must agree: attach with a port
// alone, stop at a conditional breakpoint, read a variable and an array element, call a
// datatype's member on a variable, read the history. Each tool draws on the client
// library's session layer and command table; the command table must also be what the
// tools document and list.
#ifdef NURA_WEB_GATEWAY
#include "tools/client/client.h"
#include "tools/client/commands.h"
#include "tools/tool_process.h"
#include "tools/web/gateway.h"
#include "web/tabclient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace webtest;  // asio, beast, http, tcp, Json and the test tab
using toolstest::SimProcess;

// What one tool found in the scenario, as text in the client library's value format.
struct Findings {
    // The instance that held the breakpoint. dbg gives it bare, while expectSame only needs the
    // other tools' text to contain agent1.
    std::string stoppedInstance;
    // The breakpoint of the stop; for DAP it is the name of the top stack frame, which only has to
    // contain dbg's value.
    std::string stoppedAt;
    std::string name;        // the variable `name` of the stopped instance
    std::string element;     // inventory[0]
    // -1 stays when no call result came, so the comparison with 3.0 then fails.
    double length = -1;      // Vec3f::GetLength on agent1.position
    std::string lastRecord;  // the breakpoint of the newest passage in the history
};

// Agent1 alone walks a circle of radius 3 (agent0's is 2, agent2's 4).
const char* const Condition = "distance > 2.5 and distance < 3.5";
// The same with the members and elements of the condition grammar.
const char* const MemberCondition = "position.z < 1 and inventory[0] == 1";

// The whole file as one string; a file that cannot be opened gives an empty string, so every
// lookup in it fails.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `nura dbg` once with the whole scenario as `-c` commands, and with `--json` so that each
// printed line is one JSON answer; those answers are then sorted into Findings by their command.
// The order matters: the condition is set before the breakpoint is turned on, `wait` blocks for up
// to 20 s until the stop, and the breakpoint is turned off before `continue` so the game runs on.
Findings viaDbg(const SimProcess& sim, const std::string& condition) {
    const toolstest::DbgRun run = toolstest::runDbg({std::to_string(sim.port()),
                                                     "--json",
                                                     "-c",
                                                     "attach sim 1",
                                                     "-c",
                                                     "cond Agent.think " + condition,
                                                     "-c",
                                                     "break Agent.think on",
                                                     "-c",
                                                     "wait 20s",
                                                     "-c",
                                                     "get agent1 name",
                                                     "-c",
                                                     "get agent1 inventory[0]",
                                                     "-c",
                                                     "call Vec3f::GetLength agent1.position",
                                                     "-c",
                                                     "history agent1",
                                                     "-c",
                                                     "break Agent.think off",
                                                     "-c",
                                                     "continue",
                                                     "-c",
                                                     "detach"},
                                                    60);
    Findings found;
    for (const std::string& line : run.lines) {
        // Parsed without exceptions: a line that is not JSON is discarded, and it fails the test
        // just as an answer whose ok is not true does.
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.value("ok", false)) {
            ADD_FAILURE() << "nura dbg: " << line;
            continue;
        }
        const std::string command = j.value("command", "");
        if (command == "wait") {
            found.stoppedInstance = j.value("instance", "");
            found.stoppedAt = j.value("breakpoint", "");
        } else if (command == "get" && j.value("variable", "") == "name") {
            found.name = "\"" + j.value("value", "") + "\"";
        } else if (command == "get") {
            found.element = j["value"].dump();
        } else if (command == "call") {
            found.length = j["result"].get<double>();
        } else if (command == "history" && !j["records"].empty()) {
            found.lastRecord = j["records"].back().value("breakpoint", "");
        }
    }
    // A non-zero exit of the tool fails the test even when every line passed.
    EXPECT_EQ(run.status, 0);
    return found;
}

// The same scenario through a gateway on a free loopback port (port 0) and one tab's WebSocket
// requests. Unlike dbg's wait, the stop is found by polling hello.
Findings viaWeb(const SimProcess& sim, const std::string& condition) {
    nuraweb::Gateway gateway;
    std::string error;
    EXPECT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    TabClient tab;
    if (!tab.open(gateway.port())) {
        ADD_FAILURE() << "no tab";
        return Findings();
    }
    // Sends one request and fails the test on an answer without ok true, but still returns that
    // answer so the caller can read it.
    auto ok = [&](Json request) {
        const Json answer = tab.request(request);
        EXPECT_TRUE(answer.value("ok", false)) << request.dump() << " -> " << answer.dump();
        return answer;
    };
    ok({{"op", "connect"}, {"game", std::to_string(sim.port())}});
    ok({{"op", "attach"}, {"module", "sim"}, {"version", 1}});
    ok({{"op", "condition"}, {"breakpoint", "Agent.think"}, {"condition", condition}});
    ok({{"op", "breakpoint"}, {"breakpoint", "Agent.think"}, {"on", true}});
    // The state says when a thread is held (hello answers with it, so no event is missed).
    Json state;
    // Polls hello every 50 ms, at most 400 times (about 20 s), until a state carries a held
    // thread.
    for (int i = 0; i < 400 && (state.is_null() || state["held"].is_null()); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = ok({{"op", "hello"}});
        // A state without held is given a null one, so the loop test and the check after the loop
        // read it the same way.
        if (!state.contains("held")) state["held"] = nullptr;
    }
    Findings found;
    if (state["held"].is_null()) {
        ADD_FAILURE() << "nura web: no stop";
        return found;
    }
    found.stoppedInstance = state["held"].value("instance", "");
    found.stoppedAt = state["held"].value("breakpoint", "");
    // The variables of agent1 as name and value texts; a missing list gives an empty array, which
    // leaves both findings empty.
    for (const Json& v : ok({{"op", "instance"}, {"instance", "agent1"}}).value("variables", Json::array())) {
        if (v.value("name", "") == "name") found.name = v.value("value", "");
        // "[1]": the array as text, its first element read from it.
        if (v.value("name", "") == "inventory") found.element = v.value("value", "").substr(1, 1);
    }
    const Json called =
        ok({{"op", "call"}, {"function", "Vec3f::GetLength"}, {"arguments", Json::array({"agent1.position"})}});
    // The result comes as text. atof turns it into a number, and a missing result takes the
    // default "-1", so the comparison fails.
    found.length = std::atof(called.value("result", "-1").c_str());
    const Json history = ok({{"op", "history"}, {"instance", "agent1"}});
    if (!history.value("records", Json::array()).empty())
        found.lastRecord = history["records"].back().value("breakpoint", "");
    // The breakpoint goes off before continue, so the same condition does not stop the game again
    // before detach.
    ok({{"op", "breakpoint"}, {"breakpoint", "Agent.think"}, {"on", false}});
    ok({{"op", "continue"}});
    ok({{"op", "detach"}});
    gateway.stop();
    return found;
}

#if !defined(_WIN32)
// `nura dap` with its standard input and output on pipes, as an editor starts it.
class DapProcess {
public:
    // Makes two pipes. The child reads its standard input from in[0] and writes to out[1]; this
    // process keeps in[1] for requests and out[0] for answers. Each side closes the ends it does
    // not use, so closing m_in later ends the child's input.
    DapProcess() {
        int in[2], out[2];
        // When a pipe cannot be made, m_in stays -1, so request fails at its first write and
        // answers null.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(NURA_TOOL_PATH, NURA_TOOL_PATH, "dap", static_cast<char*>(nullptr));
            // Reached only when execl failed. _exit keeps the forked child from running this
            // process's exit handlers, and 127 is the usual status for a program that could not be
            // run.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    // Closing m_in first ends the adapter's input. The adapter is then polled up to 1000 times at
    // 10 ms (about 10 s), and only after that killed and reaped.
    ~DapProcess() {
        if (m_in >= 0) close(m_in);
        for (int i = 0; i < 1000 && m_pid > 0; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                m_pid = -1;
            else
                usleep(10000);
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    // The response to a request, passing over (and keeping) events; null within no 20 s.
    Json request(const std::string& command, const Json& arguments) {
        // Sequence numbers count up from 1. The answer is matched by request_seq, so a response to
        // any other request is kept with the events.
        const int seq = ++m_seq;
        const std::string body =
            Json{{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", arguments}}.dump();
        // DAP framing: a header, a blank line, then the body. A 42-byte body goes out as
        // "Content-Length: 42\r\n\r\n" followed by those bytes.
        const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (write(m_in, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return Json();
        // At most 500 messages are read, each with its own 20 s limit, so a stream of events
        // without the answer still ends.
        for (int i = 0; i < 500; ++i) {
            const Json message = next(20000);
            if (message.is_null()) return message;
            if (message.value("type", "") == "response" && message.value("request_seq", 0) == seq) return message;
            // Events that arrive before the answer are kept for event(), so a stop announced
            // during configurationDone is not lost.
            m_events.push_back(message);
        }
        return Json();
    }
    // The event `name`, kept or next to come; null within no 20 s.
    Json event(const std::string& name) {
        // Kept events are searched first and are not removed, so the same kept event can be
        // returned again.
        for (const Json& e : m_events)
            if (e.value("event", "") == name) return e;
        // Messages read here that are not the wanted event are dropped, not kept.
        for (int i = 0; i < 500; ++i) {
            const Json message = next(20000);
            if (message.is_null() || message.value("event", "") == name) return message;
        }
        return Json();
    }

private:
    // Takes one framed message from m_buffer, reading more of the adapter's output until the
    // buffer holds a header end and the whole body. Gives null at the deadline, at the end of
    // output, on a read error, or for a body that is not JSON; such a body is still removed from
    // the buffer.
    Json next(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t end = m_buffer.find("\r\n\r\n");
            const std::size_t length = m_buffer.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos) {
                // 16 is the length of "Content-Length: ", so strtoul reads the digits after it:
                // "Content-Length: 42" gives 42.
                const std::size_t size = std::strtoul(m_buffer.c_str() + length + 16, nullptr, 10);
                // The body starts 4 bytes after the header's end, past \r\n\r\n; until all of its
                // bytes are in the buffer, more is read.
                if (m_buffer.size() >= end + 4 + size) {
                    const Json message = Json::parse(m_buffer.substr(end + 4, size), nullptr, false);
                    m_buffer.erase(0, end + 4 + size);
                    return message.is_discarded() ? Json() : message;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd p = {m_out, POLLIN, 0};
            // poll waits only for the time left before the deadline, so several partial reads
            // together still end within timeoutMs.
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return Json();
            char chunk[4096];
            const ssize_t got = read(m_out, chunk, sizeof chunk);
            // 0 is the end of the adapter's output, as when it has exited.
            if (got <= 0) return Json();
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // -1 when fork failed or the child has been reaped.
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_seq = 0;
    // Bytes read but not yet taken as a message; they may hold the start of the next one.
    std::string m_buffer;
    std::vector<Json> m_events;
};

// The same scenario over DAP. The conditional breakpoint is set before configurationDone, and the
// stopped event's thread gives the instance (by thread name) and the breakpoint (by top frame).
// Variables, the call and the history go through evaluate in the repl context, using dot commands
// for the last two.
Findings viaDap(const SimProcess& sim, const std::string& condition) {
    DapProcess dap;
    Findings found;
    auto ok = [&](const std::string& command, const Json& arguments) {
        const Json answer = dap.request(command, arguments);
        EXPECT_TRUE(answer.value("success", false)) << command << " -> " << answer.dump();
        // Only the body is returned; an answer without one gives an empty object, so the callers'
        // lookups fall back to their defaults.
        return answer.value("body", Json::object());
    };
    auto evaluate = [&](const std::string& expression) {
        return ok("evaluate", {{"expression", expression}, {"context", "repl"}}).value("result", "");
    };
    ok("initialize", {{"adapterID", "nura"}});
    ok("attach", {{"address", std::to_string(sim.port())}, {"module", "sim"}, {"version", 1}});
    ok("setFunctionBreakpoints", {{"breakpoints", Json::array({{{"name", "Agent.think"}, {"condition", condition}}})}});
    ok("configurationDone", Json::object());
    const Json stopped = dap.event("stopped");
    if (stopped.is_null()) {
        ADD_FAILURE() << "nura dap: no stop";
        return found;
    }
    for (const Json& thread : ok("threads", Json::object()).value("threads", Json::array()))
        if (thread.value("id", 0) == stopped["body"].value("threadId", -1))
            found.stoppedInstance = thread.value("name", "");
    const Json frames = ok("stackTrace", {{"threadId", stopped["body"].value("threadId", -1)}});
    if (!frames.value("stackFrames", Json::array()).empty())
        found.stoppedAt = frames["stackFrames"][0].value("name", "");
    found.name = evaluate("name");
    found.element = evaluate("inventory[0]");
    found.length = std::atof(evaluate(".call Vec3f::GetLength agent1.position").c_str());
    // ".history": newest first, "[N] Agent.think at TIME: VALUES".
    const std::string history = evaluate(".history agent1 1");
    // Takes the text between the first blank and " at ". For "[0] Agent.think at 1.25: …" the
    // first blank is at index 3 and " at " at index 15, so substr(4, 11) gives Agent.think. A text
    // of four characters or fewer, or one without " at ", leaves lastRecord empty.
    const std::size_t at = history.find(" at ");
    if (history.size() > 4 && at != std::string::npos)
        found.lastRecord = history.substr(history.find(' ') + 1, at - history.find(' ') - 1);
    // An empty list removes every function breakpoint, the DAP counterpart of dbg's break off.
    ok("setFunctionBreakpoints", {{"breakpoints", Json::array()}});
    ok("continue", {{"threadId", stopped["body"].value("threadId", -1)}});
    ok("disconnect", Json::object());
    return found;
}
#endif

// dbg's findings are checked against the known answers, and the other tool's findings against
// dbg's. Name, element and newest record must match exactly, and the length within 1e-3. Instance
// and stop only need to contain dbg's values, since other tools may word them at greater length.
void expectSame(const Findings& dbg, const Findings& other, const char* tool) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(dbg.stoppedInstance, "agent1");
    EXPECT_EQ(dbg.stoppedAt, "Agent.think");
    EXPECT_EQ(dbg.name, "\"agent1\"");
    EXPECT_EQ(dbg.element, "1");
    EXPECT_NEAR(dbg.length, 3.0, 1e-3);
    EXPECT_EQ(dbg.lastRecord, "Agent.think");
    EXPECT_NE(other.stoppedInstance.find("agent1"), std::string::npos) << other.stoppedInstance;
    EXPECT_NE(other.stoppedAt.find(dbg.stoppedAt), std::string::npos) << other.stoppedAt;
    EXPECT_EQ(other.name, dbg.name);
    EXPECT_EQ(other.element, dbg.element);
    EXPECT_NEAR(other.length, dbg.length, 1e-3);
    EXPECT_EQ(other.lastRecord, dbg.lastRecord);
}

// One sim with 3 agents and 10 ms frames serves every tool in turn. dbg runs first because its
// findings are the reference, and each tool turns its breakpoint off and lets the game continue
// before the next tool attaches. DAP runs only off Windows, where DapProcess exists.
void runScenario(const std::string& condition) {
    NuraClient::LibraryScope library;
    SimProcess sim({"--frame-ms", "10", "--agents", "3"});
    // A port of 0 ends the scenario here, showing the sim's first line of output.
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const Findings dbg = viaDbg(sim, condition);
    expectSame(dbg, viaWeb(sim, condition), "nura web");
#if !defined(_WIN32)
    expectSame(dbg, viaDap(sim, condition), "nura dap");
#endif
    // The sim is asked to stop and must exit with status 0 within 20 s.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

TEST(ToolsAgree, OneScenarioThroughDbgDapAndWebGivesTheSameAnswers) { runScenario(Condition); }

// Conditions over a vector's member and an array's element.
TEST(ToolsAgree, AConditionOnAMemberAndAnElementStopsTheSameInEveryTool) { runScenario(MemberCondition); }

// Checks the command table against what the tools show. Each entry with a web name must appear
// back-quoted in the inspector's guide. The names served at /operations.json must be exactly those
// entries, in table order. dbg's help must list each named entry's form at the start of a line.
TEST(ToolsAgree, EveryCommandIsDocumentedAndListedWhereItsToolShowsThem) {
    // The gateway's operations: in the inspector's guide, and at /operations.json.
    const std::string guide = fileText(NURA_SOURCE_DIR "/docs/inspector.md");
    nuraweb::Gateway gateway;
    std::string error;
    ASSERT_TRUE(gateway.start("127.0.0.1:0", error)) << error;
    // A failed fetch or a body that is not JSON gives a discarded value without operations, which
    // the next assertion reports.
    const Json listed = Json::parse(httpGet(gateway.port(), "/operations.json").second, nullptr, false);
    ASSERT_TRUE(listed.contains("operations")) << listed.dump();
    std::vector<std::string> served;
    for (const Json& op : listed["operations"]) served.push_back(op.value("name", ""));
    std::vector<std::string> table;
    for (const NuraClient::CommandInfo& c : NuraClient::commandTable()) {
        if (c.web) {
            table.push_back(c.web);
            EXPECT_NE(guide.find(std::string("`") + c.web + "`"), std::string::npos) << c.web;
        }
    }
    // The vectors are compared whole, so a missing, extra or reordered operation fails.
    EXPECT_EQ(served, table);
    gateway.stop();

    // nura dbg's help lists each of its commands.
    SimProcess sim({"--frame-ms", "10", "--agents", "1"});
    ASSERT_NE(sim.port(), 0) << sim.firstLine();
    const toolstest::DbgRun run = toolstest::runDbg({sim.address(), "-c", "help"});
    std::string help;
    for (const std::string& line : run.lines) help += line + "\n";
    for (const NuraClient::CommandInfo& c : NuraClient::commandTable()) {
        // Entries with an empty name are skipped.
        if (*c.name) {
            // Searched for right after a newline, so the form must begin a line of help, not
            // merely appear inside another line.
            EXPECT_NE(help.find(std::string("\n") + c.form), std::string::npos) << c.name << "\n" << help;
        }
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(20), 0);
}

}  // namespace
#endif
