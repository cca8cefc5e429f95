#pragma once
// Module: one debuggable subsystem of the host, registered with the server under
// a name and a version. It owns the host's object model for the debugger (object
// groups, types, instances, variable types, breakpoint types and instances) and
// the history of breakpoint passages. At most one client is attached at a time,
// and only then does the module send messages.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/debugger/idslottable.h>
#include <nura/common/debugger/objectmodel.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/memory/ownedptr.h>
#include <nura/common/platform/mutex.h>
#include <nura/common/threadsafety.h>

#include <atomic>
#include <memory>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Reflection { namespace Function {
class FunctionRegistrar;
}}  // namespace Reflection::Function
namespace Debugger {

class Server;
class ClientInfo;
namespace Detail {
class ModuleAccess;
class RecordPool;
}  // namespace Detail

class NURA_API Module : public Memory::MemoryManaged {
public:
    // Made by Server::createModule only.
    Module(const BasicString<char>& name, unsigned int version, unsigned int moduleID, Server* server,
           unsigned int historyLength);
    // Deletes every element the module owns.
    ~Module() override;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const BasicString<char>& getName() const { return m_name; }
    unsigned int getVersion() const { return m_version; }
    unsigned int getModuleID() const { return m_moduleID; }
    Server* getServer() const { return m_server; }

    // The host's declarations are complete: clients may connect from now on and no
    // further breakpoint types can be registered.
    void attach();
    bool isAttached() const;

    // A new breakpoint type; null once the module is attached or when the name is
    // taken.
    BreakpointType* registerBreakpointType(const BasicString<char>& name);
    bool getBreakpointType(BreakpointType*& out, const BasicString<char>& name) const;
    bool getBreakpointType(BreakpointType*& out, unsigned int id) const;

    // A new top-level object group, announced when a client is attached; null when
    // a top-level group of that name exists (or memory is short).
    ObjectGroup* createObjectGroup(const BasicString<char>& name);

    bool getObjectGroup(ObjectGroup*& out, const BasicString<char>& name) const;
    bool getObjectGroup(ObjectGroup*& out, unsigned int id) const;
    bool getObjectType(ObjectType*& out, unsigned int id) const;
    bool getObjectInstance(ObjectInstance*& out, unsigned int id) const;
    bool getVariableType(VariableType*& out, unsigned int id) const;
    bool getBreakpointInstance(BreakpointInstance*& out, unsigned int id) const;

    // A breakpoint of this module holds a host thread.
    bool isBreakpointHolding() const;
    // This module's breakpoint holds, or the server reports a holding breakpoint.
    bool isBreakpointActivated() const;
    void stopInNextBreakpoint();
    // 0 is taken as 1.
    void setMaximalHistoryLength(unsigned int length);
    unsigned int getMaximalHistoryLength() const;
    // Hands back a record that enterStaticBreakpoint gave out: it leaves the
    // history once it is trimmed. The host must not touch `entry` afterwards.
    void addReleaseStaticHistoryEntry(ObjectInstance* instance, HistoryEntry* entry);

    // The module's host functions that clients may call remotely by name.
    Reflection::Function::FunctionRegistrar& getFunctionRegistrar() const { return *m_functions; }

    // The lock under which the host changes the variables it registered, so that
    // clients read them whole.
    Platform::Mutex& getMutex() const NURA_RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    // A client is attached, read without a lock: a client that attaches while a
    // passage runs may not be seen by it, as if the passage had come a moment earlier.
    bool hasClient() const { return m_client.load(std::memory_order_acquire) != nullptr; }

private:
    // The server's side of the module, reached by the library's own units through
    // Detail::ModuleAccess (common/debugger/model/moduleaccess.h); hosts do not call it.
    friend class Detail::ModuleAccess;

