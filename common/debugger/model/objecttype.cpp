// Object types: their variables, instances and breakpoints as the host declares them,
// the walks that announce them to an attaching client and forget that client again,
// and the client-only instances a client asks for before the host made them.
#include <nura/common/debugger/objectmodel.h>

#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/model/history.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/model/objectmodelaccess.h"
#include "common/debugger/model/objecttree.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/debug/log.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/memory/stlallocator.h>
#include <nura/common/parser/formula/compiledformula.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/platform/time.h>
#include <nura/common/threading/spinlock.h>
#include "common/debugger/model/conditionvariables.h"
#include "common/debugger/server/clientinfo.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace NURA { namespace Common { namespace Debugger {

using Lock = Threading::ScopedLock<Platform::Mutex>;
using Detail::announceInstance;
using Detail::makeLookUp;
using Detail::notify;
using Detail::ownerChanged;
using Detail::releaseInstanceID;
using Detail::TreeLock;

#define TYPE_FUNCTION(name) "NURA::Common::Debugger::ObjectType::" name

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

bool ObjectType::acknowledge() {
    if (m_acknowledged) return false;
    m_acknowledged = true;
    return true;
}

ObjectInstance* ObjectType::createObjectInstance(const BasicString<char>& name) {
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

void ObjectType::getVariableTypes(Container::Vector<VariableType*>& out) const {
    out.clear();
    for (const auto& variable : m_variables) out.push_back(variable.second);
    std::sort(out.begin(), out.end(),
              [](const VariableType* a, const VariableType* b) { return a->getID() < b->getID(); });
}

// ---- breakpoints ----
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

bool ObjectType::isBreakpointActivated() const {
    return m_breakpointFlag || isBreakpointHolding() || m_group->isBreakpointActivated();
}

}}}  // namespace NURA::Common::Debugger
