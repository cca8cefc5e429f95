// The server's admission of clients and requests: the host's access token and protected
// mode, the connection limit, the gate before each request of a client that has not
// authenticated, and the closing of a client.
#include "common/debugger/access/accesscontrol.h"

#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"
#include "common/debugger/transport/connectionlayer.h"
#include "common/platform/system.h"

#include <nura/common/crypto/constanttime.h>
#include <nura/common/debug/log.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/threading/spinlock.h>
#include "common/debugger/server/clientinfo.h"

#include <algorithm>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Network::Sockets::HostAddress;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

const char* const AccessFunction = "NURA::Common::Debugger::Server::admitRequest";

}  // namespace

bool Server::setAccessToken(const BasicString<char>& token) {
    static const char* const function = "NURA::Common::Debugger::Server::setAccessToken";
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
    if (!m_access->setToken(token)) return true;
    // Served under the old rules, a client that has not authenticated would be
    // served under the new ones without proving anything (a remote peer once the
    // token is cleared, anyone attached before a token is set): it goes, told why.
    if (!m_connectionLayer) return true;
    for (ClientInfo* client : m_clients) {
        if (client->authenticated || m_connectionLayer->isClosing(client->clientID)) continue;
        try {
            Detail::logRefusal(function,
                               Detail::clientFrom(*client) +
                                   " had not authenticated when the access token changed; closing the connection");
            Detail::sendRefusal(this, client->clientID, 0,
                                "The host changed the debugger server's access token and this connection had not "
                                "authenticated; closing it. Connect again (with the access token if one is asked "
                                "for)");
        } catch (Exceptions::Exception* e) {
            // Closed all the same, without a word.
            delete e;
        }
        m_connectionLayer->closeWhenSent(client->clientID);
    }
    return true;
}
bool Server::hasAccessToken() const { return m_access->hasToken(); }
void Server::setProtectedMode(bool on) { m_access->setProtectedMode(on); }
bool Server::isProtectedMode() const { return m_access->isProtectedMode(); }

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
        for (ClientInfo* client : m_clients) {
            if (client->authenticated) continue;
            try {
                Detail::logRefusal(AccessFunction, Detail::clientFrom(*client) + " had not authenticated and " +
                                                       decimal(m_clients.size()) +
                                                       " clients are connected, the limit; closing it to admit a new "
                                                       "connection");
            } catch (Exceptions::Exception* e) {
                delete e;
            }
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
    return m_connectionLayer && m_connectionLayer->closeWhenSent(clientID);
}

bool Detail::ServerAccess::sendLaterAndClose(Server& server, std::uint32_t clientID, IO::Stream* payload,
                                             unsigned int delayMs) {
    Lock lock(server.m_serverMutex);
    return server.m_connectionLayer && server.m_connectionLayer->sendLaterAndClose(clientID, payload, delayMs);
}

bool Server::admitRequest(std::uint32_t messageID, std::uint32_t clientID) {
    if (m_connectionLayer && m_connectionLayer->isClosing(clientID)) return false;
    ClientInfo* client = findClient(clientID);
    if (!client || client->authenticated || !m_access->hasToken()) return true;
    if (messageID == MessageIDs::IdentityReply || messageID == MessageIDs::Authenticate) return true;
    ++client->refusedRequests;
    const bool last = client->refusedRequests >= MAX_REFUSED_REQUESTS;
    const char* name = getMessageName(messageID);
    BasicString<char> text =
        "Authentication required: this debugger server serves nothing but IdentityReply and "
        "Authenticate before a client gives its access token";
    if (last) text += "; closing the connection after " + decimal(client->refusedRequests) + " refused requests";
    Detail::logRefusal(AccessFunction,
                       Detail::clientFrom(*client) + " sent " + (name ? BasicString<char>(name) : decimal(messageID)) +
                           " before authenticating; refused" + (last ? ", closing the connection" : ""));
    Detail::sendRefusal(this, clientID, messageID, text);
    if (last) closeClient(clientID);
    return false;
}

}}}  // namespace NURA::Common::Debugger