    // The registrar as queued remote calls hold it: a call may outlive the module.
    const std::shared_ptr<Reflection::Function::FunctionRegistrar>& getSharedFunctionRegistrar() const {
        return m_functions;
    }
    // Attaches a client when none is attached (and announces the object groups).
    void connectClient(ClientInfo* client);
    // Detaches the attached client.
    void disconnectClient();
    // The attached client, null when none.
    ClientInfo* getClient() const;
    // Sends a payload to the attached client (the server's lock is taken before
    // the module's); a payload nobody takes is deleted. False when it was not sent.
    bool sendToClient(IO::Stream* payload);
    // The breakpoint types in identifier order, as a client learns them.
    template <typename F>
    void forEachBreakpointType(F f) const {
        m_breakpointTypes.forEach([&](unsigned int, BreakpointType* type) { f(type); });
    }
    unsigned int getBreakpointTypeCount() const { return m_breakpointTypes.size(); }
    // The tables of the module's elements (both locks held by the caller).
    IdSlotTable<ObjectGroup*>& groupTable() NURA_REQUIRES(m_mutex) { return m_objectGroups; }
    IdSlotTable<ObjectType*>& typeTable() NURA_REQUIRES(m_mutex) { return m_objectTypes; }
    IdSlotTable<ObjectInstance*>& instanceTable() NURA_REQUIRES(m_mutex) { return m_objectInstances; }
    IdSlotTable<VariableType*>& variableTable() NURA_REQUIRES(m_mutex) { return m_variableTypes; }
    // Drops the history entries of an instance that goes.
    void removeHistory(unsigned int instanceID) NURA_REQUIRES(m_mutex);
    HistoryList& getHistory() NURA_REQUIRES(m_mutex) { return *m_history; }
    // Where the histories of the module's instances take their records from.
    Detail::RecordPool& getRecordPool() const { return *m_records; }
    // Clears the module's stop-in-next flag; true when it was set.
    bool takeStopInNext();
    // The module's stop-in-next flag, read without a lock.
    bool isStopInNextSet() const { return m_stopInNext.load(std::memory_order_acquire); }
    // The top-level group in which a breakpoint holds (NoElementID: none).
    void setHoldingTopGroupID(unsigned int id);
    // A breakpoint table slot for a new breakpoint instance.
    IdSlotTable<BreakpointInstance*>& breakpointTable() NURA_REQUIRES(m_mutex) { return m_breakpointInstances; }

    // The server declares that its lock comes before this module's lock.
    friend class Server;

    void announceAll() NURA_REQUIRES(m_mutex);
    void detachAll() NURA_REQUIRES(m_mutex);

    BasicString<char> m_name;
    unsigned int m_version;
    unsigned int m_moduleID;
    Server* m_server;
    // Read by breakpoint passages without the module's lock; changes under it.
    std::atomic<ClientInfo*> m_client{nullptr};
    Memory::OwnedPtr<HistoryList> m_history NURA_PT_GUARDED_BY(m_mutex);
    // Has a lock of its own; made with the module, deleted after its instances.
    Memory::OwnedPtr<Detail::RecordPool> m_records;
    IdSlotTable<ObjectGroup*> m_objectGroups NURA_GUARDED_BY(m_mutex);
    IdSlotTable<ObjectType*> m_objectTypes NURA_GUARDED_BY(m_mutex);
    IdSlotTable<ObjectInstance*> m_objectInstances NURA_GUARDED_BY(m_mutex);
    // Registered under the module's lock until attach, read without it afterwards:
    // the set never changes once clients may see it.
    IdSlotTable<BreakpointType*> m_breakpointTypes;
    IdSlotTable<BreakpointInstance*> m_breakpointInstances NURA_GUARDED_BY(m_mutex);
    IdSlotTable<VariableType*> m_variableTypes NURA_GUARDED_BY(m_mutex);
    // Top-level group names and breakpoint type names to their identifiers.
    Container::LookUp<BasicString<char>, unsigned int> m_groupNames NURA_GUARDED_BY(m_mutex);
    // Top-level groups in the order they were made, the order of announcement.
    Container::Vector<ObjectGroup*> m_topGroups NURA_GUARDED_BY(m_mutex);
    Container::LookUp<BasicString<char>, unsigned int> m_breakpointTypeNames NURA_GUARDED_BY(m_mutex);
    mutable Platform::Mutex m_mutex;
    std::shared_ptr<Reflection::Function::FunctionRegistrar> m_functions;
    std::atomic<unsigned int> m_holdingTopGroupID{NoElementID};
    bool m_attached NURA_GUARDED_BY(m_mutex) = false;
    std::atomic<bool> m_stopInNext{false};
};

}  // namespace Debugger
}}  // namespace NURA::Common
