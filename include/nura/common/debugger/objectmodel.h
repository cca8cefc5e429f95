#pragma once
// The elements a module holds for the debugger: object groups, types and
// instances, variable types, breakpoint types and instances, and the history of
// breakpoint passages. The module owns them and keeps each kind in an
// IdSlotTable, whose slot index is the element's identifier.
//
// Host threads build and tear down the tree; the server thread walks it when a
// client attaches or detaches and when it answers a client's request. Every
// change of the tree therefore takes the server lock and then the module's lock.
// A host thread waits only when a breakpoint holds it, at the server's gate, after
// it has given the server lock up. Creation and destruction on one module must still not
// run on two host threads at once.
//
// Variables: the server reads and writes a registered variable only while it
// holds the module's lock (client reads and writes). A client may read any
// registered variable at any time, and writes of scalars and vectors reach host
// memory at once. A string or array variable is written only while a breakpoint
// of its module holds a host thread, because the write frees and reallocates
// memory that a running host thread may be using; at other times the client's
// write is refused. Reads are not refused, so a host keeps them safe by changing
// its registered strings and arrays (and, for a clean race detector, every
// registered field) only while it holds Module::getMutex(). It never holds that
// lock across a breakpoint or another debugger call, which take the locks that
// come before it. A breakpoint passage records its instance's variables, and
// tests its condition while nothing else is armed, without the module's lock,
// under the instance's own: the host changes an instance's registered fields
// only on the thread that passes that instance's breakpoints, or at times it
// orders with those passages (as a job system that runs one job per object at a
// time does).
//
// Destroying a type, an instance or a module while a host thread is held at one
// of their breakpoints is safe: what the held thread still uses lives on until it
// has left its breakpoint.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/debugger/idslottable.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/network/message/streamids.h>
#include <nura/common/platform/mutex.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/threadsafety.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace NURA { namespace Common {
namespace IO {
class Stream;
}
namespace Memory {
class MemoryStream;
}
namespace Parser { namespace Formula {
class CompiledFormula;
class MathValue;
class VariableAccessor;
}}  // namespace Parser::Formula
namespace Network { namespace Message {
class MessageReader;
}}  // namespace Network::Message
namespace Debugger {

class Module;
class ClientInfo;
class ObjectType;
class ObjectInstance;
class VariableType;
class VariableInstance;
class BreakpointInstance;
class BreakpointType;
class HistoryEntry;
class Server;
namespace Detail {
class InstanceHistory;
class ObjectModelAccess;
class RecordPool;
}  // namespace Detail

// The identifier that names no element.
constexpr unsigned int NoElementID = 0xFFFFFFFFu;

class NURA_API ObjectGroup : public Memory::MemoryManaged {
public:
    ObjectGroup(const BasicString<char>& name, unsigned int id, ObjectGroup* parent, Module* module);
    ~ObjectGroup() override;

    // A new sub-group, announced when this group has a client; null when the name
    // is taken (or memory is short).
    ObjectGroup* registerSubObjectGroup(const BasicString<char>& name);
    // A new object type; null when the group has a type of that name. Types are
    // announced through their instances only.
    ObjectType* createObjectType(const BasicString<char>& name);
    // Removes the type with its instances, variables and breakpoints. An attached
    // type's waiters are released and its client hears ObjectTypeRemoved.
    bool destroyObjectType(unsigned int typeID);
    ObjectGroup* getSubGroup(unsigned int id) const;
    ObjectGroup* getSubGroup(const BasicString<char>& name) const;
    bool getObjectType(ObjectType*& out, const BasicString<char>& name) const;

