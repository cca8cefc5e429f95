// Object groups, types and instances: the host's building of the tree, the walks
// that announce it to an attaching client and forget that client again, and the
// client-only instances a client asks for before the host made them.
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
#include <nura/common/debugger/variables.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/threading/spinlock.h>

#include <algorithm>
#include <new>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Detail::decimal;
using Lock = Threading::ScopedLock<Platform::Mutex>;

namespace {

#define TYPE_FUNCTION(name) "NURA::Common::Debugger::ObjectType::" name

// A host thread's change of the tree: the server lock, then the module's.
struct NURA_SCOPED_CAPABILITY TreeLock {
    // The two locks are taken and given back by the members, out of the analysis' sight.
    explicit TreeLock(Module* module)
        NURA_ACQUIRE(module->getServer()->getServerMutex(), module->getMutex()) NURA_NO_THREAD_SAFETY_ANALYSIS
        : server(module->getServer()->getServerMutex()),
          own(module->getMutex()) {}
    ~TreeLock() NURA_RELEASE() NURA_NO_THREAD_SAFETY_ANALYSIS {}
    Lock server;
    Lock own;
};

// Sends the module's client the notice that `encode` makes from the module's
// allocator and identifier. Without a client, or without memory for the notice,
// nothing is sent.
template <typename Encode>
void notify(Module* module, Encode encode) {
    if (!Detail::ModuleAccess::getClient(*module)) return;
    try {
        Detail::ModuleAccess::sendToClient(*module, encode(module->getAllocator(), module->getModuleID()).release());
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

void announceInstance(Module* module, const ObjectType* type, const ObjectInstance* instance) {
    notify(module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
        return Detail::objectInstanceAnnounce(allocator, moduleID, type->getID(), instance->getName(),
                                              instance->getID(), instance->isClientOnly());
    });
}

void ownerChanged(Module* module, const ObjectInstance* instance, bool clientOnly) {
    notify(module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
        return Detail::objectInstanceOwnerChanged(allocator, moduleID, instance->getID(), clientOnly);
    });
}

// Takes an instance's identifier out of the module: its history goes, and a step
// request that names it ends, so a later instance given the same identifier
// inherits neither. Its callers hold both locks of the module, reached through the
// type's path up the tree, which the analysis cannot equate with `module`.
void releaseInstanceID(Module* module, unsigned int instanceID) NURA_NO_THREAD_SAFETY_ANALYSIS {
    Detail::ModuleAccess::removeHistory(*module, instanceID);
    Detail::ModuleAccess::instanceTable(*module).release(instanceID);
    Detail::ServerAccess::getBreakControl(*module->getServer()).forgetInstance(module, instanceID);
}

template <typename K, typename V>
Container::LookUp<K, V> makeLookUp(const SharedPtr<Memory::Allocator>& allocator) {
    return Container::LookUp<K, V>(Memory::STLAllocator<std::pair<const K, V>>(allocator));
}

}  // namespace

// ---- ObjectGroup ----------------------------------------------------------

ObjectGroup::ObjectGroup(const BasicString<char>& name, unsigned int id, ObjectGroup* parent, Module* module)
    : m_name(name),
      m_id(id),
      m_parent(parent),
      m_module(module),
      m_groups(makeLookUp<unsigned int, ObjectGroup*>(getAllocator())),
      m_groupNames(makeLookUp<BasicString<char>, unsigned int>(getAllocator())),
      m_types(makeLookUp<unsigned int, ObjectType*>(getAllocator())),
      m_typeNames(makeLookUp<BasicString<char>, unsigned int>(getAllocator())) {}

ObjectGroup::~ObjectGroup() {
    for (auto& group : m_groups) delete group.second;
    for (auto& type : m_types) delete type.second;
}

