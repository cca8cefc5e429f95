// The reactor's cycle and the frame-sending output handler.
#include <nura/common/network/reactor.h>

#include "common/network/socketcalls.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>
#include <nura/common/library.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace NURA { namespace Common { namespace Network {

using Sockets::TCPSocket;

EventHandler::~EventHandler() = default;

InputHandler::~InputHandler() { delete m_stream; }

OutputHandler::~OutputHandler() {
    for (IO::Stream* stream : m_queue) delete stream;
}

void OutputHandler::releasePayload(IO::Stream* payload) { delete payload; }

void OutputHandler::queuePayload(IO::Stream* payload) {
    if (!payload) return;
    const bool wasEmpty = m_queue.empty();
    try {
        m_queue.push_back(payload);
    } catch (...) {
        delete payload;
        throw;
    }
    m_queuedBytes += 4 + payload->getLength();
    if (wasEmpty && m_reactor && m_socket) m_reactor->addWriteInterest(m_socket);
}

// ---- TCPPacketSendHandler ---------------------------------------------------

bool TCPPacketSendHandler::fail() {
    m_state = STATE_FAILED;
    return false;
}

bool TCPPacketSendHandler::handleEvent() {
    std::uint32_t sends = 0;
    for (;;) {
        bool sent = false, stalled = false;
        if (!step(sent, stalled)) return false;
        if (m_sendsPerEvent <= 1 || stalled) return true;
        if (sent && ++sends >= m_sendsPerEvent) return true;
        if (m_state == STATE_IDLE && m_queue.empty()) return true;
    }
}

bool TCPPacketSendHandler::step(bool& sent, bool& stalled) {
    switch (m_state) {
    case STATE_OPENING:
        if (!open()) return fail();
        m_state = STATE_IDLE;
        return true;

    case STATE_IDLE:
        // The header goes at the next step.
        if (!m_queue.empty()) {
            const std::uint64_t length = m_queue.front()->getLength();
            // The header has 32 bits; a longer payload cannot be framed.
            if (length > 0xFFFFFFFFull) return fail();
            m_length = static_cast<std::uint32_t>(length);
            m_header[0] = static_cast<unsigned char>(m_length >> 24);
            m_header[1] = static_cast<unsigned char>(m_length >> 16);
            m_header[2] = static_cast<unsigned char>(m_length >> 8);
            m_header[3] = static_cast<unsigned char>(m_length);
            m_headerSent = 0;
            m_state = STATE_SENDING_HEADER;
        }
        return true;

    case STATE_SENDING_HEADER: {
        // The header leaves in one send unless the system's buffer is nearly
        // full; then the rest follows at the next writable event.
        // With payload to follow, the header waits (briefly) to travel with
        // the first piece.
        const int count = m_socket->send(m_header, 4, m_headerSent, m_length > 0);
        if (count < 0) {
            if (Sockets::getLastSocketError() != Sockets::WouldBlock) return fail();
            stalled = true;
            return true;
        }
        sent = true;
        m_headerSent += static_cast<std::uint32_t>(count);
        m_queuedBytes -= static_cast<std::uint32_t>(count);
        if (m_headerSent < 4) {
            stalled = true;
            return true;
        }
        m_sent = 0;
        try {
            m_queue.front()->seek(0, IO::Stream::SORIGIN_BEGIN);
        } catch (Exceptions::Exception* e) {
            delete e;
            return fail();
        }
        m_state = STATE_SENDING_PAYLOAD;
        return true;
    }

    case STATE_SENDING_PAYLOAD: {
        IO::Stream* stream = m_queue.front();
        unsigned char buffer[CHUNK_SIZE];
        const std::uint32_t want = std::min<std::uint32_t>(m_length - m_sent, CHUNK_SIZE);
        std::uint64_t got = 0;
        try {
            got = stream->read(buffer, want);
        } catch (Exceptions::Exception* e) {
            delete e;
            return fail();
        }
        // A payload that shrank after it was queued cannot fill its frame.
        if (got == 0 && want > 0) return fail();
        int count = 0;
        if (got > 0) {
            count = m_socket->send(buffer, static_cast<std::uint32_t>(got), 0);
            if (count < 0) {
                if (Sockets::getLastSocketError() != Sockets::WouldBlock) return fail();
                count = 0;
            }
            sent = count > 0;
        }
        m_sent += static_cast<std::uint32_t>(count);
        m_queuedBytes -= static_cast<std::uint32_t>(count);
        if (static_cast<std::uint64_t>(count) < got) {
            stalled = true;
            // Read the rest again next time.
            try {
                stream->seek(static_cast<std::int64_t>(m_sent), IO::Stream::SORIGIN_BEGIN);
            } catch (Exceptions::Exception* e) {
                delete e;
                return fail();
            }
        }
        if (m_sent == m_length) {
            m_queue.pop_front();
            releasePayload(stream);
            if (m_queue.empty()) m_reactor->dropWriteInterest(m_socket);
            m_state = STATE_IDLE;
        }
        return true;
    }

    default: return fail();
    }
}

