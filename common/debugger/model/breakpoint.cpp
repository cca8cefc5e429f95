// Breakpoints: their declaration by the host, the decision at each passage, the
// stop at the server's gate, and the history every passage leaves.
#include <nura/common/debugger/objectmodel.h>

#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/model/history.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/memory/stlallocator.h>
#include <nura/common/parser/formula/compiledformula.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/platform/time.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace NURA { namespace Common { namespace Debugger {

using Lock = Threading::ScopedLock<Platform::Mutex>;

// ---- declaration ----------------------------------------------------------------

BreakpointInstance::BreakpointInstance(BreakpointType* type, const BasicString<char>& name, ObjectType* owner)
    : m_type(type),
      m_name(name),
      m_owner(owner),
      m_module(owner->getGroup()->getModule()),
      m_storedVariables(Memory::STLAllocator<BasicString<char>>(getAllocator())),
      m_storedIDs(Memory::STLAllocator<unsigned int>(getAllocator())) {}

BreakpointInstance::~BreakpointInstance() {
    delete m_compiledCondition;
    delete m_condition;
}

namespace {

// A breakpoint's condition lock: passages that test the condition without the
// server lock hold it for one test, the server thread while it replaces the
// condition. A waiter spins briefly, then yields.
class ConditionLock {
public:
    explicit ConditionLock(std::atomic<bool>& taken) : m_taken(taken) {
        for (unsigned int spins = 0; m_taken.exchange(true, std::memory_order_acquire);)
            while (m_taken.load(std::memory_order_relaxed))
                if (++spins > 64) std::this_thread::yield();
    }
    ~ConditionLock() { m_taken.store(false, std::memory_order_release); }
    ConditionLock(const ConditionLock&) = delete;
    ConditionLock& operator=(const ConditionLock&) = delete;

private:
    std::atomic<bool>& m_taken;
};

}  // namespace

