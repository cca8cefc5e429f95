// The client's control of breakpoints (SetBreakpoint, SetBreakpointCondition,
// SetBreakpointClient, SetBreakpointObjectInstance), of a held host thread
// (MakeStep, Continue), and its reading of histories and choice of watches.
#include "common/debugger/notices.h"
#include "common/debugger/objecthandlers.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/debugger/variables.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/platform/time.h>
#include <nura/common/threading/spinlock.h>

#include <memory>
#include <utility>
#include <vector>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

// Builds "Client (name, user" with no closing parenthesis; every caller appends the ")" itself,
// usually followed by more text, e.g. clientText(c) + ") tried to ...".
BasicString<char> clientText(const ClientInfo* client) { return "Client (" + client->name + ", " + client->user; }

// The result of the common checks: the module, or a code with its text.
struct ModuleCheck {
    // Stays set when code is 2, so only code 0 means the module may be used; callers test the
    // code, not the pointer.
    Module* module = nullptr;
    // 0 means the module exists and this client is attached to it, 1 means unknown module, 2 means
    // another client is attached; handlers reuse the field for their own codes from 3 up.
    unsigned char code = 0;
};

// Code 1 without such a module, code 2 when another client is attached; the
// texts are `verb` + the module part of each handler.
ModuleCheck checkModule(Server* server, ClientInfo* client, unsigned int moduleID, const BasicString<char>& verb,
                        const char* nameKey, BasicString<char>& text, BasicString<char>& beginning) {
    ModuleCheck check;
    // Shared start of both failure texts, e.g. "Client (a, b) tried to setBreakpoint from ".
    const BasicString<char> prefix = clientText(client) + ") tried to " + verb + " from ";
    if (!server->getModule(check.module, moduleID)) {
        check.code = 1;
        // Reset to null whatever getModule left in it, so a code-1 result never carries a module
        // pointer.
        check.module = nullptr;
        text = prefix + "unknown module: " + decimal(moduleID);
        return check;
    }
    // `beginning` is filled only when the module exists and ends without ")", so each handler
    // closes it, e.g. "... module (id: M, version: 3" + ") that doesn't know the
    // BreakpointInstance: 7".
    beginning = prefix + "module (" + nameKey + ": " + check.module->getName() +
                ", version: " + decimal(check.module->getVersion());
    // Attachment is checked by pointer identity between the module's client and the requesting
    // ClientInfo.
    if (check.module->getClient() != client) {
        check.code = 2;
        text = beginning + ") that he isn't connected to";
    }
    return check;
}

}  // namespace

// ---- SetBreakpoint ----------------------------------------------------------------

SetBreakpointMsgHandler::SetBreakpointMsgHandler(Server* server)
    : ServerMsgHandler(MessageIDs::SetBreakpoint, server) {}

// Reads moduleID, breakpointID and the wanted break flag, then answers with a code: 0 means
// changed, 1 or 2 come from checkModule, 3 means unknown breakpoint, 4 means the flag already had
// that value.
bool SetBreakpointMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, breakpointID = 0;
    bool value = false;
    // A truncated message returns false before the server lock is taken and without sending an
    // answer.
    if (!reader.read(moduleID) || !reader.read(breakpointID) || !reader.read(value)) return false;
    // The server mutex stays held to the end, across the client lookup, the module check, the flag
    // change and the answer.
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    // A client that is no longer registered gets no answer; the handler returns false.
    if (!client) return false;
    BasicString<char> text, beginning;
    ModuleCheck check = checkModule(m_server, client, moduleID, "setBreakpoint", "id", text, beginning);
    BreakpointInstance* breakpoint = nullptr;
    if (check.code == 0) {
        if (!check.module->getBreakpointInstance(breakpoint, breakpointID) || !breakpoint) {
            check.code = 3;
            text = beginning + ") that doesn't know the BreakpointInstance: " + decimal(breakpointID);
        } else if (breakpoint->getClientBreakFlag() == value) {
            check.code = 4;
            text = beginning + ") in BreakpointInstance (" + decimal(breakpointID) +
                   ") with the same value: " + (value ? "1" : "0");
        } else {
            breakpoint->setClientBreakFlag(value);
        }
    }
    // Only a nonzero code sets the error text; an answer is sent in every case that got this far,
    // code 0 included.
    if (check.code) setError(text);
    return answer(clientID, Detail::setBreakpointAnswer(m_server->getAllocator(), moduleID, breakpointID, value,
                                                        check.code, m_errorText));
}

