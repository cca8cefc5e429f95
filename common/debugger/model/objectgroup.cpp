// Object groups: the host's building of the tree's inner nodes, their walks that
// announce them to an attaching client and forget that client again.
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
using Detail::makeLookUp;
using Detail::notify;
using Detail::TreeLock;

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
    // Names must be unique only among this group's direct subgroups, so groups with the same name
    // may exist under different parents.
    if (m_groupNames.count(name)) return nullptr;
    IdSlotTable<ObjectGroup*>& table = Detail::ModuleAccess::groupTable(*m_module);
    unsigned int id = NoElementID;
    ObjectGroup* group = nullptr;
    try {
        // The identifier is taken with an empty slot and filled by table.set only after both maps
        // hold the group, so until then the module's group table holds no pointer to a
        // half-registered group.
        id = table.take(nullptr);
        if (id == NoElementID) return nullptr;
        group = new (getAllocator()) ObjectGroup(name, id, this, m_module);
        m_groups[id] = group;
        m_groupNames[name] = id;
    } catch (Exceptions::Exception* e) {
        // The rollback works whichever step threw. Erasing an identifier that was never inserted
        // does nothing, deleting a null group does nothing, and the identifier goes back only if
        // one was taken. m_groupNames needs no undo because its insert is the last step that can
        // throw.
        delete e;
        m_groups.erase(id);
        delete group;
        if (id != NoElementID) table.release(id);
        return nullptr;
    }
    table.set(id, group);
    // A subgroup of a group the client already knows is announced at once, with its still-empty
    // content. Without a client it waits for the parent's next announce walk.
    if (m_client) group->announce(m_client);
    return group;
}

// This follows the same steps and rollback as registerSubObjectGroup. A new type is not announced
// here: it reaches the client through ObjectType::attach, or through a later announce walk once it
// is attached.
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
    // Only an attached type was announced, so only then does the removal notice go out.
    // Acknowledging first releases the type's gate, so threads waiting there can get through.
    if (type->isAttached()) {
        Detail::ObjectModelAccess::acknowledge(*type);
        notify(m_module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
            return Detail::objectTypeRemoved(allocator, moduleID, typeID);
        });
    }
    // The type leaves both maps and frees its identifier before it is retired. Lookups by
    // identifier or name stop finding it even when its deletion is deferred.
    m_types.erase(it);
    m_typeNames.erase(type->getName());
    Detail::ModuleAccess::typeTable(*m_module).release(typeID);
    // A host thread held at one of the type's breakpoints still stands on the
    // breakpoint and marks the type when it leaves: the server then deletes the
    // type, so nobody here waits for a client.
    const bool held = Detail::ServerAccess::retireType(*m_module->getServer(), type);
    // Instances are deleted and their identifiers released either way. With held set, the variable
    // types and breakpoints stay alive for the held thread; only their identifiers are released.
    Detail::ObjectModelAccess::clear(*type, held);
    if (!held) delete type;
    return true;
}

ObjectGroup* ObjectGroup::getSubGroup(unsigned int id) const {
    // Lookups take only the module's mutex, which TreeLock also holds while the tree changes.
    Lock lock(m_module->getMutex());
    auto it = m_groups.find(id);
    return it == m_groups.end() ? nullptr : it->second;
}

ObjectGroup* ObjectGroup::getSubGroup(const BasicString<char>& name) const {
    Lock lock(m_module->getMutex());
    auto it = m_groupNames.find(name);
    // m_groupNames names only identifiers that m_groups holds, because registration inserts both
    // and its rollback undoes both.
    return it == m_groupNames.end() ? nullptr : m_groups.at(it->second);
}

bool ObjectGroup::getObjectType(ObjectType*& out, const BasicString<char>& name) const {
    Lock lock(m_module->getMutex());
    auto it = m_typeNames.find(name);
    if (it == m_typeNames.end()) return false;
    // out is written only on success; on false it keeps whatever the caller passed in.
    out = m_types.at(it->second);
    return true;
}

// This is a recursive walk. The group's own notice precedes its types and subgroups, so the client
// learns each parent before its children. For example, with group A holding subgroup B, the
// notices run A, then A's attached types with their attached instances, then B. Unattached types
// are skipped here.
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
    // The client is cleared down the whole subtree, types before subgroups, in the same order as
    // the announce walk.
    m_client = nullptr;
    // Every type, attached or not: client-only instances of a type the host has
    // not attached yet exist for the departing client alone as well.
    for (auto& type : m_types) Detail::ObjectModelAccess::detach(*type.second);
    for (auto& group : m_groups) group.second->detach();
}

// ---- activation tests ----
bool ObjectGroup::isBreakpointActivated() const {
    // A set flag wins at once. Otherwise a child defers to its parent chain and then to its own
    // holding test. For example, a flagless group under a flagged parent returns true through the
    // parent, while a top-level group ends by asking the module.
    if (m_breakpointFlag) return true;
    if (m_parent) return m_parent->isBreakpointActivated() || isBreakpointHolding();
    return isBreakpointHolding() || m_module->isBreakpointActivated();
}

}}}  // namespace NURA::Common::Debugger
