// Destructors of the module's elements. Groups own their sub-groups and types.
#include <nura/common/debugger/objectmodel.h>

namespace NURA { namespace Common { namespace Debugger {

// A group owns the objects in both of its maps: deleting it deletes each sub-group, which in turn
// deletes its own sub-groups and types, so a whole tree goes with its root.
ObjectGroup::~ObjectGroup() {
    for (auto& group : m_groups) delete group.second;
    for (auto& type : m_types) delete type.second;
}

ObjectType::~ObjectType() = default;
ObjectInstance::~ObjectInstance() = default;
VariableType::~VariableType() = default;
BreakpointInstance::~BreakpointInstance() = default;
BreakpointType::~BreakpointType() = default;
HistoryEntry::~HistoryEntry() = default;

// Each map value is a list of entry pointers, and every entry in every list is deleted here.
HistoryList::~HistoryList() {
    for (auto& entries : m_entries)
        for (HistoryEntry* entry : entries.second) delete entry;
}

}}}  // namespace NURA::Common::Debugger