// ---- SetBreakpointCondition ---------------------------------------------------------

SetBreakpointConditionMsgHandler::SetBreakpointConditionMsgHandler(Server* server)
    : ServerMsgHandler(MessageIDs::SetBreakpointCondition, server) {}

// Codes here are 0 for changed or cleared, 1 to 3 as in SetBreakpoint, 4 for a condition that is
// not of type bool, 5 for one that does not parse, and 6 for one that is too long.
bool SetBreakpointConditionMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, breakpointID = 0;
    if (!reader.read(moduleID) || !reader.read(breakpointID)) return false;
    Memory::MemoryStream condition("BreakpointConditionStream", 4096);
    // The condition is copied out of the message before the server lock is taken, so the lock is
    // not held while reading it.
    if (!reader.readStream(&condition)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    BasicString<char> text, beginning;
    ModuleCheck check = checkModule(m_server, client, moduleID, "setBreakpointCondition", "id", text, beginning);
    BreakpointInstance* breakpoint = nullptr;
    if (check.code == 0 && (!check.module->getBreakpointInstance(breakpoint, breakpointID) || !breakpoint)) {
        check.code = 3;
        text = beginning + ") that doesn't know the BreakpointInstance: " + decimal(breakpointID);
    }
    if (check.code == 0) {
        const std::uint64_t length = condition.getLength();
        const std::uint32_t limit = m_server->getMaxConditionBytes();
        // An empty condition removes the breakpoint's condition instead of being parsed.
        if (length == 0) {
            breakpoint->setCondition(nullptr);
        } else if (length > limit) {
            // A condition is parsed and walked at every passage: its size stays
            // bounded. The previous condition stays.
            check.code = 6;
            text = beginning + ") with a condition of " + decimal(length) + " bytes, more than the limit of " +
                   decimal(limit) + " bytes";
        } else {
            // A condition that does not parse is answered with the parser's message;
            // the breakpoint keeps the condition it had.
            const SharedPtr<Memory::Allocator>& allocator = breakpoint->getAllocator();
            Parser::Formula::MathValue* tree = nullptr;
            BasicString<char> failure;
            try {
                // The whole condition is copied into one contiguous buffer, and the stream is
                // rewound first so the read starts at its first byte.
                std::vector<char> buffer(static_cast<std::size_t>(length));
                condition.seek(0, IO::Stream::SORIGIN_BEGIN);
                condition.read(buffer.data(), length);
                Parser::XML::XMLParser parser(allocator);
                Parser::XML::XMLNodeElements* root =
                    parser.parseBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), true);
                // An XML failure is reported with the parser's position; a null or empty parser
                // message becomes "malformed condition".
                if (!root) {
                    unsigned int line = 0, row = 0;
                    const char* message = parser.getError(line, row);
                    failure = BasicString<char>(message && *message ? message : "malformed condition") + " (line " +
                              decimal(line) + ", row " + decimal(row) + ")";
                } else {
                    // Names in the formula are resolved against the breakpoint's object type, with
                    // the breakpoint's allocator used for the tree.
                    DebuggerVariableResolver resolver(breakpoint->getObjectType(), allocator);
                    Parser::Formula::ExpressionBase::ErrorMsg error;
                    tree = Parser::Formula::Expression::parse(root, &resolver, nullptr, allocator, error, true);
                    if (!tree)
                        failure = error.message.empty() ? BasicString<char>("condition does not parse") : error.message;
                }
            } catch (Exceptions::Exception* e) {
                failure = e->getMessage();
                delete e;
            }
            // Code 5 covers every way of getting no tree: bad XML, an expression error or a caught
            // exception.
            if (!tree) {
                check.code = 5;
                text = beginning + ") that doesn't parse: " + failure;
            } else if (tree->getDatatypeID() != Parser::Formula::Detail::datatypeIDOf<bool>()) {
                // The tree is not stored for a non-bool condition, so it is deleted here.
                delete tree;
                check.code = 4;
                text = clientText(client) +
                       ") tried to setBreakpointCondition from module (id: " + check.module->getName() +
                       ", version: " + decimal(check.module->getVersion()) + " that isnt of type bool";
                // A condition of another type is refused; the previous one stays.
            } else {
                // The parsed tree is handed to the breakpoint as its new condition.
                breakpoint->setCondition(tree);
            }
        }
    }
    if (check.code) setError(text);
    return answer(clientID, Detail::setBreakpointConditionAnswer(m_server->getAllocator(), moduleID, breakpointID,
                                                                 check.code, m_errorText));
}