    const BasicString<char>& getName() const { return m_name; }
    unsigned int getID() const { return m_id; }
    ObjectGroup* getParent() const { return m_parent; }
    Module* getModule() const { return m_module; }
    bool getBreakpointFlag() const { return m_breakpointFlag; }
    // The type and sub-group in which a breakpoint holds, NoElementID when none.
    unsigned int getHoldingTypeID() const { return m_holdingTypeID.load(); }
    unsigned int getHoldingGroupID() const { return m_holdingGroupID.load(); }
    // A breakpoint holds in this group, above it, or anywhere in the server: a host
    // may skip its breakpoints cheaply while this is false.
    bool isBreakpointActivated() const;
    bool isBreakpointHolding() const { return getHoldingTypeID() != NoElementID || getHoldingGroupID() != NoElementID; }
    // The client the group was announced to, null when none.
    ClientInfo* getClient() const { return m_client; }

private:
    // The library's own side, reached through Detail::ObjectModelAccess
    // (common/debugger/model/objectmodelaccess.h); hosts do not call it.
    friend class Detail::ObjectModelAccess;
    // Sends this group, its attached types' attached instances and then its
    // sub-groups to `client`.
    void announce(ClientInfo* client);
    // Forgets the client in this group and below it.
    void detach();

    friend class BreakpointInstance;
    BasicString<char> m_name;
    unsigned int m_id;
    ObjectGroup* m_parent;
    Module* m_module;
    bool m_breakpointFlag = false;
    // Sub-groups and types by identifier (owned) and by name.
    Container::LookUp<unsigned int, ObjectGroup*> m_groups;
    Container::LookUp<BasicString<char>, unsigned int> m_groupNames;
    Container::LookUp<unsigned int, ObjectType*> m_types;
    Container::LookUp<BasicString<char>, unsigned int> m_typeNames;
    std::atomic<unsigned int> m_holdingTypeID{NoElementID};
    std::atomic<unsigned int> m_holdingGroupID{NoElementID};
    ClientInfo* m_client = nullptr;
};

class NURA_API ObjectType : public Memory::MemoryManaged {
public:
    ObjectType(const BasicString<char>& name, unsigned int id, ObjectGroup* group);
    ~ObjectType() override;

    // Declares a variable that every instance registers; false when the name is
    // taken or the stream type is none of the 42 value types.
    bool registerVariableType(Network::Message::ItemTag streamType, const BasicString<char>& name, bool readOnly);
    bool existsVariable(unsigned int variableID) const;
    bool getVarID(unsigned int& out, const BasicString<char>& name) const;
    // The declared variable, null when none.
    VariableType* getVariableType(unsigned int variableID) const;
    unsigned int getVariableCount() const { return static_cast<unsigned int>(m_variables.size()); }
    // The declared variables in order of their identifiers (declaration order).
    void getVariableTypes(Container::Vector<VariableType*>& out) const;

    // Four words by which the host recognises the kind of object across runs.
    void setUniqueID(unsigned int a, unsigned int b, unsigned int c, unsigned int d);
    void getUniqueID(unsigned int& a, unsigned int& b, unsigned int& c, unsigned int& d) const;

    // The declarations are complete: attached instances are announced from now on.
    void attach();
    bool isAttached() const { return m_attached; }
    bool isAcknowledged() const { return m_acknowledged; }
    unsigned int getID() const { return m_id; }
    const BasicString<char>& getName() const { return m_name; }
    ObjectGroup* getGroup() const { return m_group; }
    ClientInfo* getClient() const { return m_client; }

    // Creates the instance; a name the client
    // requested before yields the client's instance with its identifier. A name the
    // host holds already yields that same instance, which one destruction ends.
    ObjectInstance* createObjectInstance(const BasicString<char>& name);
    // Without a client the instance goes at once; with one it stays client-only,
    // without variables, until the client releases it or detaches.
    bool destroyObjectInstance(unsigned int instanceID);
    ObjectInstance* getInstance(unsigned int instanceID) const;
    unsigned int getInstanceCount() const;

