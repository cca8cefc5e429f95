// The client's control of breakpoints (SetBreakpoint, SetBreakpointCondition,
// SetBreakpointClient, SetBreakpointObjectInstance), of a held host thread
// (MakeStep, Continue), and its reading of histories and choice of watches.
#include "common/debugger/handlers/breakpointhandlers.h"

#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/handlers/modulerequest.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/messageids.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/memorystream.h>
#include <nura/common/network/message/messagereader.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/platform/time.h>
#include <nura/common/threading/spinlock.h>
#include "common/debugger/model/conditionvariables.h"
#include "common/debugger/server/clientinfo.h"

#include <memory>
#include <utility>
#include <vector>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Network::Message::MessageReader;
using Lock = Threading::ScopedLock<Platform::Mutex>;

// ---- SetBreakpoint ----------------------------------------------------------------

bool SetBreakpointMsgHandler::serve(const Detail::Wire::SetBreakpoint& message, std::uint32_t clientID) {
    // The identifiers and the value are echoed in the answer whatever its code.
    const unsigned int moduleID = message.module, breakpointID = message.breakpoint;
    const bool value = message.on;
    ModuleRequest request(*m_server, clientID, moduleID, ModuleWording::clientFromModule("setBreakpoint", "id"));
    // Without a client record nothing is answered.
    if (!request.client()) return false;
    // When no breakpoint is found nothing changes, and the answer carries the code the request
    // already holds.
    if (BreakpointInstance* breakpoint = request.findBreakpoint(breakpointID)) {
        // Asking for the flag it already has is refused with SameValue; for example, on = 1 for a
        // breakpoint whose client break flag is set changes nothing.
        if (Detail::ObjectModelAccess::getClientBreakFlag(*breakpoint) == value)
            request.refuse(AnswerCode::SameValue, request.opening() + ") in BreakpointInstance (" +
                                                      decimal(breakpointID) +
                                                      ") with the same value: " + (value ? "1" : "0"));
        else
            Detail::ObjectModelAccess::setClientBreakFlag(*breakpoint, value);
    }
    // The answer's code and text come from the request, so a refusal by ModuleRequest itself or by
    // the same-value check both reach the client.
    return answer(clientID,
                  Detail::setBreakpointAnswer(m_server->getAllocator(), moduleID, breakpointID, value, request.code(),
                                              outcome(request.code(), request.text())),
                  request);
}

// ---- SetBreakpointCondition ---------------------------------------------------------

