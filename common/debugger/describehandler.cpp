// Describe: the module's declarations by name, so a client can show and address
// types, variables, breakpoints and remote functions by name instead of number.
#include "common/debugger/notices.h"
#include "common/debugger/objecthandlers.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/threading/spinlock.h>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Lock = Threading::ScopedLock<Platform::Mutex>;

// Registers the handler under MessageIDs::Describe with the server it answers for.
DescribeMsgHandler::DescribeMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::Describe, server) {}

bool DescribeMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0;
    // A message too short to hold a module identifier gets no answer at all; the handler only
    // reports false.
    if (!reader.read(moduleID)) return false;
    // The server lock is held to the end of the handling, so the client and module checked below
    // cannot go before the description is built and sent.
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    unsigned char code = 0;
    Module* module = nullptr;
    // The checks run in this order, so an unidentified client asking for an unknown module is
    // answered with code 3, not 1.
    if (!client || !client->identified) {
        code = 3;
        setError("Unidentified client tried to describe module (moduleID: " + decimal(moduleID) + ")");
    } else if (!m_server->getModule(module, moduleID) || !module) {
        code = 1;
        setError("Client (" + client->name + ", " + client->user +
                 ") tried to describe unknown module (moduleID: " + decimal(moduleID) + ")");
    } else if (module->getClient() != client) {
        code = 2;
        setError("Client (" + client->name + ", " + client->user + ") tried to describe module (moduleName: " +
                 module->getName() + ", moduleID: " + decimal(moduleID) + ") that isn't connected to this Client");
    }
    if (code != 0) {
        // A refusal is built with a null module, so it carries the code and the error text but no
        // declarations.
        answer(clientID, Detail::describeAnswer(m_server->getAllocator(), moduleID, code, m_errorText, nullptr,
                                                m_server->getFunctionRegistrar()));
        return false;
    }
    Detail::Payload payload;
    {
        // The module's own lock is taken inside the server lock, and only while the declarations
        // are read; the answer goes out after it is released.
        Lock moduleLock(module->getMutex());
        payload = Detail::describeAnswer(m_server->getAllocator(), moduleID, code, m_errorText, module,
                                         m_server->getFunctionRegistrar());
    }
    return answer(clientID, std::move(payload));
}

}}}  // namespace NURA::Common::Debugger