    // A breakpoint of the module's breakpoint type `typeName` at a place in the
    // host's code for instances of this type; `storedVariables` (may be null) names
    // declared variables whose values each passage records. Null for an unknown
    // breakpoint type or variable, or a name the type already uses.
    BreakpointInstance* registerBreakpointInstance(const BasicString<char>& typeName, const BasicString<char>& name,
                                                   const Container::List<BasicString<char>>* storedVariables);
    bool getBreakpoint(BreakpointInstance*& out, const BasicString<char>& name) const;
    bool isBreakpointActivated() const;
    bool isBreakpointHolding() const { return m_holdingBreakpointID.load() != NoElementID; }

private:
    // The library's own side, reached through Detail::ObjectModelAccess
    // (common/debugger/model/objectmodelaccess.h); hosts do not call it.
    friend class Detail::ObjectModelAccess;
    ObjectInstance* createObjectInstanceInternal(const BasicString<char>& name, bool clientOnly);
    bool destroyClientOnlyObjectInstance(unsigned int instanceID);
    // Sets the flag; false when it was set.
    bool acknowledge();
    void announce(ClientInfo* client);
    void detach();
    // Deletes every instance and removes the type's elements from the module's
    // tables; the type itself is deleted by its group. `keepBreakpoints`: the
    // breakpoints and variable types stay allocated until the type is deleted (a
    // held host thread still stands at one of them).
    void clear(bool keepBreakpoints);

    friend class BreakpointInstance;
    // The type's instance of that identifier, null when none (locks held).
    ObjectInstance* findInstance(unsigned int instanceID) const;
    // Takes the instance out of the type and the module and deletes it.
    void removeInstance(ObjectInstance* instance);
    BasicString<char> m_name;
    unsigned int m_id;
    ObjectGroup* m_group;
    bool m_breakpointFlag = false;
    unsigned int m_uniqueID[4] = {0, 0, 0, 0};
    bool m_acknowledged = true;
    Container::List<BreakpointInstance*> m_breakpoints;
    Container::LookUp<unsigned int, VariableType*> m_variables;
    Container::LookUp<BasicString<char>, unsigned int> m_variableNames;
    Container::List<ObjectInstance*> m_instances;
    // The instances by name, so a client's requests cost no scan of the list.
    Container::LookUp<BasicString<char>, ObjectInstance*> m_instanceNames;
    std::atomic<unsigned int> m_holdingBreakpointID{NoElementID};
    bool m_attached = false;
    ClientInfo* m_client = nullptr;
};

// The debugger's view of one host object: the type's declared variables bound to
// the host's own memory.
class NURA_API ObjectInstance : public Memory::MemoryManaged {
public:
    ObjectInstance(const BasicString<char>& name, ObjectType* type, bool clientOnly);
    ~ObjectInstance() override;

    // Binds the declared variable `name` to host memory at `address`, which must
    // hold the variable's host type for as long as it stays registered. A second
    // registration of a name replaces the first. False for a null address or an
    // undeclared name.
    bool registerVariable(const BasicString<char>& name, void* address);
    bool unregisterVariable(unsigned int variableID);
    bool getVarID(unsigned int& out, const BasicString<char>& name) const;
    // The registered variable, null when none.
    VariableInstance* getVariable(unsigned int variableID) const;
    unsigned int getVariableCount() const { return static_cast<unsigned int>(m_variables.size()); }

    // Every declared variable is registered: the instance becomes visible to the
    // client.
    void attach();

    bool isAttached() const { return m_attached; }
    bool isClientOnly() const { return m_clientOnly; }
    unsigned int getID() const { return m_id; }
    const BasicString<char>& getName() const { return m_name; }
    ObjectType* getType() const { return m_type; }
    ClientInfo* getClient() const { return m_client; }
    unsigned int getClientRequestCount() const { return m_clientRequests; }

