#pragma once
// A loopback client of the framed wire protocol for tests: the system's own
// sockets (support/rawsockets.h) to 127.0.0.1:<port>, frames sent whole or in pieces, frames received with a time
// limit, and helpers that build payloads with MessageBuilder and read them with
// MessageReader. It acts as an outside client would: it shares nothing with the
// library's own socket code.
#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/messagebuilder.h>
#include <nura/common/network/message/messagereader.h>

#include "support/rawsockets.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace nuratest {

using Bytes = std::vector<std::uint8_t>;

class WireClient {
public:
    enum class Receive { Frame, Timeout, Closed, Error };

    WireClient() = default;
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Connects to 127.0.0.1:port (blocking, with TCP_NODELAY); false on failure.
    // `ipv4` (host order) is for tests between network namespaces of this machine.
    bool connect(std::uint16_t port, std::uint32_t ipv4 = 0x7F000001u);
    bool isConnected() const { return m_socket != raw::NoSocket; }
    void close();
    raw::Handle handle() const { return m_socket; }

    // The 4-byte big-endian length and the payload.
    static Bytes frame(const Bytes& payload);

    // Sends all bytes as they are (no framing); false when the connection fails.
    bool sendRaw(const void* data, std::size_t size);
    bool sendRaw(const Bytes& bytes) { return sendRaw(bytes.data(), bytes.size()); }
    // Sends one frame whole.
    bool sendFrame(const Bytes& payload);
    // Sends one frame as two sends split at byte `splitAt` of the frame (header
    // included), pausing `pauseMs` between them so the receiver sees two pieces.
    bool sendFrameSplit(const Bytes& payload, std::size_t splitAt, int pauseMs = 5);
    // Sends one frame in pieces of `pieceSize` bytes with pauses between them.
    bool sendFramePieces(const Bytes& payload, std::size_t pieceSize, int pauseMs = 1);

    // Waits at most `timeoutMs` for one whole frame and stores its payload. Bytes
    // of a frame that arrive after the time limit stay for the next call.
    Receive receiveFrame(Bytes& payload, int timeoutMs = 10000);
    // True when the server closes the connection within `timeoutMs` (bytes that
    // arrive meanwhile are dropped).
    bool waitClosed(int timeoutMs = 10000);

private:
    raw::Handle m_socket = raw::NoSocket;
    Bytes m_buffer;  // received bytes not yet returned
};

// Builds a payload with a tagged MessageBuilder (the library must be initialised).
Bytes buildPayload(const std::function<void(NURA::Common::Network::Message::MessageBuilder&)>& fill,
                   bool useType = true);

// The bytes of a whole stream (its position is left at the end).
Bytes streamBytes(NURA::Common::IO::Stream& stream);

// A payload held in a memory stream, with a tagged reader over it (rewound).
class PayloadReader {
public:
    explicit PayloadReader(const Bytes& payload, bool useType = true);
    NURA::Common::Network::Message::MessageReader& reader() { return *m_reader; }
    NURA::Common::IO::Stream& stream() { return *m_stream; }

private:
    std::unique_ptr<NURA::Common::Memory::MemoryStream> m_stream;
    std::unique_ptr<NURA::Common::Network::Message::MessageReader> m_reader;
};

// A memory stream holding the bytes, positioned at its start (caller deletes it).
NURA::Common::Memory::MemoryStream* makeStream(const Bytes& bytes, const char* name = "stream");

}  // namespace nuratest
