#pragma once
// The nura tool as a child process for end-to-end tests: its standard output is
// read line by line with a time limit, its exit status is awaited with one, and
// a child still running when the test ends is killed.
#ifdef NURA_TOOL_PATH

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace toolstest {

class ToolProcess {
public:
    // Runs `nura ARGS...`; standard input is /dev/null.
    explicit ToolProcess(const std::vector<std::string>& arguments) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args = {NURA_TOOL_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, NURA_TOOL_PATH, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
    }
    ~ToolProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // The next whole line of output (without its newline) within `timeoutMs`;
    // false at the end of the output or when the time is up.
    bool readLine(std::string& line, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_buffer.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0) return false;
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t end = m_buffer.find('\n');
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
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
    // The exit status within `seconds` (128 + n for a signal), -1 when the
    // process has not ended.
    int waitExit(int seconds) {
        for (int i = 0; i < seconds * 100 && m_pid > 0; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void signal(int number) {
        if (m_pid > 0) kill(m_pid, number);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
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