    // The next breakpoint this instance passes stops the host thread (when a
    // client is attached).
    void stopInNextBreakpoint();
    // While a host thread is inside a break area, Server::setGameTime waits. The
    // area is the server's break-area lock, taken and given back for the caller.
    void enterBreakArea() NURA_ACQUIRE(getBreakAreaMutex());
    void leaveBreakArea() NURA_RELEASE(getBreakAreaMutex());
    Platform::Mutex& getBreakAreaMutex() const;

private:
    // The library's own side, reached through Detail::ObjectModelAccess
    // (common/debugger/model/objectmodelaccess.h); hosts do not call it.
    friend class Detail::ObjectModelAccess;
    // The address registered for a variable, null when none (no lock taken: the
    // caller holds the instance's record lock or the module's lock). Inline, with
    // findVariable: a condition looks its variables up at every passage it tests.
    void* findAddress(unsigned int variableID) const;
    VariableInstance* findVariable(unsigned int variableID) const;
    // The accessor conditions read this instance through (null before attach).
    Parser::Formula::VariableAccessor* getAccessor() const;
    bool getObjectBreakpoint() const { return m_objectBreakpoint.load(); }
    void setObjectBreakpoint(bool value) { m_objectBreakpoint = value; }
    bool isWatched(unsigned int variableID) const;
    // Adds or removes a watched variable; false when that changes nothing.
    bool setWatch(unsigned int variableID, bool watch);
    // The instance's history, with the lock under which its passages record and
    // under which the instance's registered variables are changed and bound.
    Detail::InstanceHistory& getHistory() const { return *m_history; }

    friend class ObjectType;
    friend class BreakpointInstance;
    // Conditions read the variables through it at every passage they test.
    friend class DebuggerVariableAccessor;
    void dropVariables();
    // Forgets the departing client: its watches, breakpoint flag and requests.
    void forgetClient();

    BasicString<char> m_name;
    ObjectType* m_type;
    unsigned int m_id = NoElementID;
    bool m_clientOnly;
    // The registered variables, sorted by identifier: a handful per instance, which
    // a breakpoint's condition looks up at every passage it tests.
    using VariableSlot = std::pair<unsigned int, VariableInstance*>;
    Container::Vector<VariableSlot> m_variables;
    // Where the slot of `variableID` is or would go.
    Container::Vector<VariableSlot>::const_iterator slotOf(unsigned int variableID) const;
    std::unique_ptr<Parser::Formula::VariableAccessor> m_accessor;
    Container::Vector<unsigned int> m_watches;
    // Breakpoint passages read the two flags without a lock (objectmodel.h's
    // BreakpointInstance); they change under the server lock.
    std::atomic<bool> m_objectBreakpoint{false};
    // Made with the instance (createObjectInstanceInternal); a passage finds it
    // beside the flags it reads first. Raw: InstanceHistory::destroy gives its
    // records back to the module's pool, which a plain delete would not.
    Detail::InstanceHistory* m_history = nullptr;
    bool m_attached = false;
    ClientInfo* m_client = nullptr;
    std::atomic<bool> m_stopInNextBreakpoint{false};
    unsigned char m_clientRequests = 0;
    // The host holds a pointer to this instance (it created it, or took over the
    // client's instance of that name) and has not destroyed it.
    bool m_hostClaimed = false;
    // Where the type's list holds this instance.
    Container::List<ObjectInstance*>::iterator m_position;
};

// A declared variable of an object type: its name, its value type on the wire and
// whether clients may write it. One subclass per value type knows the host type
// found at a registered address.
class NURA_API VariableType : public Memory::MemoryManaged {
public:
    // The variable type for one of the 42 value types; null for any other code.
    static VariableType* create(const SharedPtr<Memory::Allocator>& allocator, Network::Message::ItemTag streamType,
                                const BasicString<char>& name, bool readOnly);
    ~VariableType() override;

    // The host type's datatype identifier.
    virtual Reflection::Datatype::DatatypeID getDatatypeID() const = 0;
    // Reads one typed item of this type and stores it at `address`; the host value
    // changes only when the whole item was read. A null `address` only checks
    // that the item reads as this type.
    virtual bool readValue(Network::Message::MessageReader& reader, void* address) const = 0;

