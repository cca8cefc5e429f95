#pragma once
// StreamRegistry: the network streams clients registered, by identifier, by name
// and by registration order, so a host can poll for new streams of a name and pay
// only for the new ones. Its tables are guarded by a lock of their own, held for a
// lookup or a change only: a host thread that looks for streams every frame never
// waits for the server thread, which holds the server lock through a message
// handler or a quick remote call. Changes also take the server lock (the registry
// names it through a reference; it is recursive, so callers that hold it already
// may call in), which keeps a stream found under it alive while that lock is held.
// Lock order: the server lock, the table lock, a stream's own lock.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/platform/mutex.h>
#include <nura/common/platform/plainmutex.h>
#include <nura/common/threadsafety.h>

#include <cstdint>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

class ClientInfo;
class NetworkStream;
class Server;

namespace Detail {

// Logs a read of a stream refused because the reading thread holds the server
// lock, whose thread would have to deliver the bytes (a message handler or a
// quick remote call reading a stream); `function` names the read.
void logReadUnderServerLock(const char* function, std::uint32_t streamID);

class StreamRegistry : public Memory::MemoryManaged {
public:
    StreamRegistry(Server& server, Platform::Mutex& serverLock);
    ~StreamRegistry() override;
    StreamRegistry(const StreamRegistry&) = delete;
    StreamRegistry& operator=(const StreamRegistry&) = delete;

    // Makes and enters a stream of `client`; false when the identifier is taken
    // (or memory is short).
    bool add(std::uint32_t streamID, const BasicString<char>& name, std::uint32_t length, ClientInfo& client);
    // Frees a stream of that client (`client` null: its record is gone already);
    // false when it has no stream of that identifier.
    bool remove(std::uint32_t streamID, std::uint32_t clientID, ClientInfo* client);
    // Frees every stream, or those of one client.
    void releaseAll();
    void releaseAllOf(std::uint32_t clientID);

    // The host's lookups and reads (server.h describes them).
    bool find(NetworkStream*& out, std::uint32_t streamID) const;
    Container::Vector<std::uint32_t> idsOf(const BasicString<char>& name) const;
    bool next(const BasicString<char>& name, std::uint64_t& after, std::uint32_t& streamID) const;
    std::uint64_t read(std::uint32_t streamID, std::uint64_t position, void* dst, std::uint64_t count,
                       unsigned int timeoutMs);

private:
    // Enters or removes a stream in the name index.
    void index(std::uint32_t streamID, const BasicString<char>& name) NURA_REQUIRES(m_tableLock);  // may throw
    void unindex(std::uint32_t streamID, const BasicString<char>& name) NURA_REQUIRES(m_tableLock);

    Server& m_server;
    Platform::Mutex& m_serverLock;
    mutable Platform::PlainMutex m_tableLock NURA_ACQUIRED_AFTER(m_serverLock);
    Container::LookUp<std::uint32_t, NetworkStream*> m_streams NURA_GUARDED_BY(m_tableLock);
    // The streams by name and registration number, and each stream's number.
    using StreamKey = std::pair<BasicString<char>, std::uint64_t>;
    Container::LookUp<StreamKey, std::uint32_t> m_names NURA_GUARDED_BY(m_tableLock);
    Container::LookUp<std::uint32_t, std::uint64_t> m_registrations NURA_GUARDED_BY(m_tableLock);
    std::uint64_t m_registered NURA_GUARDED_BY(m_tableLock) = 0;
};

}  // namespace Detail
}}}  // namespace NURA::Common::Debugger
