// The server's handler of Authenticate, which checks a client's access token.
#include "common/debugger/handlers/authenticatehandler.h"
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

// The answer is true only when it was sent with AnswerCode::Ok; a wrong token always ends in
// false.
bool AuthenticateMsgHandler::serve(const Detail::Wire::Authenticate& request, std::uint32_t clientID) {
    static const char* const function = "NURA::Common::Debugger::AuthenticateMsgHandler::handle";
    const BasicString<char>& token = request.token;
    // A message from a connection with no client record is dropped unanswered.
    ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    if (!client) return false;
    AnswerCode code = AnswerCode::Ok;
    bool close = false;
    // A repeated Authenticate keeps code Ok and only sets the text, so it still yields true once
    // the answer is sent.
    if (client->authenticated) {
        setError("Authenticated already");
    } else {
        switch (Detail::ServerAccess::getAccessControl(*m_server).checkToken(token)) {
        // No token is configured: the answer is Ok, but the client stays unauthenticated.
        case AccessControl::Check::NoTokenSet:
            // Not marked authenticated: a token set later must still be given.
            setError("This debugger server requires no access token");
            break;
        case AccessControl::Check::Accepted:
            client->authenticated = true;
            Detail::logRefusal(function, Detail::clientFrom(*client) + " authenticated");
            break;
        case AccessControl::Check::Wrong:
            // A wrong token is the only outcome that gives a code other than Ok and the only one
            // that closes the connection.
            code = AnswerCode::WrongToken;
            close = true;
            setError("Wrong access token; closing the connection");
            Detail::logRefusal(function, Detail::clientFrom(*client) + " gave a wrong access token; answering in " +
                                             decimal(Server::AUTHENTICATION_FAILURE_DELAY_MS) +
                                             " ms and closing the connection");
            break;
        }
    }
    // Every outcome except a wrong token is answered at once.
    if (!close)
        return answer(clientID,
                      Detail::authenticateAnswer(m_server->getAllocator(), code, outcome(code, m_errorText))) &&
               code == AnswerCode::Ok;
    // The guess costs its own connection the wait, nobody else's: the answer is
    // held back, the connection serves nothing meanwhile and closes after it.
    Detail::Payload payload = Detail::authenticateAnswer(m_server->getAllocator(), code, outcome(code, m_errorText));
    // When the delayed send is scheduled it takes the buffer, so the payload lets go of it here
    // instead of freeing it.
    if (Detail::ServerAccess::sendLaterAndClose(*m_server, clientID, payload.get(),
                                                Server::AUTHENTICATION_FAILURE_DELAY_MS))
        payload.release();
    else
        Detail::ServerAccess::closeClient(*m_server, clientID);
    return false;
}

}}}  // namespace NURA::Common::Debugger
