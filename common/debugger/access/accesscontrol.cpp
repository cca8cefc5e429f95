// Who may use the server: the access token, protected mode and the connection limit.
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

void Detail::logRefusal(const char* function, const BasicString<char>& text) {
    try {
        NURA_LOG(Debug::Message, function, text);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

BasicString<char> Detail::addressText(const HostAddress& address) {
    return address.toString() + ":" + decimal(address.getPort());
}

// ---- AccessControl ------------------------------------------------------------

AccessControl::AccessControl(const SharedPtr<Memory::Allocator>&) {}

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
    if (m_token.size() == token.size() &&
        Crypto::equalInConstantTime(m_token.c_str(), m_token.size(), token.c_str(), token.size()))
        return false;
    m_token = token;
    m_hasToken = !token.empty();
    return true;
}

void AccessControl::setPeerAddressOverride(const HostAddress* peer) {
    Platform::PlainLock guard(m_mutex);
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
        if (m_overridePeer) peer = m_peerOverride;
    }
    static const char* const function = "NURA::Common::Debugger::Server::admitConnection";
    if (connections >= maxConnections) {
        refusal = "The debugger server serves " + decimal(maxConnections) +
                  " connections already, its limit; try again when one has ended";
        Detail::logRefusal(function, "Refused a connection from " + Detail::addressText(peer) + ": " +
                                         decimal(connections) + " clients are connected, the limit is " +
                                         decimal(maxConnections));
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
    Detail::logRefusal(function, "Refused a connection from " + Detail::addressText(peer) +
                                     ": protected mode serves only loopback peers while no access token is set");
    return false;
}

AccessControl::Check AccessControl::checkToken(const BasicString<char>& given) const {
    Platform::PlainLock guard(m_mutex);
    if (m_token.empty()) return Check::NoTokenSet;
    return Crypto::equalInConstantTime(m_token.c_str(), m_token.size(), given.c_str(), given.size()) ? Check::Accepted
                                                                                                     : Check::Wrong;
}

// ---- Detail -------------------------------------------------------------------

namespace Detail {

bool sendRefusal(Server* server, std::uint32_t clientID, std::uint32_t messageID, const BasicString<char>& text) {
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

}}}  // namespace NURA::Common::Debugger