bool SetBreakpointConditionMsgHandler::serve(const Detail::Wire::SetBreakpointCondition& message,
                                             std::uint32_t clientID) {
    const unsigned int moduleID = message.module, breakpointID = message.breakpoint;
    ModuleRequest request(*m_server, clientID, moduleID,
                          ModuleWording::clientFromModule("setBreakpointCondition", "id"));
    if (!request.client()) return false;
    BreakpointInstance* breakpoint = request.findBreakpoint(breakpointID);
    if (breakpoint) {
        // The length counts bytes of the condition text as received.
        const std::uint64_t length = message.condition.size();
        const std::uint32_t limit = m_server->getMaxConditionBytes();
        // An empty text removes the breakpoint's condition and never reaches the length limit or
        // the parser.
        if (length == 0) {
            Detail::ObjectModelAccess::setCondition(*breakpoint, nullptr);
        } else if (length > limit) {
            // A condition is parsed and walked at every passage: its size stays
            // bounded. The previous condition stays.
            request.refuse(AnswerCode::ConditionTooLong, request.opening() + ") with a condition of " +
                                                             decimal(length) + " bytes, more than the limit of " +
                                                             decimal(limit) + " bytes");
        } else {
            // A condition that does not parse is answered with the parser's message;
            // the breakpoint keeps the condition it had.
            const SharedPtr<Memory::Allocator>& allocator = breakpoint->getAllocator();
            Parser::Formula::MathValue* tree = nullptr;
            BasicString<char> failure;
            try {
                // The text is copied into a writable buffer of its own for the XML parser; its
                // size fits an unsigned int because it is at most the limit.
                std::vector<char> buffer(message.condition.begin(), message.condition.end());
                Parser::XML::XMLParser parser(allocator);
                Parser::XML::XMLNodeElements* root =
                    parser.parseBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), true);
                if (!root) {
                    // getError fills the position; both stay 0 if it reports none.
                    unsigned int line = 0, row = 0;
                    const char* message = parser.getError(line, row);
                    // A null or empty parser message becomes "malformed condition", so the answer
                    // always names a reason followed by the position.
                    failure = BasicString<char>(message && *message ? message : "malformed condition") + " (line " +
                              decimal(line) + ", row " + decimal(row) + ")";
                } else {
                    // The resolver works from the breakpoint's object type, so the condition can
                    // name that type's variables.
                    DebuggerVariableResolver resolver(breakpoint->getObjectType(), allocator);
                    Parser::Formula::ExpressionBase::ErrorMsg error;
                    tree = Parser::Formula::Expression::parse(root, &resolver, nullptr, allocator, error, true);
                    if (!tree)
                        failure = error.message.empty() ? BasicString<char>("condition does not parse") : error.message;
                }
            } catch (Exceptions::Exception* e) {
                // Parser exceptions arrive as heap pointers; the message is kept and the exception
                // deleted, leaving tree null.
                failure = e->getMessage();
                delete e;
            }
            // Any failure to parse is refused with ConditionUnreadable; the breakpoint keeps the
            // condition it had.
            if (!tree) {
                request.refuse(AnswerCode::ConditionUnreadable, request.opening() + ") that doesn't parse: " + failure);
            } else if (tree->getDatatypeID() != Parser::Formula::Detail::datatypeIDOf<bool>()) {
                // A tree that yields something other than bool, such as a sum of two numbers, is
                // deleted here because it is never stored.
                delete tree;
                // No closing parenthesis and "isnt": the text clients have always
                // been answered with.
                request.refuse(AnswerCode::NotBoolean, request.opening() + " that isnt of type bool");
                // A condition of another type is refused; the previous one stays.
            } else {
                // The tree is handed to the breakpoint and not deleted here.
                Detail::ObjectModelAccess::setCondition(*breakpoint, tree);
            }
        }
    }
    return answer(clientID,
                  Detail::setBreakpointConditionAnswer(m_server->getAllocator(), moduleID, breakpointID, request.code(),
                                                       outcome(request.code(), request.text())),
                  request);
}

// ---- SetBreakpointClient ------------------------------------------------------------

bool SetBreakpointClientMsgHandler::serve(const Detail::Wire::SetBreakpointClient&, std::uint32_t clientID) {
    // SetBreakpointClient is never answered; an unknown client only makes the handler report
    // false.
    ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    if (!client) return false;
    // A repeat is recorded only in the error text; the flag is still passed on to break control
    // below, and the handler reports true.
    if (client->breakflagClient)
        setError(clientText(*client) + ") tried to set BreakflagClient but it was already set");
    // Setting the flag can arm stops for passages in any module that has a client.
    Detail::ServerAccess::getBreakControl(*m_server).setBreakflagClient(client);
    return true;
}

// ---- SetBreakpointObjectInstance --------------------------------------------------------

bool SetBreakpointObjectInstanceMsgHandler::serve(const Detail::Wire::SetBreakpointObjectInstance& message,
                                                  std::uint32_t clientID) {
    const unsigned int moduleID = message.module, instanceID = message.instance;
    const bool value = message.on;
    ModuleRequest request(*m_server, clientID, moduleID,
                          ModuleWording::clientFromModule("setBreakpointObjectInstance", "name"));
    if (!request.client()) return false;
    // An instance that is not found leaves everything as it was, and the answer carries the
    // request's code.
    if (ObjectInstance* instance = request.findInstance(instanceID)) {
        // Asking for the object breakpoint state the instance already has is refused with
        // SameValue.
        if (Detail::ObjectModelAccess::getObjectBreakpoint(*instance) == value)
            request.refuse(AnswerCode::SameValue, request.opening() +
                                                      ") from ObjectInstance (name: " + instance->getName() +
                                                      ") with same value (" + (value ? "1" : "0") + ")");
        else
            Detail::ObjectModelAccess::setObjectBreakpoint(*instance, value);
    }
    return answer(clientID,
                  Detail::setBreakpointObjectInstanceAnswer(m_server->getAllocator(), moduleID, instanceID, value,
                                                            request.code(), outcome(request.code(), request.text())),
                  request);
}

