// The channel's reads and writes on POSIX systems: a read waits for input in short polls,
// so that interrupt() is noticed.
#include "../channel.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace nuradap {

Channel::Channel(int inFd, int outFd) : m_in(inFd), m_out(outFd) {}

Channel::Channel(Socket socket)
    : m_in(static_cast<std::intptr_t>(socket.handle)),
      m_out(static_cast<std::intptr_t>(socket.handle)),
      m_socket(true) {}

// The descriptors belong to the caller and stay open.
Channel::~Channel() = default;

// Returns after the first chunk read, not after a whole message; read() calls again until it has
// enough.
bool Channel::fill() {
    const int in = static_cast<int>(m_in);
    char chunk[65536];
    for (;;) {
        if (m_interrupted.load()) return false;
        pollfd wanted = {in, POLLIN, 0};
        // Waits at most 100 ms per poll, so interrupt() is noticed within about a tenth of a
        // second; a timeout or a signal loops back to that check.
        const int ready = ::poll(&wanted, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes (input closed) or any other read error ends the input.
        return false;
    }
}

bool Channel::writeBytes(const char* data, std::size_t size) {
    std::size_t sent = 0;
    // Repeats after partial writes and signals; a write of 0 bytes or an error gives false.
    while (sent < size) {
        const ssize_t n = ::write(static_cast<int>(m_out), data + sent, size - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace nuradap
