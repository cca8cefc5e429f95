#pragma once
// The nura tool as a child process for end-to-end tests (see NuraClient::ChildProcess).
#ifdef NURA_TOOL_PATH

#include "tools/client/childprocess.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace toolstest {

class ToolProcess : public NuraClient::ChildProcess {
public:
    // Runs `nura ARGS...`; standard input is /dev/null, or with `onTerminal` standard
    // input and output are a pseudo-terminal the test types on.
    explicit ToolProcess(const std::vector<std::string>& arguments, bool onTerminal = false) {
        if (onTerminal)
            startOnTerminal(NURA_TOOL_PATH, arguments);
        else
            start(NURA_TOOL_PATH, arguments);
    }

    // Every line until the output ends or `timeoutMs` passes.
    std::vector<std::string> readAll(int timeoutMs = 30000) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!readLine(line, static_cast<int>(left.count()))) break;
            lines.push_back(line);
        }
        return lines;
    }
};

// `nura sim --listen 127.0.0.1:0 EXTRA...`, whose first output line names its port.
class SimProcess : public ToolProcess {
public:
    explicit SimProcess(const std::vector<std::string>& extra) : ToolProcess(arguments(extra)) {
        readLine(m_line, 10000);
        const std::size_t colon = m_line.rfind(':');
        if (colon != std::string::npos) m_port = static_cast<unsigned short>(std::atoi(m_line.c_str() + colon + 1));
    }
    unsigned short port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string firstLine() const { return m_line; }

private:
    static std::vector<std::string> arguments(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"sim", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    unsigned short m_port = 0;
    std::string m_line;
};

// The output lines and exit status of a whole `nura dbg` run.
struct DbgRun {
    std::vector<std::string> lines;
    int status = -1;
};

// Runs `nura dbg ARGS...` to its end (bounded by `seconds`).
inline DbgRun runDbg(const std::vector<std::string>& arguments, int seconds = 30) {
    std::vector<std::string> args = {"dbg"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    ToolProcess dbg(args);
    DbgRun run;
    run.lines = dbg.readAll(seconds * 1000);
    run.status = dbg.waitExit(seconds);
    return run;
}

}  // namespace toolstest

#endif