// ---- MakeStep and Continue ----------------------------------------------------------------

bool MakeStepMsgHandler::serve(const Detail::Wire::MakeStep& request, std::uint32_t clientID) {
    // MakeStep sends no answer from here; the result is false for an unknown client or when
    // nothing is held in a module of that client.
    ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    return client &&
           Detail::ServerAccess::getBreakControl(*m_server).makeStep(client, request.sameInstance, request.typeFilter);
}

// Continue is never answered, and it reports true whether or not a thread of the client was held.
bool ContinueMsgHandler::serve(const Detail::Wire::Continue&, std::uint32_t clientID) {
    ClientInfo* client = Detail::ServerAccess::findClient(*m_server, clientID);
    if (!client) return false;
    Detail::ServerAccess::getBreakControl(*m_server).continueClient(client);
    return true;
}

// ---- GetHistory ------------------------------------------------------------------------------

bool GetHistoryMsgHandler::serve(const Detail::Wire::GetHistory& message, std::uint32_t clientID) {
    const unsigned int moduleID = message.module, instanceID = message.instance;
    ModuleRequest request(*m_server, clientID, moduleID, ModuleWording::forModule("Tried to get history for"));
    if (!request.client()) return false;
    ObjectInstance* instance = nullptr;
    // The instance is checked only if the module request succeeded; a missing one is refused with
    // UnknownElement.
    if (request.ok() && (!request.module()->getObjectInstance(instance, instanceID) || !instance))
        request.refuse(AnswerCode::UnknownElement,
                       "Tried to get history for ObjectInstance (id: " + decimal(instanceID) +
                           ") within module (moduleName: " + request.module()->getName() +
                           ", moduleID: " + decimal(moduleID) + ") that doesn't exist");
    // The records only with a success, read under the module's lock the request holds.
    const HistoryList* records = nullptr;
    if (Module* module = request.ok() ? request.module() : nullptr) {
        // The history is read without taking the module lock here, so it is asserted at run time
        // that the request holds it.
        module->getMutex().assertHeld();
        // The records handed over are the module's whole history; the instance identifier only
        // goes along into the answer.
        records = &Detail::ModuleAccess::getHistory(*module);
    }
    Detail::Payload payload = Detail::getHistoryAnswer(
        m_server->getAllocator(), moduleID, instanceID, request.code(), outcome(request.code(), request.text()),
        m_server->getGameTime().value, Platform::Time::getWallTime().value, records);
    return answer(clientID, std::move(payload), request);
}

// ---- SetWatches --------------------------------------------------------------------------------

bool SetWatchesMsgHandler::serve(const Detail::Wire::SetWatches& message, std::uint32_t clientID) {
    const unsigned int moduleID = message.module, instanceID = message.instance, variableID = message.variable;
    const bool watch = message.watch;
    ModuleRequest request(*m_server, clientID, moduleID, ModuleWording::clientFromModule("setWatch", "name"));
    if (!request.client()) return false;
    if (ObjectInstance* instance = request.findInstance(instanceID)) {
        // A variable the instance does not know is refused with UnknownVariable before any watch
        // changes.
        if (!instance->getVariable(variableID))
            request.refuse(AnswerCode::UnknownVariable,
                           request.opening() + ") from ObjectInstance (" + decimal(instanceID) +
                               " ) that doesn't know the variable (" + decimal(variableID) + ")");
        else if (!Detail::ObjectModelAccess::setWatch(*instance, variableID, watch))
            request.refuse(AnswerCode::SameWatch, request.opening() +
                                                      ") from ObjectInstance (name: " + instance->getName() +
                                                      ") with same value (" + (watch ? "1" : "0") + ")");
    }
    // The answer echoes module, instance, variable and the requested watch value alongside the
    // request's code.
    return answer(clientID,
                  Detail::setWatchesAnswer(m_server->getAllocator(), moduleID, instanceID, variableID, watch,
                                           request.code(), outcome(request.code(), request.text())),
                  request);
}

}}}  // namespace NURA::Common::Debugger
