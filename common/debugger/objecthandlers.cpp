// ObjectTypeAck, ObjectInstanceRequest, ObjectInstanceRelease, GetVariable and
// SetVariable.
#include "common/debugger/objecthandlers.h"

#include "common/debugger/accesscontrol.h"
#include "common/debugger/history.h"
#include "common/debugger/notices.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/threading/spinlock.h>

#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

// Block size of the stream a variable's value is wrapped in.
constexpr unsigned int ValueBlockSize = 4096;

// Gives "(moduleName: <name>, moduleID: <id>)" for error texts.
BasicString<char> moduleNameID(const Module* module, unsigned int moduleID) {
    return "(moduleName: " + module->getName() + ", moduleID: " + decimal(moduleID) + ")";
}

// Leaves its parenthesis open, "Client (<name>, <user>", so every caller's text starts with ")".
BasicString<char> clientText(const ClientInfo* client) { return "Client (" + client->name + ", " + client->user; }

BasicString<char> moduleNameVersion(const Module* module) {
    return "(id: " + module->getName() + ", version: " + decimal(module->getVersion()) + ")";
}

}  // namespace

// ---- ObjectTypeAck ------------------------------------------------------------

ObjectTypeAckMsgHandler::ObjectTypeAckMsgHandler(Server* server)
    : ServerMsgHandler(MessageIDs::ObjectTypeAck, server) {}

// A truncated message or an unknown client returns false without an error text. Locks go server
// mutex then module mutex, and the module mutex is held until the type is acknowledged.
bool ObjectTypeAckMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, typeID = 0;
    if (!reader.read(moduleID) || !reader.read(typeID)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    Module* module = nullptr;
    if (!m_server->getModule(module, moduleID))
        return fail("Tried to acknowledge objectType for unknown module (moduleID: " + decimal(moduleID) + ")");
    Lock moduleLock(module->getMutex());
    if (module->getClient() != client)
        return fail("Tried to acknowledge objectType for module " + moduleNameID(module, moduleID) +
                    " that isn't connected to this Client");
    ObjectType* type = nullptr;
    const BasicString<char> typeText =
        "Tried to acknowledge objectType (id: " + decimal(typeID) + ") within module " + moduleNameID(module, moduleID);
    // A table slot that exists but holds null counts as unknown.
    if (!module->typeTable().get(typeID, type) || !type) return fail(typeText + " that isn't known");
    // acknowledge reports false for a type that is already acknowledged, giving its own error
    // text.
    if (!type->acknowledge()) return fail(typeText + " that is already acknowledged");
    return true;
}

// ---- ObjectInstanceRequest ------------------------------------------------------

ObjectInstanceRequestMsgHandler::ObjectInstanceRequestMsgHandler(Server* server)
    : ServerMsgHandler(MessageIDs::ObjectInstanceRequest, server) {}

bool ObjectInstanceRequestMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, typeID = 0;
    BasicString<char> name;
    if (!reader.read(moduleID) || !reader.read(typeID) || !reader.read(name)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    Module* module = nullptr;
    if (!m_server->getModule(module, moduleID))
        return fail("Tried to register latebound ObjectInstance for unknown module (moduleID: " + decimal(moduleID) +
                    ")");
    Lock moduleLock(module->getMutex());
    if (module->getClient() != client)
        return fail("Tried to register latebound ObjectInstance for module " + moduleNameID(module, moduleID) +
                    " that isn't connected to this Client");
    ObjectType* type = nullptr;
    if (!module->typeTable().get(typeID, type) || !type)
        return fail("Tried to register latebound ObjectInstance for ObjectType (id: " + decimal(typeID) +
                    ") within module " + moduleNameID(module, moduleID) + " that doesn't exist");
    // Every client-only instance in the module is counted, not per client. The module is connected
    // to this client alone, as checked above. With a limit of 16 and 16 held the request is
    // refused; a limit of 0 refuses every request.
    const std::uint32_t limit = m_server->getMaxClientInstances();
    std::uint32_t held = 0;
    module->instanceTable().forEach([&](unsigned int, ObjectInstance* instance) {
        if (instance && instance->isClientOnly()) ++held;
    });
    if (held >= limit) {
        const BasicString<char> text = "Couldn't create ObjectInstance " + name + " in module " +
                                       moduleNameID(module, moduleID) + ": the client holds " + decimal(held) +
                                       " client-only instances there, the limit";
        // The refusal is sent to the client as well as recorded, so the client learns why no
        // instance appears.
        Detail::sendRefusal(m_server, clientID, MessageIDs::ObjectInstanceRequest, text);
        return fail(text);
    }
    // Succeeds when the type returns the new instance.
    return type->createObjectInstanceInternal(name, true) != nullptr;
}

