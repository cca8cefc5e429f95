#pragma once
// A child program whose standard output is read line by line with a time limit and
// whose exit is awaited with one; a child still running when the object goes is
// killed. The demo runs `nura sim` with it and the end-to-end tests run the tool,
// also on a pseudo-terminal as a person at a terminal would (Linux only: Windows
// has no pseudo-terminal that a program could type on, so startOnTerminal refuses).
//
// On Windows the child is made with CreateProcessW; it inherits exactly its three
// standard handles (NUL, the pipe and this process's standard error), so that a
// child started by another thread meanwhile never holds this one's pipe open.
// signal(SIGINT or SIGTERM) asks a nura tool to stop as Ctrl-C would (its
// InterruptRequest event, client/system.h); a child without that event, and any
// other signal, is terminated with the exit code 128 + the signal's number.
#if defined(_WIN32)
#include "client/system.h"

#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace NuraClient {

#if defined(_WIN32)

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() {
        if (m_process) {
            TerminateProcess(m_process, 128 + SIGKILL_CODE);
            WaitForSingleObject(m_process, 10000);
            CloseHandle(m_process);
        }
        if (m_out) CloseHandle(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs `program ARGS...` with standard input from NUL and standard output (and
    // with `joinErrors` standard error too) into a pipe this object reads; false
    // when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments, bool joinErrors = false) {
        if (m_process) return false;
        SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        HANDLE input =
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        HANDLE error = nullptr;
        const HANDLE ownError = GetStdHandle(STD_ERROR_HANDLE);
        if (!joinErrors && ownError && ownError != INVALID_HANDLE_VALUE)
            DuplicateHandle(GetCurrentProcess(), ownError, GetCurrentProcess(), &error, 0, TRUE, DUPLICATE_SAME_ACCESS);
        std::vector<HANDLE> handles;
        for (HANDLE h : {input, writeEnd, error})
            if (h && h != INVALID_HANDLE_VALUE) handles.push_back(h);
        // Only these handles go to the child.
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> attributeBytes(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
        bool ok = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                            handles.size() * sizeof(HANDLE), nullptr, nullptr);
        STARTUPINFOEXW startup = {};
        startup.StartupInfo.cb = sizeof(startup);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input;
        startup.StartupInfo.hStdOutput = writeEnd;
        startup.StartupInfo.hStdError = error ? error : writeEnd;
        startup.lpAttributeList = attributes;
        std::wstring line = quote(widen(program));
        for (const std::string& a : arguments) line += L" " + quote(widen(a));
        PROCESS_INFORMATION info = {};
        ok = ok && CreateProcessW(widen(program).c_str(), &line[0], nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
        if (size) DeleteProcThreadAttributeList(attributes);
        for (HANDLE h : handles) CloseHandle(h);
        if (!ok) {
            CloseHandle(readEnd);
            return false;
        }
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        m_pid = info.dwProcessId;
        m_out = readEnd;
        return true;
    }

    bool startOnTerminal(const std::string&, const std::vector<std::string>&) { return false; }
    bool type(const std::string&) { return false; }
    int terminal() const { return -1; }
    // The child's process id; 0 when none runs.
    unsigned long pid() const { return m_process ? m_pid : 0; }

    bool readLine(std::string& line, int timeoutMs = 10000) {
        if (!await("\n", timeoutMs)) return false;
        const std::size_t end = m_buffer.find('\n');
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        // A Windows program may end its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

    bool readUntil(const std::string& text, std::string& output, int timeoutMs = 10000) {
        if (!await(text, timeoutMs)) return false;
        const std::size_t end = m_buffer.find(text) + text.size();
        output = m_buffer.substr(0, end);
        m_buffer.erase(0, end);
        return true;
    }

    // The exit code within `seconds`, -1 when the process has not ended by then.
    int waitExit(int seconds) {
        if (!m_process || WaitForSingleObject(m_process, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        CloseHandle(m_process);
        m_process = nullptr;
        return static_cast<int>(code);
    }

    void signal(int number) {
        if (!m_process) return;
        if (number == SIGINT || number == SIGTERM) {
            const HANDLE request = OpenEventW(EVENT_MODIFY_STATE, FALSE, interruptEventName(m_pid).c_str());
            if (request) {
                SetEvent(request);
                CloseHandle(request);
                return;
            }
        }
        TerminateProcess(m_process, static_cast<UINT>(128 + number));
    }

private:
    static constexpr int SIGKILL_CODE = 9;

    // One argument as the C runtime splits a command line: quoted when it holds a
    // blank or a quote, backslashes doubled before a quote and at the end.
    static std::wstring quote(const std::wstring& argument) {
        if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
        std::wstring out = L"\"";
        for (std::size_t i = 0;; ++i) {
            std::size_t backslashes = 0;
            while (i < argument.size() && argument[i] == L'\\') ++i, ++backslashes;
            if (i == argument.size()) {
                out.append(backslashes * 2, L'\\');
                break;
            }
            if (argument[i] == L'"')
                out.append(backslashes * 2 + 1, L'\\');
            else
                out.append(backslashes, L'\\');
            out += argument[i];
        }
        return out + L"\"";
    }

    // Reads output into the buffer until it holds `text`. An anonymous pipe cannot
    // be waited on, so it is looked at every few milliseconds.
    bool await(const std::string& text, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_buffer.find(text) == std::string::npos) {
            if (!m_out || std::chrono::steady_clock::now() >= deadline) return false;
            DWORD available = 0;
            if (!PeekNamedPipe(m_out, nullptr, 0, nullptr, &available, nullptr)) return false;  // the end
            if (available == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            char chunk[4096];
            DWORD n = 0;
            if (!ReadFile(m_out, chunk, available < sizeof(chunk) ? available : sizeof(chunk), &n, nullptr) || n == 0)
                return false;
            m_buffer.append(chunk, n);
        }
        return true;
    }

    HANDLE m_process = nullptr;
    unsigned long m_pid = 0;
    HANDLE m_out = nullptr;  // the pipe's read end
    std::string m_buffer;
};

#else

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
    // (and with `joinErrors` standard error too) into a pipe this object reads;
    // false when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments, bool joinErrors = false) {
        if (m_pid > 0) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (joinErrors) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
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
        char slave[128];  // ptsname_r: several threads may start children at once
        if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0) {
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

#endif

}  // namespace NuraClient
