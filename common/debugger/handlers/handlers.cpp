// The handshake (IdentityReply) and the module conversation (ModuleConnect,
// ModuleDisconnect) with their answers.
#include "common/debugger/handlers/handlers.h"

#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/handlers/modulerequest.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/threading/spinlock.h>

#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {
// Gives "Client (<name>, <user>)". The caller has already checked that the client pointer is
// non-null.
BasicString<char> clientPrefix(const ClientInfo* client) {
    return "Client (" + client->name + ", " + client->user + ")";
}
}  // namespace

// If the queue refuses the payload, the OwnedPtr still owns it and deletes it on return. Ownership
// is released only after the queue accepts it.
bool ServerMsgHandler::answer(std::uint32_t clientID, Memory::OwnedPtr<IO::Stream> payload) {
    if (!Detail::ServerAccess::queueMessage(*m_server, clientID, payload.get())) return false;
    payload.release();  // the connection layer owns it now
    return true;
}

// Unlocking first keeps the module's host threads from waiting on the queue. The request's
// destructor then finds m_locked false and does not unlock a second time.
bool ServerMsgHandler::answer(std::uint32_t clientID, Memory::OwnedPtr<IO::Stream> payload, ModuleRequest& request) {
    request.unlock();
    return answer(clientID, std::move(payload));
}

// Returns m_errorText for every code. For a code other than Ok, `text` is copied into it first,
// unless `text` is m_errorText itself, which would assign the string to itself.
const BasicString<char>& ServerMsgHandler::outcome(AnswerCode code, const BasicString<char>& text) {
    // A text that is the handler's error already is not set again.
    if (code != AnswerCode::Ok && &text != &m_errorText) setError(text);
    return m_errorText;
}

// Only a client whose names are within the limit and whose version equals ProtocolVersion is
// recorded. The answer is Refused whenever the handler's error flag is set.
bool IdentityReplyMsgHandler::serve(const Detail::Wire::IdentityReply& request, std::uint32_t clientID) {
    const BasicString<char>& name = request.computer;
    const BasicString<char>& user = request.user;
    const unsigned int protocolVersion = request.version;
    // Every answer that names a client repeats these names: they stay short, and
    // the refusal does not repeat them.
    if (name.length() > Server::MAX_CLIENT_NAME_LENGTH || user.length() > Server::MAX_CLIENT_NAME_LENGTH) {
        setError("Client used a computer name of " + decimal(name.length()) + " and a user name of " +
                 decimal(user.length()) + " characters. Server allows (" + decimal(Server::MAX_CLIENT_NAME_LENGTH) +
                 ") characters each");
    } else if (protocolVersion == ProtocolVersion) {
        // If the client record cannot be set, the handler returns false and sends no answer at
        // all.
        if (!Detail::ServerAccess::setClientInfo(*m_server, ProtocolVersion, clientID, name, user)) return false;
    } else {
        setError("Client ( PCName: " + name + ", user: " + user + ", protocolVersion: " + decimal(protocolVersion) +
                 " ) used wrong protocolNumber. Server used (" + decimal(ProtocolVersion) + ")");
    }
    const AnswerCode code = m_errorFlag ? AnswerCode::Refused : AnswerCode::Ok;
    return answer(clientID, Detail::identityAnswer(m_server->getAllocator(), code, outcome(code, m_errorText)));
}

// A module that is unknown, or known but not attached, gets UnknownModule. The same client
// connecting again gets AlreadyAttached, and another client without force gets NotAttached. With
// force, the previous client is disconnected and told who took over.
bool ModuleConnectMsgHandler::serve(const Detail::Wire::ModuleConnect& request, std::uint32_t clientID) {
    const BasicString<char>& moduleName = request.name;
    const unsigned int moduleVersion = request.version;
    const bool forceConnect = request.force;
    ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    if (!client) return false;

    AnswerCode result = AnswerCode::Ok;
    Module* module = nullptr;
    if (!m_server->getModule(module, moduleName, moduleVersion)) {
        result = AnswerCode::UnknownModule;
        setError(clientPrefix(client) + " tried to connect to unknown module: " + moduleName +
                 ", version: " + decimal(moduleVersion));
    } else if (!module->isAttached()) {
        result = AnswerCode::UnknownModule;
        setError(clientPrefix(client) + " tried to connect to known module ( " + moduleName +
                 ", version: " + decimal(moduleVersion) + " ) that isn't attached");
    } else if (ClientInfo* previous = Detail::ModuleAccess::getClient(*module)) {
        if (previous == client || !forceConnect) {
            result = previous == client ? AnswerCode::AlreadyAttached : AnswerCode::NotAttached;
            setError(clientPrefix(client) + " tried to connect to module: " + moduleName +
                     ", version: " + decimal(moduleVersion) + ") for second time (is already connected)");
        } else {
            // The previous client is disconnected before its notice is queued. The notice carries
            // the new client's computer and user names, and its queue result does not stop the
            // takeover.
            Detail::ModuleAccess::disconnectClient(*module);
            answer(previous->clientID, Detail::moduleTakenOver(m_server->getAllocator(), module->getModuleID(),
                                                               client->name, client->user));
        }
    }

    if (result != AnswerCode::Ok) {
        answer(clientID, Detail::moduleConnectAnswer(m_server->getAllocator(), moduleName, moduleVersion, result,
                                                     outcome(result, m_errorText), nullptr));
        return false;
    }
    // The connect answer describes the module, so it is built under the module's lock. The lock
    // ends at the closing brace, before the answer is queued.
    Detail::Payload payload;
    {
        Lock moduleLock(module->getMutex());
        payload = Detail::moduleConnectAnswer(m_server->getAllocator(), moduleName, moduleVersion, result, m_errorText,
                                              module);
    }
    answer(clientID, std::move(payload));
    // After the answer, so the client hears of the module before its groups.
    Detail::ModuleAccess::connectClient(*module, client);
    return true;
}

// Only the client the module records can disconnect it. Any known client is answered, so a refused
// disconnect still returns true once its answer is queued.
bool ModuleDisconnectMsgHandler::serve(const Detail::Wire::ModuleDisconnect& request, std::uint32_t clientID) {
    const unsigned int moduleID = request.module;
    ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    if (!client) return false;

    AnswerCode result = AnswerCode::Ok;
    Module* module = nullptr;
    // Lookup by ID does not check isAttached. The only condition is that the module's recorded
    // client is this one.
    if (!m_server->getModule(module, moduleID)) {
        result = AnswerCode::UnknownModule;
        setError(clientPrefix(client) + " tried to disconnect from module: " + decimal(moduleID) + " that isn't known");
    } else if (Detail::ModuleAccess::getClient(*module) != client) {
        result = AnswerCode::NotAttached;
        setError(clientPrefix(client) + " tried to disconnect from module: " + module->getName() +
                 " that isn't connected to this Client");
    } else {
        Detail::ModuleAccess::disconnectClient(*module);
    }

    return answer(clientID, Detail::moduleDisconnectAnswer(m_server->getAllocator(), moduleID, result,
                                                           outcome(result, m_errorText)));
}

}}}  // namespace NURA::Common::Debugger