    Network::Message::ItemTag getStreamType() const { return m_streamType; }
    const BasicString<char>& getName() const { return m_name; }
    unsigned int getID() const { return m_id; }
    bool isReadOnly() const { return m_readOnly; }
    // Strings and arrays own memory: writing them reallocates it.
    bool ownsMemory() const;

protected:
    VariableType(Network::Message::ItemTag streamType, const BasicString<char>& name, bool readOnly)
        : m_streamType(streamType),
          m_name(name),
          m_readOnly(readOnly) {}

private:
    friend class ObjectType;
    Network::Message::ItemTag m_streamType;
    BasicString<char> m_name;
    unsigned int m_id = NoElementID;
    bool m_readOnly;
};

// One declared variable bound to host memory in one instance.
class NURA_API VariableInstance : public Memory::MemoryManaged {
public:
    enum AccessMode : unsigned int { Readable = 1, Writable = 2 };
    VariableInstance(void* address, VariableType* type)
        : m_address(address),
          m_type(type),
          m_accessMode(type->isReadOnly() ? 1u : 3u) {}
    ~VariableInstance() override;

    void* getAddress() const { return m_address; }
    VariableType* getType() const { return m_type; }
    unsigned int getAccessMode() const { return m_accessMode; }

private:
    void* m_address;
    VariableType* m_type;
    unsigned int m_accessMode;
};

inline Container::Vector<ObjectInstance::VariableSlot>::const_iterator ObjectInstance::slotOf(
    unsigned int variableID) const {
    return std::lower_bound(m_variables.begin(), m_variables.end(), variableID,
                            [](const VariableSlot& slot, unsigned int id) { return slot.first < id; });
}

inline VariableInstance* ObjectInstance::findVariable(unsigned int variableID) const {
    auto it = slotOf(variableID);
    return it != m_variables.end() && it->first == variableID ? it->second : nullptr;
}

inline void* ObjectInstance::findAddress(unsigned int variableID) const {
    const VariableInstance* variable = findVariable(variableID);
    return variable ? variable->getAddress() : nullptr;
}

// A place in the host's code where host threads may stop for the debugger. The
// host calls enterBreakpoint with the instance at hand each time a thread passes;
// the passage either stops the thread until the client steps or continues, or is
// recorded in the instance's history.
class NURA_API BreakpointInstance : public Memory::MemoryManaged {
public:
    BreakpointInstance(BreakpointType* type, const BasicString<char>& name, ObjectType* owner);
    ~BreakpointInstance() override;

    // Decides whether the calling host thread stops here and, if so, holds it until
    // the client lets it go (or detaches, or the server stops). A passage with
    // nothing armed that could stop it (or only the client's break flag, with a
    // false condition) only records, under its instance's lock, and runs beside
    // passages of other threads. A thread that owns the server lock or
    // the module's lock never stops and never waits here: the server thread needs
    // those locks to serve the client. When something is armed, its passage is
    // recorded when no other thread is deciding or held at a breakpoint, and
    // otherwise leaves no record.
    void enterBreakpoint(ObjectInstance* instance);
    // As enterBreakpoint; `entry` receives the record this passage left (null
    // when it left none). The record stays in the history until the host hands it
    // back with Module::addReleaseStaticHistoryEntry.
    void enterStaticBreakpoint(ObjectInstance* instance, HistoryEntry*& entry);