// ---- TCPGatheringSendHandler ------------------------------------------------

namespace {
const SharedPtr<Memory::Allocator>& bufferAllocator(const Memory::MemoryManaged& owner) {
    return owner.getAllocator() ? owner.getAllocator() : Library::getTempAlloc();
}
}  // namespace

TCPGatheringSendHandler::~TCPGatheringSendHandler() {
    if (m_buffer) bufferAllocator(*this)->free(m_buffer);
}

bool TCPGatheringSendHandler::fail() {
    m_state = STATE_FAILED;
    return false;
}

void TCPGatheringSendHandler::reserve(std::uint32_t wanted) {
    wanted = std::min(wanted, GATHER_BYTES);
    if (wanted <= m_capacity) return;
    // Grows in steps, so a run of growing answers does not copy at every one.
    const std::uint32_t capacity = std::min(std::max(wanted, m_capacity * 2), GATHER_BYTES);
    auto* grown = static_cast<unsigned char*>(bufferAllocator(*this)->allocate(capacity));
    // Without memory the handler goes on with the buffer it has.
    if (!grown) return;
    if (m_end > m_begin) std::memcpy(grown, m_buffer + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
    if (m_buffer) bufferAllocator(*this)->free(m_buffer);
    m_buffer = grown;
    m_capacity = capacity;
}

bool TCPGatheringSendHandler::gather() {
    if (m_begin == m_end) {
        m_begin = 0;
        m_end = 0;
    } else if (m_begin > 0) {
        std::memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    // Everything queued fits when it can: m_queuedBytes counts the gathered bytes too.
    reserve(static_cast<std::uint32_t>(std::min<std::uint64_t>(m_queuedBytes, GATHER_BYTES)));
    while (!m_queue.empty() && m_end < m_capacity) {
        IO::Stream* stream = m_queue.front();
        if (!m_frameOpen) {
            // A header is gathered whole; without room for it the frame waits.
            if (m_capacity - m_end < 4) break;
            const std::uint64_t length = stream->getLength();
            // The header has 32 bits; a longer payload cannot be framed.
            if (length > 0xFFFFFFFFull) return false;
            m_length = static_cast<std::uint32_t>(length);
            m_buffer[m_end++] = static_cast<unsigned char>(m_length >> 24);
            m_buffer[m_end++] = static_cast<unsigned char>(m_length >> 16);
            m_buffer[m_end++] = static_cast<unsigned char>(m_length >> 8);
            m_buffer[m_end++] = static_cast<unsigned char>(m_length);
            m_taken = 0;
            m_frameOpen = true;
            stream->seek(0, IO::Stream::SORIGIN_BEGIN);
        }
        const std::uint32_t want = std::min(m_length - m_taken, m_capacity - m_end);
        const std::uint64_t got = want > 0 ? stream->read(m_buffer + m_end, want) : 0;
        // A payload that shrank after it was queued cannot fill its frame.
        if (got == 0 && want > 0) return false;
        m_end += static_cast<std::uint32_t>(got);
        m_taken += static_cast<std::uint32_t>(got);
        if (m_taken == m_length) {
            m_queue.pop_front();
            releasePayload(stream);
            m_frameOpen = false;
        }
    }
    return true;
}

std::uint32_t TCPGatheringSendHandler::getGatheredBytes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_end - m_begin;
}

TCPGatheringSendHandler::DirectSend TCPGatheringSendHandler::sendNow(IO::Stream* payload) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!payload || !m_queue.empty() || m_frameOpen || m_begin != m_end) return NOT_NOW;
    if (m_state == STATE_OPENING) {
        if (!open()) return NOT_NOW;
        m_state = STATE_SENDING;
    }
    if (m_state != STATE_SENDING) return NOT_NOW;
    try {
        const std::uint64_t length = payload->getLength();
        if (length + 4 > GATHER_BYTES) return NOT_NOW;
        const auto frame = static_cast<std::uint32_t>(length + 4);
        m_begin = 0;
        m_end = 0;
        reserve(frame);
        if (m_capacity < frame) return NOT_NOW;
        m_buffer[0] = static_cast<unsigned char>(length >> 24);
        m_buffer[1] = static_cast<unsigned char>(length >> 16);
        m_buffer[2] = static_cast<unsigned char>(length >> 8);
        m_buffer[3] = static_cast<unsigned char>(length);
        payload->seek(0, IO::Stream::SORIGIN_BEGIN);
        if (length > 0 && payload->read(m_buffer + 4, length) != length) return NOT_NOW;
        const int count = m_socket->send(m_buffer, frame, 0);
        // Refused or broken: the frame takes the usual way, whose failure is
        // handled on the reactor's thread.
        if (count <= 0) return NOT_NOW;
        delete payload;
        if (static_cast<std::uint32_t>(count) == frame) return SENT_NOW;
        m_begin = static_cast<std::uint32_t>(count);
        m_end = frame;
        m_queuedBytes += frame - m_begin;
        return SEND_LATER;
    } catch (Exceptions::Exception* e) {
        delete e;
        m_begin = 0;
        m_end = 0;
        return NOT_NOW;
    }
}

