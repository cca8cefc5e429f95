#pragma once
// The server's connection layer: an abstract transport of framed payloads to and
// from numbered clients, and its TCP implementation over the reactor. All of it
// runs on the server thread, except send and disconnectClient, which any thread
// may call while it holds the server lock.
#include "common/debugger/protocol/messages.h"

#include <nura/common/debugger/idslottable.h>
#include <nura/common/debugger/server.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/network/framereader.h>
#include <nura/common/network/reactor.h>
#include <nura/common/network/sockets.h>

#include <atomic>
#include <cstdint>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Debugger {

class Server;

class ConnectionLayer : public Memory::MemoryManaged {
public:
    ~ConnectionLayer() override;
    // Starts accepting clients at the address.
    virtual bool connect(const Network::Sockets::HostAddress& address) = 0;
    // Stops and releases everything.
    virtual void disconnect() = 0;
    // Queues one frame for a client; on true the layer owns the payload.
    // `moreFollow`: the sender has more for the client right behind it.
    virtual bool send(std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false) = 0;
    // send for a caller that holds the server lock.
    virtual bool sendHeld(std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false) = 0;
    // Ends one connection.
    virtual bool disconnectClient(std::uint32_t clientID) = 0;
    // Sends what is queued for the client, then ends the connection once the peer
    // has read it (at most CLOSE_LINGER_MS later); false for an unknown client.
    virtual bool closeWhenSent(std::uint32_t clientID) = 0;
    // True from closeWhenSent on: the client's requests are no longer served.
    virtual bool isClosing(std::uint32_t clientID) const = 0;
    // Holds `payload` back for `delayMs`, then sends it and closes as closeWhenSent
    // does; the client's requests are no longer served from now on. On true the
    // layer owns the payload.
    virtual bool sendLaterAndClose(std::uint32_t clientID, IO::Stream* payload, unsigned int delayMs) = 0;
    // One turn of network work: 0 on success, -1 on failure.
    virtual int process() = 0;
    // Called by exitAsync after the loop was told to stop.
    virtual void interrupt() = 0;
    // The address listened at; false when not listening.
    virtual bool getListeningAddress(Network::Sockets::HostAddress& address) const = 0;
};

class TCPPacketReceiveHandler;

class TCPConnectionLayer : public ConnectionLayer {
public:
    // How long a closing connection may take to read its last frames.
    static constexpr unsigned int CLOSE_LINGER_MS = 2000;
    // Refused connections that may be closing at once; more are closed unanswered.
    static constexpr std::size_t MAX_REFUSED_CLOSING = 64;
    // What a queued message costs beyond its frame's bytes: its stream object, the
    // unused rest of its last block (a message stream grows in blocks of
    // Detail::MessageBlockSize) and its queue node, with the allocators' headers.
    // A client's queue is counted with it against Server::getMaxQueuedBytes, so a
    // queue of small answers is limited by what it really holds.
    static constexpr std::uint64_t QUEUED_MESSAGE_COST = Detail::MessageBlockSize + 256;
    // Back-pressure: while what is queued for a client costs more than
    // READ_PAUSE_BYTES, its socket is not read, so a client that sends requests
    // but takes no answers makes the server hold no more than about this for it;
    // reading goes on once the queue costs READ_RESUME_BYTES or less. A client
    // that reads its answers never comes near.
    static constexpr std::uint64_t READ_PAUSE_BYTES = 1024 * 1024;
    static constexpr std::uint64_t READ_RESUME_BYTES = 256 * 1024;

    // The reactor waits at most `selectTimeout` microseconds per turn.
    TCPConnectionLayer(Server* server, std::int64_t selectTimeout);
    ~TCPConnectionLayer() override;

    bool connect(const Network::Sockets::HostAddress& address) override;
    void disconnect() override;
    // A thread other than the server thread sends the frame itself when nothing
    // waits for the client and nothing follows; otherwise it waits in the outbox
    // for the server thread, woken once for all that a turn hands over.
    bool send(std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false) override;
    bool sendHeld(std::uint32_t clientID, IO::Stream* payload, bool moreFollow = false) override;
    bool disconnectClient(std::uint32_t clientID) override;
    bool closeWhenSent(std::uint32_t clientID) override;
    bool isClosing(std::uint32_t clientID) const override;
    bool sendLaterAndClose(std::uint32_t clientID, IO::Stream* payload, unsigned int delayMs) override;
    int process() override;
    // Ends the reactor's current wait, so a stop takes effect at once.
    void interrupt() override;
    bool getListeningAddress(Network::Sockets::HostAddress& address) const override;

