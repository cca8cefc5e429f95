#pragma once
// BreakControl: how the server holds a host thread stopped at a breakpoint and
// lets it go. It owns the gate where the held thread waits, what holds it (module,
// breakpoint, instance, the client it waits for), the pending step and the
// stop-armed flag that passages read without a lock.
//
// Its state is guarded by the server lock, which it names through a reference: the
// analysis cannot equate that with the server's own lock, so every function that
// expects it held asserts it at run time and tells the analysis there.
#include <nura/common/debugger/mutexgate.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/platform/mutex.h>
#include <nura/common/threadsafety.h>

#include <atomic>

namespace NURA { namespace Common { namespace Debugger {

class BreakpointInstance;
class ClientInfo;
class Module;
class ObjectInstance;

namespace Detail {

class BreakControl : public Memory::MemoryManaged {
public:
    explicit BreakControl(Platform::Mutex& serverLock) : m_serverLock(serverLock) {}
    BreakControl(const BreakControl&) = delete;
    BreakControl& operator=(const BreakControl&) = delete;

    // The server thread marks itself: it is the gate's controller, the only
    // thread that lets a held host thread pass.
    static void enterServerThread();
    static bool onServerThread();

    MutexGate& getGate() { return m_gate; }
    bool isHolding() const { return m_holding.load(); }
    // A pending step, a held thread or a client's BreakflagClient: something that
    // may stop a passage in any module with a client. Read without a lock.
    bool isStopArmed() const { return m_stopArmed.load(std::memory_order_acquire); }

    // The functions below expect the server lock held.

    // Host thread, server lock held once: holds the thread at the gate until the
    // client lets it go; the server lock is given up meanwhile.
    void holdThread(Module* module, BreakpointInstance* breakpoint, ObjectInstance* instance);
    // Whether a pending step stops a passage of `breakpointTypeID` for
    // `instanceID` in `module`.
    bool stepAdmits(const Module* module, unsigned int instanceID, unsigned int breakpointTypeID) const;
    // Lets the held host thread go (at once on the server thread, else at its next
    // turn). `module` non-null: only a thread held in it.
    void releaseHeldThread(const Module* module = nullptr);
    // Grants a pending pass when the held thread waits at the gate (server thread).
    void tryPass();
    // The step request of the client holding a module (MakeStep); false when
    // nothing holds in a module of that client.
    bool makeStep(ClientInfo* client, bool sameInstance, unsigned int breakpointTypeID);
    // The client's Continue: drops its break flag and step request and lets its
    // held thread go.
    void continueClient(ClientInfo* client);
    // The client's SetBreakpointClient.
    void setBreakflagClient(ClientInfo* client);
    // An instance's identifier is freed: a step request or a held thread's record
    // that names it forgets it.
    void forgetInstance(const Module* module, unsigned int instanceID);
    // The module's client detaches: its step request there ends.
    void endStepIn(const Module* module);
    // A client leaves: nothing waits for it, and its step and break flag end.
    void forgetClient(const ClientInfo* client);

private:
    void clearStep() NURA_REQUIRES(m_serverLock);
    // Recomputes m_stopArmed after a change of what it sums up.
    void refreshStopArmed() NURA_REQUIRES(m_serverLock);

    Platform::Mutex& m_serverLock;
    MutexGate m_gate;
    std::atomic<bool> m_holding{false};
    // The client whose step or continue a held host thread waits for.
    ClientInfo* m_holdingClient NURA_GUARDED_BY(m_serverLock) = nullptr;
    Module* m_holdingModule NURA_GUARDED_BY(m_serverLock) = nullptr;
    BreakpointInstance* m_holdingBreakpoint NURA_GUARDED_BY(m_serverLock) = nullptr;
    // An identifier, not a pointer: the instance may go while its thread is held.
    unsigned int m_holdingInstanceID NURA_GUARDED_BY(m_serverLock) = 0xFFFFFFFFu;
    // A pass asked for while the held thread had not reached the gate yet; the
    // server thread grants it at its next turn.
    bool m_passPending NURA_GUARDED_BY(m_serverLock) = false;
    // The pending step: its client, module and filters (NoElementID: any).
    ClientInfo* m_stepClient NURA_GUARDED_BY(m_serverLock) = nullptr;
    Module* m_stepModule NURA_GUARDED_BY(m_serverLock) = nullptr;
    unsigned int m_stepInstanceFilter NURA_GUARDED_BY(m_serverLock) = 0xFFFFFFFFu;
    unsigned int m_stepTypeFilter NURA_GUARDED_BY(m_serverLock) = 0xFFFFFFFFu;
    // Clients whose BreakflagClient is set.
    unsigned int m_breakflagClients NURA_GUARDED_BY(m_serverLock) = 0;
    // Written under the server lock, read by passages without any lock.
    std::atomic<bool> m_stopArmed{false};
};

}  // namespace Detail
}}}  // namespace NURA::Common::Debugger
