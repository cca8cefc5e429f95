// Who may use the server: the access token and its Authenticate request,
// protected mode, the connection limit and the gate before each request.
#include "common/debugger/accesscontrol.h"

#include "common/debugger/connectionlayer.h"
#include "common/debugger/notices.h"
#include "common/debugger/serveraccess.h"
#include "common/platform/system.h"

#include <nura/common/crypto/constanttime.h>
#include <nura/common/debug/log.h>
#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Network::Sockets::HostAddress;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

// Function name shown in log entries for the gate in admitRequest.
const char* const AccessFunction = "NURA::Common::Debugger::Server::admitRequest";

// Milliseconds of the steady clock, which never goes back, so wall-clock changes neither shorten
// nor extend a wait measured with it.
unsigned long long steadyMilliseconds() {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Logs a refusal; without memory for the entry the refusal stands all the same.
void logRefusal(const char* function, const BasicString<char>& text) {
    try {
        NURA_LOG(Debug::Message, function, text);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

}  // namespace

BasicString<char> Detail::addressText(const HostAddress& address) {
    return address.toString() + ":" + decimal(address.getPort());
}

// ---- AccessControl ------------------------------------------------------------

AccessControl::AccessControl(const SharedPtr<Memory::Allocator>& allocator)
    : m_failures(Memory::STLAllocator<std::pair<const std::uint32_t, Failures>>(allocator)) {}

// The failure table is not touched, so counts kept under the old token still apply to the new one.
void AccessControl::setToken(const BasicString<char>& token) {
    Platform::PlainLock guard(m_mutex);
    m_token = token;
    m_hasToken = !token.empty();
}

void AccessControl::setPeerAddressOverride(const HostAddress* peer) {
    Platform::PlainLock guard(m_mutex);
    // Clearing the override only drops the flag; the stored address stays but is not used until an
    // override is set again.
    m_overridePeer = peer != nullptr;
    if (peer) m_peerOverride = *peer;
}

bool AccessControl::isLoopback(const Network::Sockets::IPV4& address) {
    // 127.0.0.0/8: the first byte in network order.
    return (address.getNetworkOrder() & 0xFFu) == 127u;
}

bool AccessControl::admitConnection(HostAddress& peer, std::size_t connections, std::size_t maxConnections,
                                    BasicString<char>& refusal) {
    {
        Platform::PlainLock guard(m_mutex);
        // The override replaces peer before any rule, so the refusal text, the log entry and the
        // caller all see the overridden address.
        if (m_overridePeer) peer = m_peerOverride;
    }
    static const char* const function = "NURA::Common::Debugger::Server::admitConnection";
    // The limit is checked before protected mode, so a full server refuses loopback peers too; a
    // limit of 0 refuses every connection.
    if (connections >= maxConnections) {
        refusal = "The debugger server serves " + decimal(maxConnections) +
                  " connections already, its limit; try again when one has ended";
        logRefusal(function, "Refused a connection from " + Detail::addressText(peer) + ": " + decimal(connections) +
                                 " clients are connected, the limit is " + decimal(maxConnections));
        return false;
    }
    // A server listening on loopback only ever sees loopback peers, so it is never
    // refused anyone by this rule.
    if (!isProtectedMode() || hasToken() || isLoopback(peer.getAddress())) return true;
    refusal =
        "The debugger server is in protected mode: it serves only this computer (loopback) because no access "
        "token is set, and your connection comes from " +
        Detail::addressText(peer) +
        ". Reach it through an SSH tunnel (ssh -L), or have the host set an access token "
        "(Server::setAccessToken, nura sim --token-file FILE or NURA_TOKEN) and authenticate with it, or turn "
        "protected mode off (Server::setProtectedMode(false)) if every computer that reaches the port may "
        "read and write the game";
    logRefusal(function, "Refused a connection from " + Detail::addressText(peer) +
                             ": protected mode serves only loopback peers while no access token is set");
    return false;
}

// Backoff per address: counts 0 and 1 wait nothing, 2 waits FAILURE_DELAY_MS, 3 twice that, 4 four
// times, doubling up to MAX_FAILURE_DELAY_MS. The shift stops at 16 doublings, so a large count
// cannot shift the base out of range.
unsigned long long AccessControl::delayAfter(unsigned int count) {
    if (count < 2) return 0;
    const unsigned int doublings = std::min(count - 2, 16u);
    return std::min<unsigned long long>(static_cast<unsigned long long>(FAILURE_DELAY_MS) << doublings,
                                        MAX_FAILURE_DELAY_MS);
}

// Drops addresses whose last failure is more than FAILURE_MEMORY_MS old; checkToken calls it only
// when the table is full.
void AccessControl::forgetOldFailures(unsigned long long now) {
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        if (now - it->second.last > FAILURE_MEMORY_MS)
            it = m_failures.erase(it);
        else
            ++it;
    }
}

AccessControl::Check AccessControl::checkToken(const HostAddress& peer, const BasicString<char>& given,
                                               unsigned long long& waitMs) {
    Platform::PlainLock guard(m_mutex);
    waitMs = 0;
    if (m_token.empty()) return Check::NoTokenSet;
    // Failures are keyed by the IPv4 address alone, so every connection and port from one machine
    // shares one count and one wait.
    const std::uint32_t address = peer.getAddress().getNetworkOrder();
    const unsigned long long now = steadyMilliseconds();
    auto found = m_failures.find(address);
    if (found != m_failures.end()) {
        // TooSoon changes neither count nor last, so retrying early does not push the due time
        // further out.
        const unsigned long long due = found->second.last + delayAfter(found->second.count);
        // Not even compared: a guess that comes too soon costs the guesser its
        // connection and tells nothing.
        if (now < due) {
            waitMs = due - now;
            return Check::TooSoon;
        }
    }
    if (Crypto::equalInConstantTime(m_token.c_str(), m_token.size(), given.c_str(), given.size())) {
        // A right token wipes the address's history, so its next failure starts again from a count
        // of 1.
        if (found != m_failures.end()) m_failures.erase(found);
        return Check::Accepted;
    }
    try {
        // Only a new address needs room. Stale entries go first; if the table is still full, the
        // address whose last failure lies furthest back makes way, keeping the table at
        // MAX_REMEMBERED_ADDRESSES.
        if (found == m_failures.end()) {
            if (m_failures.size() >= MAX_REMEMBERED_ADDRESSES) forgetOldFailures(now);
            if (m_failures.size() >= MAX_REMEMBERED_ADDRESSES) {
                auto oldest = std::min_element(m_failures.begin(), m_failures.end(), [](const auto& a, const auto& b) {
                    return a.second.last < b.second.last;
                });
                m_failures.erase(oldest);
            }
            found = m_failures.emplace(address, Failures()).first;
        }
        ++found->second.count;
        found->second.last = now;
        // The first wrong token leaves count 1 and waitMs 0. The second gives count 2 and waitMs
        // FAILURE_DELAY_MS, and another try from that address before then gets TooSoon.
        waitMs = delayAfter(found->second.count);
    } catch (Exceptions::Exception* e) {
        // Not remembered for want of memory: the token was wrong all the same.
        delete e;
    }
    return Check::Wrong;
}

// ---- Detail -------------------------------------------------------------------

namespace Detail {

bool sendRefusal(Server* server, std::uint32_t clientID, std::uint32_t messageID, const BasicString<char>& text) {
    // release() runs only after sendMessage accepted the payload; when sending fails, Payload
    // still holds it. Any library exception ends in false.
    try {
        Payload payload = requestRefused(server->getAllocator(), messageID, text);
        if (!Detail::ServerAccess::sendMessage(*server, clientID, payload.get())) return false;
        payload.release();
        return true;
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
}

BasicString<char> clientFrom(const ClientInfo& client) {
    return "Client (" + client.name + ", " + client.user + ") from " + addressText(client.peer);
}

}  // namespace Detail

// ---- the server's part --------------------------------------------------------

void Server::setAccessToken(const BasicString<char>& token) { m_access->setToken(token); }
bool Server::hasAccessToken() const { return m_access->hasToken(); }
void Server::setProtectedMode(bool on) { m_access->setProtectedMode(on); }
bool Server::isProtectedMode() const { return m_access->isProtectedMode(); }

// No known descriptor limit (0), or one that fits the default plus the reserve, gives the default.
// Below that, a limit above twice the reserve gives the limit minus the reserve, and smaller
// limits give half, at least 1.
std::uint32_t Server::defaultMaxConnections() {
    const unsigned long long descriptors = Platform::getDescriptorLimit();
    if (descriptors == 0 || descriptors >= DEFAULT_MAX_CONNECTIONS + RESERVED_DESCRIPTORS)
        return DEFAULT_MAX_CONNECTIONS;
    // Each connection holds one descriptor; the rest of the process keeps a few.
    return descriptors > 2 * RESERVED_DESCRIPTORS ? static_cast<std::uint32_t>(descriptors - RESERVED_DESCRIPTORS)
                                                  : static_cast<std::uint32_t>(std::max(descriptors / 2, 1ull));
}

bool Server::admitConnection(HostAddress& peer, BasicString<char>& refusal) {
    // The limit and protected mode are decided with m_serverMutex held, so m_clients.size() cannot
    // change during the check.
    Lock lock(m_serverMutex);
    try {
        return m_access->admitConnection(peer, m_clients.size(), getMaxConnections(), refusal);
    } catch (Exceptions::Exception* e) {
        // No memory to say why: refused without a text.
        delete e;
        refusal.clear();
        return false;
    }
}

bool Server::closeClient(std::uint32_t clientID) {
    Lock lock(m_serverMutex);
    return m_connectionLayer && m_connectionLayer->closeWhenSent(clientID);
}

bool Server::admitRequest(IO::Stream* payload, std::uint32_t clientID) {
    if (m_connectionLayer && m_connectionLayer->isClosing(clientID)) return false;
    ClientInfo* client = getClientInfo(clientID);
    // Unknown clients, authenticated clients and a server without a token pass without the payload
    // being read.
    if (!client || client->authenticated || !m_access->hasToken()) return true;
    unsigned int messageID = 0;
    {
        MessageReader reader(payload, true);
        // Only the leading message id is read; a payload too short for one passes this gate.
        if (!reader.read(messageID)) return true;  // the dispatcher drops it
    }
    // These two must pass, or a client could never authenticate.
    if (messageID == MessageIDs::IdentityReply || messageID == MessageIDs::Authenticate) return true;
    ++client->refusedRequests;
    // Counted per client: with MAX_REFUSED_REQUESTS at N, the Nth refused request adds the closing
    // note and closes the connection.
    const bool last = client->refusedRequests >= MAX_REFUSED_REQUESTS;
    const char* name = getMessageName(messageID);
    BasicString<char> text =
        "Authentication required: this debugger server serves nothing but IdentityReply and "
        "Authenticate before a client gives its access token";
    if (last) text += "; closing the connection after " + decimal(client->refusedRequests) + " refused requests";
    logRefusal(AccessFunction, Detail::clientFrom(*client) + " sent " +
                                   (name ? BasicString<char>(name) : decimal(messageID)) +
                                   " before authenticating; refused" + (last ? ", closing the connection" : ""));
    Detail::sendRefusal(this, clientID, messageID, text);
    // Called after sendRefusal, so the refusal is queued before the close is requested.
    if (last) closeClient(clientID);
    return false;
}

// ---- Authenticate --------------------------------------------------------------

AuthenticateMsgHandler::AuthenticateMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::Authenticate, server) {}

bool AuthenticateMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    static const char* const function = "NURA::Common::Debugger::AuthenticateMsgHandler::handle";
    reset();
    BasicString<char> token;
    // A token that cannot be read gets no answer, and handle returns false.
    if (!reader.read(token)) return false;
    // m_serverMutex is held from here on while the client record and its authenticated flag are
    // read and changed.
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = Detail::ServerAccess::getClientInfo(*m_server, clientID);
    if (!client) return false;
    AnswerCode code = AnswerCode::Ok;
    bool close = false;
    if (client->authenticated) {
        setError("Authenticated already");
    } else {
        unsigned long long waitMs = 0;
        switch (Detail::ServerAccess::getAccessControl(*m_server).checkToken(client->peer, token, waitMs)) {
        // With no token set, the client is marked authenticated and answered Ok with this text.
        case AccessControl::Check::NoTokenSet:
            client->authenticated = true;
            setError("This debugger server requires no access token");
            break;
        case AccessControl::Check::Accepted:
            client->authenticated = true;
            logRefusal(function, Detail::clientFrom(*client) + " authenticated");
            break;
        case AccessControl::Check::Wrong:
            code = AnswerCode::WrongToken;
            close = true;
            setError("Wrong access token; closing the connection");
            // waitMs is 0 after an address's first failure, so the log names no wait then.
            logRefusal(function, Detail::clientFrom(*client) + " gave a wrong access token; closing the connection" +
                                     (waitMs ? "; its address may try again in " + decimal(waitMs) + " ms"
                                             : BasicString<char>()));
            break;
        // The token was never compared; the client is told how long its address must still wait.
        case AccessControl::Check::TooSoon:
            code = AnswerCode::TooManyFailures;
            close = true;
            setError("Too many failed authentications from " + client->peer.getAddress().toString() +
                     "; try again in " + decimal(waitMs) + " ms. Closing the connection");
            logRefusal(function, Detail::clientFrom(*client) + " tried to authenticate " + decimal(waitMs) +
                                     " ms before its address may try again after failures; closing the connection");
            break;
        }
    }
    const bool sent =
        answer(clientID, Detail::authenticateAnswer(m_server->getAllocator(), code, outcome(code, m_errorText)));
    // The answer is handed over before the close is requested, in every case that closes.
    if (close) Detail::ServerAccess::closeClient(*m_server, clientID);
    // True only for an answer that went out with code Ok, which includes an already authenticated
    // client and a server without a token.
    return sent && code == AnswerCode::Ok;
}

}}}  // namespace NURA::Common::Debugger
