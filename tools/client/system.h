#pragma once
// The few operating-system services that the client library and the nura tool need
// beyond sockets, one interface for Linux and Windows. Paths and texts are UTF-8 on
// both systems; on Windows they are converted to UTF-16 for the system's calls.
#include <cstddef>
#include <cstdint>
#include <string>

namespace NuraClient {

// The system's text for an error number (errno on Linux, a GetLastError or
// WSAGetLastError code on Windows).
std::string systemErrorText(int code);

// The number of the running process.
std::uint32_t processID();

// The full path of the running program, empty when the system does not say.
std::string executablePath();

// Whether descriptor `fd` (0, 1, 2) is a terminal: a tty on Linux, a console on
// Windows (a pipe, a file or the NUL device is none).
bool isTerminal(int fd);

// A file opened for reading that is a regular file: a FIFO, a device or a directory
// is refused, since it would hold the reader up or feed it endless bytes. The open
// itself never waits. Reads may come from several threads (readAt is positional).
class ReadOnlyFile {
public:
    enum class Opened { Ok, CannotOpen, NotRegular };

    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // CannotOpen with the system's reason in `reason`, NotRegular, or Ok.
    Opened open(const std::string& path, std::string& reason);
    std::uint64_t size() const { return m_size; }
    // Whether users other than the owner may read or change the file: its group and
    // other permission bits on Linux. Windows has no such bits (access is decided by
    // the file's access control list, which is not inspected): always false there.
    bool othersMayAccess() const { return m_othersMayAccess; }
    // Up to `length` bytes from the current position; 0 at the end, -1 on an error.
    long long read(void* buffer, std::size_t length);
    // Up to `length` bytes from `position`, leaving no position behind; -1 on an error.
    long long readAt(void* buffer, std::size_t length, std::uint64_t position) const;
    void close();

private:
#if defined(_WIN32)
    void* m_handle = nullptr;  // a HANDLE; null when closed
#else
    int m_fd = -1;
#endif
    std::uint64_t m_size = 0;
    bool m_othersMayAccess = false;
};

// A request to interrupt this process, as Ctrl-C at its terminal would, from the
// program that started it (ChildProcess::signal). On Linux that is a signal and
// this object never sees one. On Windows a console's Ctrl-C reaches only the
// programs on that console, and a program started without one (by a test, by a
// script under Wine) has none: the request comes through a named event of this
// process ("Local\nura-interrupt-PID"), which the object makes.
class InterruptRequest {
public:
    InterruptRequest();
    ~InterruptRequest();
    InterruptRequest(const InterruptRequest&) = delete;
    InterruptRequest& operator=(const InterruptRequest&) = delete;
    // Whether a request came since the last call (each request is taken once).
    bool take();

private:
#if defined(_WIN32)
    void* m_event = nullptr;  // a HANDLE
#endif
};

#if defined(_WIN32)
// UTF-8 to UTF-16 and back for the system's calls (invalid bytes become U+FFFD).
std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t length);
// The name of the event InterruptRequest makes for process `pid`.
std::wstring interruptEventName(std::uint32_t pid);
#endif

}  // namespace NuraClient
