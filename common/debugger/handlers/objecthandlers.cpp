// ObjectTypeAck, ObjectInstanceRequest, ObjectInstanceRelease, GetVariable and
// SetVariable.
#include "common/debugger/handlers/objecthandlers.h"

#include "common/debugger/access/accesscontrol.h"
#include "common/debugger/handlers/modulerequest.h"
#include "common/debugger/model/history.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/protocol/notices.h"

#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/threading/spinlock.h>
#include "common/debugger/server/clientinfo.h"

#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

// Block size of the stream a variable's value is wrapped in.
constexpr unsigned int ValueBlockSize = 4096;

BasicString<char> moduleNameID(const Module* module, unsigned int moduleID) {
    return "(moduleName: " + module->getName() + ", moduleID: " + decimal(moduleID) + ")";
}

}  // namespace

// ---- ObjectTypeAck ------------------------------------------------------------

bool ObjectTypeAckMsgHandler::serve(const Detail::Wire::ObjectTypeAck& message, std::uint32_t clientID) {
    const unsigned int moduleID = message.module, typeID = message.type;
    ModuleRequest request(*m_server, clientID, moduleID,
                          ModuleWording::forModule("Tried to acknowledge objectType for"));
    if (!request.client()) return false;
    if (!request.ok()) return fail(request.text());
    Module* module = request.module();
    module->getMutex().assertHeld();
    ObjectType* type = nullptr;
    const BasicString<char> typeText =
        "Tried to acknowledge objectType (id: " + decimal(typeID) + ") within module " + moduleNameID(module, moduleID);
    if (!Detail::ModuleAccess::typeTable(*module).get(typeID, type) || !type)
        return fail(typeText + " that isn't known");
    if (!Detail::ObjectModelAccess::acknowledge(*type)) return fail(typeText + " that is already acknowledged");
    return true;
}

// ---- ObjectInstanceRequest ------------------------------------------------------

bool ObjectInstanceRequestMsgHandler::serve(const Detail::Wire::ObjectInstanceRequest& message,
                                            std::uint32_t clientID) {
    const unsigned int moduleID = message.module, typeID = message.type;
    const BasicString<char>& name = message.name;
    ModuleRequest request(*m_server, clientID, moduleID,
                          ModuleWording::forModule("Tried to register latebound ObjectInstance for"));
    if (!request.client()) return false;
    if (!request.ok()) return fail(request.text());
    Module* module = request.module();
    module->getMutex().assertHeld();
    ObjectType* type = nullptr;
    if (!Detail::ModuleAccess::typeTable(*module).get(typeID, type) || !type)
        return fail("Tried to register latebound ObjectInstance for ObjectType (id: " + decimal(typeID) +
                    ") within module " + moduleNameID(module, moduleID) + " that doesn't exist");
    const std::uint32_t limit = m_server->getMaxClientInstances();
    std::uint32_t held = 0;
    Detail::ModuleAccess::instanceTable(*module).forEach([&](unsigned int, ObjectInstance* instance) {
        if (instance && instance->isClientOnly()) ++held;
    });
    if (held >= limit) {
        const BasicString<char> text = "Couldn't create ObjectInstance " + name + " in module " +
                                       moduleNameID(module, moduleID) + ": the client holds " + decimal(held) +
                                       " client-only instances there, the limit";
        Detail::sendRefusal(m_server, clientID, MessageIDs::ObjectInstanceRequest, text);
        return fail(text);
    }
    return Detail::ObjectModelAccess::createObjectInstanceInternal(*type, name, true) != nullptr;
}

// ---- ObjectInstanceRelease ------------------------------------------------------

bool ObjectInstanceReleaseMsgHandler::serve(const Detail::Wire::ObjectInstanceRelease& message,
                                            std::uint32_t clientID) {
    const unsigned int moduleID = message.module, instanceID = message.instance;
    ModuleRequest request(*m_server, clientID, moduleID,
                          ModuleWording::forModule("Tried to release objectInstance for"));
    if (!request.client()) return false;
    if (!request.ok()) return fail(request.text());
    Module* module = request.module();
    module->getMutex().assertHeld();
    ObjectInstance* instance = nullptr;
    if (!Detail::ModuleAccess::instanceTable(*module).get(instanceID, instance) || !instance)
        return fail("Tried to release objectInstance (id: " + decimal(instanceID) + ") within module " +
                    moduleNameID(module, moduleID) + " that doesn't exist");
    if (!instance->isClientOnly()) return false;
    return Detail::ObjectModelAccess::destroyClientOnlyObjectInstance(*instance->getType(), instanceID);
}

// ---- GetVariable and SetVariable ------------------------------------------------

