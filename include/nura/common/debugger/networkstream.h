#pragma once
// NetworkStream: a read-only stream on the host side whose bytes live on a
// debugger client. The client registers it under an identifier; a host thread
// that reads it blocks while the server fetches the bytes from the client in
// requests of at most 64 bytes.
//
// The server owns every network stream. A stream is freed when its client
// deregisters it, when the client disconnects and when the server stops; a read
// under way then returns at once with the bytes that had arrived, and the object
// is freed only once that reader has left it. The host must not use a stream
// pointer after that.
//
// One read at a time: a read started while another read of the same stream is
// still waiting for its bytes returns 0 at once and changes nothing. So does a
// read by a thread that holds the server lock (the server thread included): it
// could never be answered.
//
// An answer does not say which position it holds: the server pairs answers with
// its requests by their order, which never ask past the length the client
// announced. An answer that cannot belong to the request it is paired with (bytes
// past that length) shows that the client skipped, merged or reordered answers, so no answer of the stream can be trusted to sit where it is put: the
// server logs an Error, the waiting read returns 0, and the stream is closed
// (later reads return 0; the client may deregister it and register it again).
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/io/stream.h>
#include <nura/common/memory/stlallocator.h>
#include <nura/common/platform/plainmutex.h>
#include <nura/common/threadsafety.h>

#include <condition_variable>
#include <cstdint>
#include <deque>

namespace NURA { namespace Common { namespace Debugger {

class Server;

class NURA_API NetworkStream : public IO::Stream {
public:
    // Bytes asked of the client per request at most.
    static constexpr std::uint32_t MaxRequestSize = 64;
    // Requests of one read kept in flight at most: the client answers them in
    // order over one connection, so a read costs one round trip per window, not
    // one per 64 bytes. The window starts at one request and grows with each
    // answer of the asked length, so a client that answers more than asked is
    // found out before it has answered requests in vain.
    static constexpr std::uint32_t RequestWindow = 64;

    // Made by the server when a client registers a stream.
    NetworkStream(Server* server, std::uint32_t streamID, const BasicString<char>& name, std::uint32_t length,
                  std::uint32_t clientID);

    bool canRead() const override { return true; }
    bool canWrite() const override { return false; }
    bool canSeek() const override { return true; }
    bool isClosed() const override;
    // The length the client announced (0 once closed).
    std::uint64_t getLength() const override;
    std::uint64_t getPosition() const override;
    const BasicString<char>& getName() const override { return m_name; }
    // Blocks until `count` bytes arrived, the announced length is reached or the
    // stream is closed or freed; returns the bytes that arrived. Counts above
    // 4 GiB - 1 are cut to that. A read from the announced length on returns 0 at
    // once: no byte past it is asked for.
    std::uint64_t read(void* dst, std::uint64_t count) override;
    // The same read, given up after `timeoutMs` with the bytes that arrived by
    // then (a late answer of the client is ignored). A host thread uses it so that
    // a client that never answers cannot hold it for ever.
    std::uint64_t readWithin(void* dst, std::uint64_t count, unsigned int timeoutMs);
    // Read-only: does nothing.
    void write(const void*, std::uint64_t) override {}
    // Origins 1 (current), 2 (end) and 3 (begin). Returns the new position; an
    // unknown origin returns 0 and a target outside 0 .. 4 GiB - 1 returns the
    // current position, both changing nothing.
    std::uint64_t seek(std::int64_t offset, SeekOrigin origin) override;
    void flush() override {}
    // Lets a waiting reader go with what arrived; position and length become 0.
    void close() override;

    std::uint32_t getStreamID() const { return m_streamID; }
    std::uint32_t getClientID() const { return m_clientID; }

