// StreamRegistry: the registered network streams and their name index.
#include "common/debugger/model/streamregistry.h"

#include "common/debugger/protocol/notices.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/networkstream.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

using Lock = Threading::ScopedLock<Platform::Mutex>;

// NURA_LOG can throw the library's exception as a pointer. It is caught and freed here, so the
// caller's refusal still goes through as a plain zero-byte read and nothing propagates from
// logging.
void logReadUnderServerLock(const char* function, std::uint32_t streamID) {
    try {
        NURA_LOG(Debug::Error, function,
                 "Network stream " + decimal(streamID) +
                     " cannot be read on a thread that holds the server lock (a message handler or a quick remote "
                     "call): the server thread could not deliver its bytes, so the read returns nothing");
    } catch (Exceptions::Exception* e) {
        delete e;  // the read fails all the same
    }
}

// All three tables allocate through the server's allocator. The server and its lock are only
// referenced, so both must outlive the registry.
StreamRegistry::StreamRegistry(Server& server, Platform::Mutex& serverLock)
    : m_server(server),
      m_serverLock(serverLock),
      m_streams(Memory::STLAllocator<std::pair<const std::uint32_t, NetworkStream*>>(server.getAllocator())),
      m_names(Memory::STLAllocator<std::pair<const StreamKey, std::uint32_t>>(server.getAllocator())),
      m_registrations(Memory::STLAllocator<std::pair<const std::uint32_t, std::uint64_t>>(server.getAllocator())) {}

// Takes the referenced server lock through releaseAll, so that lock must still exist when the
// registry is destroyed.
StreamRegistry::~StreamRegistry() { releaseAll(); }

void StreamRegistry::releaseAll() {
    // Locks are taken in the documented order, server lock then table lock. All three tables are
    // cleared together, so no name entry or registration number outlives its stream.
    Lock lock(m_serverLock);
    Platform::PlainLock tables(m_tableLock);
    for (auto& entry : m_streams) NetworkStream::release(entry.second);
    m_streams.clear();
    m_names.clear();
    // m_registered is not reset, so registration numbers keep rising after a full release and a
    // number handed out earlier is never reused.
    m_registrations.clear();
}

void StreamRegistry::index(std::uint32_t streamID, const BasicString<char>& name) {
    // Pre-increment makes the first number 1, never 0. idsOf and next rely on this: a key with
    // number 0 sorts before every entry of its name. Example: streams 7 then 3 named "log" get
    // ("log",1)->7 and ("log",2)->3.
    const std::uint64_t registration = ++m_registered;
    m_names[StreamKey(name, registration)] = streamID;
    try {
        m_registrations[streamID] = registration;
    } catch (...) {
        m_names.erase(StreamKey(name, registration));
        throw;
    }
}

// The name key is rebuilt from `name` and the stored number, so `name` must be the one given to
// index. A stream without a registration number is ignored.
void StreamRegistry::unindex(std::uint32_t streamID, const BasicString<char>& name) {
    auto it = m_registrations.find(streamID);
    if (it == m_registrations.end()) return;
    m_names.erase(StreamKey(name, it->second));
    m_registrations.erase(it);
}

void StreamRegistry::releaseAllOf(std::uint32_t clientID) {
    Lock lock(m_serverLock);
    Platform::PlainLock tables(m_tableLock);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        if (it->second->getClientID() == clientID) {
            // Unindexing reads the name from the stream before it is released. erase returns the
            // next iterator, so the loop can keep walking the map.
            unindex(it->first, it->second->getName());
            NetworkStream::release(it->second);
            it = m_streams.erase(it);
        } else {
            ++it;
        }
    }
}

bool StreamRegistry::add(std::uint32_t streamID, const BasicString<char>& name, std::uint32_t length,
                         ClientInfo& client) {
    // The server lock is held throughout. Every change takes it, so no other add can enter the
    // same identifier between the check below and the insertion.
    Lock lock(m_serverLock);
    {
        Platform::PlainLock tables(m_tableLock);
        // A taken identifier returns false with the client's count untouched.
        if (m_streams.count(streamID)) return false;
    }
    NetworkStream* stream = nullptr;
    try {
        // Made before the table lock is taken, which then covers the table entries
        // only.
        stream = new (m_server.getAllocator()) NetworkStream(&m_server, streamID, name, length, client.clientID);
        Platform::PlainLock tables(m_tableLock);
        // Indexed before the stream entry, so the catch below can undo the index when the map
        // insertion throws.
        index(streamID, name);
        try {
            m_streams[streamID] = stream;
        } catch (...) {
            unindex(streamID, name);
            throw;
        }
    } catch (Exceptions::Exception* e) {
        delete e;
        if (stream) NetworkStream::release(stream);
        return false;
    }
    // The count grows only on success, matching the decrement in remove.
    ++client.streams;
    return true;
}