namespace {

// The variable a GetVariable or SetVariable names, found in the request's module
// (whose lock it holds to the answer, so the host cannot unregister the variable
// meanwhile); null members when the request is refused. A variable the type
// declares but the host never registered has no value: it is refused like an
// unknown one, so the client is not left waiting. The texts name the instance
// with the spelling each request has always answered with.
struct VariableLookup {
    ObjectInstance* instance = nullptr;
    VariableType* variable = nullptr;
    VariableInstance* bound = nullptr;
};

VariableLookup findVariable(ModuleRequest& request, unsigned int instanceID, unsigned int variableID,
                            const char* instanceNoun, bool namesType) {
    VariableLookup found;
    found.instance = request.findInstance(instanceID, instanceNoun);
    if (!found.instance) return found;
    found.variable = found.instance->getType()->getVariableType(variableID);
    found.bound = found.variable ? found.instance->getVariable(variableID) : nullptr;
    if (!found.bound) {
        request.refuse(AnswerCode::UnknownVariable,
                       request.opening() + ") within " +
                           (namesType ? "ObjectType: " + found.instance->getType()->getName()
                                      : "ObjectInstance: " + decimal(instanceID)) +
                           " that doesn't know the Variable: " + decimal(variableID));
        found = VariableLookup();
    }
    return found;
}

}  // namespace

bool GetVariableMsgHandler::serve(const Detail::Wire::GetVariable& message, std::uint32_t clientID) {
    const unsigned int moduleID = message.module, instanceID = message.instance, variableID = message.variable;
    ModuleRequest request(*m_server, clientID, moduleID, ModuleWording::clientFromModule("getVariableData", "id"));
    if (!request.client()) return false;
    // "bjectInstance": the text clients have always been answered with.
    const VariableLookup found = findVariable(request, instanceID, variableID, "bjectInstance", false);

    Detail::Payload payload =
        Detail::getVariableAnswer(m_server->getAllocator(), moduleID, instanceID, variableID, request.code(),
                                  outcome(request.code(), request.text()), request.ok() ? found.bound : nullptr);
    if (!payload && request.ok()) {
        // The value has no wire form (a wide character outside Unicode, a count past
        // 32 bits): the client hears why rather than waiting for an answer that never comes.
        const BasicString<char> why = "the value of " + found.variable->getName() +
                                      " cannot be sent (a character outside Unicode or too many elements)";
        payload = Detail::getVariableAnswer(m_server->getAllocator(), moduleID, instanceID, variableID,
                                            AnswerCode::Unencodable, outcome(AnswerCode::Unencodable, why), nullptr);
    }
    return payload && answer(clientID, std::move(payload), request);
}

bool SetVariableMsgHandler::serve(const Detail::Wire::SetVariable& message, std::uint32_t clientID) {
    const unsigned int moduleID = message.module, instanceID = message.instance, variableID = message.variable;
    MessageReader& reader = *message.value.pending;
    ModuleRequest request(*m_server, clientID, moduleID, ModuleWording::clientFromModule("getVariableData", "id"));
    if (!request.client()) return false;
    const VariableLookup found = findVariable(request, instanceID, variableID, "ObjectInstance", true);
    if (request.ok()) {
        // Read-only and value type first: a write that can never succeed says so,
        // rather than invite a retry at a breakpoint. Only then the rule that a
        // string or array write, which frees and reallocates memory a running host
        // thread may be using, waits for the host to stop: such a value is only
        // checked, not stored.
        const bool stoppedOnly = found.variable->ownsMemory() && !request.module()->isBreakpointHolding();
        bool matches = false;
        if (!found.variable->isReadOnly()) {
            Memory::MemoryStream value("stream", ValueBlockSize);
            if (reader.readStream(&value)) {
                value.seek(0, IO::Stream::SORIGIN_BEGIN);
                MessageReader valueReader(&value, true);
                // Passages of the instance read its variables under its record
                // lock alone.
                Threading::ScopedLock<Detail::RecordLock> recordLock(
                    Detail::ObjectModelAccess::getHistory(*found.instance).getLock());
                matches = found.variable->readValue(valueReader, stoppedOnly ? nullptr : found.bound->getAddress());
            }
        }
        if (!matches || stoppedOnly)
            request.refuse(AnswerCode::ValueMismatch,
                           request.opening() + ") within ObjectType: " + found.instance->getType()->getName() +
                               (!matches ? " that doesn't match the variable"
                                         : " but strings and arrays can only be changed while the host is stopped "
                                           "at a breakpoint"));
    }

    return answer(clientID,
                  Detail::setVariableAnswer(m_server->getAllocator(), moduleID, instanceID, variableID, request.code(),
                                            outcome(request.code(), request.text())),
                  request);
}

}}}  // namespace NURA::Common::Debugger