// ---- SetBreakpointClient ------------------------------------------------------------

SetBreakpointClientMsgHandler::SetBreakpointClientMsgHandler(Server* server)
    : ServerMsgHandler(MessageIDs::SetBreakpointClient, server) {}

// SetBreakpointClient carries no payload, so the reader is unused.
bool SetBreakpointClientMsgHandler::handle(MessageReader&, std::uint32_t clientID) {
    reset();
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    // A client already flagged only gets an error text; the flag is set again and true returned,
    // and this handler sends no answer message.
    if (client->breakflagClient) setError(clientText(client) + ") tried to set BreakflagClient but it was already set");
    // BreakControl counts a client only when its flag goes from false to true, so repeating this
    // does not inflate the count of break-flag clients.
    m_server->setBreakflagClient(client);
    return true;
}

// ---- SetBreakpointObjectInstance --------------------------------------------------------

SetBreakpointObjectInstanceMsgHandler::SetBreakpointObjectInstanceMsgHandler(Server* server)
    : ServerMsgHandler(MessageIDs::SetBreakpointObjectInstance, server) {}

// Same pattern as SetBreakpoint, for an object instance's breakpoint flag: code 3 means unknown
// instance, 4 means same value.
bool SetBreakpointObjectInstanceMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, instanceID = 0;
    bool value = false;
    if (!reader.read(moduleID) || !reader.read(instanceID) || !reader.read(value)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    BasicString<char> text, beginning;
    ModuleCheck check = checkModule(m_server, client, moduleID, "setBreakpointObjectInstance", "name", text, beginning);
    ObjectInstance* instance = nullptr;
    if (check.code == 0) {
        if (!check.module->getObjectInstance(instance, instanceID) || !instance) {
            check.code = 3;
            text = beginning + ") that doesn't know the ObjectInstance: " + decimal(instanceID);
        } else if (instance->getObjectBreakpoint() == value) {
            check.code = 4;
            text = beginning + ") from ObjectInstance (name: " + instance->getName() + ") with same value (" +
                   (value ? "1" : "0") + ")";
        } else {
            instance->setObjectBreakpoint(value);
        }
    }
    if (check.code) setError(text);
    return answer(clientID, Detail::setBreakpointObjectInstanceAnswer(m_server->getAllocator(), moduleID, instanceID,
                                                                      value, check.code, m_errorText));
}

// ---- MakeStep and Continue ----------------------------------------------------------------

MakeStepMsgHandler::MakeStepMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::MakeStep, server) {}

// Reads whether to stay on the held instance and a breakpoint type filter; the server decides
// whether a step is possible for this client.
bool MakeStepMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    bool sameInstance = false;
    unsigned int breakpointTypeID = 0;
    if (!reader.read(sameInstance) || !reader.read(breakpointTypeID)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    // No answer message is built here; the outcome is only the return value, false also when the
    // client has gone.
    return client && m_server->makeStep(client, sameInstance, breakpointTypeID);
}

ContinueMsgHandler::ContinueMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::Continue, server) {}

// Continue carries no payload; it clears the client's break flag and step, and lets a thread held
// for this client's module go.
bool ContinueMsgHandler::handle(MessageReader&, std::uint32_t clientID) {
    reset();
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    m_server->continueClient(client);
    return true;
}

// ---- GetHistory ------------------------------------------------------------------------------

GetHistoryMsgHandler::GetHistoryMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::GetHistory, server) {}