bool TCPGatheringSendHandler::handleEvent() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == STATE_OPENING) {
        if (!open()) return fail();
        m_state = STATE_SENDING;
    }
    if (m_state != STATE_SENDING) return fail();
    try {
        if (!gather()) return fail();
    } catch (Exceptions::Exception* e) {
        delete e;
        return fail();
    }
    if (m_end > m_begin) {
        const int count = m_socket->send(m_buffer, m_end, m_begin);
        if (count < 0) return Sockets::getLastSocketError() == Sockets::WouldBlock ? true : fail();
        m_begin += static_cast<std::uint32_t>(count);
        m_queuedBytes -= static_cast<std::uint32_t>(count);
    }
    if (m_begin == m_end && m_queue.empty()) m_reactor->dropWriteInterest(m_socket);
    return true;
}

// ---- Reactor -----------------------------------------------------------------

Reactor::Reactor(std::int64_t selectTimeout) : m_selectTimeout(selectTimeout) {
    Detail::createWakeHandles(m_wakeWatched, m_wakeSignalled);
}

void Reactor::wakeUp() {
    // The work was handed over before this call; a cycle that drains the signal
    // clears the flag first and takes the work after, so a skipped signal is
    // never lost: either this exchange saw the flag before the clear, and the
    // work is taken after it, or it signals.
    if (!m_wakePending.exchange(true)) Detail::signalWakeHandle(m_wakeSignalled);
}

Reactor::~Reactor() {
    while (!m_sockets.empty()) removeSocketNow(m_sockets.front());
    m_removals.clear();
    for (EventHandler* handler : m_idleHandlers) delete handler;
    m_idleHandlers.clear();
    // Last: a handler's destructor may still wake the reactor.
    Detail::closeWakeHandles(m_wakeWatched, m_wakeSignalled);
}