    // Registers an accepted socket from `peer` as a new client, or tells it why it
    // is refused and closes it; false (the socket deleted) when that fails.
    bool addConnection(Network::Sockets::TCPSocket* socket, Network::Sockets::HostAddress peer);
    Server* getServer() const { return m_server; }
    Network::Reactor* getReactor() const { return m_reactor; }

    // A client's send handler failed (the peer is gone): end the connection.
    void sendFailed(std::uint32_t clientID);
    // After a read of the client's socket: true when what is queued for it now
    // costs more than READ_PAUSE_BYTES, and its socket is no longer read.
    bool pauseReadingIfBehind(std::uint32_t clientID);
    // After a send to the client: reads its socket again once its queue has shrunk
    // to READ_RESUME_BYTES (server thread only).
    void resumeReadingIfDrained(std::uint32_t clientID);
    // A payload that has left: its stream builds a later message of the server
    // thread (server thread only).
    void payloadSent(IO::Stream* payload);

    // The listener's accept failed with `error` for want of resources: stop
    // watching it for Server::ACCEPT_PAUSE_MS, so the loop neither spins on it
    // nor starves the clients (the first failure of a run is logged).
    void pauseAccepting(int error);
    // An accept succeeded: ends a run of failures (logged).
    void acceptSucceeded();
    // Bytes of partly received frames that the receive handlers hold together,
    // kept up to date by them (server thread only).
    std::uint64_t getPendingFrameBytes() const { return m_pendingFrameBytes; }
    void changePendingFrameBytes(std::uint64_t before, std::uint64_t after) {
        m_pendingFrameBytes = m_pendingFrameBytes - before + after;
    }

private:
    struct Connection;
    struct Outgoing {
        std::uint32_t clientID;
        IO::Stream* payload;
    };

    bool isServerThread() const;
    // Hands one payload to the client's send handler (server thread only), or
    // marks the client for disconnection when its queue would pass the limit.
    bool queueNow(std::uint32_t clientID, Connection* connection, IO::Stream* payload)
        NURA_REQUIRES(m_server->getServerMutex());
    void overflow(std::uint32_t clientID, Connection* connection, std::uint64_t queued)
        NURA_REQUIRES(m_server->getServerMutex());
    // Moves the payloads host threads queued into the send handlers and ends the
    // connections marked for disconnection.
    void flushOutbox();
    // One payload of the outbox to its client's send handler (server thread only).
    void handOver(const Outgoing& out, Connection* connection) NURA_REQUIRES(m_server->getServerMutex());
    // This client's payloads of the outbox, in order, to its send handler.
    void handOverOutbox(std::uint32_t clientID, Connection* connection) NURA_REQUIRES(m_server->getServerMutex());
    void dropOutbox(std::uint32_t clientID) NURA_REQUIRES(m_server->getServerMutex());
    // Watches the listener again once its pause is over.
    void resumeAccepting();
    // Ends the connections whose partly received frame stopped making progress,
    // and, while an access token is set, those that have not authenticated within
    // Server::getAuthenticationTimeout of connecting.
    void dropStalledConnections();
    // What is queued for the client costs now (server lock held).
    std::uint64_t queuedCost(const Connection* connection) const;
    void closeLateAuthentication(std::uint32_t clientID, unsigned long long connectedFor)
        NURA_REQUIRES(m_server->getServerMutex());
    // Shuts the sending side of closing connections whose frames are all sent, and
    // ends those that linger too long.
    void finishClosing();

