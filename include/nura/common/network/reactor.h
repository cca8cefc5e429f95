#pragma once
// The single-threaded reactor that drives a server's sockets, the handler bases it
// calls and the output handler that writes length-prefixed frames.
//
// One cycle (handleEvents): purge the sockets scheduled for removal; wait for
// socket activity and dispatch it (the readable sockets first, then the writable
// ones of the same wait, so a peer that keeps its socket readable cannot starve
// the sends to the others, and with them every socket that gained write interest
// while the readable ones were served, so answers leave before the next wait);
// then call every handler without a socket. A socket is
// watched for reading while it has an input handler whose reading is not paused,
// and for writing while it has write interest. The reactor, its handlers and their sockets belong to the
// thread that calls it; nothing here locks.
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/network/sockets.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Network {

class Reactor;

// Base of everything a Reactor drives: an input, output or exception handler of
// one socket, or a handler without a socket that runs once per cycle.
class NURA_API EventHandler : public Memory::MemoryManaged {
public:
    enum Kind : std::uint32_t { KIND_INPUT = 0, KIND_OUTPUT = 1, KIND_EXCEPTION = 2 };

    EventHandler(std::uint32_t kind, Sockets::TCPSocket* socket) : m_kind(kind), m_socket(socket) {}
    ~EventHandler() override;

    // Called before the first event; every handler of the library answers true.
    virtual bool open() { return true; }
    // One event. False means the handler is finished or failed: the cycle stops
    // there and the owner removes the handler.
    virtual bool handleEvent() = 0;

    std::uint32_t getKind() const { return m_kind; }
    Sockets::TCPSocket* getSocket() const { return m_socket; }

protected:
    std::uint32_t m_kind;
    Sockets::TCPSocket* m_socket;
};

// Base of handlers that receive: a state of their own (1 at construction) and the
// stream of the frame being received (owned).
class NURA_API InputHandler : public EventHandler {
public:
    explicit InputHandler(Sockets::TCPSocket* socket) : EventHandler(KIND_INPUT, socket) {}
    ~InputHandler() override;

protected:
    std::uint32_t m_reserved = 0;
    std::uint32_t m_state = 1;
    IO::Stream* m_stream = nullptr;
};

// Base of handlers that send: a queue of complete frame payloads (owned streams,
// first in first out) and the reactor whose write interest they raise and drop.
class NURA_API OutputHandler : public EventHandler {
public:
    OutputHandler(Sockets::TCPSocket* socket, Reactor* reactor)
        : EventHandler(KIND_OUTPUT, socket),
          m_reactor(reactor) {}
    // Deletes every queued stream.
    ~OutputHandler() override;

    // Takes ownership of one complete payload and queues it; raises the socket's
    // write interest when the queue was empty. The payload is sent from its start.
    void queuePayload(IO::Stream* payload);

    // Payloads waiting, including the one being sent.
    std::size_t getQueuedCount() const { return m_queue.size(); }
    // Bytes queued but not yet handed to the system: the frame headers and the
    // payloads of all waiting frames, minus what of the current one went out.
    std::uint64_t getQueuedBytes() const { return m_queuedBytes.load(); }

    std::uint32_t getState() const { return m_state; }
    Reactor* getReactor() const { return m_reactor; }

protected:
    // A payload whose bytes have all been taken for sending; deleted here. A
    // subclass may keep the stream to build a later payload in.
    virtual void releasePayload(IO::Stream* payload);

    std::uint32_t m_state = 1;
    Container::List<IO::Stream*> m_queue;
    Reactor* m_reactor;
    // Atomic: a gathering handler's sendNow changes it on another thread.
    std::atomic<std::uint64_t> m_queuedBytes{0};
};

// Sends each queued payload as one frame: a 4-byte big-endian length, then the
// payload in pieces of at most 256 bytes per send, so one busy connection cannot
// hold up the others for long. A piece (or a header) the system takes only in
// part is continued at the next writable event; a full send buffer is no failure.
//
// By default each writable event makes one step of the state machine (open; take
// the next payload; send the header; send one piece). setSendsPerEvent(n > 1)
// lets one event go on stepping while the system takes whole pieces, up to n
// sends, so a small answer leaves in the event that finds the socket writable
// instead of three events later. The bytes on the wire and the pieces per send
// are the same either way.
class NURA_API TCPPacketSendHandler : public OutputHandler {
public:
    enum State : std::uint32_t {
        STATE_FAILED = 0,
        STATE_OPENING = 1,
        STATE_IDLE = 2,
        STATE_SENDING_HEADER = 3,
        STATE_SENDING_PAYLOAD = 4
    };
    static constexpr std::uint32_t CHUNK_SIZE = 256;

    TCPPacketSendHandler(Sockets::TCPSocket* socket, Reactor* reactor) : OutputHandler(socket, reactor) {}
    bool handleEvent() override;

    // Bytes of the current payload already sent, and its length.
    std::uint32_t getSentBytes() const { return m_sent; }
    std::uint32_t getPayloadLength() const { return m_length; }

    // Sends one writable event may make (at least 1, the default).
    void setSendsPerEvent(std::uint32_t sends) { m_sendsPerEvent = sends ? sends : 1; }
    std::uint32_t getSendsPerEvent() const { return m_sendsPerEvent; }

private:
    bool fail();
    // One step of the state machine; `sent` tells whether it sent, `stalled` that
    // the system took less than offered. False on failure.
    bool step(bool& sent, bool& stalled);

    std::uint32_t m_sendsPerEvent = 1;

    std::uint32_t m_sent = 0;
    std::uint32_t m_length = 0;
    // The header of the current frame and how much of it went out.
    unsigned char m_header[4] = {0, 0, 0, 0};
    std::uint32_t m_headerSent = 0;
};

// Sends each queued payload as one frame, byte for byte as TCPPacketSendHandler
// does, but gathers the headers and payloads of as many queued frames as fit in
// GATHER_BYTES and hands them to the system in one send per writable event: a
// batch of small answers costs one system call, not two per frame, and a large
// answer leaves in large pieces. What the system does not take waits gathered for
// the next writable event; a full send buffer is no failure. Frames leave in the
// order they were queued. The buffer grows with what is queued, up to
// GATHER_BYTES, and is kept for the handler's life.
class NURA_API TCPGatheringSendHandler : public OutputHandler {
public:
    enum State : std::uint32_t { STATE_FAILED = 0, STATE_OPENING = 1, STATE_SENDING = 2 };
    static constexpr std::uint32_t GATHER_BYTES = 128 * 1024;

    TCPGatheringSendHandler(Sockets::TCPSocket* socket, Reactor* reactor) : OutputHandler(socket, reactor) {}
    ~TCPGatheringSendHandler() override;
    TCPGatheringSendHandler(const TCPGatheringSendHandler&) = delete;
    TCPGatheringSendHandler& operator=(const TCPGatheringSendHandler&) = delete;
    bool handleEvent() override;

    enum DirectSend {
        NOT_NOW,    // nothing done; the caller keeps the payload and queues it
        SENT_NOW,   // the frame went to the system whole; the payload is deleted
        SEND_LATER  // part went; the rest is gathered and needs write interest
    };
    // For a thread other than the reactor's, which spares it a wake-up: when
    // nothing of this handler waits (no payload queued, nothing gathered, the
    // handler open), frames the payload and hands it to the system at once.
    // What the system does not take stays gathered, in order, for a writable
    // event that the caller must then ask for (addWriteInterest on the reactor's
    // thread). NOT_NOW when the handler is busy, the frame exceeds GATHER_BYTES
    // or the system takes nothing. The caller keeps every other sender out
    // meanwhile: queuePayload must not run at the same time.
    DirectSend sendNow(IO::Stream* payload);

    // Bytes gathered but not yet taken by the system.
    std::uint32_t getGatheredBytes() const;

private:
    bool fail();
    // Moves queued bytes into the buffer, whole frames first to last, until it is
    // full or the queue is empty; false when a payload cannot be read.
    bool gather();
    // Makes room for `wanted` bytes in all (at most GATHER_BYTES).
    void reserve(std::uint32_t wanted);

    unsigned char* m_buffer = nullptr;
    std::uint32_t m_capacity = 0;
    // The gathered bytes not yet sent are m_buffer[m_begin, m_end).
    std::uint32_t m_begin = 0;
    std::uint32_t m_end = 0;
    // The first queued payload's header is gathered and m_taken of its m_length
    // bytes too.
    bool m_frameOpen = false;
    std::uint32_t m_length = 0;
    std::uint32_t m_taken = 0;
    // Guards the state above against sendNow; handleEvent holds it throughout.
    mutable std::mutex m_lock;
};

class NURA_API Reactor : public Memory::MemoryManaged {
public:
    // `selectTimeout` in microseconds; only the low 32 bits count, as a signed
    // value; negative waits without limit.
    explicit Reactor(std::int64_t selectTimeout);
    // Removes every registered socket as the purge does (deleting its handlers and
    // the socket) and deletes the handlers without a socket that are still
    // registered.
    ~Reactor() override;
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Takes ownership of the handler. A handler without a socket joins the per-cycle
    // list; any other joins the map of its kind, refused (false, nothing changed)
    // when that socket has a handler of that kind already or the kind is unknown.
    // A socket that joins is made non-blocking: the reactor only calls it when the
    // wait found it ready, and a call must never wait for one peer.
    bool registerHandler(EventHandler* handler);
    // Takes the handler out at once without deleting it (the caller owns it again);
    // false when it is not registered.
    bool removeHandler(EventHandler* handler);
    // Marks a registered socket for the next purge, which deletes its handlers and
    // the socket; false when the socket is not registered. Safe inside handleEvent.
    bool scheduleRemoval(Sockets::TCPSocket* socket);
    void addWriteInterest(Sockets::TCPSocket* socket);
    void dropWriteInterest(Sockets::TCPSocket* socket);
    // Stops watching a socket for reading, its input handler staying registered,
    // until resumeReading: back-pressure on a peer that does not take what it is
    // sent. What it sends meanwhile waits in the system's buffers.
    void pauseReading(Sockets::TCPSocket* socket);
    void resumeReading(Sockets::TCPSocket* socket);
    bool isReadingPaused(Sockets::TCPSocket* socket) const { return m_readPaused.count(socket) != 0; }

    // One cycle: 0 on success, -1 when the wait fails or a handler returns false.
    int handleEvents();

    // Ends the current wait of handleEvents at once, or the next one when no wait
    // is under way, so that work handed over by another thread is picked up
    // without waiting for socket activity or the time limit. A wake-up that is
    // still pending absorbs the next ones: many hand-overs between two cycles
    // cost one signal. The only member that other threads may call.
    void wakeUp();

    std::int64_t getSelectTimeout() const { return m_selectTimeout; }
    void setSelectTimeout(std::int64_t microseconds) { m_selectTimeout = microseconds; }
    std::size_t getSocketCount() const { return m_sockets.size(); }
    bool hasWriteInterest(Sockets::TCPSocket* socket) const;
    // The handler of that kind for the socket, or null.
    EventHandler* getHandler(Sockets::TCPSocket* socket, std::uint32_t kind) const;

private:
    using SocketList = Container::List<Sockets::TCPSocket*>;
    using HandlerMap = Container::LookUp<Sockets::TCPSocket*, EventHandler*>;

    void purge();
    void removeSocketNow(Sockets::TCPSocket* socket);
    int waitAndDispatch();
    int runIdleHandlers();
    HandlerMap* mapOf(std::uint32_t kind);

    std::int64_t m_selectTimeout;
    Container::List<EventHandler*> m_idleHandlers;
    SocketList m_sockets;
    SocketList m_removals;
    SocketList m_writeInterest;
    Container::LookUp<Sockets::TCPSocket*, bool> m_readPaused;
    HandlerMap m_inputHandlers;
    HandlerMap m_outputHandlers;
    HandlerMap m_exceptionHandlers;
    // The wake-up: the handle the wait watches and the one other threads signal
    // (one handle on Linux, the two ends of a socket pair on Windows).
    Sockets::Socket::Handle m_wakeWatched = Sockets::Socket::InvalidHandle;
    Sockets::Socket::Handle m_wakeSignalled = Sockets::Socket::InvalidHandle;
    // Set by the wake-up that signalled the handle, cleared by the cycle that
    // drained it.
    std::atomic<bool> m_wakePending{false};
};

}  // namespace Network
}}  // namespace NURA::Common
