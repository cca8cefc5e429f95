#pragma once
// A child program whose standard output is read line by line with a time limit and
// whose exit is awaited with one; a child still running when the object goes is
// killed. The demo runs `nura sim` with it and the end-to-end tests run the tool,
// also on a pseudo-terminal as a person at a terminal would.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace NuraClient {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs `program ARGS...` with standard input from /dev/null and standard output
    // into a pipe this object reads; false when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments) {
        if (m_pid > 0) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        spawn(program, arguments, actions);
        close(fds[1]);
        m_out = fds[0];
        return m_pid > 0;
    }

    // Runs `program ARGS...` with standard input and output on a new pseudo-terminal
    // whose other side this object reads and types on; false when it could not be started.
    bool startOnTerminal(const std::string& program, const std::vector<std::string>& arguments) {
        if (m_pid > 0) return false;
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return false;
        const char* slave = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        if (!slave) {
            close(master);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, slave, O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        spawn(program, arguments, actions);
        m_out = master;
        m_terminal = true;
        return m_pid > 0;
    }

    // Sends keys to a child started on a terminal.
    bool type(const std::string& keys) {
        if (!m_terminal) return false;
        std::size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = write(m_out, keys.data() + done, keys.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The pseudo-terminal's side of a child started on one, -1 otherwise.
    int terminal() const { return m_terminal ? m_out : -1; }
    // The child's process id; -1 when none runs.
    pid_t pid() const { return m_pid; }

    // The next whole line of output (without its newline) within `timeoutMs`;
    // false at the end of the output or when the time is up.
    bool readLine(std::string& line, int timeoutMs = 10000) {
        if (!await("\n", timeoutMs)) return false;
        const std::size_t end = m_buffer.find('\n');
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
    }

    // The output up to and including the first `text` (a prompt, which ends no
    // line) within `timeoutMs`; false at the end of the output or when the time is up.
    bool readUntil(const std::string& text, std::string& output, int timeoutMs = 10000) {
        if (!await(text, timeoutMs)) return false;
        const std::size_t end = m_buffer.find(text) + text.size();
        output = m_buffer.substr(0, end);
        m_buffer.erase(0, end);
        return true;
    }

    // The exit status within `seconds` (128 + n for a signal), -1 when the
    // process has not ended by then.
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
    void spawn(const std::string& program, const std::vector<std::string>& arguments,
               posix_spawn_file_actions_t& actions) {
        std::vector<std::string> args = {program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    // Reads output into the buffer until it holds `text`.
    bool await(const std::string& text, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_buffer.find(text) == std::string::npos) {
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || m_out < 0) return false;
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;  // the pipe's read end, or the pseudo-terminal's master side
    bool m_terminal = false;
    std::string m_buffer;
};

}  // namespace NuraClient
