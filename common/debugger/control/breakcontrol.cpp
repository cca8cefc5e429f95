// BreakControl: holding a host thread at a breakpoint, steps and continues.
#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/model/moduleaccess.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

namespace {
// True on the server thread: the gate's controller.
thread_local bool t_serverThread = false;
}  // namespace

void BreakControl::enterServerThread() { t_serverThread = true; }

bool BreakControl::onServerThread() { return t_serverThread; }

// Called with the server lock held once (by the caller's caller, out of the
// analysis' sight); gives it up while the thread waits at the gate and takes it back.
void BreakControl::holdThread(Module* module, BreakpointInstance* breakpoint,
                              ObjectInstance* instance) NURA_NO_THREAD_SAFETY_ANALYSIS {
    m_serverLock.assertHeld();
    if (m_holding.load()) return;
    clearStep();
    m_holdingModule = module;
    m_holdingBreakpoint = breakpoint;
    m_holdingInstanceID = instance->getID();
    m_holdingClient = Detail::ModuleAccess::getClient(*module);
    m_passPending = false;
    m_holding = true;
    refreshStopArmed();
    // The server thread goes on serving the client meanwhile: it needs this lock
    // for every message. Continue, MakeStep, the client's departure, detach or
    // takeover and the server's stop all let the thread through the gate.
    m_serverLock.unlock();
    m_gate.enterPublic();
    m_serverLock.lock();
    m_holding = false;
    m_passPending = false;
    m_holdingModule = nullptr;
    m_holdingBreakpoint = nullptr;
    m_holdingInstanceID = NoElementID;
    m_holdingClient = nullptr;
    refreshStopArmed();
}

void BreakControl::forgetInstance(const Module* module, unsigned int instanceID) {
    m_serverLock.assertHeld();
    if (m_stepClient && m_stepModule == module && m_stepInstanceFilter == instanceID) clearStep();
    if (m_holding.load() && m_holdingModule == module && m_holdingInstanceID == instanceID)
        m_holdingInstanceID = NoElementID;
}

void BreakControl::endStepIn(const Module* module) {
    m_serverLock.assertHeld();
    if (m_stepClient && m_stepModule == module) clearStep();
}

void BreakControl::forgetClient(const ClientInfo* client) {
    m_serverLock.assertHeld();
    if (m_holdingClient == client) m_holdingClient = nullptr;
    if (m_stepClient == client) clearStep();
    if (client->breakflagClient) --m_breakflagClients;
    refreshStopArmed();
}

void BreakControl::clearStep() {
    m_stepClient = nullptr;
    m_stepModule = nullptr;
    m_stepInstanceFilter = NoElementID;
    m_stepTypeFilter = NoElementID;
    refreshStopArmed();
}

void BreakControl::refreshStopArmed() {
    m_stopArmed.store(m_stepClient || m_holding.load() || m_breakflagClients != 0, std::memory_order_release);
}

bool BreakControl::stepAdmits(const Module* module, unsigned int instanceID, unsigned int breakpointTypeID) const {
    m_serverLock.assertHeld();
    if (!m_stepClient) return false;
    if (module != m_stepModule) return true;
    return (m_stepInstanceFilter == NoElementID || m_stepInstanceFilter == instanceID) &&
           (m_stepTypeFilter == NoElementID || m_stepTypeFilter == breakpointTypeID);
}

void BreakControl::releaseHeldThread(const Module* module) {
    m_serverLock.assertHeld();
    if (!m_holding.load() || (module && module != m_holdingModule)) return;
    m_passPending = true;
    tryPass();
}

void BreakControl::tryPass() {
    m_serverLock.assertHeld();
    // The held thread may not have reached the gate yet (it gives up the server
    // lock just before): the pass then waits for the next turn of the loop, so it
    // is never lost.
    if (!t_serverThread || !m_passPending || !m_holding.load()) return;
    if (m_gate.getWaitingCount() == 1 && m_gate.allowOnePublicPass()) m_passPending = false;
}

bool BreakControl::makeStep(ClientInfo* client, bool sameInstance, unsigned int breakpointTypeID) {
    m_serverLock.assertHeld();
    if (!m_holding.load() || !m_holdingModule || Detail::ModuleAccess::getClient(*m_holdingModule) != client)
        return false;
    if (sameInstance && m_holdingInstanceID == NoElementID) {
        // The held instance went meanwhile: no later passage is its, so there is
        // no step to wait for.
        releaseHeldThread();
        return true;
    }
    m_stepClient = client;
    m_stepModule = m_holdingModule;
    m_stepInstanceFilter = sameInstance ? m_holdingInstanceID : NoElementID;
    m_stepTypeFilter = breakpointTypeID;
    refreshStopArmed();
    releaseHeldThread();
    return true;
}

void BreakControl::setBreakflagClient(ClientInfo* client) {
    m_serverLock.assertHeld();
    if (!client->breakflagClient) ++m_breakflagClients;
    client->breakflagClient = true;
    refreshStopArmed();
}

void BreakControl::continueClient(ClientInfo* client) {
    m_serverLock.assertHeld();
    if (client->breakflagClient) --m_breakflagClients;
    client->breakflagClient = false;
    if (m_stepClient == client) clearStep();
    refreshStopArmed();
    if (m_holding.load() && m_holdingModule && Detail::ModuleAccess::getClient(*m_holdingModule) == client)
        releaseHeldThread();
}

}}}}  // namespace NURA::Common::Debugger::Detail
