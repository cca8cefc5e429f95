/*
 * Gives the debugger's own server, handler and object-model code a static way into Module members
 * that hosts cannot call, each method forwarding to the Module member of the same name. The table,
 * history and history-removal accessors are marked as needing the caller to hold the module's
 * m_mutex, so the thread-safety analysis checks those calls. The client calls take Module's locks
 * inside, so a caller connects, sends and disconnects without holding them.
 */
#pragma once
// ModuleAccess: the library's own way into the parts of a Module that only the
// server, its handlers and the object model use (client attachment, the element
// tables, the history, the stop-in-next flag). Hosts see none of them.
#include <nura/common/debugger/module.h>

#include <memory>
#include <utility>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

class ModuleAccess {
public:
    static const std::shared_ptr<Reflection::Function::FunctionRegistrar>& getSharedFunctionRegistrar(
        const Module& module) {
        return module.getSharedFunctionRegistrar();
    }
    // A second client is ignored while one is attached; the first one hears of every top group,
    // announced under the module's lock.
    static void connectClient(Module& module, ClientInfo* client) { module.connectClient(client); }
    static void disconnectClient(Module& module) { module.disconnectClient(); }
    static ClientInfo* getClient(const Module& module) { return module.getClient(); }
    // The payload is always consumed: it is handed to the server, or deleted when no client is
    // attached or the send fails.
    static bool sendToClient(Module& module, IO::Stream* payload) { return module.sendToClient(payload); }
    template <typename F>
    static void forEachBreakpointType(const Module& module, F f) {
        module.forEachBreakpointType(std::move(f));
    }
    static unsigned int getBreakpointTypeCount(const Module& module) { return module.getBreakpointTypeCount(); }
    // These return the live tables, so the module's lock must stay held for as long as the
    // reference is used, not only for this call.
    static IdSlotTable<ObjectGroup*>& groupTable(Module& module) NURA_REQUIRES(module.m_mutex) {
        return module.groupTable();
    }
    static IdSlotTable<ObjectType*>& typeTable(Module& module) NURA_REQUIRES(module.m_mutex) {
        return module.typeTable();
    }
    static IdSlotTable<ObjectInstance*>& instanceTable(Module& module) NURA_REQUIRES(module.m_mutex) {
        return module.instanceTable();
    }
    static IdSlotTable<VariableType*>& variableTable(Module& module) NURA_REQUIRES(module.m_mutex) {
        return module.variableTable();
    }
    static IdSlotTable<BreakpointInstance*>& breakpointTable(Module& module) NURA_REQUIRES(module.m_mutex) {
        return module.breakpointTable();
    }
    // Takes the instance history's record lock inside the module lock, the same order
    // addReleaseStaticHistoryEntry uses.
    static void removeHistory(Module& module, unsigned int instanceID) NURA_REQUIRES(module.m_mutex) {
        module.removeHistory(instanceID);
    }
    static HistoryList& getHistory(Module& module) NURA_REQUIRES(module.m_mutex) { return module.getHistory(); }
    static RecordPool& getRecordPool(const Module& module) { return module.getRecordPool(); }
    // True at most once per request: a relaxed load skips the exchange when the flag is clear, and
    // the exchange clears it.
    static bool takeStopInNext(Module& module) { return module.takeStopInNext(); }
    static bool isStopInNextSet(const Module& module) { return module.isStopInNextSet(); }
    // NoElementID here means no breakpoint holds, which is what isBreakpointHolding tests.
    static void setHoldingTopGroupID(Module& module, unsigned int id) { module.setHoldingTopGroupID(id); }
};

}}}}  // namespace NURA::Common::Debugger::Detail