// ---- ObjectInstanceRelease ------------------------------------------------------

ObjectInstanceReleaseMsgHandler::ObjectInstanceReleaseMsgHandler(Server* server)
    : ServerMsgHandler(MessageIDs::ObjectInstanceRelease, server) {}

bool ObjectInstanceReleaseMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, instanceID = 0;
    if (!reader.read(moduleID) || !reader.read(instanceID)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    Module* module = nullptr;
    if (!m_server->getModule(module, moduleID))
        return fail("Tried to release objectInstance for unknown module (moduleID: " + decimal(moduleID) + ")");
    Lock moduleLock(module->getMutex());
    if (module->getClient() != client)
        return fail("Tried to release objectInstance for module " + moduleNameID(module, moduleID) +
                    " that isn't connected to this Client");
    ObjectInstance* instance = nullptr;
    if (!module->instanceTable().get(instanceID, instance) || !instance)
        return fail("Tried to release objectInstance (id: " + decimal(instanceID) + ") within module " +
                    moduleNameID(module, moduleID) + " that doesn't exist");
    // Instances the host registered cannot be released by a client; this answers false without an
    // error text.
    if (!instance->isClientOnly()) return false;
    return instance->getType()->destroyClientOnlyObjectInstance(instanceID);
}

// ---- GetVariable --------------------------------------------------------------

GetVariableMsgHandler::GetVariableMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::GetVariable, server) {}

bool GetVariableMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, instanceID = 0, variableID = 0;
    if (!reader.read(moduleID) || !reader.read(instanceID) || !reader.read(variableID)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;

    // The code records the first check that failed: 1 unknown module, 2 not this client's module,
    // 3 unknown instance, 4 unknown or unregistered variable. An answer is sent whatever the code.
    unsigned char code = 0;
    Module* module = nullptr;
    ObjectInstance* instance = nullptr;
    VariableType* variable = nullptr;
    VariableInstance* bound = nullptr;
    if (!m_server->getModule(module, moduleID)) {
        code = 1;
        setError(clientText(client) + ") tried to getVariableData from unknown module: " + decimal(moduleID));
    }
    // Held to the end: the host cannot unregister the variable meanwhile. Without
    // a module there is nothing to hold: a stand-in made once is taken instead.
    static Platform::Mutex dummy;
    Lock moduleLock(module ? module->getMutex() : dummy);
    if (code == 0 && module->getClient() != client) {
        code = 2;
        setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                 " that he isn't connected to");
    } else if (code == 0 && (!module->getObjectInstance(instance, instanceID) || !instance)) {
        code = 3;
        setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                 " that doesn't know the bjectInstance: " + decimal(instanceID));
    } else if (code == 0 && (!(variable = instance->getType()->getVariableType(variableID)) ||
                             !(bound = instance->getVariable(variableID)))) {
        // A variable the type declares but the host never registered has no value to
        // read: it is answered like an unknown one, so the client is not left waiting.
        code = 4;
        setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                 " within ObjectInstance: " + decimal(instanceID) +
                 " that doesn't know the Variable: " + decimal(variableID));
    }

    // The value is included only with code 0; otherwise the error text from setError travels
    // instead. If the payload cannot be built the handler returns false and sends nothing.
    Detail::Payload payload = Detail::getVariableAnswer(m_server->getAllocator(), moduleID, instanceID, variableID,
                                                        code, m_errorText, code == 0 ? bound : nullptr);
    return payload && answer(clientID, std::move(payload));
}