    unsigned int getID() const { return m_id; }
    const BasicString<char>& getName() const { return m_name; }
    // Type name, "_", name, "_", identifier.
    const BasicString<char>& getDisplayName() const { return m_displayName; }
    BreakpointType* getType() const { return m_type; }
    ObjectType* getObjectType() const { return m_owner; }
    void getStoredVariables(Container::List<BasicString<char>>& out) const;
    bool isHolding() const { return m_holding.load(); }

private:
    // The library's own side, reached through Detail::ObjectModelAccess
    // (common/debugger/model/objectmodelaccess.h); hosts do not call it.
    friend class Detail::ObjectModelAccess;
    void setID(unsigned int id);
    bool getClientBreakFlag() const { return m_clientBreak.load(); }
    void setClientBreakFlag(bool value) { m_clientBreak = value; }
    // Replaces the condition (owned from now on; null: none, every passage with
    // the client's break flag stops).
    void setCondition(Parser::Formula::MathValue* condition);
    bool hasCondition() const;
    // The condition holds for a passage of `instance` (true without one).
    bool conditionHolds(ObjectInstance* instance);
    // The declared variables a record keeps, in order.
    const Container::Vector<unsigned int>& getStoredVariableIDs() const { return m_storedIDs; }

    friend class ObjectType;
    // The passage of either kind; `entry` receives a pinned record when `pinned`.
    void pass(ObjectInstance* instance, bool pinned, HistoryEntry*& entry);
    bool decide(ObjectInstance* instance, Module* module, Server* server);
    void passWithoutStopping(ObjectInstance* instance, Module* module, Server* server);
    // Something on this passage's path besides the client's break flag asks it to
    // stop (read without a lock).
    bool armedBesidesCondition(const ObjectInstance* instance, const Module* module) const;
    // Records a passage that nothing but the client's break flag may stop, under
    // the instance's record lock; false (nothing recorded) when the flag is set and
    // the condition holds.
    bool recordUnlessConditionHolds(ObjectInstance* instance, Module* module, bool pinned, HistoryEntry*& entry);
    void stop(ObjectInstance* instance, Module* module, Server* server);

    BreakpointType* m_type;
    BasicString<char> m_name;
    unsigned int m_id = NoElementID;
    BasicString<char> m_displayName;
    // Read by passages without a lock; changes under the server lock.
    std::atomic<bool> m_clientBreak{false};
    std::atomic<bool> m_holding{false};
    ObjectType* m_owner;
    // The owner's module, kept at hand for passages.
    Module* m_module;
    bool m_staticEntry = false;
    HistoryEntry* m_staticHistoryEntry = nullptr;
    // Taken by a passage that tests the condition without the server lock, and
    // while the condition is replaced.
    std::atomic<bool> m_conditionTaken{false};
    Parser::Formula::MathValue* m_condition = nullptr;
    Parser::Formula::CompiledFormula* m_compiledCondition = nullptr;  // null: the tree evaluates itself
    Container::List<BasicString<char>> m_storedVariables;
    Container::Vector<unsigned int> m_storedIDs;
};

// A kind of breakpoint a module declares before it is attached; clients learn the
// types with their identifiers when they connect to the module.
class NURA_API BreakpointType : public Memory::MemoryManaged {
public:
    BreakpointType(const BasicString<char>& name, unsigned int id, Module* module)
        : m_name(name),
          m_id(id),
          m_module(module) {}
    ~BreakpointType() override;

    const BasicString<char>& getName() const { return m_name; }
    unsigned int getID() const { return m_id; }
    Module* getModule() const { return m_module; }
    bool getBreakFlag() const { return m_breakFlag; }
    bool isBreakflagActivated() const;

private:
    BasicString<char> m_name;
    unsigned int m_id;
    Module* m_module;
    bool m_breakFlag = false;
};

// One passage of a host thread through a breakpoint, as typed items: game time,
// wall time, breakpoint identifier, pinned, the count of stored variables and
// each one's identifier with its value wrapped as a stream item. A release entry
// carries no record: it unpins a static record when it is trimmed.
class NURA_API HistoryEntry : public Memory::MemoryManaged {
public:
    enum Kind : unsigned int { RecordKind = 0, ReleaseKind = 1 };
    // A record entry with an empty record.
    explicit HistoryEntry(bool pinned);
    ~HistoryEntry() override;
    HistoryEntry(const HistoryEntry&) = delete;
    HistoryEntry& operator=(const HistoryEntry&) = delete;