ObjectGroup* ObjectGroup::registerSubObjectGroup(const BasicString<char>& name) {
    TreeLock lock(m_module);
    if (m_groupNames.count(name)) return nullptr;
    IdSlotTable<ObjectGroup*>& table = Detail::ModuleAccess::groupTable(*m_module);
    unsigned int id = NoElementID;
    ObjectGroup* group = nullptr;
    try {
        id = table.take(nullptr);
        if (id == NoElementID) return nullptr;
        group = new (getAllocator()) ObjectGroup(name, id, this, m_module);
        m_groups[id] = group;
        m_groupNames[name] = id;
    } catch (Exceptions::Exception* e) {
        delete e;
        m_groups.erase(id);
        delete group;
        if (id != NoElementID) table.release(id);
        return nullptr;
    }
    table.set(id, group);
    if (m_client) group->announce(m_client);
    return group;
}

ObjectType* ObjectGroup::createObjectType(const BasicString<char>& name) {
    TreeLock lock(m_module);
    if (m_typeNames.count(name)) return nullptr;
    IdSlotTable<ObjectType*>& table = Detail::ModuleAccess::typeTable(*m_module);
    unsigned int id = NoElementID;
    ObjectType* type = nullptr;
    try {
        id = table.take(nullptr);
        if (id == NoElementID) return nullptr;
        type = new (getAllocator()) ObjectType(name, id, this);
        m_types[id] = type;
        m_typeNames[name] = id;
    } catch (Exceptions::Exception* e) {
        delete e;
        m_types.erase(id);
        delete type;
        if (id != NoElementID) table.release(id);
        return nullptr;
    }
    table.set(id, type);
    return type;
}

bool ObjectGroup::destroyObjectType(unsigned int typeID) {
    TreeLock lock(m_module);
    auto it = m_types.find(typeID);
    if (it == m_types.end()) return false;
    ObjectType* type = it->second;
    if (type->isAttached()) {
        Detail::ObjectModelAccess::acknowledge(*type);
        notify(m_module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
            return Detail::objectTypeRemoved(allocator, moduleID, typeID);
        });
    }
    m_types.erase(it);
    m_typeNames.erase(type->getName());
    Detail::ModuleAccess::typeTable(*m_module).release(typeID);
    // A host thread held at one of the type's breakpoints still stands on the
    // breakpoint and marks the type when it leaves: the server then deletes the
    // type, so nobody here waits for a client.
    const bool held = Detail::ServerAccess::retireType(*m_module->getServer(), type);
    Detail::ObjectModelAccess::clear(*type, held);
    if (!held) delete type;
    return true;
}

ObjectGroup* ObjectGroup::getSubGroup(unsigned int id) const {
    Lock lock(m_module->getMutex());
    auto it = m_groups.find(id);
    return it == m_groups.end() ? nullptr : it->second;
}

ObjectGroup* ObjectGroup::getSubGroup(const BasicString<char>& name) const {
    Lock lock(m_module->getMutex());
    auto it = m_groupNames.find(name);
    return it == m_groupNames.end() ? nullptr : m_groups.at(it->second);
}

bool ObjectGroup::getObjectType(ObjectType*& out, const BasicString<char>& name) const {
    Lock lock(m_module->getMutex());
    auto it = m_typeNames.find(name);
    if (it == m_typeNames.end()) return false;
    out = m_types.at(it->second);
    return true;
}

void ObjectGroup::announce(ClientInfo* client) {
    m_client = client;
    notify(m_module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
        return Detail::objectGroupAnnounce(allocator, moduleID, m_name, m_id,
                                           m_parent ? m_parent->getID() : NoElementID);
    });
    for (auto& type : m_types)
        if (type.second->isAttached()) Detail::ObjectModelAccess::announce(*type.second, client);
    for (auto& group : m_groups) group.second->announce(client);
}

void ObjectGroup::detach() {
    m_client = nullptr;
    // Every type, attached or not: client-only instances of a type the host has
    // not attached yet exist for the departing client alone as well.
    for (auto& type : m_types) Detail::ObjectModelAccess::detach(*type.second);
    for (auto& group : m_groups) group.second->detach();
}

// ---- ObjectType -------------------------------------------------------------

