// Describe: the module's declarations by name, so a client can show and address
// types, variables, breakpoints and remote functions by name instead of number.
#include "common/debugger/describehandler.h"

#include "common/debugger/messages.h"
#include "common/debugger/modulerequest.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/functiondeclarationmanager.h>
#include <nura/common/reflection/functionregistrar.h>
#include <nura/common/reflection/reflectioninterface.h>
#include <nura/common/threading/spinlock.h>

#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageBuilder;
using Network::Message::MessageReader;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

BasicString<char> datatypeName(Reflection::Datatype::DatatypeID id) {
    const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    const Reflection::Datatype::DatatypeBase* type = types ? types->getDatatype(id) : nullptr;
    return type ? type->getName() : BasicString<char>("void");
}

// Every bound function of a registrar: scope, name, return type, argument types.
void collectFunctions(const Reflection::Function::FunctionRegistrar& registrar, const char* scope,
                      Container::Vector<std::pair<const char*, Reflection::Function::FunctionID>>& out) {
    const SharedPtr<Reflection::Function::FunctionDeclarationManager>& declarations =
        registrar.getFunctionDeclarations();
    if (!declarations) return;
    for (Reflection::Function::FunctionIterator it = declarations->getFunctionIterator(); !it.reachedEnd();
         it.getNext()) {
        if (registrar.isRegistered(it.getFunctionID())) out.push_back({scope, it.getFunctionID()});
    }
}

void writeFunctions(MessageBuilder& builder, const Reflection::Function::FunctionRegistrar& registrar,
                    const Container::Vector<std::pair<const char*, Reflection::Function::FunctionID>>& functions) {
    for (const auto& function : functions) {
        builder.write(BasicString<char>(function.first));
        builder.write(registrar.getFunctionName(function.second));
        builder.write(datatypeName(registrar.getReturnValueType(function.second)));
        Reflection::Function::Signature arguments;
        registrar.getArgumentSignature(arguments, function.second);
        builder.write(static_cast<unsigned int>(arguments.size()));
        for (const auto& argument : arguments) builder.write(datatypeName(argument));
    }
}

}  // namespace

DescribeMsgHandler::DescribeMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::Describe, server) {}

bool DescribeMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0;
    if (!reader.read(moduleID)) return false;
    Lock lock(m_server->getServerMutex());
    // Only an identified client learns the names; the checks of the module follow.
    const ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client || !client->identified) {
        Detail::Payload payload = Detail::newMessage(m_server->getAllocator(), MessageIDs::DescribeAnswer);
        MessageBuilder builder(payload.get(), true);
        builder.write(moduleID);
        writeOutcome(builder, AnswerCode::NotIdentified,
                     "Unidentified client tried to describe module (moduleID: " + decimal(moduleID) + ")");
        answer(clientID, std::move(payload));
        return false;
    }
    ModuleRequest request(*m_server, clientID, moduleID, ModuleWording::clientForModule("describe"));
    Detail::Payload payload = Detail::newMessage(m_server->getAllocator(), MessageIDs::DescribeAnswer);
    MessageBuilder builder(payload.get(), true);
    builder.write(moduleID);
    writeOutcome(builder, request.code(), request.text());
    if (!request.ok()) {
        answer(clientID, std::move(payload), request);
        return false;
    }
    Module* module = request.module();
    module->getMutex().assertHeld();
    Container::Vector<ObjectType*> types;
    module->typeTable().forEach([&](unsigned int, ObjectType* type) {
        if (type) types.push_back(type);
    });
    builder.write(static_cast<unsigned int>(types.size()));
    for (ObjectType* type : types) {
        builder.write(type->getID());
        builder.write(type->getName());
        Container::Vector<VariableType*> variables;
        type->getVariableTypes(variables);
        builder.write(static_cast<unsigned int>(variables.size()));
        for (const VariableType* variable : variables) {
            builder.write(variable->getID());
            builder.write(variable->getName());
            builder.write(static_cast<unsigned int>(variable->getStreamType()));
            builder.write(variable->isReadOnly());
        }
        Container::Vector<BreakpointInstance*> breakpoints;
        module->breakpointTable().forEach([&](unsigned int, BreakpointInstance* breakpoint) {
            if (breakpoint && breakpoint->getObjectType() == type) breakpoints.push_back(breakpoint);
        });
        builder.write(static_cast<unsigned int>(breakpoints.size()));
        for (const BreakpointInstance* breakpoint : breakpoints) {
            builder.write(breakpoint->getID());
            builder.write(breakpoint->getName());
            builder.write(breakpoint->getType()->getID());
            const Container::Vector<unsigned int>& stored = breakpoint->getStoredVariableIDs();
            builder.write(static_cast<unsigned int>(stored.size()));
            for (unsigned int id : stored) builder.write(id);
        }
    }
    // Remote calls resolve the server's functions before the module's: listed
    // in the same order.
    Container::Vector<std::pair<const char*, Reflection::Function::FunctionID>> serverFunctions, moduleFunctions;
    collectFunctions(m_server->getFunctionRegistrar(), "server", serverFunctions);
    collectFunctions(module->getFunctionRegistrar(), "module", moduleFunctions);
    builder.write(static_cast<unsigned int>(serverFunctions.size() + moduleFunctions.size()));
    writeFunctions(builder, m_server->getFunctionRegistrar(), serverFunctions);
    writeFunctions(builder, module->getFunctionRegistrar(), moduleFunctions);
    // Last, so that a reader that stops after the functions reads what it did
    // before: the group each type belongs to, for a client that shows the tree.
    builder.write(static_cast<unsigned int>(types.size()));
    for (ObjectType* type : types) {
        builder.write(type->getID());
        builder.write(type->getGroup()->getID());
    }
    return answer(clientID, std::move(payload), request);
}

}}}  // namespace NURA::Common::Debugger
