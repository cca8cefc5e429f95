// The channel's reads and writes on Windows. A pipe or console cannot be waited for with a
// time limit there, so a pump thread blocks in the read and hands each chunk to fill(),
// which waits for it in short steps that notice interrupt(). The pump reads only when
// fill() wants more, so at most one chunk waits beyond what the channel holds.
#include "../channel.h"

#include <io.h>
// Winsock first: windows.h without WIN32_LEAN_AND_MEAN would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>

namespace nuradap {

struct Channel::Pump {
    std::mutex mutex;
    std::condition_variable changed;
    std::string chunk;      // read, not yet taken by fill()
    bool wanted = false;    // fill() waits for a chunk
    bool ended = false;     // end of input or a failed read: no chunk follows
    bool stopping = false;  // the channel goes: the pump reads no more
    bool done = false;      // the pump thread has left its loop
    HANDLE self = nullptr;  // the pump thread, for cancelling its read
    HANDLE file = INVALID_HANDLE_VALUE;
    SOCKET socket = INVALID_SOCKET;

    // One read of at most `size` bytes: the count, or 0 at the end or on failure.
    std::size_t read(char* buffer, std::size_t size) {
        if (socket != INVALID_SOCKET) {
            const int n = ::recv(socket, buffer, static_cast<int>(size), 0);
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        DWORD n = 0;
        // A closed pipe answers ERROR_BROKEN_PIPE, a cancelled read ERROR_OPERATION_ABORTED.
        return ::ReadFile(file, buffer, static_cast<DWORD>(size), &n, nullptr) ? n : 0;
    }

    void run() {
        HANDLE me = nullptr;
        // CancelSynchronousIo wants a handle with THREAD_TERMINATE access.
        if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &me, THREAD_TERMINATE,
                              FALSE, 0)) {
            std::lock_guard<std::mutex> lock(mutex);
            self = me;
        }
        static constexpr std::size_t ChunkBytes = 65536;
        std::string buffer(ChunkBytes, '\0');
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return wanted || stopping; });
                if (stopping) break;
            }
            const std::size_t n = read(&buffer[0], ChunkBytes);
            std::lock_guard<std::mutex> lock(mutex);
            wanted = false;
            if (n > 0)
                chunk.assign(buffer.data(), n);
            else
                ended = true;
            changed.notify_all();
            if (ended) break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        if (self) ::CloseHandle(self);
        self = nullptr;
        changed.notify_all();
    }
};

namespace {

std::intptr_t handleOf(int fd) { return static_cast<std::intptr_t>(::_get_osfhandle(fd)); }

}  // namespace

Channel::Channel(int inFd, int outFd) : m_in(handleOf(inFd)), m_out(handleOf(outFd)) {}

Channel::Channel(Socket socket)
    : m_in(static_cast<std::intptr_t>(socket.handle)),
      m_out(static_cast<std::intptr_t>(socket.handle)),
      m_socket(true) {}

Channel::~Channel() {
    if (!m_pumpThread.joinable()) return;
    std::shared_ptr<Pump> pump = m_pump;
    std::unique_lock<std::mutex> lock(pump->mutex);
    pump->stopping = true;
    pump->changed.notify_all();
    // A pump inside a read of a pipe the editor holds open is cancelled; the cancel is
    // repeated since the pump may only be on its way into the read. A read that cannot be
    // cancelled is left to end with the process (or, for a socket, when its owner closes
    // it): the pump keeps its state alive by itself.
    for (int attempt = 0; attempt < 20 && !pump->done; ++attempt) {
        if (pump->self && !m_socket) ::CancelSynchronousIo(pump->self);
        pump->changed.wait_for(lock, std::chrono::milliseconds(10), [&pump] { return pump->done; });
    }
    const bool done = pump->done;
    lock.unlock();
    if (done)
        m_pumpThread.join();
    else
        m_pumpThread.detach();
}

bool Channel::fill() {
    if (m_interrupted.load()) return false;
    if (!m_pumpThread.joinable()) {
        m_pump = std::make_shared<Pump>();
        if (m_socket)
            m_pump->socket = static_cast<SOCKET>(m_in);
        else
            m_pump->file = reinterpret_cast<HANDLE>(m_in);
        std::shared_ptr<Pump> pump = m_pump;
        m_pumpThread = std::thread([pump] { pump->run(); });
    }
    Pump& pump = *m_pump;
    std::unique_lock<std::mutex> lock(pump.mutex);
    if (pump.chunk.empty() && !pump.ended) {
        pump.wanted = true;
        pump.changed.notify_all();
    }
    for (;;) {
        if (!pump.chunk.empty()) {
            m_buffer.append(pump.chunk);
            pump.chunk.clear();
            return true;
        }
        if (pump.ended || m_interrupted.load()) return false;
        pump.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

bool Channel::writeBytes(const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const std::size_t step = size - sent < (1u << 30) ? size - sent : (1u << 30);
        if (m_socket) {
            const int n = ::send(static_cast<SOCKET>(m_out), data + sent, static_cast<int>(step), 0);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        } else {
            DWORD n = 0;
            if (!::WriteFile(reinterpret_cast<HANDLE>(m_out), data + sent, static_cast<DWORD>(step), &n, nullptr) ||
                n == 0)
                return false;
            sent += n;
        }
    }
    return true;
}

}  // namespace nuradap