    // ---- used by the server and its handlers --------------------------------
    // Bytes of an answer from the client (server thread, under the server lock),
    // which answers the requests in the order they were sent: they fill the
    // waiting read and advance the position; the rest is asked for. An answer
    // shorter or longer than its request makes the requests after it void (their
    // answers are dropped) and the rest is asked for again from the new position.
    // False when no read waits; an empty answer ends the read with what arrived.
    // An answer that does not fit its request's position closes the stream (see
    // above); every answer, a void one included, is checked.
    bool deliver(const unsigned char* data, std::uint64_t size);
    // Closes the stream and frees it once no reader is inside (server lock held).
    static void release(NetworkStream* stream);
    // Keeps the object alive for a host thread that found it under the server
    // lock and will read it after letting the lock go; unpin frees it when the
    // server released it meanwhile.
    void pin();
    static void unpin(NetworkStream* stream);

private:
    ~NetworkStream() override;
    // Sends requests for the next pieces of the waiting read until the window is
    // full or the whole read is asked for; the server lock is held. False when a
    // request could not be queued and none is in flight.
    bool askForData() NURA_REQUIRES(m_lock);
    // Requests in flight that belong to the waiting read.
    std::uint32_t liveRequests() const NURA_REQUIRES(m_lock) { return m_inFlight - m_stale; }
    void closeLocked() NURA_REQUIRES(m_lock);
    void finishReadLocked() NURA_REQUIRES(m_lock);
    // read() and readWithin(); a negative timeout waits as long as it takes.
    std::uint64_t readFor(void* dst, std::uint64_t count, long long timeoutMs);
    // Sets up the read and sends its first requests (server lock held); false when
    // the read cannot start.
    bool beginRead(unsigned char* dst, std::uint32_t wanted);
    // Whether an answer of `size` bytes may hold the bytes from `position`.
    bool answerFits(std::uint32_t position, std::uint64_t size) const NURA_REQUIRES(m_lock);
    // deliver() for an answer that fits.
    bool deliverLocked(const unsigned char* data, std::uint64_t size) NURA_REQUIRES(m_lock);

    Server* m_server;
    std::uint32_t m_streamID;
    BasicString<char> m_name;
    std::uint32_t m_length NURA_GUARDED_BY(m_lock);
    std::uint32_t m_clientID;
    std::uint32_t m_position NURA_GUARDED_BY(m_lock) = 0;
    bool m_closed NURA_GUARDED_BY(m_lock) = false;
    // Set by release: the server has let go and the last one out frees the object.
    bool m_released NURA_GUARDED_BY(m_lock) = false;
    // The waiting read: its buffer, the bytes still missing and those arrived.
    unsigned char* m_target NURA_GUARDED_BY(m_lock) = nullptr;
    std::uint32_t m_pending NURA_GUARDED_BY(m_lock) = 0;
    std::uint32_t m_arrived NURA_GUARDED_BY(m_lock) = 0;
    bool m_reading NURA_GUARDED_BY(m_lock) = false;
    // Requests sent and not yet answered, oldest first; the first m_stale of them
    // belong to a read that ended or to positions an answer of another length
    // made void, and their answers are dropped. The live ones ask for the bytes
    // from m_position up to m_askedUpTo in pieces of MaxRequestSize.
    std::uint32_t m_inFlight NURA_GUARDED_BY(m_lock) = 0;
    std::uint32_t m_stale NURA_GUARDED_BY(m_lock) = 0;
    // The position each request in flight asked for, oldest first (m_inFlight of
    // them), so that every answer is checked against where it must start.
    std::deque<std::uint32_t, Memory::STLAllocator<std::uint32_t>> m_asked NURA_GUARDED_BY(m_lock);
    // Set when an answer did not fit: the waiting read returns nothing.
    bool m_voided NURA_GUARDED_BY(m_lock) = false;
    std::uint64_t m_askedUpTo NURA_GUARDED_BY(m_lock) = 0;
    // Requests in flight at most now: one at first, doubled by every answer of
    // the asked length up to RequestWindow. A client that answered more than it
    // was asked fills a read with a few answers: it gets one request at a time, and
    // no more requests are made void by its answers.
    std::uint32_t m_window NURA_GUARDED_BY(m_lock) = 1;
    bool m_generousClient NURA_GUARDED_BY(m_lock) = false;
    // Threads inside read() and pins.
    unsigned int m_inside NURA_GUARDED_BY(m_lock) = 0;
    // Guards the stream's state; taken after the server lock where both are held.
    mutable Platform::PlainMutex m_lock;
    std::condition_variable m_done;
};

}}}  // namespace NURA::Common::Debugger