    bool isPinned() const { return m_pinned; }
    void unpin() { m_pinned = false; }
    unsigned int getKind() const { return m_kind; }
    // Makes the entry an empty record again, for reuse.
    void reset(bool pinned);
    // Appends the record's bytes as they are; false for a release entry.
    bool writeTo(IO::Stream& target) const;

protected:
    explicit HistoryEntry(unsigned int kind);

private:
    // The library's own side, reached through Detail::ObjectModelAccess
    // (common/debugger/model/objectmodelaccess.h); hosts do not call it.
    friend class Detail::ObjectModelAccess;
    // A module's record pool makes records in blocks, each with the allocator that
    // longer records take their bytes from; an instance's history links them.
    friend class Detail::RecordPool;
    friend class Detail::InstanceHistory;
    explicit HistoryEntry(const SharedPtr<Memory::Allocator>& allocator);
    // Room for a record of `length` bytes, of which the first `keep` stay as they
    // are; throws the allocator's exception when memory is short.
    unsigned char* reserveRecord(std::size_t length, std::size_t keep);
    // The record is complete and `length` bytes long.
    void setRecordLength(std::size_t length) { m_length = static_cast<unsigned int>(length); }

    // Most records fit the entry itself: a passage then writes its record where
    // the entry already is, and a reused entry allocates nothing. With the
    // fields before it an entry fills two cache lines.
    static constexpr unsigned int InlineBytes = 78;
    // The next newer entry in the history (the oldest after the newest).
    HistoryEntry* m_next = nullptr;
    unsigned char* m_bytes = m_inline;
    unsigned int m_length = 0;
    unsigned int m_capacity = InlineBytes;
    bool m_pinned = false;
    unsigned char m_kind;
    unsigned char m_inline[InlineBytes];
};

// Hands a pinned record back: when this entry is trimmed the record is unpinned.
class NURA_API ReleaseStaticHistoryEntry : public HistoryEntry {
public:
    explicit ReleaseStaticHistoryEntry(HistoryEntry* target) : HistoryEntry(ReleaseKind), m_target(target) {}
    ~ReleaseStaticHistoryEntry() override;
    HistoryEntry* getTarget() const { return m_target; }

private:
    HistoryEntry* m_target;
};

// The module's history: per object instance the latest entries, oldest first, at
// most the maximal length of them. Each instance keeps its own entries under its
// own lock, so that passages of different instances record side by side; the
// functions here find the instance by identifier (the module's lock held).
class NURA_API HistoryList : public Memory::MemoryManaged {
public:
    HistoryList(const IdSlotTable<ObjectInstance*>& instances, unsigned int maximalLength)
        : m_instances(instances),
          m_maximalLength(maximalLength ? maximalLength : 1) {}
    ~HistoryList() override;

    // Read by passages without the module's lock.
    unsigned int getMaximalLength() const { return m_maximalLength.load(std::memory_order_relaxed); }
    // 0 is taken as 1: a holding breakpoint is reported through its history entry.
    // Each instance keeps to a new length at its next record.
    void setMaximalLength(unsigned int length) { m_maximalLength.store(length ? length : 1); }
    // Deletes the entries of an instance that goes.
    void removeInstance(unsigned int instanceID);
    // Whether `entry` is in the instance's history.
    bool contains(unsigned int instanceID, const HistoryEntry* entry) const;
    // Writes the instance's count of records as a UINT32 item and its records,
    // oldest first (a count of 0 for an unknown instance).
    void writeRecords(unsigned int instanceID, IO::Stream& target) const;

private:
    const IdSlotTable<ObjectInstance*>& m_instances;
    std::atomic<unsigned int> m_maximalLength;
};

}  // namespace Debugger
}}  // namespace NURA::Common