ObjectType::ObjectType(const BasicString<char>& name, unsigned int id, ObjectGroup* group)
    : m_name(name),
      m_id(id),
      m_group(group),
      m_breakpoints(Memory::STLAllocator<BreakpointInstance*>(getAllocator())),
      m_variables(makeLookUp<unsigned int, VariableType*>(getAllocator())),
      m_variableNames(makeLookUp<BasicString<char>, unsigned int>(getAllocator())),
      m_instances(Memory::STLAllocator<ObjectInstance*>(getAllocator())),
      m_instanceNames(makeLookUp<BasicString<char>, ObjectInstance*>(getAllocator())) {}

ObjectType::~ObjectType() {
    for (ObjectInstance* instance : m_instances) delete instance;
    for (BreakpointInstance* breakpoint : m_breakpoints) delete breakpoint;
    for (auto& variable : m_variables) delete variable.second;
}

void ObjectType::clear(bool keepBreakpoints) {
    Module* module = m_group->getModule();
    module->getMutex().assertHeld();
    for (ObjectInstance* instance : m_instances) {
        releaseInstanceID(module, instance->getID());
        delete instance;
    }
    m_instances.clear();
    m_instanceNames.clear();
    for (auto& variable : m_variables) Detail::ModuleAccess::variableTable(*module).release(variable.first);
    for (BreakpointInstance* breakpoint : m_breakpoints)
        Detail::ModuleAccess::breakpointTable(*module).release(breakpoint->getID());
    if (keepBreakpoints) return;  // the destructor deletes them
    for (auto& variable : m_variables) delete variable.second;
    m_variables.clear();
    m_variableNames.clear();
    for (BreakpointInstance* breakpoint : m_breakpoints) delete breakpoint;
    m_breakpoints.clear();
}

bool ObjectType::registerVariableType(Network::Message::ItemTag streamType, const BasicString<char>& name,
                                      bool readOnly) {
    Module* module = m_group->getModule();
    TreeLock lock(module);
    if (m_variableNames.count(name)) return false;
    IdSlotTable<VariableType*>& table = Detail::ModuleAccess::variableTable(*module);
    VariableType* variable = nullptr;
    unsigned int id = NoElementID;
    try {
        variable = VariableType::create(getAllocator(), streamType, name, readOnly);
        if (!variable) return false;
        id = table.take(variable);
        if (id == NoElementID) {
            delete variable;
            return false;
        }
        variable->m_id = id;
        m_variables[id] = variable;
        m_variableNames[name] = id;
    } catch (Exceptions::Exception* e) {
        delete e;
        m_variables.erase(id);
        delete variable;
        if (id != NoElementID) table.release(id);
        return false;
    }
    return true;
}

bool ObjectType::existsVariable(unsigned int variableID) const {
    Lock lock(m_group->getModule()->getMutex());
    return m_variables.count(variableID) != 0;
}

bool ObjectType::getVarID(unsigned int& out, const BasicString<char>& name) const {
    Lock lock(m_group->getModule()->getMutex());
    auto it = m_variableNames.find(name);
    if (it == m_variableNames.end()) return false;
    out = it->second;
    return true;
}

VariableType* ObjectType::getVariableType(unsigned int variableID) const {
    Lock lock(m_group->getModule()->getMutex());
    auto it = m_variables.find(variableID);
    return it == m_variables.end() ? nullptr : it->second;
}

void ObjectType::setUniqueID(unsigned int a, unsigned int b, unsigned int c, unsigned int d) {
    m_uniqueID[0] = a;
    m_uniqueID[1] = b;
    m_uniqueID[2] = c;
    m_uniqueID[3] = d;
}

void ObjectType::getUniqueID(unsigned int& a, unsigned int& b, unsigned int& c, unsigned int& d) const {
    a = m_uniqueID[0];
    b = m_uniqueID[1];
    c = m_uniqueID[2];
    d = m_uniqueID[3];
}

void ObjectType::attach() {
    TreeLock lock(m_group->getModule());
    m_attached = true;
    if (ClientInfo* client = m_group->getClient()) announce(client);
}

