#pragma once
// Channel carries Debug Adapter Protocol messages over a byte stream (standard input and
// output, or one TCP connection): each message is a JSON body behind a `Content-Length`
// header. Reading happens on one thread; writing may happen from any thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nuradap {

class Channel {
public:
    // Largest body accepted from the editor; a larger announced length ends the session
    // before any memory is reserved for it.
    static constexpr std::size_t MaxBodyBytes = 16u << 20;
    // Longest header section (all header lines together).
    static constexpr std::size_t MaxHeaderBytes = 8192;
    // Deepest nesting of objects and arrays accepted in a body. Editors' messages nest a
    // few levels; a deeper body is refused before it is built into a tree, whose
    // recursive copy or teardown could otherwise exhaust the stack.
    static constexpr std::size_t MaxNesting = 64;

    // The channel reads `inFd` and writes `outFd`; it does not own or close them. On
    // Windows they are C runtime descriptors of a pipe, file or console.
    Channel(int inFd, int outFd);
    // One connected socket for both directions, which the channel does not own or close:
    // a descriptor on POSIX systems, a SOCKET on Windows (where a socket is no descriptor).
    struct Socket {
        std::uintptr_t handle;
    };
    explicit Channel(Socket socket);
    // On Windows the reading thread may still wait in a read of a pipe the editor holds
    // open: it is cancelled, or left to end with the process (never waited for long). A
    // socket's owner closes it after the channel goes, which ends such a read too.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    enum class ReadResult { Message, End, BadBody, TooDeep, BadFrame };
    // Reads the next message. End: the input closed between messages. BadBody: a complete
    // frame whose body is not a JSON object (the stream stays in step; `error` says why).
    // TooDeep: a JSON object nested deeper than MaxNesting; `message` then holds only its
    // top-level scalar members "seq", "type" and "command", so that a request can be
    // answered. BadFrame: a header that cannot be read or a body cut short; the stream
    // is lost.
    ReadResult read(nlohmann::json& message, std::string& error);

    // Decodes one body as read() does (Message, BadBody or TooDeep).
    static ReadResult decode(const char* body, std::size_t length, nlohmann::json& message, std::string& error);

    // Writes one message; false once the output is closed.
    bool write(const nlohmann::json& message);

    // Makes a read that waits for input end within a fraction of a second (as End), so
    // that the reading thread can be joined; safe from any thread.
    void interrupt() { m_interrupted.store(true); }

private:
    bool fill();  // reads more input into m_buffer; false at end of input, on error or interrupt
    bool writeBytes(const char* data, std::size_t size);  // all of them, or false

    std::intptr_t m_in, m_out;  // descriptors, or (on Windows) system handles
    bool m_socket = false;      // m_in and m_out are one socket
    std::string m_buffer;
    std::size_t m_start = 0;  // first unread byte of m_buffer
    std::mutex m_writeMutex;
    bool m_writeFailed = false;
    std::atomic<bool> m_interrupted{false};
#if defined(_WIN32)
    // Windows cannot wait for a pipe or console with a time limit: a pump thread blocks
    // in the read and hands each chunk over.
    struct Pump;
    std::shared_ptr<Pump> m_pump;
    std::thread m_pumpThread;
#endif
};

}  // namespace nuradap
