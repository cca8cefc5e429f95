// Describe: the module's declarations by name, so a client can show and address
// types, variables, breakpoints and remote functions by name instead of number.
#include "common/debugger/handlers/describehandler.h"

#include "common/debugger/handlers/modulerequest.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"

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

// Answers a Describe in one of three ways. A connection with no client record, or with a client
// that never finished the handshake, gets NotIdentified. An unknown module, or one this client is
// not attached to, gets the ModuleRequest's refusal. Otherwise the answer is Ok and carries the
// module's declarations. The result is false on both refusals; on success it is whether the answer
// was queued.
bool DescribeMsgHandler::serve(const Detail::Wire::Describe& message, std::uint32_t clientID) {
    const unsigned int moduleID = message.module;
    // Only an identified client learns the names; the checks of the module follow.
    const ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    // A connection with no client record is answered here with NotIdentified. ModuleRequest on its
    // own would find no client and answer nothing.
    if (!client || !client->identified) {
        const AnswerCode code = AnswerCode::NotIdentified;
        answer(clientID,
               Detail::describeAnswer(
                   m_server->getAllocator(), moduleID, code,
                   outcome(code, "Unidentified client tried to describe module (moduleID: " + decimal(moduleID) + ")"),
                   nullptr, m_server->getFunctionRegistrar()));
        return false;
    }
    // A refusal then names the client. For example, a missing module 7 reads "Client (<name>,
    // <user>) tried to describe unknown module (moduleID: 7)".
    ModuleRequest request(*m_server, clientID, moduleID, ModuleWording::clientForModule("describe"));
    if (!request.ok()) {
        // The request overload gives up the module lock before queueing. That lock is still held
        // when the module was found but is attached to another client.
        answer(
            clientID,
            Detail::describeAnswer(m_server->getAllocator(), moduleID, request.code(),
                                   outcome(request.code(), request.text()), nullptr, m_server->getFunctionRegistrar()),
            request);
        return false;
    }
    Module* module = request.module();
    module->getMutex().assertHeld();
    // The declarations are read while the request holds the module lock. The request overload
    // unlocks before the answer is queued.
    return answer(clientID,
                  Detail::describeAnswer(m_server->getAllocator(), moduleID, AnswerCode::Ok, m_errorText, module,
                                         m_server->getFunctionRegistrar()),
                  request);
}

}}}  // namespace NURA::Common::Debugger
