// NetworkStream: the waiting read, its requests to the client and the hand-over
// of the object between the server and a reader that is still inside.
#include <nura/common/debugger/networkstream.h>

#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"
#include "common/debugger/model/streamregistry.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace NURA { namespace Common { namespace Debugger {

using ServerLock = Threading::ScopedLock<Platform::Mutex>;

NetworkStream::NetworkStream(Server* server, std::uint32_t streamID, const BasicString<char>& name,
                             std::uint32_t length, std::uint32_t clientID)
    : m_server(server),
      m_streamID(streamID),
      m_name(name),
      m_length(length),
      m_clientID(clientID),
      m_asked(Memory::STLAllocator<std::uint32_t>(server->getAllocator())) {}

NetworkStream::~NetworkStream() = default;

bool NetworkStream::isClosed() const {
    Platform::PlainLock lock(m_lock);
    return m_closed;
}

std::uint64_t NetworkStream::getLength() const {
    Platform::PlainLock lock(m_lock);
    return m_length;
}

std::uint64_t NetworkStream::getPosition() const {
    Platform::PlainLock lock(m_lock);
    return m_position;
}

std::uint64_t NetworkStream::read(void* dst, std::uint64_t count) { return readFor(dst, count, -1); }

std::uint64_t NetworkStream::readWithin(void* dst, std::uint64_t count, unsigned int timeoutMs) {
    return readFor(dst, count, timeoutMs);
}

std::uint64_t NetworkStream::readFor(void* dst, std::uint64_t count, long long timeoutMs) {
    if (!dst || count == 0) return 0;
    // Waiting while holding the server lock would stop the server thread from ever
    // handing over the answer (the server thread itself holds it in every handler).
    if (m_server->getServerMutex().isOwnedByCurrentThread()) {
        Detail::logReadUnderServerLock("NURA::Common::Debugger::NetworkStream::read", m_streamID);
        return 0;
    }
    const std::uint32_t wanted =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0ll));
    // Server lock before the stream's own, as on the server thread; the request is
    // queued under both so an answer cannot overtake the read's set-up. A read
    // with a time limit waits for the server lock within it too: the server thread
    // holds that lock through a message handler or a quick remote call, and a host
    // thread that reads once a frame must not wait for it longer than it chose.
    Platform::Mutex& serverMutex = m_server->getServerMutex();
    bool started = false;
    if (timeoutMs < 0) {
        ServerLock serverLock(serverMutex);
        started = beginRead(static_cast<unsigned char*>(dst), wanted);
    } else {
        if (!serverMutex.tryLockFor(static_cast<unsigned int>(std::min<long long>(timeoutMs, 0xFFFFFFFFll)))) return 0;
        started = beginRead(static_cast<unsigned char*>(dst), wanted);
        serverMutex.unlock();
    }
    if (!started) return 0;
    // Only the stream's lock while waiting: the server thread must be free to
    // handle the client's answers.
    std::uint32_t arrived;
    bool freeNow;
    {
        Platform::PlainLock lock(m_lock);
        const auto readEnded = [this]() NURA_REQUIRES(m_lock) { return !m_reading; };
        if (timeoutMs < 0) {
            lock.wait(m_done, readEnded);
        } else if (!lock.waitFor(m_done,
                                 std::max(deadline - std::chrono::steady_clock::now(),
                                          std::chrono::steady_clock::duration::zero()),
                                 readEnded)) {
            // Given up: the buffer is the caller's again, so a late answer must not
            // reach it (deliver finds no read waiting and ignores it).
            finishReadLocked();
        }
        // A read voided by an answer that did not fit returns nothing.
        arrived = m_voided ? 0 : m_arrived;
        --m_inside;
        freeNow = m_released && m_inside == 0;
    }
    if (freeNow) delete this;
    return arrived;
}

bool NetworkStream::beginRead(unsigned char* dst, std::uint32_t wanted) {
    Platform::PlainLock lock(m_lock);
    if (m_closed || m_reading) return false;
    m_reading = true;
    m_voided = false;
    m_target = dst;
    m_pending = wanted;
    m_arrived = 0;
    m_askedUpTo = m_position;
    if (!askForData()) {
        finishReadLocked();
        return false;
    }
    ++m_inside;
    return true;
}

std::uint64_t NetworkStream::seek(std::int64_t offset, SeekOrigin origin) {
    Platform::PlainLock lock(m_lock);
    std::int64_t base;
    switch (origin) {
    case SORIGIN_CURRENT: base = m_position; break;
    case SORIGIN_END: base = m_length; break;
    case SORIGIN_BEGIN: base = 0; break;
    default: return 0;
    }
    // Both operands are far from the limits of 64 bits except the offset itself.
    const std::int64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (offset > limit || offset < -limit) return m_position;
    const std::int64_t target = base + offset;
    if (target < 0 || target > limit) return m_position;
    m_position = static_cast<std::uint32_t>(target);
    return m_position;
}

void NetworkStream::close() {
    Platform::PlainLock lock(m_lock);
    closeLocked();
}

void NetworkStream::closeLocked() {
    if (m_reading) finishReadLocked();
    m_position = 0;
    m_length = 0;
    m_closed = true;
}