bool StreamRegistry::remove(std::uint32_t streamID, std::uint32_t clientID, ClientInfo* client) {
    Lock lock(m_serverLock);
    NetworkStream* stream = nullptr;
    {
        Platform::PlainLock tables(m_tableLock);
        auto it = m_streams.find(streamID);
        // A client frees only its own streams.
        if (it == m_streams.end() || it->second->getClientID() != clientID) return false;
        stream = it->second;
        unindex(streamID, stream->getName());
        m_streams.erase(it);
    }
    // A null client means its record is gone, so there is no count to lower.
    if (client) --client->streams;
    // The entry is already erased and the server lock is still held, so no lookup can reach the
    // stream while it is released.
    NetworkStream::release(stream);
    return true;
}

// The pointer is not pinned. It stays usable only while the caller keeps the stream from being
// removed, for example by holding the server lock.
bool StreamRegistry::find(NetworkStream*& out, std::uint32_t streamID) const {
    Platform::PlainLock tables(m_tableLock);
    auto it = m_streams.find(streamID);
    if (it == m_streams.end()) return false;
    out = it->second;
    return true;
}

Container::Vector<std::uint32_t> StreamRegistry::idsOf(const BasicString<char>& name) const {
    Platform::PlainLock tables(m_tableLock);
    Container::Vector<std::uint32_t> ids;
    // Start at number 0, before the name's first entry, and walk while the name matches; entries
    // come in registration order. The ids are then sorted, so ("log",1)->7 and ("log",2)->3 yield
    // [3, 7]. An unknown name yields an empty vector.
    for (auto it = m_names.lower_bound(StreamKey(name, 0)); it != m_names.end() && it->first.first == name; ++it)
        ids.push_back(it->second);
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool StreamRegistry::next(const BasicString<char>& name, std::uint64_t& after, std::uint32_t& streamID) const {
    Platform::PlainLock tables(m_tableLock);
    // upper_bound finds the first registration after the cursor. Example: after=0 yields stream 7
    // and sets after=1; the next call yields 3 and after=2; a third returns false and leaves after
    // unchanged. Removed streams drop out, and new ones appear on later calls because their
    // numbers are higher.
    auto it = m_names.upper_bound(StreamKey(name, after));
    if (it == m_names.end() || it->first.first != name) return false;
    after = it->first.second;
    streamID = it->second;
    return true;
}

std::uint64_t StreamRegistry::read(std::uint32_t streamID, std::uint64_t position, void* dst, std::uint64_t count,
                                   unsigned int timeoutMs) {
    // Refused because the server thread, which delivers the bytes, would need the lock this thread
    // holds. The log names the server's read entry point.
    if (m_serverLock.isOwnedByCurrentThread()) {
        logReadUnderServerLock("NURA::Common::Debugger::Server::readNetworkStream", streamID);
        return 0;
    }
    NetworkStream* stream = nullptr;
    {
        Platform::PlainLock tables(m_tableLock);
        auto it = m_streams.find(streamID);
        if (it == m_streams.end()) return 0;
        stream = it->second;
        // Pinned under the table lock, so a concurrent remove cannot end the stream while the
        // blocking read runs without that lock.
        stream->pin();
    }
    std::uint64_t n = 0;
    // Positions beyond 32 bits, or a seek that lands anywhere other than `position`, return 0
    // without reading.
    if (position <= 0xFFFFFFFFu &&
        stream->seek(static_cast<std::int64_t>(position), IO::Stream::SORIGIN_BEGIN) == position)
        n = stream->readWithin(dst, count, timeoutMs);
    NetworkStream::unpin(stream);
    return n;
}

}}}}  // namespace NURA::Common::Debugger::Detail
