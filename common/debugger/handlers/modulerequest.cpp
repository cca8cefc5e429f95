// The shared lookup of the requests about a module.
#include "common/debugger/handlers/modulerequest.h"

#include "common/debugger/protocol/messages.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>

#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;

// The parenthesis is left open: subject() continues it with ") tried to".
BasicString<char> clientText(const ClientInfo& client) { return "Client (" + client.name + ", " + client.user; }

// A forModule wording returns its subject bare. For example, clientFromModule("getVariableData",
// "id") gives "Client (<name>, <user>) tried to getVariableData from ".
BasicString<char> ModuleWording::subject(const ClientInfo& client) const {
    if (!m_namesClient) return m_subject;
    return clientText(client) + ") tried to " + m_subject + (m_key ? " from " : "");
}

// A keyed subject already ends in "from ", so the text follows with no space: "...getVariableData
// from unknown module: 7".
BasicString<char> ModuleWording::unknown(const ClientInfo& client, unsigned int moduleID) const {
    if (!m_key) return subject(client) + " unknown module (moduleID: " + decimal(moduleID) + ")";
    return subject(client) + "unknown module: " + decimal(moduleID);
}

BasicString<char> ModuleWording::notAttached(const ClientInfo& client, const Module& module,
                                             unsigned int moduleID) const {
    if (!m_key)
        return subject(client) + " module (moduleName: " + module.getName() + ", moduleID: " + decimal(moduleID) +
               ") that isn't connected to this Client";
    return opening(client, module) + ") that he isn't connected to";
}

// The text is left open for the caller to close. With no key the label falls back to "id", for
// example "...from module (id: m, version: 1".
BasicString<char> ModuleWording::opening(const ClientInfo& client, const Module& module) const {
    return subject(client) + "module (" + (m_key ? m_key : "id") + ": " + module.getName() +
           ", version: " + decimal(module.getVersion());
}

// The module's lock is handed to the request's scope: taken here, given up by the
// destructor.
ModuleRequest::ModuleRequest(Server& server, std::uint32_t clientID, unsigned int moduleID,
                             const ModuleWording& wording)
    : m_wording(wording) {
    // With no client the request stays at Ok with no module and no lock, and ok() is false.
    m_client = Detail::ServerAccess::findClient(server, clientID);
    if (!m_client) return;
    // A lookup that succeeds but yields null counts as unknown. m_module is cleared so that
    // module() and unlock() never touch it.
    if (!Detail::ServerAccess::findModule(server, m_module, moduleID) || !m_module) {
        m_module = nullptr;
        refuse(AnswerCode::UnknownModule, wording.unknown(*m_client, moduleID));
        return;
    }
    // The lock is taken before the attachment check. A request refused with NotAttached therefore
    // still holds it until unlock() or the destructor.
    m_module->getMutex().lock();
    m_locked = true;
    if (Detail::ModuleAccess::getClient(*m_module) != m_client)
        refuse(AnswerCode::NotAttached, wording.notAttached(*m_client, *m_module, moduleID));
}

ModuleRequest::~ModuleRequest() { unlock(); }

// This can be called more than once: an early unlock() followed by the destructor releases the
// lock once.
void ModuleRequest::unlock() {
    if (m_locked) m_module->getMutex().unlock();
    m_locked = false;
}

// A later refusal replaces the code and text of an earlier one. The find methods refuse only while
// ok() holds.
void ModuleRequest::refuse(AnswerCode code, BasicString<char> text) {
    m_code = code;
    m_text = std::move(text);
}

ObjectInstance* ModuleRequest::findInstance(unsigned int instanceID, const char* noun) {
    ObjectInstance* instance = nullptr;
    // An already refused request keeps its first refusal and does not report a missing element.
    if (!ok()) return nullptr;
    if (m_module->getObjectInstance(instance, instanceID) && instance) return instance;
    refuse(AnswerCode::UnknownElement, opening() + ") that doesn't know the " + noun + ": " + decimal(instanceID));
    return nullptr;
}

BreakpointInstance* ModuleRequest::findBreakpoint(unsigned int breakpointID) {
    BreakpointInstance* breakpoint = nullptr;
    if (!ok()) return nullptr;
    if (m_module->getBreakpointInstance(breakpoint, breakpointID) && breakpoint) return breakpoint;
    refuse(AnswerCode::UnknownElement,
           opening() + ") that doesn't know the BreakpointInstance: " + decimal(breakpointID));
    return nullptr;
}

}}}  // namespace NURA::Common::Debugger