void NetworkStream::finishReadLocked() {
    // Answers still on their way belong to no read now.
    m_stale = m_inFlight;
    m_reading = false;
    m_target = nullptr;
    m_pending = 0;
    m_done.notify_all();
}

bool NetworkStream::askForData() {
    // A read asks for no byte past the length the client announced: the client has
    // none there, and an answer it puts there shows that its answers are out of
    // order (deliver). Positions have 32 bits, so the length bounds them too.
    const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(m_position) + m_pending, m_length);
    while (liveRequests() < m_window && m_askedUpTo < end) {
        const std::uint32_t wanted =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(end - m_askedUpTo, MaxRequestSize));
        try {
            Detail::Payload payload = Detail::networkStreamAskData(m_server->getAllocator(), m_streamID,
                                                                   static_cast<std::uint32_t>(m_askedUpTo), wanted);
            m_asked.push_back(static_cast<std::uint32_t>(m_askedUpTo));
            if (!Detail::ServerAccess::sendMessage(*m_server, m_clientID, payload.get())) {
                m_asked.pop_back();
                break;
            }
            payload.release();
        } catch (Exceptions::Exception* e) {
            // Without memory for the request the read goes on with those in flight.
            delete e;
            break;
        }
        m_askedUpTo += wanted;
        ++m_inFlight;
    }
    return liveRequests() > 0;
}

bool NetworkStream::deliver(const unsigned char* data, std::uint64_t size) {
    std::uint32_t position = 0, length = 0;
    {
        Platform::PlainLock lock(m_lock);
        // An answer no request is waiting for is the client's error.
        if (m_inFlight == 0) return false;
        position = m_asked.front();
        if (answerFits(position, size)) return deliverLocked(data, size);
        // Only a client that broke the order of its answers sends bytes where the
        // stream it announced has none: none of its answers can be placed now.
        length = m_length;
        m_voided = m_reading;
        closeLocked();
    }
    try {
        NURA_LOG(Debug::Error, "NURA::Common::Debugger::NetworkStream::deliver",
                 "Network stream " + Detail::decimal(m_streamID) + " of client " + Detail::decimal(m_clientID) +
                     ": an answer of " + Detail::decimal(size) + " bytes for the request at position " +
                     Detail::decimal(position) + " runs past the announced length " + Detail::decimal(length) +
                     "; the client skipped, merged or reordered its answers, so the read fails and the stream "
                     "is closed");
    } catch (Exceptions::Exception* e) {
        delete e;  // the stream is closed all the same
    }
    return false;
}

bool NetworkStream::answerFits(std::uint32_t position, std::uint64_t size) const {
    // An empty answer fits anywhere (the client has nothing more); bytes must lie
    // within the announced length. A closed stream drops whatever still comes.
    return size == 0 || m_closed || (position < m_length && size <= m_length - position);
}

bool NetworkStream::deliverLocked(const unsigned char* data, std::uint64_t size) {
    // The answer's request is no longer in flight; one of a void request is
    // dropped.
    m_asked.pop_front();
    --m_inFlight;
    if (m_stale > 0) {
        --m_stale;
        return m_reading;
    }
    if (!m_reading) return false;
    // A client with nothing more to give answers empty: asking again would only
    // repeat the question forever.
    if (size == 0 || !data) {
        finishReadLocked();
        return true;
    }
    const std::uint32_t asked =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(m_askedUpTo - m_position, MaxRequestSize));
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_pending, size));
    std::memcpy(m_target + m_arrived, data, n);
    m_arrived += n;
    m_position += n;
    m_pending -= n;
    if (size != asked) {
        // The requests after this one ask for positions that no longer follow on:
        // their answers are dropped and the rest is asked for from here.
        m_stale = m_inFlight;
        m_askedUpTo = m_position;
        if (size > asked) {
            m_generousClient = true;
            m_window = 1;
        }
    } else if (!m_generousClient) {
        m_window = std::min(m_window * 2, RequestWindow);
    }
    if (m_pending == 0) {
        finishReadLocked();
        return true;
    }
    if (askForData()) return true;
    // Nothing in flight and nothing left to ask: the read reached the announced
    // end, or no request could be sent.
    const bool atEnd = m_askedUpTo >= m_length;
    finishReadLocked();
    return atEnd;
}

void NetworkStream::release(NetworkStream* stream) {
    if (!stream) return;
    bool freeNow;
    {
        Platform::PlainLock lock(stream->m_lock);
        stream->closeLocked();
        stream->m_released = true;
        freeNow = stream->m_inside == 0;
    }
    if (freeNow) delete stream;
}

void NetworkStream::pin() {
    Platform::PlainLock lock(m_lock);
    ++m_inside;
}

void NetworkStream::unpin(NetworkStream* stream) {
    if (!stream) return;
    bool freeNow;
    {
        Platform::PlainLock lock(stream->m_lock);
        --stream->m_inside;
        freeNow = stream->m_released && stream->m_inside == 0;
    }
    if (freeNow) delete stream;
}

}}}  // namespace NURA::Common::Debugger
