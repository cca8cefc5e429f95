/*
 * Speaks the length-prefixed framing over a plain blocking TCP socket from rawsockets, acting as
 * an outside peer would. connect opens the socket and turns Nagle off. The send helpers build one
 * frame with frame() and push it through sendRaw, either whole or in timed pieces, so the receiver
 * sees partial headers and bodies. receiveFrame keeps bytes read past a frame's end in m_buffer
 * for the next call, and close drops them. The free functions write payloads with MessageBuilder
 * into memory streams and read them back the same way.
 */
#include "wire_client.h"

#include <nura/common/library.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace nuratest {

using Clock = std::chrono::steady_clock;

WireClient::~WireClient() { close(); }

bool WireClient::connect(std::uint16_t port, std::uint32_t ipv4) {
    // Closing first drops any earlier connection and its leftover bytes, so a reconnect never
    // mixes two streams.
    close();
    m_socket = raw::openTcp();
    if (m_socket == raw::NoSocket) return false;
    if (!raw::connectTo(m_socket, port, ipv4)) {
        close();
        return false;
    }
    // With Nagle off, each send leaves at once, which the pauses of the split and piecewise sends
    // rely on to reach the peer as separate pieces.
    raw::setNoDelay(m_socket, true);
    return true;
}

void WireClient::close() {
    raw::closeSocket(m_socket);
    m_socket = raw::NoSocket;
    m_buffer.clear();
}

Bytes WireClient::frame(const Bytes& payload) {
    // For a 3-byte payload the length 3 becomes 00 00 00 03 and is followed by the payload, 7
    // bytes in all. An empty payload gives only the four zero bytes.
    Bytes out(4 + payload.size());
    const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
    return out;
}

bool WireClient::sendRaw(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    // sendSome may take only part of the data, so the loop keeps sending. An interrupted send is
    // retried and any other failure returns false. A closed client returns false unless size is 0.
    while (size > 0 && m_socket != raw::NoSocket) {
        const long n = raw::sendSome(m_socket, p, size);
        if (n < 0) {
            if (raw::lastFailure() == raw::Failure::Interrupted) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return size == 0;
}

bool WireClient::sendFrame(const Bytes& payload) { return sendRaw(frame(payload)); }

bool WireClient::sendFrameSplit(const Bytes& payload, std::size_t splitAt, int pauseMs) {
    const Bytes bytes = frame(payload);
    // A split past the end is clamped to the frame's length. For example, splitAt 2 on a 7-byte
    // frame sends half the header, pauses, then sends the other 5 bytes; a zero-length part sends
    // nothing and succeeds.
    if (splitAt > bytes.size()) splitAt = bytes.size();
    if (!sendRaw(bytes.data(), splitAt)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    return sendRaw(bytes.data() + splitAt, bytes.size() - splitAt);
}

bool WireClient::sendFramePieces(const Bytes& payload, std::size_t pieceSize, int pauseMs) {
    const Bytes bytes = frame(payload);
    // A piece size of 0 becomes 1 so that the loop advances. For a 7-byte frame and pieces of 3,
    // it sends 3, 3 and 1 bytes, pausing only between pieces.
    if (pieceSize == 0) pieceSize = 1;
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
        const std::size_t n = std::min(pieceSize, bytes.size() - at);
        if (!sendRaw(bytes.data() + at, n)) return false;
        if (at + n < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

WireClient::Receive WireClient::receiveFrame(Bytes& payload, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The length is read big-endian from the buffer. A frame is returned only once all n
        // payload bytes are there, and the erase keeps the bytes of any following frame. Buffered
        // frames come back without touching the socket, even after close.
        if (m_buffer.size() >= 4) {
            const std::uint32_t n = (std::uint32_t(m_buffer[0]) << 24) | (std::uint32_t(m_buffer[1]) << 16) |
                                    (std::uint32_t(m_buffer[2]) << 8) | m_buffer[3];
            if (m_buffer.size() - 4 >= n) {
                payload.assign(m_buffer.begin() + 4, m_buffer.begin() + 4 + n);
                m_buffer.erase(m_buffer.begin(), m_buffer.begin() + 4 + n);
                return Receive::Frame;
            }
        }
        if (m_socket == raw::NoSocket) return Receive::Error;
        // A limit of 0 still takes what has arrived already.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // An early return of waitReadable with 0 while time is left loops again rather than
        // reporting a timeout.
        if (left < 0) left = 0;
        const int r = raw::waitReadable(m_socket, static_cast<int>(left));
        if (r < 0) return Receive::Error;
        if (r == 0) {
            if (Clock::now() >= deadline) return Receive::Timeout;
            continue;
        }
        // Up to 64 KiB is read per pass, appended to the buffer, and then the loop checks again
        // for a whole frame.
        std::uint8_t chunk[65536];
        const long got = raw::receiveSome(m_socket, chunk, sizeof chunk);
        if (got == 0) return Receive::Closed;
        if (got < 0) {
            const raw::Failure failure = raw::lastFailure();
            // Interrupted and would-block reads are retried. A reset counts as Closed, like an
            // orderly end of stream.
            if (failure == raw::Failure::Interrupted || failure == raw::Failure::WouldBlock) continue;
            return failure == raw::Failure::Reset ? Receive::Closed : Receive::Error;
        }
        m_buffer.insert(m_buffer.end(), chunk, chunk + got);
    }
}

// Reads and discards bytes until the end of stream or a hard read failure, and returns true for
// either. It returns false at the deadline or when there is no socket.
bool WireClient::waitClosed(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_socket != raw::NoSocket) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (raw::waitReadable(m_socket, static_cast<int>(left)) <= 0) continue;
        std::uint8_t chunk[65536];
        const long got = raw::receiveSome(m_socket, chunk, sizeof chunk);
        if (got == 0) return true;
        if (got < 0 && raw::lastFailure() != raw::Failure::Interrupted &&
            raw::lastFailure() != raw::Failure::WouldBlock)
            return true;
    }
    return false;
}

NURA::Common::Memory::MemoryStream* makeStream(const Bytes& bytes, const char* name) {
    // The stream comes from the library's temporary allocator, and it is rewound after the write
    // so that a reader starts at byte 0.
    auto* stream = new (NURA::Common::Library::getTempAlloc()) NURA::Common::Memory::MemoryStream(name, 4096);
    if (!bytes.empty()) stream->write(bytes.data(), bytes.size());
    stream->seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN);
    return stream;
}

Bytes streamBytes(NURA::Common::IO::Stream& stream) {
    // The length is taken before the rewind, and the read leaves the position at the end.
    Bytes out(static_cast<std::size_t>(stream.getLength()));
    stream.seek(0, NURA::Common::IO::Stream::SORIGIN_BEGIN);
    if (!out.empty()) stream.read(out.data(), out.size());
    return out;
}

Bytes buildPayload(const std::function<void(NURA::Common::Network::Message::MessageBuilder&)>& fill, bool useType) {
    // The builder writes into this local stream, and the bytes are copied out before the stream
    // goes away.
    NURA::Common::Memory::MemoryStream stream("stream", 4096);
    NURA::Common::Network::Message::MessageBuilder builder(&stream, useType);
    fill(builder);
    return streamBytes(stream);
}

// m_stream is declared before m_reader, so the stream exists when the reader is built over it and
// is destroyed after the reader.
PayloadReader::PayloadReader(const Bytes& payload, bool useType)
    : m_stream(makeStream(payload)),
      m_reader(new NURA::Common::Network::Message::MessageReader(m_stream.get(), useType)) {}

}  // namespace nuratest
