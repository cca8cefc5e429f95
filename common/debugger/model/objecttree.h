// The object tree's shared steps: the host thread's lock of a change to the tree,
// the notices of an instance's arrival and change of owner, and the release of an
// instance's identifier. Used by ObjectGroup, ObjectType and ObjectInstance.
#pragma once

#include "common/debugger/control/breakcontrol.h"
#include "common/debugger/model/moduleaccess.h"
#include "common/debugger/protocol/notices.h"
#include "common/debugger/server/serveraccess.h"

#include <nura/common/container/containers.h>
#include <nura/common/debugger/module.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/debugger/server.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/memory/stlallocator.h>
#include <nura/common/threading/spinlock.h>

#include <utility>

namespace NURA { namespace Common { namespace Debugger { namespace Detail {

using TreeMutexLock = Threading::ScopedLock<Platform::Mutex>;

// A host thread's change of the tree: the server lock, then the module's.
struct NURA_SCOPED_CAPABILITY TreeLock {
    // The two locks are taken and given back by the members, out of the analysis' sight.
    explicit TreeLock(Module* module)
        NURA_ACQUIRE(module->getServer()->getServerMutex(), module->getMutex()) NURA_NO_THREAD_SAFETY_ANALYSIS
        : server(module->getServer()->getServerMutex()),
          own(module->getMutex()) {}
    ~TreeLock() NURA_RELEASE() NURA_NO_THREAD_SAFETY_ANALYSIS {}
    TreeMutexLock server;
    TreeMutexLock own;
};

// Sends the module's client the notice that `encode` makes from the module's
// allocator and identifier. Without a client, or without memory for the notice,
// nothing is sent.
template <typename Encode>
void notify(Module* module, Encode encode) {
    if (!ModuleAccess::getClient(*module)) return;
    try {
        ModuleAccess::sendToClient(*module, encode(module->getAllocator(), module->getModuleID()).release());
    } catch (Exceptions::Exception* e) {
        delete e;
    }
}

inline void announceInstance(Module* module, const ObjectType* type, const ObjectInstance* instance) {
    notify(module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
        return objectInstanceAnnounce(allocator, moduleID, type->getID(), instance->getName(), instance->getID(),
                                      instance->isClientOnly());
    });
}

inline void ownerChanged(Module* module, const ObjectInstance* instance, bool clientOnly) {
    notify(module, [&](const SharedPtr<Memory::Allocator>& allocator, unsigned int moduleID) {
        return objectInstanceOwnerChanged(allocator, moduleID, instance->getID(), clientOnly);
    });
}

// Takes an instance's identifier out of the module: its history goes, and a step
// request that names it ends, so a later instance given the same identifier
// inherits neither. Its callers hold both locks of the module, reached through the
// type's path up the tree, which the analysis cannot equate with `module`.
inline void releaseInstanceID(Module* module, unsigned int instanceID) NURA_NO_THREAD_SAFETY_ANALYSIS {
    ModuleAccess::removeHistory(*module, instanceID);
    ModuleAccess::instanceTable(*module).release(instanceID);
    ServerAccess::getBreakControl(*module->getServer()).forgetInstance(module, instanceID);
}

template <typename K, typename V>
Container::LookUp<K, V> makeLookUp(const SharedPtr<Memory::Allocator>& allocator) {
    return Container::LookUp<K, V>(Memory::STLAllocator<std::pair<const K, V>>(allocator));
}

}}}}  // namespace NURA::Common::Debugger::Detail