// Checks are done inline instead of through checkModule, so the texts name the module differently,
// and code 1 to 3 mean unknown module, another client's module, unknown instance.
bool GetHistoryMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, instanceID = 0;
    if (!reader.read(moduleID) || !reader.read(instanceID)) return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    unsigned char code = 0;
    Module* module = nullptr;
    ObjectInstance* instance = nullptr;
    if (!m_server->getModule(module, moduleID)) {
        code = 1;
        module = nullptr;
        setError("Tried to get history for unknown module (moduleID: " + decimal(moduleID) + ")");
    } else if (module->getClient() != client) {
        code = 2;
        setError("Tried to get history for module (moduleName: " + module->getName() +
                 ", moduleID: " + decimal(moduleID) + ") that isn't connected to this Client");
    } else if (!module->getObjectInstance(instance, instanceID) || !instance) {
        code = 3;
        setError("Tried to get history for ObjectInstance (id: " + decimal(instanceID) +
                 ") within module (moduleName: " + module->getName() + ", moduleID: " + decimal(moduleID) +
                 ") that doesn't exist");
    }
    // Both times are sampled once under the server lock and sent in error and success answers
    // alike.
    const unsigned int gameTime = m_server->getGameTime().value;
    const unsigned int wallTime = Platform::Time::getWallTime().value;
    // An error answer carries no history (null) and is built without taking the module's lock.
    if (code != 0)
        return answer(clientID, Detail::getHistoryAnswer(m_server->getAllocator(), moduleID, instanceID, code,
                                                         m_errorText, gameTime, wallTime, nullptr));
    Detail::Payload payload;
    {
        // The module's mutex is taken inside the server lock while the history is serialized;
        // SetWatches takes them in the same order.
        Lock moduleLock(module->getMutex());
        payload = Detail::getHistoryAnswer(m_server->getAllocator(), moduleID, instanceID, code, m_errorText, gameTime,
                                           wallTime, &module->getHistory());
    }
    // The payload is sent after the module lock has been released; only the server lock is still
    // held.
    return answer(clientID, std::move(payload));
}

// ---- SetWatches --------------------------------------------------------------------------------

SetWatchesMsgHandler::SetWatchesMsgHandler(Server* server) : ServerMsgHandler(MessageIDs::SetWatches, server) {}

// Reads module, instance, variable and the wanted watch state; codes 3 to 5 mean unknown instance,
// unknown variable, or a watch that already had that state.
bool SetWatchesMsgHandler::handle(MessageReader& reader, std::uint32_t clientID) {
    reset();
    unsigned int moduleID = 0, instanceID = 0, variableID = 0;
    bool watch = false;
    if (!reader.read(moduleID) || !reader.read(instanceID) || !reader.read(variableID) || !reader.read(watch))
        return false;
    Lock lock(m_server->getServerMutex());
    ClientInfo* client = m_server->getClientInfo(clientID);
    if (!client) return false;
    BasicString<char> text, beginning;
    ModuleCheck check = checkModule(m_server, client, moduleID, "setWatch", "name", text, beginning);
    ObjectInstance* instance = nullptr;
    if (check.code == 0) {
        // The module lock covers the instance lookup, the variable check and the watch change, so
        // the instance cannot change between them.
        Lock moduleLock(check.module->getMutex());
        if (!check.module->getObjectInstance(instance, instanceID) || !instance) {
            check.code = 3;
            text = beginning + ") that doesn't know the ObjectInstance: " + decimal(instanceID);
        } else if (!instance->getVariable(variableID)) {
            check.code = 4;
            text = beginning + ") from ObjectInstance (" + decimal(instanceID) + " ) that doesn't know the variable (" +
                   decimal(variableID) + ")";
        } else if (!instance->setWatch(variableID, watch)) {
            check.code = 5;
            text = beginning + ") from ObjectInstance (name: " + instance->getName() + ") with same value (" +
                   (watch ? "1" : "0") + ")";
        }
    }
    if (check.code) setError(text);
    // As in the other handlers, the answer echoes the request fields whatever the code.
    return answer(clientID, Detail::setWatchesAnswer(m_server->getAllocator(), moduleID, instanceID, variableID, watch,
                                                     check.code, m_errorText));
}

}}}  // namespace NURA::Common::Debugger