Reactor::HandlerMap* Reactor::mapOf(std::uint32_t kind) {
    switch (kind) {
    case EventHandler::KIND_INPUT: return &m_inputHandlers;
    case EventHandler::KIND_OUTPUT: return &m_outputHandlers;
    case EventHandler::KIND_EXCEPTION: return &m_exceptionHandlers;
    default: return nullptr;
    }
}

bool Reactor::registerHandler(EventHandler* handler) {
    if (!handler) return false;
    TCPSocket* socket = handler->getSocket();
    if (!socket) {
        m_idleHandlers.push_back(handler);
        return true;
    }
    HandlerMap* map = mapOf(handler->getKind());
    if (!map || map->count(socket)) return false;
    const bool known = std::find(m_sockets.begin(), m_sockets.end(), socket) != m_sockets.end();
    // The reactor's thread must never wait in a call on one socket while others
    // are ready. Best effort: a socket that refuses has failed in a way its next
    // call reports.
    if (!known) (void)socket->setBlocking(false);
    if (!known) m_sockets.push_back(socket);
    try {
        map->emplace(socket, handler);
    } catch (...) {
        if (!known) m_sockets.pop_back();
        throw;
    }
    return true;
}

bool Reactor::removeHandler(EventHandler* handler) {
    if (!handler) return false;
    TCPSocket* socket = handler->getSocket();
    if (!socket) {
        auto it = std::find(m_idleHandlers.begin(), m_idleHandlers.end(), handler);
        if (it == m_idleHandlers.end()) return false;
        m_idleHandlers.erase(it);
        return true;
    }
    HandlerMap* map = mapOf(handler->getKind());
    if (!map) return false;
    auto it = map->find(socket);
    if (it == map->end() || it->second != handler) return false;
    map->erase(it);
    return true;
}

bool Reactor::scheduleRemoval(TCPSocket* socket) {
    if (std::find(m_sockets.begin(), m_sockets.end(), socket) == m_sockets.end()) return false;
    m_removals.push_back(socket);
    return true;
}

void Reactor::addWriteInterest(TCPSocket* socket) {
    if (std::find(m_writeInterest.begin(), m_writeInterest.end(), socket) == m_writeInterest.end())
        m_writeInterest.push_back(socket);
}

void Reactor::dropWriteInterest(TCPSocket* socket) {
    auto it = std::find(m_writeInterest.begin(), m_writeInterest.end(), socket);
    if (it != m_writeInterest.end()) m_writeInterest.erase(it);
}

void Reactor::pauseReading(TCPSocket* socket) {
    if (std::find(m_sockets.begin(), m_sockets.end(), socket) != m_sockets.end()) m_readPaused[socket] = true;
}

void Reactor::resumeReading(TCPSocket* socket) { m_readPaused.erase(socket); }

bool Reactor::hasWriteInterest(TCPSocket* socket) const {
    return std::find(m_writeInterest.begin(), m_writeInterest.end(), socket) != m_writeInterest.end();
}

EventHandler* Reactor::getHandler(TCPSocket* socket, std::uint32_t kind) const {
    const HandlerMap* map = const_cast<Reactor*>(this)->mapOf(kind);
    if (!map) return nullptr;
    auto it = map->find(socket);
    return it == map->end() ? nullptr : it->second;
}

void Reactor::removeSocketNow(TCPSocket* socket) {
    auto known = std::find(m_sockets.begin(), m_sockets.end(), socket);
    // A socket scheduled twice was deleted at its first entry.
    if (known == m_sockets.end()) return;
    m_sockets.erase(known);
    for (HandlerMap* map : {&m_inputHandlers, &m_outputHandlers, &m_exceptionHandlers}) {
        auto it = map->find(socket);
        if (it != map->end()) {
            EventHandler* handler = it->second;
            map->erase(it);
            delete handler;
        }
    }
    dropWriteInterest(socket);
    m_readPaused.erase(socket);
    delete socket;
}

