// Object instances: their registered variables, watches and breaking area, and their
// announcement to the module's client.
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
using Detail::ownerChanged;
using Detail::TreeLock;

// ---- ObjectInstance ----------------------------------------------------------

ObjectInstance::ObjectInstance(const BasicString<char>& name, ObjectType* type, bool clientOnly)
    : m_name(name),
      m_type(type),
      m_clientOnly(clientOnly),
      m_variables(Memory::STLAllocator<VariableSlot>(getAllocator())),
      m_watches(Memory::STLAllocator<unsigned int>(getAllocator())) {}

ObjectInstance::~ObjectInstance() {
    dropVariables();
    Detail::InstanceHistory::destroy(m_history);
}

Parser::Formula::VariableAccessor* ObjectInstance::getAccessor() const { return m_accessor.get(); }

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
            m_accessor.reset(new (std::nothrow) DebuggerVariableAccessor(this));
            if (!m_accessor) return;
        }
        m_attached = true;
        if (!m_type->getClient()) {
            // No announcement to wait for, but the instance is the host's from now on.
            m_clientOnly = false;
            return;
        }
    }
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

// ---- breaking ----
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

}}}  // namespace NURA::Common::Debugger