void ObjectType::announce(ClientInfo* client) {
    m_client = client;
    Module* module = m_group->getModule();
    for (ObjectInstance* instance : m_instances) {
        if (!instance->isAttached()) continue;
        instance->m_client = client;
        announceInstance(module, this, instance);
    }
}

void ObjectType::passGate() {
    m_typeGate.wait();
    m_typeGate.release(1);
}

bool ObjectType::acknowledge() {
    if (m_acknowledged) return false;
    m_acknowledged = true;
    m_typeGate.release(1);
    return true;
}

ObjectInstance* ObjectType::createObjectInstance(const BasicString<char>& name) {
    // The gate first, with no lock held: the acknowledgement that opens it arrives
    // on the server thread, which needs the server lock.
    passGate();
    TreeLock lock(m_group->getModule());
    try {
        return createObjectInstanceInternal(name, false);
    } catch (Exceptions::Exception* e) {
        delete e;
        return nullptr;
    }
}

ObjectInstance* ObjectType::createObjectInstanceInternal(const BasicString<char>& name, bool clientOnly) {
    Module* module = m_group->getModule();
    module->getMutex().assertHeld();
    auto named = m_instanceNames.find(name);
    if (named != m_instanceNames.end()) {
        ObjectInstance* instance = named->second;
        if (!clientOnly) {
            // The host takes over what the client asked for earlier (or an instance
            // it destroyed while the client watched it): the client's release or
            // departure must no longer delete it under the host's hands.
            instance->m_hostClaimed = true;
            return instance;
        }
        if (instance->m_clientRequests < 0xFF) ++instance->m_clientRequests;
        if (instance->m_clientRequests >= 2) {
            if (instance->isAttached())
                NURA_LOG(Debug::Message, TYPE_FUNCTION("createObjectInstanceInternal"),
                         "Tried to create 'clientOnly' ObjectInstance second time: " + name + " within ObjectType " +
                             m_name + " but ObjectInstance is already attached to client");
            NURA_LOG(
                Debug::Message, TYPE_FUNCTION("createObjectInstanceInternal"),
                "Tried to create 'clientOnly' ObjectInstance second time: " + name + " within ObjectType " + m_name);
        }
        return instance;
    }
    IdSlotTable<ObjectInstance*>& table = Detail::ModuleAccess::instanceTable(*module);
    ObjectInstance* instance = new (getAllocator()) ObjectInstance(name, this, clientOnly);
    unsigned int id = NoElementID;
    try {
        instance->m_history =
            Detail::InstanceHistory::create(getAllocator(), Detail::ModuleAccess::getRecordPool(*module));
        id = table.take(instance);
        if (id == NoElementID) {
            delete instance;
            return nullptr;
        }
        instance->m_id = id;
        instance->m_position = m_instances.insert(m_instances.end(), instance);
        try {
            m_instanceNames[name] = instance;
        } catch (...) {
            m_instances.erase(instance->m_position);
            throw;
        }
    } catch (Exceptions::Exception* e) {
        delete e;
        if (id != NoElementID) table.release(id);
        delete instance;
        return nullptr;
    }
    if (!clientOnly) {
        instance->m_hostClaimed = true;
        return instance;
    }
    ++instance->m_clientRequests;
    // The announcement goes to the module's client, also for a type not attached
    // yet (which has no client): the instance records who heard of it, so that the
    // host's attach tells that client of the change of owner rather than announcing
    // the instance a second time.
    instance->m_client = Detail::ModuleAccess::getClient(*module);
    announceInstance(module, this, instance);
    return instance;
}

unsigned int ObjectType::getInstanceCount() const {
    // Client-only instances come and go on the server thread.
    Lock lock(m_group->getModule()->getMutex());
    return static_cast<unsigned int>(m_instances.size());
}

ObjectInstance* ObjectType::getInstance(unsigned int instanceID) const {
    Lock lock(m_group->getModule()->getMutex());
    return findInstance(instanceID);
}

