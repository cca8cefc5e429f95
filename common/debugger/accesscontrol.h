#pragma once
// AccessControl: who may use the debugger server. It holds the host's access
// token, protected mode and the connection limit, decides on each new connection
// and on each request of a client that has not authenticated, and remembers the
// addresses whose authentications failed, so that guessing from one address
// slows down. The server owns one; the Authenticate handler asks it to check a
// token.
#include "common/debugger/handlers.h"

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
    // A remote peer's refusal for a failed authentication waits at least this long
    // after the second failure in a row from its address, twice as long after each
    // further one, at most MAX_FAILURE_DELAY_MS.
    static constexpr unsigned int FAILURE_DELAY_MS = 250;
    static constexpr unsigned int MAX_FAILURE_DELAY_MS = 60 * 1000;
    // An address's failures are forgotten this long after its last one.
    static constexpr unsigned int FAILURE_MEMORY_MS = 10 * 60 * 1000;
    // Addresses remembered at most; the one whose last failure is oldest makes room.
    static constexpr std::size_t MAX_REMEMBERED_ADDRESSES = 4096;

    explicit AccessControl(const SharedPtr<Memory::Allocator>& allocator);

    void setToken(const BasicString<char>& token);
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

    enum class Check { Accepted, NoTokenSet, Wrong, TooSoon };
    // Checks a token a client from `peer` gave and records the outcome for its
    // address; `waitMs` is how long the address waits before its next attempt.
    Check checkToken(const Network::Sockets::HostAddress& peer, const BasicString<char>& given,
                     unsigned long long& waitMs);

    static bool isLoopback(const Network::Sockets::IPV4& address);

private:
    struct Failures {
        unsigned int count = 0;
        unsigned long long last = 0;  // steady milliseconds
    };
    // The wait an address with `count` failures in a row owes after its last one.
    static unsigned long long delayAfter(unsigned int count);
    void forgetOldFailures(unsigned long long now) NURA_REQUIRES(m_mutex);

    mutable Platform::PlainMutex m_mutex;
    BasicString<char> m_token NURA_GUARDED_BY(m_mutex);
    std::atomic<bool> m_hasToken{false};
    std::atomic<bool> m_protectedMode{true};
    bool m_overridePeer NURA_GUARDED_BY(m_mutex) = false;
    Network::Sockets::HostAddress m_peerOverride NURA_GUARDED_BY(m_mutex);
    Container::LookUp<std::uint32_t, Failures> m_failures NURA_GUARDED_BY(m_mutex);
};

// Authenticate: { string:token }, answered with AuthenticateAnswer
// { uint8:code; string:text }. A wrong token, or one given too soon after failures
// from the same address, ends the connection after the answer.
class AuthenticateMsgHandler : public ServerMsgHandler {
public:
    explicit AuthenticateMsgHandler(Server* server);
    bool handle(Network::Message::MessageReader& reader, std::uint32_t clientID) override;
};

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