// ---- SetVariable --------------------------------------------------------------

SetVariableMsgHandler::SetVariableMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::SetVariable, server) {}

bool SetVariableMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, instanceID = 0, variableID = 0;
    if (!reader.read(moduleID) || !reader.read(instanceID) || !reader.read(variableID)) return false;
    // Fails early when no value follows the three identifiers, before any lock is taken.
    if (reader.isFinished()) return false;  // the value must follow
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;

    // Codes 1 to 4 mean what they do for GetVariable. Code 5 covers a value that does not fit the
    // variable, a read-only variable, and a string or array sent while the host is running.
    unsigned char code = 0;
    Module* module = nullptr;
    ObjectInstance* instance = nullptr;
    VariableType* variable = nullptr;
    VariableInstance* bound = nullptr;
    if (!m_server->getModule(module, moduleID)) {
        code = 1;
        setError(clientText(client) + ") tried to getVariableData from unknown module: " + decimal(moduleID));
    }
    static Platform::Mutex dummy;
    Lock moduleLock(module ? module->getMutex() : dummy);
    if (code == 0 && module->getClient() != client) {
        code = 2;
        setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                 " that he isn't connected to");
    } else if (code == 0 && (!module->getObjectInstance(instance, instanceID) || !instance)) {
        code = 3;
        setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                 " that doesn't know the ObjectInstance: " + decimal(instanceID));
    } else if (code == 0 && (!(variable = instance->getType()->getVariableType(variableID)) ||
                             !(bound = instance->getVariable(variableID)))) {
        code = 4;
        setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                 " within ObjectType: " + instance->getType()->getName() +
                 " that doesn't know the Variable: " + decimal(variableID));
    } else if (code == 0) {
        // Read-only and value type first: a write that can never succeed says so,
        // rather than invite a retry at a breakpoint. Only then the rule that a
        // string or array write, which frees and reallocates memory a running host
        // thread may be using, waits for the host to stop: such a value is only
        // checked, not stored.
        const bool stoppedOnly = variable->ownsMemory() && !module->isBreakpointHolding();
        // A read-only variable leaves this false, so it is answered as a mismatch with code 5.
        bool matches = false;
        if (!variable->isReadOnly()) {
            // The value arrives wrapped as a nested stream. It is unpacked into memory and
            // rewound, so a reader of its own parses just the value.
            Memory::MemoryStream value("stream", ValueBlockSize);
            if (reader.readStream(&value)) {
                value.seek(0, IO::Stream::SORIGIN_BEGIN);
                MessageReader valueReader(&value, true);
                // Passages of the instance read its variables under its record
                // lock alone.
                Threading::ScopedLock<Detail::RecordLock> recordLock(instance->getHistory().getLock());
                // A null address makes readValue only check the value against the variable,
                // storing nothing.
                matches = variable->readValue(valueReader, stoppedOnly ? nullptr : bound->getAddress());
            }
        }
        // Set to 5 first; only a matched value that was actually stored brings it back to 0.
        code = 5;
        if (!matches) {
            setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                     " within ObjectType: " + instance->getType()->getName() + " that doesn't match the variable");
        } else if (stoppedOnly) {
            setError(clientText(client) + ") tried to getVariableData from module " + moduleNameVersion(module) +
                     " within ObjectType: " + instance->getType()->getName() +
                     " but strings and arrays can only be changed while the host is stopped at a breakpoint");
        } else {
            code = 0;
        }
    }

    // An answer is sent for every outcome, carrying the code and any error text, so the client is
    // never left waiting.
    return answer(clientID, Detail::setVariableAnswer(m_server->getAllocator(), moduleID, instanceID, variableID, code,
                                                      m_errorText));
}

}}}  // namespace NURA::Common::Debugger
