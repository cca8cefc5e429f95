// `nura dbg ADDR:PORT [--name NAME] [--user USER] [--json] [-c COMMAND]... [FILE]`:
// a command-line client of the game debugging server. It runs commands from -c,
// from FILE or from standard input and answers each with one line, for a person
// or (--json) as one JSON object for tools. Instances, variables and breakpoints
// are addressed by name; the client library maps names to the protocol's
// identifiers. Exit status: 0 when every command succeeded, 1 when one was
// refused, 2 when the connection failed.
#include "session.h"

#include "nura/command.h"
#include "nura/terminalprompt.h"

#include "client/childprocess.h"
#include "client/client.h"
#include "client/system.h"

#if defined(_WIN32)
#include <windows.h>
#endif
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using nuradbg::g_interrupted;
using nuradbg::Session;

namespace {

#if defined(_WIN32)
// Ctrl-C and Ctrl-Break at the console (the line editor reads Ctrl-C as a key itself).
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted = true;
    return TRUE;
}
#else
void onInterrupt(int) { g_interrupted = true; }
#endif

int runDbg(const nuratool::Args& args) {
    static const char* usageText =
        "usage: nura dbg ADDR:PORT [--name NAME] [--user USER] [--token-file FILE] [--json] [-c COMMAND]... "
        "[FILE]\n";
    std::string address, name = NuraClient::defaultComputerName(), user = NuraClient::defaultUserName(), file,
                         tokenFile;
    std::vector<std::string> commands;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string command;
        bool ok = true;
        if (a == "--json")
            json = true;
        else if (a == "--name")
            ok = value(name);
        else if (a == "--user")
            ok = value(user);
        else if (a == "--token-file")
            ok = value(tokenFile);
        else if (a == "-c")
            ok = value(command), commands.push_back(command);
        else if (!a.empty() && a[0] == '-')
            ok = false;  // NOLINT(bugprone-branch-clone): an unknown option, refused like a third operand
        else if (address.empty())
            address = a;
        else if (file.empty())
            file = a;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "nura dbg: bad argument '%s'\n%s", a.c_str(), usageText);
            return 2;
        }
    }
    if (address.empty()) {
        std::fprintf(stderr, "%s", usageText);
        return 2;
    }
    std::ifstream script;
    if (!file.empty()) {
#if defined(_WIN32)
        script.open(NuraClient::widen(file).c_str());  // the UTF-8 name, not the ANSI code page's
#else
        script.open(file);
#endif
        if (!script) {
            std::fprintf(stderr, "nura dbg: cannot read %s\n", file.c_str());
            return 2;
        }
    }

    std::string token, tokenError;
    if (!NuraClient::readAccessToken(tokenFile, token, tokenError)) {
        std::fprintf(stderr, "nura dbg: %s\n", tokenError.c_str());
        return 2;
    }

    NuraClient::LibraryScope library;
    // At a terminal a prompt says we are ready and the line is edited there
    // (cursor keys, history, Tab); elsewhere lines are read as they come.
    const bool interactive =
        commands.empty() && file.empty() && NuraClient::isTerminal(0) && NuraClient::isTerminal(1) && !json;
    Session session(json, interactive);
    session.setAccessToken(token);
    const int connected = session.connect(address, name, user);
    if (connected != 0) return connected;
        // Ctrl-C ends a wait or a sleep; at the prompt the session goes on, a script ends.
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
#endif
    // A program that started this one may ask for the same without a console.
    NuraClient::InterruptRequest request;
    // The handler cannot end the wait for an answer itself; this thread does it for it.
    std::atomic<bool> running{true};
    std::thread watcher([&] {
        while (running) {
            if (request.take()) g_interrupted = true;
            if (g_interrupted) session.abandonRequest();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    struct Join {
        std::atomic<bool>& running;
        std::thread& thread;
        ~Join() {
            running = false;
            thread.join();
        }
    } join{running, watcher};
    auto interruptedScript = [&] {
        if (!g_interrupted) return false;
        session.detachForExit();
        return true;
    };
    bool going = true;
    for (const std::string& command : commands) {
        if (going) going = session.run(command);
        if (interruptedScript()) return 130;
    }
    std::string line;
    if (going && !file.empty()) {
        while (going && !g_interrupted && std::getline(script, line)) going = session.run(line);
    } else if (going && interactive) {
        nuratool::TerminalPrompt prompt("(nura dbg) ");
        prompt.setBackground([&] { return session.hasNews(); }, [&] { session.showNews(); });
        prompt.editor().setCompleter([&](const std::string& before) {
            // A name with control characters is never offered: the line editor would
            // print it raw, and it cannot be typed anyway.
            std::vector<std::string> names = session.completions(before);
            names.erase(std::remove_if(names.begin(), names.end(),
                                       [](const std::string& name) {
                                           return name.find_first_of("\n\t") != std::string::npos ||
                                                  NuraClient::terminalText(name) != name;
                                       }),
                        names.end());
            return names;
        });
        while (going && prompt.readLine(line)) {
            going = session.run(line);
            g_interrupted = false;
        }
    } else if (going && commands.empty()) {
        while (going && !g_interrupted && std::getline(std::cin, line)) going = session.run(line);
    }
    if (!interactive && interruptedScript()) return 130;
    return session.status();
}

// The demo step: a game on a free loopback port and a debugger session against
// it, shown as a person would see it.
int demoDbg(const nuratool::Args&) {
    const std::string dir = nuratool::makeDemoDirectory("dbg");
    if (dir.empty()) return 1;
    const std::string scriptPath = dir + "/patrol.script";
    {
        std::ofstream script(scriptPath);
        script << "# a script the debugger lends the game\npatrol agent0 from (0, 0) to (5, 5)\nrepeat 3\n";
    }
    const std::vector<std::string> simArgs = {"sim", "--listen", "127.0.0.1:0", "--agents", "4", "--frame-ms", "20"};
    std::printf("$ nura");
    for (const std::string& a : simArgs) std::printf(" %s", a.c_str());
    std::printf(" &\n");
    const std::string exe = NuraClient::executablePath();
    if (exe.empty()) return 1;
    NuraClient::ChildProcess sim;
    std::string line;
    if (!sim.start(exe, simArgs) || !sim.readLine(line, 10000) || line.rfind("listening on ", 0) != 0) {
        std::printf("cannot start nura sim\n");
        return 1;
    }
    std::printf("%s\n", line.c_str());
    const std::string address = line.substr(std::strlen("listening on "));

    const std::vector<std::string> commands = {"attach sim 1",
                                               "tree",
                                               "vars Agent",
                                               "get agent1 hp",
                                               "cond Agent.think hp < 10 and distance > 2.5",
                                               "break Agent.think on",
                                               "set agent1 hp 5",
                                               "wait 10s",
                                               "history agent1 3",
                                               "step",
                                               "break Agent.think off",
                                               "continue",
                                               "call add 2 3",
                                               "stream script " + scriptPath,
                                               "sleep 500ms",
                                               "detach"};
    std::printf("$ nura dbg %s --name demo --user demo\n", address.c_str());
    std::fflush(stdout);
    int status = 0;
    {
        NuraClient::LibraryScope library;
        Session session(false);
        std::string token, tokenError;
        if (NuraClient::readAccessToken(std::string(), token, tokenError)) session.setAccessToken(token);
        status = session.connect(address, "demo", "demo");
        for (std::size_t i = 0; status == 0 && i < commands.size(); ++i) {
            std::printf("(nura dbg) %s\n", commands[i].c_str());
            std::fflush(stdout);
            if (!session.run(commands[i])) break;
        }
        if (status == 0) status = session.status();
    }
    // What the game printed meanwhile: the script it read.
    std::printf("-- nura sim printed:\n");
    while (sim.readLine(line, 1000)) std::printf("%s\n", line.c_str());
    sim.signal(SIGTERM);
    const int simStatus = sim.waitExit(10);
    std::printf("-- nura sim stopped by SIGTERM: exit status %d\n", simStatus);
    std::remove(scriptPath.c_str());
    nuratool::removeEmptyDirectory(dir);
    return status == 0 && simStatus == 0 ? 0 : 1;
}

}  // namespace

NURA_TOOL_COMMAND("dbg",
                  "dbg ADDR:PORT [--name NAME] [--user USER] [--token-file FILE] [--json] [-c COMMAND]... [FILE]  "
                  "debug a running game "
                  "(commands: attach, tree, vars, get, set, break, cond, wait, step, continue, history, call, ...)",
                  &runDbg, 90, &demoDbg);
NURA_TOOL_HELP("dbg",
               "A debugger of a running game: attach to a module, read and write variables, stop at\n"
               "breakpoints, step. Commands come from -c (in order), from FILE or from standard input; at\n"
               "a terminal a prompt edits lines (arrows, history, Tab completes names) and says at once\n"
               "when the game stops. `help` at the prompt lists the commands.\n\n"
               "options:\n"
               "  --name NAME   this computer's name as the game sees it (the host name)\n"
               "  --user USER   the user's name ($USER)\n"
               "  --token-file FILE  the game's access token, the first line of FILE (else $NURA_TOKEN)\n"
               "  --json        answer each command with one JSON object on a line\n"
               "  -c COMMAND    run COMMAND; may be given several times\n\n"
               "Durations (wait, sleep) are a number with ms, s or min; a bare number is seconds.\n"
               "Exit status: 0 all succeeded, 1 a command was refused, 2 the connection failed,\n"
               "130 a script interrupted by Ctrl-C.\n\n"
               "example: nura dbg 127.0.0.1:4000 -c 'attach sim 1' -c 'break Agent.think' -c 'wait 5s'\n");