void Reactor::purge() {
    // Handlers deleted here may schedule more removals; those wait for the next purge.
    SocketList removals;
    removals.swap(m_removals);
    for (TCPSocket* socket : removals) removeSocketNow(socket);
}

int Reactor::waitAndDispatch() {
    if (m_sockets.empty()) return 0;

    thread_local std::vector<Detail::WaitEntry> entries;
    thread_local std::vector<TCPSocket*> sockets;
    entries.clear();
    sockets.clear();
    for (TCPSocket* socket : m_sockets) {
        // Only a socket with an input handler is watched for reading: readiness
        // that nobody takes would end every wait at once. Nor is a paused one.
        entries.push_back(Detail::WaitEntry{socket->getHandle(),
                                            m_inputHandlers.count(socket) != 0 && !isReadingPaused(socket),
                                            hasWriteInterest(socket), false, false});
        sockets.push_back(socket);
    }
    const bool wakeWatched = m_wakeWatched != TCPSocket::InvalidHandle;
    if (wakeWatched) entries.push_back(Detail::WaitEntry{m_wakeWatched, true, false, false, false});
    int ready = Detail::waitForSockets(entries.data(), entries.size(), static_cast<std::int32_t>(m_selectTimeout));
    if (ready < 0) return -1;
    if (wakeWatched) {
        // A wake-up is no socket activity: the cycle goes on to the idle handlers.
        if (entries.back().readable) {
            Detail::drainWakeHandle(m_wakeWatched);
            m_wakePending.store(false);
            --ready;
        }
        entries.pop_back();
    }
    if (ready == 0) return 0;

    // Readable sockets first, then the writable ones of the same wait: a peer that
    // keeps its socket readable cannot hold back the answers to everyone else.
    thread_local std::vector<TCPSocket*> readable, writable;
    readable.clear();
    writable.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].readable) readable.push_back(sockets[i]);
        if (entries[i].writable) writable.push_back(sockets[i]);
    }
    for (auto pass : {std::make_pair(&readable, &m_inputHandlers), std::make_pair(&writable, &m_outputHandlers)}) {
        if (pass.first == &writable) {
            // Answers that the readable sockets' messages produced leave before the
            // next wait: a socket that was not watched for writing has its send tried
            // now (a full buffer only answers WouldBlock). One that was watched and
            // found full waits for the system, as before.
            for (TCPSocket* socket : m_writeInterest) {
                const auto at = std::find(sockets.begin(), sockets.end(), socket);
                if (at != sockets.end() && !entries[static_cast<std::size_t>(at - sockets.begin())].wantWrite)
                    writable.push_back(socket);
            }
        }
        for (TCPSocket* socket : *pass.first) {
            // Looked up now: an earlier handler of this cycle may have taken it out
            // or ended its connection.
            auto it = pass.second->find(socket);
            if (it == pass.second->end()) continue;
            if (std::find(m_removals.begin(), m_removals.end(), socket) != m_removals.end()) continue;
            if (pass.first == &readable && isReadingPaused(socket)) continue;
            if (!it->second->handleEvent()) return -1;
        }
    }
    return 0;
}

int Reactor::runIdleHandlers() {
    // Copied: a handler may register or remove handlers while it runs.
    std::vector<EventHandler*> handlers(m_idleHandlers.begin(), m_idleHandlers.end());
    for (EventHandler* handler : handlers) {
        if (std::find(m_idleHandlers.begin(), m_idleHandlers.end(), handler) == m_idleHandlers.end()) continue;
        if (!handler->handleEvent()) return -1;
    }
    return 0;
}

int Reactor::handleEvents() {
    purge();
    if (waitAndDispatch() != 0) return -1;
    return runIdleHandlers();
}

}}}  // namespace NURA::Common::Network
