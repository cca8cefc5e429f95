// Module: element tables, breakpoint types, attachment of one client and the
// sends to it.
#include <nura/common/debugger/module.h>

#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/model/history.h"
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/model/registrar.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debugger/clientinfo.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/io/stream.h>
#include <nura/common/threading/spinlock.h>

namespace NURA { namespace Common { namespace Debugger {

using Lock = Threading::ScopedLock<Platform::Mutex>;

Module::Module(const BasicString<char>& name, unsigned int version, unsigned int moduleID, Server* server,
               unsigned int historyLength)
    : m_name(name),
      m_version(version),
      m_moduleID(moduleID),
      m_server(server),
      m_history(nullptr),
      m_objectGroups(getAllocator()),
      m_objectTypes(getAllocator()),
      m_objectInstances(getAllocator()),
      m_breakpointTypes(getAllocator()),
      m_breakpointInstances(getAllocator()),
      m_variableTypes(getAllocator()),
      m_groupNames(Memory::STLAllocator<std::pair<const BasicString<char>, unsigned int>>(getAllocator())),
      m_topGroups(Memory::STLAllocator<ObjectGroup*>(getAllocator())),
      m_breakpointTypeNames(Memory::STLAllocator<std::pair<const BasicString<char>, unsigned int>>(getAllocator())) {
    m_history = new (getAllocator()) HistoryList(m_objectInstances, historyLength);
    try {
        m_records = new (getAllocator()) Detail::RecordPool(getAllocator());
        m_functions = Detail::newRegistrar(getAllocator());
    } catch (...) {
        delete m_records;
        delete m_history;
        throw;
    }
}

Module::~Module() {
    Lock lock(m_mutex);
    // Top-level groups own their sub-groups, types and instances; types own their
    // variables and breakpoint instances.
    for (ObjectGroup* group : m_topGroups) delete group;
    m_breakpointTypes.forEach([](unsigned int, BreakpointType* type) { delete type; });
    delete m_history;
    // Last: the instances' histories gave their records back to it.
    delete m_records;
}

void Module::attach() {
    Lock lock(m_mutex);
    m_attached = true;
}

bool Module::isAttached() const {
    Lock lock(m_mutex);
    return m_attached;
}

BreakpointType* Module::registerBreakpointType(const BasicString<char>& name) {
    Lock lock(m_mutex);
    if (m_attached || m_breakpointTypeNames.count(name)) return nullptr;
    unsigned int id = IdSlotTable<BreakpointType*>::InvalidID;
    BreakpointType* type = nullptr;
    try {
        id = m_breakpointTypes.take(nullptr);
        if (id == IdSlotTable<BreakpointType*>::InvalidID) return nullptr;
        type = new (getAllocator()) BreakpointType(name, id, this);
        m_breakpointTypeNames[name] = id;
    } catch (Exceptions::Exception* e) {
        // Out of memory: no type, and the module stays as it was.
        delete e;
        delete type;
        if (id != IdSlotTable<BreakpointType*>::InvalidID) m_breakpointTypes.release(id);
        return nullptr;
    }
    m_breakpointTypes.set(id, type);
    return type;
}

bool Module::getBreakpointType(BreakpointType*& out, const BasicString<char>& name) const {
    Lock lock(m_mutex);
    auto it = m_breakpointTypeNames.find(name);
    return it != m_breakpointTypeNames.end() && m_breakpointTypes.get(it->second, out);
}

bool Module::getBreakpointType(BreakpointType*& out, unsigned int id) const {
    Lock lock(m_mutex);
    return m_breakpointTypes.get(id, out);
}

ObjectGroup* Module::createObjectGroup(const BasicString<char>& name) {
    // Server lock first, as everywhere: an announcement goes out through it.
    Lock serverLock(m_server->getServerMutex());
    Lock lock(m_mutex);
    if (m_groupNames.count(name)) return nullptr;
    unsigned int id = NoElementID;
    ObjectGroup* group = nullptr;
    try {
        id = m_objectGroups.take(nullptr);
        if (id == NoElementID) return nullptr;
        group = new (getAllocator()) ObjectGroup(name, id, nullptr, this);
        m_topGroups.push_back(group);
        m_groupNames[name] = id;
    } catch (Exceptions::Exception* e) {
        delete e;
        if (group && !m_topGroups.empty() && m_topGroups.back() == group) m_topGroups.pop_back();
        delete group;
        if (id != NoElementID) m_objectGroups.release(id);
        return nullptr;
    }
    m_objectGroups.set(id, group);
    if (ClientInfo* client = m_client) Detail::ObjectModelAccess::announce(*group, client);
    return group;
}

void Module::removeHistory(unsigned int instanceID) { m_history->removeInstance(instanceID); }

void Module::addReleaseStaticHistoryEntry(ObjectInstance* instance, HistoryEntry* entry) {
    Lock lock(m_mutex);
    // An entry no longer in the instance's history (the instance went meanwhile)
    // has nothing left to release.
    if (!instance || !entry) return;
    Detail::InstanceHistory& history = Detail::ObjectModelAccess::getHistory(*instance);
    Threading::ScopedLock<Detail::RecordLock> recordLock(history.getLock());
    if (!history.contains(entry)) return;
    try {
        history.appendRelease(new (getAllocator()) ReleaseStaticHistoryEntry(entry), m_history->getMaximalLength());
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

bool Module::takeStopInNext() { return m_stopInNext.load(std::memory_order_relaxed) && m_stopInNext.exchange(false); }

void Module::setHoldingTopGroupID(unsigned int id) { m_holdingTopGroupID = id; }

bool Module::getObjectGroup(ObjectGroup*& out, const BasicString<char>& name) const {
    Lock lock(m_mutex);
    auto it = m_groupNames.find(name);
    return it != m_groupNames.end() && m_objectGroups.get(it->second, out);
}

bool Module::getObjectGroup(ObjectGroup*& out, unsigned int id) const {
    Lock lock(m_mutex);
    return m_objectGroups.get(id, out);
}

bool Module::getObjectType(ObjectType*& out, unsigned int id) const {
    Lock lock(m_mutex);
    return m_objectTypes.get(id, out);
}

bool Module::getObjectInstance(ObjectInstance*& out, unsigned int id) const {
    Lock lock(m_mutex);
    return m_objectInstances.get(id, out);
}

bool Module::getVariableType(VariableType*& out, unsigned int id) const {
    Lock lock(m_mutex);
    return m_variableTypes.get(id, out);
}

bool Module::getBreakpointInstance(BreakpointInstance*& out, unsigned int id) const {
    Lock lock(m_mutex);
    return m_breakpointInstances.get(id, out);
}

bool Module::isBreakpointHolding() const {
    Lock lock(m_mutex);
    return m_holdingTopGroupID != NoElementID;
}

bool Module::isBreakpointActivated() const { return isBreakpointHolding() || m_server->isBreakpointHolding(); }

void Module::stopInNextBreakpoint() { m_stopInNext = true; }

void Module::setMaximalHistoryLength(unsigned int length) {
    Lock lock(m_mutex);
    m_history->setMaximalLength(length);
}

// The length is an atomic of its own, so breakpoint passages read it without the
// module's lock.
unsigned int Module::getMaximalHistoryLength() const NURA_NO_THREAD_SAFETY_ANALYSIS {
    return m_history->getMaximalLength();
}

void Module::connectClient(ClientInfo* client) {
    Lock lock(m_mutex);
    if (m_client || !client) return;
    m_client = client;
    // The whole walk under the module's lock, so the client hears of every group,
    // type and instance exactly once and in order.
    for (ObjectGroup* group : m_topGroups) Detail::ObjectModelAccess::announce(*group, client);
}

void Module::disconnectClient() {
    Lock serverLock(m_server->getServerMutex());
    Lock lock(m_mutex);
    if (!m_client) return;
    // A host thread held in this module waits for this client alone: it goes, and
    // the client's step request here ends.
    Detail::ServerAccess::getBreakControl(*m_server).releaseHeldThread(this);
    Detail::ServerAccess::getBreakControl(*m_server).endStepIn(this);
    // Cleared first: what the walk deletes is not reported to a departing client.
    m_client = nullptr;
    for (ObjectGroup* group : m_topGroups) Detail::ObjectModelAccess::detach(*group);
}

ClientInfo* Module::getClient() const {
    Lock lock(m_mutex);
    return m_client;
}

bool Module::sendToClient(IO::Stream* payload) {
    // Server lock first: the server thread holds it while it handles a message and
    // may then take this module's lock.
    Lock serverLock(m_server->getServerMutex());
    Lock lock(m_mutex);
    ClientInfo* client = m_client;
    if (client && Detail::ServerAccess::sendMessage(*m_server, client->clientID, payload)) return true;
    delete payload;
    return false;
}

}}}  // namespace NURA::Common::Debugger
