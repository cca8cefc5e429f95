/*
 * Implements system.h twice, chosen at compile time: with Win32 calls on Windows and with POSIX
 * calls elsewhere. On Windows, paths and messages cross between UTF-8 and UTF-16 through widen and
 * narrow, which use the size-then-fill pattern of the conversion calls. ReadOnlyFile first checks
 * that the opened handle or descriptor is a regular file, and only then keeps it with its size.
 * close resets both, so size() is 0 on a closed file. InterruptRequest is a named auto-reset event
 * on Windows; elsewhere it holds nothing and take answers false.
 */
#include "client/system.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace NuraClient {

#if defined(_WIN32)

std::wstring widen(const std::string& text) {
    // Returns early, since the system's conversion functions fail on a zero-length input.
    if (text.empty()) return std::wstring();
    // The first call, with no buffer, asks for the length in UTF-16 units, and the second fills a
    // string of that length. A failing first call (0) leaves the result empty.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) return std::string();
    // The same two calls in the other direction, with lengths in bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

// "Local\\" places the event in the session's namespace; the pid in the name lets another program
// find this process's event.
std::wstring interruptEventName(std::uint32_t pid) { return L"Local\\nura-interrupt-" + std::to_wstring(pid); }

std::string systemErrorText(int code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the pointer-to-pointer cast; LocalFree releases it.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = text ? narrow(text, length) : std::string();
    if (text) LocalFree(text);
    // Trailing line breaks, blanks and the final period are trimmed before the code is appended,
    // giving e.g. "Access is denied (5)".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // A code with no system text reads as "error 1234".
    return out.empty() ? "error " + std::to_string(code) : out + " (" + std::to_string(code) + ")";
}

std::uint32_t processID() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::string executablePath() {
    std::vector<wchar_t> path(1024);
    // A result equal to the buffer size means truncation, so the buffer doubles: 1024, 2048 up to
    // 32768 over six tries, after which the path counts as unknown.
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::string();
        if (n < path.size()) return narrow(path.data(), n);
        path.resize(path.size() * 2);
    }
    return std::string();
}

bool isTerminal(int fd) {
    // GetConsoleMode fails for a pipe, a file or NUL, so those are no terminal; descriptors other
    // than 0 to 2 answer false.
    const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    DWORD mode = 0;
    return fd >= 0 && fd <= 2 && GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

ReadOnlyFile::Opened ReadOnlyFile::open(const std::string& path, std::string& reason) {
    // Any file already open is closed first, so a failed open leaves the object closed.
    close();
    // A named pipe's client end opens at once (or fails when the pipe is busy); the
    // type check below refuses it like a device.
    const HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The error is saved first, since the attribute query below may replace it.
        const DWORD error = GetLastError();
        // A directory cannot be opened without backup semantics: it is no regular file.
        const DWORD attributes = GetFileAttributesW(widen(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return Opened::NotRegular;
        reason = systemErrorText(static_cast<int>(error));
        return Opened::CannotOpen;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    // GetFileType refuses pipes and character devices such as a console; the attribute test
    // catches a directory that did open.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return Opened::NotRegular;
    }
    m_handle = handle;
    // The size arrives in two 32-bit halves.
    m_size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    m_othersMayAccess = false;
    return Opened::Ok;
}

long long ReadOnlyFile::read(void* buffer, std::size_t length) {
    if (!m_handle) return -1;
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a request is capped at 0x40000000 bytes and callers may
    // get a short read to repeat.
    const DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (!ReadFile(m_handle, buffer, want, &got, nullptr)) return -1;
    return got;
}

long long ReadOnlyFile::readAt(void* buffer, std::size_t length, std::uint64_t position) const {
    if (!m_handle) return -1;
    // A read with an offset in its OVERLAPPED is positional on a synchronous handle.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const DWORD want = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    // A read at or past the end fails with ERROR_HANDLE_EOF, which is turned into 0, the same
    // end-of-file answer as on Linux.
    if (!ReadFile(m_handle, buffer, want, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

void ReadOnlyFile::close() {
    if (m_handle) CloseHandle(m_handle);
    m_handle = nullptr;
    // The size resets too, so a closed file reports 0.
    m_size = 0;
}

// If the event cannot be made, m_event stays null and take always answers false.
InterruptRequest::InterruptRequest() {
    // Auto-reset: each SetEvent is one request, taken once.
    m_event = CreateEventW(nullptr, FALSE, FALSE, interruptEventName(processID()).c_str());
}

InterruptRequest::~InterruptRequest() {
    if (m_event) CloseHandle(m_event);
}

// A zero timeout makes take a poll that never blocks; a successful wait resets the auto-reset
// event, consuming the request.
bool InterruptRequest::take() { return m_event && WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }

#else

// strerror's words without its shared buffer: the receive thread reports errors too.
std::string systemErrorText(int code) { return std::generic_category().message(code); }

std::uint32_t processID() { return static_cast<std::uint32_t>(getpid()); }

std::string executablePath() {
    char path[4096];
    // readlink adds no terminating NUL, so its count bounds the string; -1 gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool isTerminal(int fd) { return isatty(fd) != 0; }

ReadOnlyFile::~ReadOnlyFile() { close(); }

ReadOnlyFile::Opened ReadOnlyFile::open(const std::string& path, std::string& reason) {
    // O_CLOEXEC keeps the descriptor out of programs this one starts, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    close();
    // Without O_NONBLOCK a FIFO that no one writes would block the open for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reason = systemErrorText(errno);
        return Opened::CannotOpen;
    }
    struct stat status = {};
    // fstat on the open descriptor, not stat on the path, so the file checked is the file that
    // will be read.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return Opened::NotRegular;
    }
    m_fd = fd;
    m_size = static_cast<std::uint64_t>(status.st_size);
    // Any group or other bit counts: mode 0640 gives true, 0600 gives false.
    m_othersMayAccess = (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    return Opened::Ok;
}

long long ReadOnlyFile::read(void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, length);
        // A read interrupted by a signal is retried instead of being reported as an error.
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

long long ReadOnlyFile::readAt(void* buffer, std::size_t length, std::uint64_t position) const {
    for (;;) {
        // pread leaves the descriptor's position alone, so threads can read at different positions
        // at once.
        const ssize_t got = ::pread(m_fd, buffer, length, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

void ReadOnlyFile::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_size = 0;
}

InterruptRequest::InterruptRequest() = default;
InterruptRequest::~InterruptRequest() = default;
// No event exists here, so there is never a request to take.
bool InterruptRequest::take() { return false; }

#endif

}  // namespace NuraClient