ObjectInstance* ObjectType::findInstance(unsigned int instanceID) const {
    ObjectInstance* instance = nullptr;
    if (!m_group->getModule()->getObjectInstance(instance, instanceID) || !instance || instance->m_type != this)
        return nullptr;
    return instance;
}

void ObjectType::removeInstance(ObjectInstance* instance) {
    m_instances.erase(instance->m_position);
    m_instanceNames.erase(instance->getName());
    releaseInstanceID(m_group->getModule(), instance->getID());
    delete instance;
}

bool ObjectType::destroyObjectInstance(unsigned int instanceID) {
    Module* module = m_group->getModule();
    TreeLock lock(module);
    ObjectInstance* instance = findInstance(instanceID);
    if (!instance) return false;
    if (!Detail::ModuleAccess::getClient(*module)) {
        removeInstance(instance);
        return true;
    }
    // The client may still look at it: it stays, without the host's memory, until
    // the client releases it or goes. The variables go even when the instance is
    // still the client's (the host took it over and gives it up before attaching
    // it): they point into the host's memory, which the host may free now.
    instance->m_hostClaimed = false;
    instance->dropVariables();
    Detail::ModuleAccess::removeHistory(*module, instanceID);
    if (!instance->m_clientOnly) {
        instance->m_clientOnly = true;
        instance->m_attached = false;
        if (instance->m_client) ownerChanged(module, instance, true);
    }
    return true;
}

bool ObjectType::destroyClientOnlyObjectInstance(unsigned int instanceID) {
    Module* module = m_group->getModule();
    ObjectInstance* instance = findInstance(instanceID);
    if (!instance) return false;
    if (!instance->m_clientOnly) {
        NURA_LOG(Debug::Message, TYPE_FUNCTION("destroyClientOnlyObjectInstance"),
                 "Tried to destroy ObjectInstance: " + instance->getName() + " from ObjectType: " + m_name +
                     " as client only but it is created within game");
        return false;
    }
    // The host holds this instance (it created the name the client asked for and
    // has not attached it yet): deleting it would leave the host a dangling
    // pointer.
    if (instance->m_hostClaimed) return false;
    if (instance->m_attached || instance->m_clientRequests != 0)
        notify(module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
            return Detail::objectInstanceReleased(allocator, moduleID, instanceID);
        });
    removeInstance(instance);
    return true;
}

void ObjectType::detach() {
    m_client = nullptr;
    acknowledge();
    for (BreakpointInstance* breakpoint : m_breakpoints) {
        if (!breakpoint->getClientBreakFlag()) continue;
        breakpoint->setClientBreakFlag(false);
        breakpoint->setCondition(nullptr);
    }
    Container::Vector<unsigned int> clientOnly{Memory::STLAllocator<unsigned int>(getAllocator())};
    for (ObjectInstance* instance : m_instances) {
        // Every instance, attached or not: one the client asked for keeps no
        // pointer to the departing client.
        instance->forgetClient();
        if (instance->m_clientOnly && instance->m_hostClaimed) {
            // The host took the name over: the instance is the host's now, and the
            // next client hears of it when the host attaches it.
            instance->m_clientOnly = false;
        } else if (instance->m_clientOnly) {
            try {
                clientOnly.push_back(instance->getID());
            } catch (Exceptions::Exception* e) {
                delete e;
            }
        }
    }
    for (unsigned int id : clientOnly) destroyClientOnlyObjectInstance(id);
}

// ---- ObjectInstance ----------------------------------------------------------

ObjectInstance::ObjectInstance(const BasicString<char>& name, ObjectType* type, bool clientOnly)
    : m_name(name),
      m_type(type),
      m_clientOnly(clientOnly),
      m_variables(Memory::STLAllocator<VariableSlot>(getAllocator())),
      m_watches(Memory::STLAllocator<unsigned int>(getAllocator())) {}

ObjectInstance::~ObjectInstance() {
    dropVariables();
    delete m_accessor;
    Detail::InstanceHistory::destroy(m_history);
}