void BreakpointInstance::setCondition(Parser::Formula::MathValue* condition) {
    ConditionLock lock(m_conditionTaken);
    delete m_compiledCondition;
    m_compiledCondition = nullptr;
    delete m_condition;
    m_condition = condition;
    if (!condition) return;
    // Conditions are tested at every passage; without memory for the compiled
    // form the tree still gives the same answer, only slower.
    try {
        m_compiledCondition = new (condition->getAllocator()) Parser::Formula::CompiledFormula(condition);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

bool BreakpointInstance::hasCondition() const {
    // Conditions change on the server thread under the server lock.
    Lock lock(m_module->getServer()->getServerMutex());
    return m_condition != nullptr;
}

bool BreakpointInstance::conditionHolds(ObjectInstance* instance) {
    if (!m_condition) return true;
    if (m_compiledCondition) return m_compiledCondition->test(instance->getAccessor());
    bool result = false;
    m_condition->evaluateUntyped(&result, instance->getAccessor());
    return result;
}

void BreakpointInstance::setID(unsigned int id) {
    m_id = id;
    m_displayName = m_type->getName() + "_" + m_name + "_" + Detail::decimal(id);
}

void BreakpointInstance::getStoredVariables(Container::List<BasicString<char>>& out) const {
    out.insert(out.end(), m_storedVariables.begin(), m_storedVariables.end());
}

BreakpointInstance* ObjectType::registerBreakpointInstance(const BasicString<char>& typeName,
                                                           const BasicString<char>& name,
                                                           const Container::List<BasicString<char>>* storedVariables) {
    Module* module = m_group->getModule();
    Lock serverLock(module->getServer()->getServerMutex());
    Lock lock(module->getMutex());
    BreakpointType* type = nullptr;
    if (!module->getBreakpointType(type, typeName)) return nullptr;
    for (BreakpointInstance* existing : m_breakpoints)
        if (existing->getName() == name) return nullptr;
    BreakpointInstance* breakpoint = nullptr;
    unsigned int id = NoElementID;
    IdSlotTable<BreakpointInstance*>& table = Detail::ModuleAccess::breakpointTable(*module);
    try {
        breakpoint = new (getAllocator()) BreakpointInstance(type, name, this);
        if (storedVariables) {
            for (const BasicString<char>& variable : *storedVariables) {
                auto it = m_variableNames.find(variable);
                if (it == m_variableNames.end()) {
                    delete breakpoint;
                    return nullptr;
                }
                breakpoint->m_storedVariables.push_back(variable);
                breakpoint->m_storedIDs.push_back(it->second);
            }
        }
        id = table.take(breakpoint);
        if (id == NoElementID) {
            delete breakpoint;
            return nullptr;
        }
        breakpoint->setID(id);
        m_breakpoints.push_back(breakpoint);
    } catch (Exceptions::Exception* e) {
        delete e;
        if (id != NoElementID) table.release(id);
        delete breakpoint;
        return nullptr;
    }
    return breakpoint;
}

bool ObjectType::getBreakpoint(BreakpointInstance*& out, const BasicString<char>& name) const {
    Lock lock(m_group->getModule()->getMutex());
    for (BreakpointInstance* breakpoint : m_breakpoints) {
        if (breakpoint->getName() != name) continue;
        out = breakpoint;
        return true;
    }
    return false;
}

// ---- activation tests -------------------------------------------------------------

bool BreakpointType::isBreakflagActivated() const { return m_breakFlag || m_module->isBreakpointActivated(); }

bool ObjectType::isBreakpointActivated() const {
    return m_breakpointFlag || isBreakpointHolding() || m_group->isBreakpointActivated();
}

bool ObjectGroup::isBreakpointActivated() const {
    if (m_breakpointFlag) return true;
    if (m_parent) return m_parent->isBreakpointActivated() || isBreakpointHolding();
    return isBreakpointHolding() || m_module->isBreakpointActivated();
}

// ---- instance side ------------------------------------------------------------------

void ObjectInstance::stopInNextBreakpoint() {
    Lock lock(m_type->getGroup()->getModule()->getServer()->getServerMutex());
    m_stopInNextBreakpoint = true;
}

Platform::Mutex& ObjectInstance::getBreakAreaMutex() const {
    return m_type->getGroup()->getModule()->getServer()->getBreakAreaMutex();
}

void ObjectInstance::enterBreakArea() { getBreakAreaMutex().lock(); }

void ObjectInstance::leaveBreakArea() { getBreakAreaMutex().unlock(); }

bool ObjectInstance::isWatched(unsigned int variableID) const {
    return std::find(m_watches.begin(), m_watches.end(), variableID) != m_watches.end();
}

bool ObjectInstance::setWatch(unsigned int variableID, bool watch) {
    auto it = std::find(m_watches.begin(), m_watches.end(), variableID);
    if (watch == (it != m_watches.end())) return false;
    if (watch)
        m_watches.push_back(variableID);
    else
        m_watches.erase(it);
    return true;
}

// ---- the passage ----------------------------------------------------------------------

namespace {

// A host thread that already owns the server lock or its module's lock must neither
// stop nor wait for the breakpoint lock, which a held thread keeps while it is held:
// the server thread needs both locks to serve the client that would let a held
// thread go, so either wait would never end.
bool ownsServerOrModuleLock(Server* server, Module* module) {
    return server->getServerMutex().isOwnedByCurrentThread() || module->getMutex().isOwnedByCurrentThread();
}

// Host code the server thread runs (a quick remote call, a message handler of the
// host) may pass a breakpoint that would stop: it passes, and the log says why.
void logPassedOnServerThread(const BreakpointInstance& breakpoint) {
    try {
        NURA_LOG(Debug::Error, "NURA::Common::Debugger::BreakpointInstance::enterBreakpoint",
                 "Breakpoint " + breakpoint.getName() +
                     " was passed on the server thread (a message handler or a quick remote call), where it "
                     "cannot stop");
    } catch (Exceptions::Exception* e) {
        delete e;  // the passage goes on all the same
    }
}

// The times of a passage, read before its record lock is taken, while the
// instance's history is on its way into the cache.
Detail::RecordTimes prepareRecord(const ObjectInstance& instance, Module& module) {
    Detail::ObjectModelAccess::getHistory(instance).prefetch();
    return Detail::RecordTimes{module.getServer()->getGameTime().value, Platform::Time::getWallTime().value};
}

// Records a passage of `breakpoint` by `instance` (the instance's record lock held);
// null without memory.
HistoryEntry* recordLocked(Detail::InstanceHistory& history, const BreakpointInstance& breakpoint,
                           ObjectInstance& instance, Module& module, bool pinned, Detail::RecordTimes times)
    NURA_REQUIRES(history.getLock()) {
    return history.record(breakpoint, instance, pinned, module.getMaximalHistoryLength(), times);
}

// Records a passage under the instance's record lock (the module's lock is not
// needed); null without memory. The record's bytes also go to `copy` under that
// lock: a passage of the same instance on another thread may reuse the entry as
// soon as the lock is free.
HistoryEntry* recordPassage(const BreakpointInstance& breakpoint, ObjectInstance& instance, Module& module, bool pinned,
                            IO::Stream* copy = nullptr) {
    Detail::InstanceHistory& history = Detail::ObjectModelAccess::getHistory(instance);
    const Detail::RecordTimes times = prepareRecord(instance, module);
    Threading::ScopedLock<Detail::RecordLock> lock(history.getLock());
    HistoryEntry* entry = recordLocked(history, breakpoint, instance, module, pinned, times);
    if (entry && copy) entry->writeTo(*copy);
    return entry;
}

}  // namespace

// Each flag is read on its own: a flag set before this passage began is seen, one
// set while it runs may be missed, as if it had been set a moment later.
inline bool BreakpointInstance::armedBesidesCondition(const ObjectInstance* instance, const Module* module) const {
    return instance->m_stopInNextBreakpoint.load(std::memory_order_acquire) ||
           Detail::ModuleAccess::isStopInNextSet(*module) ||
           instance->m_objectBreakpoint.load(std::memory_order_acquire);
}

// The condition reads the instance's variables as a record does, under the record
// lock; the condition lock keeps the server thread from replacing it meanwhile.
inline bool BreakpointInstance::recordUnlessConditionHolds(ObjectInstance* instance, Module* module, bool pinned,
                                                           HistoryEntry*& entry) {
    Detail::InstanceHistory& history = instance->getHistory();
    const Detail::RecordTimes times = prepareRecord(*instance, *module);
    if (!m_clientBreak.load(std::memory_order_acquire)) {
        Threading::ScopedLock<Detail::RecordLock> lock(history.getLock());
        entry = recordLocked(history, *this, *instance, *module, pinned, times);
        return true;
    }
    ConditionLock conditionLock(m_conditionTaken);
    Threading::ScopedLock<Detail::RecordLock> lock(history.getLock());
    if (m_clientBreak.load(std::memory_order_relaxed) && conditionHolds(instance)) return false;
    entry = recordLocked(history, *this, *instance, *module, pinned, times);
    return true;
}

void BreakpointInstance::enterBreakpoint(ObjectInstance* instance) {
    HistoryEntry* entry = nullptr;
    pass(instance, false, entry);
}

void BreakpointInstance::enterStaticBreakpoint(ObjectInstance* instance, HistoryEntry*& entry) {
    pass(instance, true, entry);
}

// The breakpoint lock is taken with or without waiting, depending on the locks the
// thread already owns, which the analysis cannot follow.
void BreakpointInstance::pass(ObjectInstance* instance, bool pinned,
                              HistoryEntry*& entry) NURA_NO_THREAD_SAFETY_ANALYSIS {
    entry = nullptr;
    if (!instance) return;
    Module* module = m_module;
    Server* server = module->getServer();
    // The common case: nothing could stop this passage, so it only leaves its
    // record under its instance's lock, and passages of other threads run beside
    // it. Without a client nothing stops; with one, only what the server arms can
    // (a step, a held thread, a BreakflagClient). When the client's break flag is
    // all that is set, a false condition lets the passage go the same way; one that
    // holds takes the serialised path, which decides again.
    HistoryEntry* recorded = nullptr;
    if (!armedBesidesCondition(instance, module) &&
        !(module->hasClient() && Detail::ServerAccess::getBreakControl(*server).isStopArmed()) &&
        recordUnlessConditionHolds(instance, module, pinned, recorded)) {
        if (pinned) entry = recorded;
        return;
    }
    const bool passOnly = ownsServerOrModuleLock(server, module);
    if (passOnly && Detail::BreakControl::onServerThread()) logPassedOnServerThread(*this);
    Platform::Mutex& breakpointMutex = server->getBreakpointMutex();
    if (passOnly && !breakpointMutex.tryLock()) return;
    if (!passOnly) breakpointMutex.lock();
    m_staticEntry = pinned;
    m_staticHistoryEntry = nullptr;
    if (passOnly) {
        passWithoutStopping(instance, module, server);
        entry = m_staticHistoryEntry;
    } else {
        // One host thread at a time decides and stops; the breakpoint lock comes
        // before the server lock everywhere.
        Lock serverLock(server->getServerMutex());
        // While this thread is held, the host or a client may destroy the type,
        // the instance or the module: the server keeps the type and the module
        // (and so this breakpoint) until the passage ends, and the instance is
        // not touched after the hold.
        Detail::ServerAccess::beginPassage(*server, module, m_owner);
        const unsigned int instanceID = instance->getID();
        try {
            if (decide(instance, module, server)) stop(instance, module, server);
        } catch (Exceptions::Exception* e) {
            // Without memory the passage simply goes on.
            delete e;
        }
        entry = m_staticHistoryEntry;
        if (entry) {
            // The record went with its instance if that was destroyed meanwhile.
            Lock lock(module->getMutex());
            if (!Detail::ModuleAccess::getHistory(*module).contains(instanceID, entry)) entry = nullptr;
        }
        m_staticEntry = false;
        m_staticHistoryEntry = nullptr;
        // Last: may delete this breakpoint with its type and module.
        Detail::ServerAccess::endPassage(*server);
        breakpointMutex.unlock();
        return;
    }
    m_staticEntry = false;
    m_staticHistoryEntry = nullptr;
    breakpointMutex.unlock();
}

// The caller owns the breakpoint lock (taken without waiting): the passage is
// recorded when no other thread is deciding or held, and otherwise leaves no
// record rather than wait. Steps and stop requests stay for a passage that can
// stop.
void BreakpointInstance::passWithoutStopping(ObjectInstance* instance, Module* module, Server*) {
    Lock lock(module->getMutex());
    HistoryEntry* entry = recordPassage(*this, *instance, *module, m_staticEntry);
    if (m_staticEntry) m_staticHistoryEntry = entry;
}

bool BreakpointInstance::decide(ObjectInstance* instance, Module* module, Server* server)
    NURA_REQUIRES(server->getServerMutex()) {
    if (instance->m_stopInNextBreakpoint) {
        instance->m_stopInNextBreakpoint = false;
        return true;
    }
    if (Detail::ModuleAccess::takeStopInNext(*module)) return true;
    if (m_clientBreak) {
        // Conditions read host variables, which the host changes under the
        // module's lock.
        Lock lock(module->getMutex());
        if (conditionHolds(instance)) return true;
    }
    if (instance->m_objectBreakpoint) return true;
    if (instance->m_client && instance->m_client->breakflagClient) return true;
    if (Detail::ServerAccess::getBreakControl(*server).stepAdmits(module, instance->getID(), m_type->getID()))
        return true;
    Lock lock(module->getMutex());
    HistoryEntry* entry = recordPassage(*this, *instance, *module, m_staticEntry);
    if (m_staticEntry) m_staticHistoryEntry = entry;
    return false;
}

void BreakpointInstance::stop(ObjectInstance* instance, Module* module, Server* server)
    NURA_REQUIRES(server->getServerMutex()) {
    m_holding = true;
    ObjectGroup* group = m_owner->getGroup();
    const bool marked = m_owner->m_holdingBreakpointID.load() == NoElementID;
    ObjectGroup* top = group;
    if (marked) {
        // The path from the type up to the module shows where the thread holds.
        m_owner->m_holdingBreakpointID = m_id;
        group->m_holdingTypeID = m_owner->getID();
        for (ObjectGroup* child = group; child->m_parent; child = child->m_parent) {
            child->m_parent->m_holdingGroupID = child->getID();
            top = child->m_parent;
        }
        module->getMutex().lock();
        if (ClientInfo* client = Detail::ModuleAccess::getClient(*module)) {
            bool queued = false;
            try {
                Detail::Payload hit =
                    Detail::breakpointHit(module->getAllocator(), module->getModuleID(), instance->getID());
                HistoryEntry* entry = recordPassage(*this, *instance, *module, m_staticEntry, hit.get());
                if (m_staticEntry) m_staticHistoryEntry = entry;
                queued = Detail::ServerAccess::sendMessage(*server, client->clientID, hit.get());
                if (queued) hit.release();
            } catch (Exceptions::Exception* e) {
                delete e;
            }
            if (queued) {
                Detail::ModuleAccess::setHoldingTopGroupID(*module, top->getID());
                module->getMutex().unlock();
                Detail::ServerAccess::getBreakControl(*server).holdThread(module, this, instance);
                module->getMutex().lock();
                Detail::ModuleAccess::setHoldingTopGroupID(*module, NoElementID);
            }
        }
        module->getMutex().unlock();
        for (ObjectGroup* g = group; g->m_parent; g = g->m_parent) g->m_parent->m_holdingGroupID = NoElementID;
        group->m_holdingTypeID = NoElementID;
        m_owner->m_holdingBreakpointID = NoElementID;
    }
    m_holding = false;
}

// ---- history ------------------------------------------------------------------------------

HistoryEntry::HistoryEntry(bool pinned) : m_pinned(pinned), m_kind(RecordKind) {}

HistoryEntry::HistoryEntry(unsigned int kind) : m_kind(static_cast<unsigned char>(kind)) {}

HistoryEntry::HistoryEntry(const SharedPtr<Memory::Allocator>& allocator) : m_kind(RecordKind) {
    setAllocator(allocator);
}

HistoryEntry::~HistoryEntry() {
    if (m_bytes != m_inline) getAllocator()->free(m_bytes);
}

void HistoryEntry::reset(bool pinned) {
    m_pinned = pinned;
    m_length = 0;
}

unsigned char* HistoryEntry::reserveRecord(std::size_t length, std::size_t keep) {
    if (length <= m_capacity) return m_bytes;
    if (length > 0xFFFFFFFFu) Memory::Detail::throwOutOfMemory();
    void* grown = getAllocator()->allocate(static_cast<unsigned int>(length));
    if (!grown) Memory::Detail::throwOutOfMemory();
    std::memcpy(grown, m_bytes, keep);
    if (m_bytes != m_inline) getAllocator()->free(m_bytes);
    m_bytes = static_cast<unsigned char*>(grown);
    m_capacity = static_cast<unsigned int>(length);
    return m_bytes;
}

bool HistoryEntry::writeTo(IO::Stream& target) const {
    if (m_kind != RecordKind) return false;
    if (m_length) target.write(m_bytes, m_length);
    return true;
}

ReleaseStaticHistoryEntry::~ReleaseStaticHistoryEntry() = default;

HistoryList::~HistoryList() = default;

void HistoryList::removeInstance(unsigned int instanceID) {
    ObjectInstance* instance = nullptr;
    if (!m_instances.get(instanceID, instance) || !instance) return;
    Detail::InstanceHistory& history = Detail::ObjectModelAccess::getHistory(*instance);
    Threading::ScopedLock<Detail::RecordLock> lock(history.getLock());
    history.clear();
}

bool HistoryList::contains(unsigned int instanceID, const HistoryEntry* entry) const {
    ObjectInstance* instance = nullptr;
    if (!m_instances.get(instanceID, instance) || !instance) return false;
    Detail::InstanceHistory& history = Detail::ObjectModelAccess::getHistory(*instance);
    Threading::ScopedLock<Detail::RecordLock> lock(history.getLock());
    return history.contains(entry);
}

void HistoryList::writeRecords(unsigned int instanceID, IO::Stream& target) const {
    ObjectInstance* instance = nullptr;
    const bool known = m_instances.get(instanceID, instance) && instance;
    Detail::writeHistoryRecords(target, known ? &Detail::ObjectModelAccess::getHistory(*instance) : nullptr);
}

}}}  // namespace NURA::Common::Debugger
