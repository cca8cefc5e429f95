#pragma once
// The elements a module holds for the debugger: object groups, types and
// instances, variable types, breakpoint types and instances, and the history of
// breakpoint passages. The module owns them and keeps each kind in an
// IdSlotTable, whose slot index is the element's identifier.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>

namespace NURA { namespace Common { namespace Debugger {

class Module;
class ClientInfo;
class ObjectType;

// The identifier that names no element.
constexpr unsigned int NoElementID = 0xFFFFFFFFu;

class NURA_API ObjectGroup : public Memory::MemoryManaged {
public:
    ObjectGroup(const BasicString<char>& name, unsigned int id, ObjectGroup* parent, Module* module)
        : m_name(name),
          m_id(id),
          m_parent(parent),
          m_module(module) {}
    ~ObjectGroup() override;

    const BasicString<char>& getName() const { return m_name; }
    unsigned int getID() const { return m_id; }
    ObjectGroup* getParent() const { return m_parent; }
    Module* getModule() const { return m_module; }
    bool getBreakpointFlag() const { return m_breakpointFlag; }
    // The type and sub-group in which a breakpoint holds, NoElementID when none.
    unsigned int getHoldingTypeID() const { return m_holdingTypeID; }
    unsigned int getHoldingGroupID() const { return m_holdingGroupID; }
    // The client the group was announced to, null when none.
    ClientInfo* getClient() const { return m_client; }

private:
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
    unsigned int m_holdingTypeID = NoElementID;
    unsigned int m_holdingGroupID = NoElementID;
    ClientInfo* m_client = nullptr;
};

class NURA_API ObjectType : public Memory::MemoryManaged {
public:
    ~ObjectType() override;
};

class NURA_API ObjectInstance : public Memory::MemoryManaged {
public:
    ~ObjectInstance() override;
};

class NURA_API VariableType : public Memory::MemoryManaged {
public:
    ~VariableType() override;
};

class NURA_API BreakpointInstance : public Memory::MemoryManaged {
public:
    ~BreakpointInstance() override;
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

private:
    BasicString<char> m_name;
    unsigned int m_id;
    Module* m_module;
    bool m_breakFlag = false;
};

class NURA_API HistoryEntry : public Memory::MemoryManaged {
public:
    ~HistoryEntry() override;
};

// The module's history: per object instance the latest entries, oldest first, at
// most the maximal length of them.
class NURA_API HistoryList : public Memory::MemoryManaged {
public:
    explicit HistoryList(unsigned int maximalLength) : m_maximalLength(maximalLength ? maximalLength : 1) {}
    ~HistoryList() override;

    unsigned int getMaximalLength() const { return m_maximalLength; }
    // 0 is taken as 1: a holding breakpoint is reported through its history entry.
    void setMaximalLength(unsigned int length) { m_maximalLength = length ? length : 1; }

private:
    unsigned int m_maximalLength;
    Container::LookUp<unsigned int, Container::Vector<HistoryEntry*>> m_entries;
};

}}}  // namespace NURA::Common::Debugger