Parser::Formula::VariableAccessor* ObjectInstance::getAccessor() const { return m_accessor; }

void ObjectInstance::forgetClient() {
    m_client = nullptr;
    m_watches.clear();
    m_objectBreakpoint = false;
    m_clientRequests = 0;
}

// Variables change under the instance's record lock too: passages bind and read
// them under that lock alone.
void ObjectInstance::dropVariables() {
    auto drop = [this] {
        for (auto& variable : m_variables) delete variable.second;
        m_variables.clear();
    };
    // Without a history the instance was never made whole, and no passage saw it.
    if (!m_history) return drop();
    Threading::ScopedLock<Detail::RecordLock> lock(m_history->getLock());
    m_history->forgetVariables();
    drop();
}

bool ObjectInstance::registerVariable(const BasicString<char>& name, void* address) {
    if (!address) return false;
    TreeLock lock(m_type->getGroup()->getModule());
    unsigned int id = NoElementID;
    if (!m_type->getVarID(id, name)) return false;
    try {
        VariableInstance* variable = new (getAllocator()) VariableInstance(address, m_type->getVariableType(id));
        Threading::ScopedLock<Detail::RecordLock> recordLock(m_history->getLock());
        m_history->forgetVariables();
        const auto at = m_variables.begin() + (slotOf(id) - m_variables.cbegin());
        if (at != m_variables.end() && at->first == id) {
            delete at->second;
            at->second = variable;
            return true;
        }
        try {
            m_variables.insert(at, VariableSlot(id, variable));
        } catch (...) {
            delete variable;
            throw;
        }
    } catch (Exceptions::Exception* e) {
        delete e;
        return false;
    }
    return true;
}

bool ObjectInstance::unregisterVariable(unsigned int variableID) {
    TreeLock lock(m_type->getGroup()->getModule());
    const auto at = m_variables.begin() + (slotOf(variableID) - m_variables.cbegin());
    if (at == m_variables.end() || at->first != variableID) return false;
    Threading::ScopedLock<Detail::RecordLock> recordLock(m_history->getLock());
    m_history->forgetVariables();
    delete at->second;
    m_variables.erase(at);
    return true;
}

bool ObjectInstance::getVarID(unsigned int& out, const BasicString<char>& name) const {
    return m_type->getVarID(out, name);
}

VariableInstance* ObjectInstance::getVariable(unsigned int variableID) const {
    Lock lock(m_type->getGroup()->getModule()->getMutex());
    return findVariable(variableID);
}

void ObjectInstance::attach() {
    Module* module = m_type->getGroup()->getModule();
    {
        TreeLock lock(module);
        if (m_variables.size() != m_type->getVariableCount()) return;
        if (!m_accessor) {
            m_accessor = new (std::nothrow) DebuggerVariableAccessor(this);
            if (!m_accessor) return;
        }
        m_attached = true;
        if (!m_type->getClient()) {
            // No announcement to wait for, but the instance is the host's from now on.
            m_clientOnly = false;
            return;
        }
    }
    // The gate without a lock held (see createObjectInstance).
    Detail::ObjectModelAccess::passGate(*m_type);
    TreeLock lock(module);
    // A client that knows the instance as its own hears that the host owns it; a
    // client that does not know it (it was made for a client that left) hears of
    // it as of any new instance.
    const bool known = m_clientOnly && m_client;
    m_clientOnly = false;
    if (known) {
        ownerChanged(module, this, false);
    } else if (ClientInfo* client = m_type->getClient()) {
        // A client that attached while this thread passed the gate heard of the
        // instance in the module's walk already: it hears of it once.
        if (m_client == client) return;
        m_client = client;
        announceInstance(module, m_type, this);
    }
}

void ObjectType::getVariableTypes(Container::Vector<VariableType*>& out) const {
    out.clear();
    for (const auto& variable : m_variables) out.push_back(variable.second);
    std::sort(out.begin(), out.end(),
              [](const VariableType* a, const VariableType* b) { return a->getID() < b->getID(); });
}

}}}  // namespace NURA::Common::Debugger
