#pragma once
// AccessControl: who may use the debugger server. It holds the host's access
// token, protected mode and the connection limit, and decides on each new
// connection and on each request of a client that has not authenticated. The
// server owns one; the Authenticate handler asks it to check a token. A wrong
// token costs only the connection that gave it (its answer is held back, then
// the connection closes): what keeps guessers out is the token's length.
#include "common/debugger/handlers/handlers.h"

#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/network/sockets.h>
#include <nura/common/platform/plainmutex.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <cstdint>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Debugger {

class ClientInfo;
class Server;

class NURA_API AccessControl : public Memory::MemoryManaged {
public:
    explicit AccessControl(const SharedPtr<Memory::Allocator>& allocator);

    // A token the server takes: empty (none), or at least
    // Server::MIN_ACCESS_TOKEN_LENGTH bytes that are not all blanks.
    static bool isAcceptableToken(const BasicString<char>& token);
    // Sets the token; true when it differs from the one before.
    bool setToken(const BasicString<char>& token);
    bool hasToken() const { return m_hasToken.load(); }
    void setProtectedMode(bool on) { m_protectedMode = on; }
    bool isProtectedMode() const { return m_protectedMode.load(); }

    // Test seam: every connection accepted from now on is taken to come from
    // `peer` (null: from where it really comes), so the rules for remote peers can
    // be tried without an address outside the machine.
    void setPeerAddressOverride(const Network::Sockets::HostAddress* peer);

    // A new connection from `peer` to a server with `connections` clients: true to
    // serve it; false with the text the peer is told. `peer` becomes the address the
    // rules go by (see the override).
    bool admitConnection(Network::Sockets::HostAddress& peer, std::size_t connections, std::size_t maxConnections,
                         BasicString<char>& refusal);

    enum class Check { Accepted, NoTokenSet, Wrong };
    // Checks a token a client gave.
    Check checkToken(const BasicString<char>& given) const;

    static bool isLoopback(const Network::Sockets::IPV4& address);

private:
    mutable Platform::PlainMutex m_mutex;
    BasicString<char> m_token NURA_GUARDED_BY(m_mutex);
    std::atomic<bool> m_hasToken{false};
    std::atomic<bool> m_protectedMode{true};
    bool m_overridePeer NURA_GUARDED_BY(m_mutex) = false;
    Network::Sockets::HostAddress m_peerOverride NURA_GUARDED_BY(m_mutex);
};

// Authenticate: { string:token }, answered with AuthenticateAnswer
// { uint8:code; string:text }. A wrong token is answered
// Server::AUTHENTICATION_FAILURE_DELAY_MS later, and the connection ends after
// the answer; its other requests are not served meanwhile.
NURA_REQUEST_HANDLER(Authenticate);

namespace Detail {
// Tells a client that its request `messageID` (0: its connection) was refused,
// and why (RequestRefused). Server lock held or not; false when it couldn't be sent.
bool sendRefusal(Server* server, std::uint32_t clientID, std::uint32_t messageID, const BasicString<char>& text);
// "1.2.3.4:5": an address and its port.
BasicString<char> addressText(const Network::Sockets::HostAddress& address);
// "Client (name, user) from 1.2.3.4:5" for log entries.
BasicString<char> clientFrom(const ClientInfo& client);
}  // namespace Detail

}  // namespace Debugger
}}  // namespace NURA::Common
