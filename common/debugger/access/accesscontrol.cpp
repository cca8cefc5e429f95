// Who may use the server: the access token and its Authenticate request,
// protected mode, the connection limit and the gate before each request.
#include "common/debugger/access/accesscontrol.h"

#include "common/debugger/transport/connectionlayer.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"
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
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Network::Sockets::HostAddress;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

// Function name shown in log entries for the gate in admitRequest and for the eviction in
// Server::admitConnection.
const char* const AccessFunction = "NURA::Common::Debugger::Server::admitRequest";

// Logs a refusal; without memory for the entry the refusal stands all the same.
void logRefusal(const char* function, const BasicString<char>& text) {
    // The library throws exceptions as pointers, so every catch in this file deletes what it
    // caught.
    try {
        NURA_LOG(Debug::Message, function, text);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

}  // namespace

// The port follows the address after a colon, in decimal.
BasicString<char> Detail::addressText(const HostAddress& address) {
    return address.toString() + ":" + decimal(address.getPort());
}

// ---- AccessControl ------------------------------------------------------------

AccessControl::AccessControl(const SharedPtr<Memory::Allocator>&) {}

// Empty passes as "no token". Anything shorter than the minimum fails even when it is not blank. A
// long enough token passes at its first byte that is not a space, tab, CR or LF, so a token made
// only of those four bytes fails.
bool AccessControl::isAcceptableToken(const BasicString<char>& token) {
    if (token.empty()) return true;
    if (token.size() < Server::MIN_ACCESS_TOKEN_LENGTH) return false;
    const char* text = token.c_str();
    for (std::size_t i = 0; i < token.size(); ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return true;
    return false;
}

bool AccessControl::setToken(const BasicString<char>& token) {
    Platform::PlainLock guard(m_mutex);
    // Comparing sizes first keeps equalInConstantTime to equal lengths. An unchanged token returns
    // false, which tells setAccessToken to leave clients alone.
    if (m_token.size() == token.size() &&
        Crypto::equalInConstantTime(m_token.c_str(), m_token.size(), token.c_str(), token.size()))
        return false;
    m_token = token;
    // m_hasToken is an atomic copy of "token not empty", so hasToken and the gates read it without
    // m_mutex.
    m_hasToken = !token.empty();
    return true;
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

AccessControl::Check AccessControl::checkToken(const BasicString<char>& given) const {
    Platform::PlainLock guard(m_mutex);
    // With no token set, any given value yields NoTokenSet. With one, both lengths go to
    // equalInConstantTime, so a token of another length is Wrong. m_mutex keeps setToken from
    // changing m_token during the compare.
    if (m_token.empty()) return Check::NoTokenSet;
    return Crypto::equalInConstantTime(m_token.c_str(), m_token.size(), given.c_str(), given.size()) ? Check::Accepted
                                                                                                     : Check::Wrong;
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

bool Server::setAccessToken(const BasicString<char>& token) {
    static const char* const function = "NURA::Common::Debugger::Server::setAccessToken";
    // An unacceptable token is logged and refused with false, and the token set before, if any,
    // stays in force.
    if (!AccessControl::isAcceptableToken(token)) {
        try {
            NURA_LOG(Debug::Error, function,
                     "Refused an access token of " + decimal(token.size()) + " bytes: a token needs at least " +
                         decimal(MIN_ACCESS_TOKEN_LENGTH) +
                         " bytes that are not all blanks (e.g. head -c 24 /dev/urandom | base64); " +
                         (hasAccessToken() ? "the token set before stays"
                                           : "no token is set, so protected mode serves only this computer"));
        } catch (Exceptions::Exception* e) {
            delete e;
        }
        return false;
    }
    Lock lock(m_serverMutex);
    // setToken runs under m_serverMutex, so the walk over m_clients below sees the clients the
    // change applies to. An unchanged token returns true with nobody closed.
    if (!m_access->setToken(token)) return true;
    // Served under the old rules, a client that has not authenticated would be
    // served under the new ones without proving anything (a remote peer once the
    // token is cleared, anyone attached before a token is set): it goes, told why.
    if (!m_connectionLayer) return true;
    for (ClientInfo* client : m_clients) {
        // Authenticated clients keep their connection; ones already closing are skipped so none is
        // told twice.
        if (client->authenticated || m_connectionLayer->isClosing(client->clientID)) continue;
        try {
            logRefusal(function, Detail::clientFrom(*client) +
                                     " had not authenticated when the access token changed; closing the connection");
            Detail::sendRefusal(this, client->clientID, 0,
                                "The host changed the debugger server's access token and this connection had not "
                                "authenticated; closing it. Connect again (with the access token if one is asked "
                                "for)");
        } catch (Exceptions::Exception* e) {
            // Closed all the same, without a word.
            delete e;
        }
        // Reached even when logging or sending threw; it comes after sendRefusal, so the refusal
        // is queued before the close is asked for.
        m_connectionLayer->closeWhenSent(client->clientID);
    }
    return true;
}
bool Server::hasAccessToken() const { return m_access->hasToken(); }
void Server::setProtectedMode(bool on) { m_access->setProtectedMode(on); }
bool Server::isProtectedMode() const { return m_access->isProtectedMode(); }

// No known descriptor limit (0), or one that fits the default plus the reserve, gives
// DEFAULT_MAX_CONNECTIONS. Below that, a limit above twice the reserve gives the limit minus the
// reserve, and smaller limits give half, at least 1, so a limit of 1 still yields 1 connection.
std::uint32_t Server::defaultMaxConnections() {
    const unsigned long long descriptors = Platform::getDescriptorLimit();
    if (descriptors == 0 || descriptors >= DEFAULT_MAX_CONNECTIONS + RESERVED_DESCRIPTORS)
        return DEFAULT_MAX_CONNECTIONS;
    // Each connection holds one descriptor; the rest of the process keeps a few.
    return descriptors > 2 * RESERVED_DESCRIPTORS ? static_cast<std::uint32_t>(descriptors - RESERVED_DESCRIPTORS)
                                                  : static_cast<std::uint32_t>(std::max(descriptors / 2, 1ull));
}

bool Server::admitConnection(HostAddress& peer, BasicString<char>& refusal) {
    Lock lock(m_serverMutex);
    // Full while a token is set: the oldest connection that has not authenticated
    // makes room, so connections that never authenticate cannot keep the host's
    // clients out; each new one has the time to authenticate that the others
    // take to fill the server again.
    if (m_access->hasToken() && m_connectionLayer && m_clients.size() >= getMaxConnections()) {
        // At most one client goes per new connection: the first in m_clients that has not
        // authenticated. When every client has authenticated, none is evicted and the limit check
        // below refuses.
        for (ClientInfo* client : m_clients) {
            if (client->authenticated) continue;
            try {
                logRefusal(AccessFunction, Detail::clientFrom(*client) + " had not authenticated and " +
                                               decimal(m_clients.size()) +
                                               " clients are connected, the limit; closing it to admit a new "
                                               "connection");
            } catch (Exceptions::Exception* e) {
                delete e;
            }
            // The evicted client is sent no refusal here; only the log entry records why.
            m_connectionLayer->disconnectClient(client->clientID);
            break;
        }
    }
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
    // False when there is no connection layer, or when closeWhenSent declines the client.
    return m_connectionLayer && m_connectionLayer->closeWhenSent(clientID);
}

bool Detail::ServerAccess::sendLaterAndClose(Server& server, std::uint32_t clientID, IO::Stream* payload,
                                             unsigned int delayMs) {
    Lock lock(server.m_serverMutex);
    // Takes the same lock as closeClient, so scheduling the delayed answer is ordered against the
    // other server calls that hold m_serverMutex.
    return server.m_connectionLayer && server.m_connectionLayer->sendLaterAndClose(clientID, payload, delayMs);
}

bool Server::admitRequest(std::uint32_t messageID, std::uint32_t clientID) {
    // A client that is closing gets nothing, not even a refusal.
    if (m_connectionLayer && m_connectionLayer->isClosing(clientID)) return false;
    ClientInfo* client = findClient(clientID);
    // Unknown clients, authenticated clients and a server without a token pass; the gate applies
    // only while a token is set and the client has not proven it.
    if (!client || client->authenticated || !m_access->hasToken()) return true;
    // These two must pass, or a client could never authenticate.
    if (messageID == MessageIDs::IdentityReply || messageID == MessageIDs::Authenticate) return true;
    ++client->refusedRequests;
    // Counted per client: with MAX_REFUSED_REQUESTS at N, requests 1 to N−1 get the plain refusal,
    // and the Nth adds the closing note and closes the connection.
    const bool last = client->refusedRequests >= MAX_REFUSED_REQUESTS;
    // An id without a name is logged in decimal instead.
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

bool AuthenticateMsgHandler::serve(const Detail::Wire::Authenticate& request, std::uint32_t clientID) {
    static const char* const function = "NURA::Common::Debugger::AuthenticateMsgHandler::handle";
    const BasicString<char>& token = request.token;
    // A client no longer known gets no answer.
    ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    if (!client) return false;
    AnswerCode code = AnswerCode::Ok;
    bool close = false;
    if (client->authenticated) {
        // A second Authenticate keeps code Ok, so it is answered as a success with this text and
        // serve returns true.
        setError("Authenticated already");
    } else {
        switch (Detail::ServerAccess::getAccessControl(*m_server).checkToken(token)) {
        case AccessControl::Check::NoTokenSet:
            // Not marked authenticated: a token set later must still be given.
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
            logRefusal(function, Detail::clientFrom(*client) + " gave a wrong access token; answering in " +
                                     decimal(Server::AUTHENTICATION_FAILURE_DELAY_MS) +
                                     " ms and closing the connection");
            break;
        }
    }
    // Every case but a wrong token is answered at once. serve returns true only when the answer
    // went out with code Ok, which covers an already authenticated client and a server without a
    // token as well as a correct token.
    if (!close)
        return answer(clientID,
                      Detail::authenticateAnswer(m_server->getAllocator(), code, outcome(code, m_errorText))) &&
               code == AnswerCode::Ok;
    // The guess costs its own connection the wait, nobody else's: the answer is
    // held back, the connection serves nothing meanwhile and closes after it.
    Detail::Payload payload = Detail::authenticateAnswer(m_server->getAllocator(), code, outcome(code, m_errorText));
    // If the delayed send cannot be scheduled, the connection closes at once and the answer is not
    // released from Payload. A wrong token returns false either way.
    if (Detail::ServerAccess::sendLaterAndClose(*m_server, clientID, payload.get(),
                                                Server::AUTHENTICATION_FAILURE_DELAY_MS))
        payload.release();
    else
        Detail::ServerAccess::closeClient(*m_server, clientID);
    return false;
}

}}}  // namespace NURA::Common::Debugger