    Server* m_server;
    Network::Reactor* m_reactor;
    // The server thread's message streams, adopted by it in process().
    Detail::MessagePool m_messagePool;
    IdSlotTable<Connection*> m_connections;
    Network::Sockets::TCPSocket* m_listener = nullptr;
    // The thread that drives the reactor (set by the first process()).
    std::atomic<unsigned int> m_ownerThread{0};
    // Payloads sent by other threads, in order.
    Container::List<Outgoing> m_outbox NURA_GUARDED_BY(m_server->getServerMutex());
    Container::Vector<std::uint32_t> m_pendingDisconnects NURA_GUARDED_BY(m_server->getServerMutex());
    Container::Vector<std::uint32_t> m_closing;
    std::uint64_t m_pendingFrameBytes = 0;
    // A connection wants write interest (guarded by the server lock).
    bool m_writeInterestWanted = false;
    // The listener's handler while accepting is paused (owned here meanwhile),
    // when the pause ends, and how many accepts of the current run failed.
    Network::EventHandler* m_pausedListener = nullptr;
    unsigned long long m_acceptPausedUntil = 0;
    unsigned long long m_failedAccepts = 0;
    unsigned long long m_lastStallCheck = 0;
};

// The listening socket's handler: accepts one pending connection per event.
class TCPIncomingConnectionHandler : public Network::InputHandler {
public:
    TCPIncomingConnectionHandler(Network::Sockets::TCPSocket* socket, TCPConnectionLayer* layer)
        : InputHandler(socket),
          m_layer(layer) {}
    bool handleEvent() override;

private:
    TCPConnectionLayer* m_layer;
};

// Reads one client's byte stream, collects its frames (headers and payloads may
// arrive in pieces of any size) and dispatches each complete frame under the
// server lock. A frame over the server's limit, a partly received frame that
// would pass the server's budget for all of them, a flood of empty or unknown
// messages, a closed or broken connection ends the connection; the handler then
// answers true, so the reactor still serves the other sockets of that turn, and
// the next purge removes it.
class TCPPacketReceiveHandler : public Network::InputHandler {
public:
    enum State : std::uint32_t { STATE_CLOSED = 0, STATE_OPENING = 1, STATE_READING = 2 };
    // Bytes taken from the socket per receive, and per readable event at most, so
    // that one busy client cannot hold up the others for long.
    static constexpr std::uint32_t RECEIVE_CHUNK = 16 * 1024;
    static constexpr std::uint32_t READ_BUDGET = 16 * 1024;
    // Frames handled under one hold of the server lock.
    static constexpr std::uint32_t FRAMES_PER_LOCK = 16;

    TCPPacketReceiveHandler(Network::Sockets::TCPSocket* socket, TCPConnectionLayer* layer, std::uint32_t clientID);
    ~TCPPacketReceiveHandler() override;
    bool handleEvent() override;

    std::uint32_t getClientID() const { return m_clientID; }
    // Microseconds since a partly received frame (or its header) last grew; 0
    // when no frame is under way.
    unsigned long long getStalledFor(unsigned long long now) const;
    // The socket is read again after a pause: the time without progress starts anew.
    void restartProgress(unsigned long long now) { m_lastProgress = now; }

private:
    // Collects frames from received bytes and dispatches each complete one; ends
    // the connection on a frame over a limit.
    bool consume(const unsigned char* data, std::size_t size);
    // One step of consume from `offset` on (server lock held): true when a frame
    // was complete and handled, so more may follow; false when the bytes are used
    // up or the connection ended.
    bool consumeFrame(const unsigned char* data, std::size_t size, std::size_t& offset)
        NURA_REQUIRES(m_layer->getServer()->getServerMutex());
    // Counts this connection's partly received bytes against the server's budget;
    // false when they pass it.
    bool holdPendingBytes();
    // Counts messages that do nothing (empty frames, no handler); a handled one
    // starts the count again. False when they pass the server's rate.
    bool countIgnored(std::uint64_t ignored, bool handled);
    bool endConnection();

    TCPConnectionLayer* m_layer;
    std::uint32_t m_clientID;
    Network::FrameReader m_frames;
    std::uint64_t m_heldBytes = 0;
    unsigned long long m_lastProgress = 0;
    std::uint64_t m_emptyFramesSeen = 0;
    std::uint64_t m_ignored = 0;
    unsigned long long m_ignoredSince = 0;
    unsigned char m_buffer[RECEIVE_CHUNK];
};

}  // namespace Debugger
}}  // namespace NURA::Common
